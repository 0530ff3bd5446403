// The one-off command `zelk-mcp --install-model <folder>`.
#pragma once

#include <string>

namespace zelk::InstallModel {

// Checks both files of the folder, copies them into the models directory, each replaced
// atomically, and reports on standard output (errors on standard error). Returns the exit
// status: 0 installed, 1 refused or failed.
int run(const std::string& folder);
// The same, naming the command in its lines as `command` ("zelk model install").
int run(const std::string& folder, const std::string& command);

}  // namespace zelk::InstallModel
