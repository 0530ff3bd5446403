#include "devmodes/developer_modes.h"

#include "devmodes/index_test.h"

namespace zelk::DeveloperModes {

std::optional<int> run(CommandLine::Mode mode, const std::vector<std::string>&) {
  switch (mode) {
    case CommandLine::Mode::indexAll: return IndexTest::indexAll();
    default: return std::nullopt;
  }
}

}  // namespace zelk::DeveloperModes
