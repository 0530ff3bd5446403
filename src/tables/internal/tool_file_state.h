// The standardized path that keys the table caches (the file's time and size come from
// platform::fileState).
#pragma once

#include <filesystem>
#include <string>

namespace zelk::tables_internal {

// Absolute, with "." and ".." components resolved lexically (symbolic links are kept) and no
// trailing slash.
inline std::string standardizedPath(const std::filesystem::path& url) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(url, ec);
  if (ec) abs = url;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace zelk::tables_internal
