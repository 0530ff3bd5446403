/*
 * Removes a SafeURL's copy when the SafeURL is destroyed, makes SafeURLs that read a path in
 * place, and lists a package's entries through ZipPackage.
 */
#include "documents/office_package.h"

#include <filesystem>

#include "documents/internal/zip_package.h"

namespace zelk {

SafeURL::~SafeURL() {
  if (copy_) {
    std::error_code ec;
    std::filesystem::remove(*copy_, ec);
  }
}

SafeURL PPTXParser::makeSafeURL(const std::string& path) { return SafeURL(path, std::nullopt); }

std::vector<std::string> PPTXParser::listZipEntries(const std::string& path) {
  auto package = documents::ZipPackage::openFile(path);
  if (!package) return {};
  return package->entryNames();
}

}  // namespace zelk
