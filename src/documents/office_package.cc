#include "documents/office_package.h"

#include <cerrno>
#include <filesystem>
#include <limits>

#include "documents/bounded_file.h"
#include "documents/document_format.h"
#include "documents/internal/zip_package.h"
#include "platform/private_files.h"

namespace zelk {

SafeURL::~SafeURL() {
  if (copy_) {
    std::error_code ec;
    std::filesystem::remove(*copy_, ec);
  }
}

SafeURL PPTXParser::makeSafeURL(const std::string& path) {
  if (path.find_first_of("[]*?") == std::string::npos) return SafeURL(path, std::nullopt);
  // A pipe or a device is refused before it is copied; the size limit is the reader's.
  documents::BoundedFile(path, std::numeric_limits<int>::max());
  std::optional<std::string> copy =
      platform::copyToPrivateTemporary(path, "zelk_", "." + DocumentFormats::pathExtension(path));
  if (!copy) {
    throw std::filesystem::filesystem_error("cannot copy", path,
                                            std::error_code(errno, std::generic_category()));
  }
  return SafeURL(*copy, *copy);
}

std::vector<std::string> PPTXParser::listZipEntries(const std::string& path) {
  auto package = documents::ZipPackage::openFile(path);
  if (!package) return {};
  return package->entryNames();
}

}  // namespace zelk
