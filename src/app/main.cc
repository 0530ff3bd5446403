// zelk-mcp: prepares the user's own documents for AI apps, on this machine.
#include "app/command_line.h"
#include "indexing/index_builder.h"

int main(int argc, char** argv) {
  return zelk::IndexBuilder::exitStatus(zelk::CommandLine::main(argc, argv));
}
