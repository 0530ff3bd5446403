#include "devmodes/install_model.h"

#include <iostream>

#include "embedding/embedder.h"
#include "platform/paths.h"

namespace zelk::InstallModel {

int run(const std::string& folder) {
  try {
    std::string report = ModelInstaller::install(folder, platform::modelsDir(), {});
    Embedder::resetShared();
    std::cout << "zelk-mcp: " << report << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zelk-mcp --install-model: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace zelk::InstallModel
