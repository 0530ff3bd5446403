// zelk: the user's side of zelk-mcp on Linux, from the command line.
#include "companion/companion_cli.h"
#include "indexing/index_builder.h"

int main(int argc, char** argv) {
  return zelk::IndexBuilder::exitStatus(zelk::companion::CompanionCLI::main(argc, argv));
}
