// `zelk settings get|set|unset`: prefs.json, the settings zelk-mcp reads at every tool call.
#pragma once

#include <string>
#include <vector>

namespace zelk::companion {

// words: what follows "settings". Returns the exit status; throws CommandError.
int settingsCommand(const std::vector<std::string>& words);

}  // namespace zelk::companion
