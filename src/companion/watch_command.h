// `zelk watch`: keeps every base's index current in the foreground, following bases.json, until
// SIGINT or SIGTERM (the systemd user unit zelk-watch.service runs it).
#pragma once

#include <string>
#include <vector>

namespace zelk::companion {

// words: what follows "watch". Returns the exit status; throws CommandError.
int watchCommand(const std::vector<std::string>& words);

}  // namespace zelk::companion
