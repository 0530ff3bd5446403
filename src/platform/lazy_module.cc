/*
 * Loads named shared modules on demand and looks up symbols in them. moduleSymbol keeps a
 * process-wide map from name to load result under one mutex, so each module is searched for and
 * opened once. A failed load is kept with its message and not retried. Both lookups search the
 * executable's folder first, then the build-time module folder.
 */
#include "platform/lazy_module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

namespace zelk::platform {
namespace {

struct Loaded {
  void* handle = nullptr;
  std::string error;
};

std::vector<std::string> folders() {
  std::vector<std::string> folders;
  if (auto self = executablePath(getpid())) folders.push_back(parentPath(*self));
  folders.push_back(ZELK_MODULE_DIR);
  return folders;
}

Loaded load(const std::string& name) {
  const std::string file = "libzelk_" + name + ".so";
  Loaded loaded;
  for (const std::string& folder : folders()) {
    std::string path = joinPath(folder, file);
    struct stat st;
    // Only a regular file counts: a missing path or a directory moves on to the next folder, while
    // a file that dlopen refuses ends the search with dlerror's reason.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Resolved in full now, so that a broken module fails here and not in the middle of a read.
    if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      loaded.handle = handle;
      return loaded;
    }
    const char* why = ::dlerror();
    loaded.error = path + " could not be loaded (" + (why ? why : "unknown error") + ")";
    return loaded;
  }
  loaded.error = file + " is missing beside the program";
  return loaded;
}

}  // namespace

void* moduleSymbol(const std::string& name, const char* symbol, std::string* error) {
  static std::mutex lock;
  static auto* modules = new std::map<std::string, Loaded>;  // lives for the process
  std::lock_guard hold(lock);
  auto it = modules->find(name);
  if (it == modules->end()) it = modules->emplace(name, load(name)).first;
  if (!it->second.handle) {
    if (error) *error = it->second.error;
    return nullptr;
  }
  // Symbol lookups are not cached; each call asks dlsym again.
  void* address = ::dlsym(it->second.handle, symbol);
  if (!address && error) *error = std::string("libzelk_") + name + ".so lacks " + symbol;
  return address;
}

std::optional<std::string> besideProgram(const std::string& file) {
  for (const std::string& folder : folders()) {
    std::string path = joinPath(folder, file);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return std::nullopt;
}

}  // namespace zelk::platform
