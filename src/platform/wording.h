// The system's own texts name the computer they run on. They are written as the desktop app
// words them ("this Mac"); on Linux they are said with "computer" instead, through this one table
// of substitutions, so that every other word stays as written.
#pragma once

#include <string>

namespace zelk::platform {

// The text with "this Mac", "on the user's Mac" and "the user's Mac" said for this computer.
// "zelk for Mac", the app's name, stays. Only for the system's own texts, never for a user's.
std::string localWording(std::string text);

}  // namespace zelk::platform
