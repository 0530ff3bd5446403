// The runner of the developer modes that the entry point hands each developer-mode selection to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/command_line.h"

namespace zelk::DeveloperModes {

// The mode's exit status, or nullopt for a mode this build does not have.
std::optional<int> run(CommandLine::Mode mode, const std::vector<std::string>& args);

}  // namespace zelk::DeveloperModes
