/*
 * Installs a model from a folder into the models directory and reports the result under a command
 * name.
 */
#include "devmodes/install_model.h"

#include <iostream>

#include "embedding/embedder.h"
#include "platform/paths.h"

namespace zelk::InstallModel {

int run(const std::string& folder) { return run(folder, "zelk-mcp --install-model"); }

int run(const std::string& folder, const std::string& command) {
  try {
    std::string report = ModelInstaller::install(folder, platform::modelsDir(), {});
    // Resets the shared embedder after the install, so its next use starts afresh.
    Embedder::resetShared();
    // Only the first word of the command heads the success line ("zelk model install" prints
    // "zelk: ..."), while errors print the whole command.
    std::cout << command.substr(0, command.find(' ')) << ": " << report << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << command << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace zelk::InstallModel
