// The entry point's mode selection: the argument vector is read once and the modes are tested
// in a fixed order; whatever names no other mode runs the MCP session on stdio.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk::CommandLine {

// The process's arguments, kept for the rest of the program.
const std::vector<std::string>& args();

enum class Mode { stdio, nativeHost, extensionServer, http, redactTest, indexAll };

// Which mode the arguments select, tested in the fixed order. A developer mode is selected by
// its flag; main() runs it through the runner it is given, or falls through to the later modes
// when it has none.
Mode select(const std::vector<std::string>& args);
// True for the developer modes, which run before anything starts in the background.
bool isDeveloperMode(Mode mode);

// Runs a developer mode with the process's arguments and returns its exit status, or nullopt
// when this build lacks the mode (it then falls through like an unknown argument). The
// executable passes the runner of the developer-modes library, which sits above this one.
using DeveloperModes = std::function<std::optional<int>(Mode, const std::vector<std::string>&)>;

// A decimal 16-bit port with an optional leading plus sign.
std::optional<unsigned short> parsePort(const std::string& text);

// Runs the program; returns the exit status.
int main(int argc, char** argv, const DeveloperModes& developerModes = nullptr);

}  // namespace zelk::CommandLine
