// A file's modification time and size as the caches and the index builder compare them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zelk::platform {

struct FileState {
  std::optional<double> modified;  // seconds since 1970, with the fraction
  std::optional<int64_t> size;     // bytes
};

// Both nullopt when the file can't be examined.
inline FileState fileState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
          static_cast<int64_t>(st.st_size)};
}

}  // namespace zelk::platform
