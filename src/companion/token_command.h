// `zelk token http|ext`: a fresh secret token file for zelk-mcp's network front ends.
#pragma once

#include <string>
#include <vector>

namespace zelk::companion {

// words: what follows "token". Returns the exit status; throws CommandError.
int tokenCommand(const std::vector<std::string>& words);

}  // namespace zelk::companion
