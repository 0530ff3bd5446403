// zelk-mcp: prepares the user's own documents for AI apps, on this machine.
#include "devmodes/developer_modes.h"
#include "protocol/command_line.h"

int main(int argc, char** argv) {
  return zelk::CommandLine::main(argc, argv, zelk::DeveloperModes::run);
}
