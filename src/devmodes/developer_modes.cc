/*
 * Hands each developer-mode selection to its runner and passes back the runner's exit status; any
 * mode not handled here gives nullopt.
 */
#include "devmodes/developer_modes.h"

#include <unistd.h>

#include "devmodes/index_test.h"
#include "devmodes/redact_test.h"

namespace zelk::DeveloperModes {

std::optional<int> run(CommandLine::Mode mode, const std::vector<std::string>& args) {
  switch (mode) {
    case CommandLine::Mode::indexAll: return IndexTest::indexAll();
    case CommandLine::Mode::redactTest:
      // Too few arguments also give nullopt.
      if (args.size() < 3) return std::nullopt;
      return RedactTest::run(args[2], STDOUT_FILENO);
    default: return std::nullopt;
  }
}

}  // namespace zelk::DeveloperModes
