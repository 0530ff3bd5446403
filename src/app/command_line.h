// The entry point's mode selection: the argument vector is read once and the modes are tested
// in a fixed order; whatever names no other mode runs the MCP session on stdio.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelk::CommandLine {

// The process's arguments, kept for the rest of the program.
const std::vector<std::string>& args();

enum class Mode {
  stdio,
  nativeHost,
  extensionServer,
  http,
  redactTest,
  indexAll,
  help,
  version,
  eval,
  indexTest,
  fidelityAudit,
  passageTest,
  filesTest,
  recoveryTest
};

// Which mode the arguments select, tested in the fixed order. A developer mode is selected by
// its flag; when it cannot run (an unreadable file), main() falls through to the later modes.
Mode select(const std::vector<std::string>& args);

// What --help prints: the modes this build has and where to start.
std::string helpText();
// One line people meet when they start the program by hand on a terminal: the default mode
// reads MCP from standard input and so seems to hang.
extern const char* const kTerminalHint;

// A decimal 16-bit port with an optional leading plus sign.
std::optional<unsigned short> parsePort(const std::string& text);

// Runs the program; returns the exit status.
int main(int argc, char** argv);

}  // namespace zelk::CommandLine
