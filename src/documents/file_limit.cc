/*
 * Sets each file's size cap from its extension and reports, in megabytes, when a file on disk
 * exceeds it.
 */
#include "documents/file_limit.h"

#include <sys/stat.h>

#include "documents/document_format.h"
#include "platform/unicode.h"

namespace zelk::FileLimit {

int limitMB(const std::string& path) {
  return DocumentFormats::lowerExtension(path) == "xlsx" ? 50 : 100;
}

std::optional<Excess> exceeds(const std::string& path) {
  struct stat st {};
  // A file whose attributes can't be read counts as 0 bytes, so it never exceeds the limit.
  int64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  int limit = limitMB(path);
  if (size > static_cast<int64_t>(limit) * kMB) return Excess{size, limit};
  return std::nullopt;
}

std::string reason(const Excess& excess) {
  // Whole megabytes, truncated: a file just over the 100 MB cap reads "100 MB, over zelk's 100 MB
  // limit".
  return std::to_string(excess.size / kMB) + " MB, over zelk's " + std::to_string(excess.limit) +
         " MB limit";
}

}  // namespace zelk::FileLimit
