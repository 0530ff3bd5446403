// The page's files, built into the program from src/dashboard/assets (embed_assets.cmake writes
// their table at build time), so that `zelk ui` needs no files beside it and no network.
#pragma once

#include <string>
#include <string_view>

namespace zelk::dashboard {

struct DashboardAsset {
  const char* path;         // "/" for index.html, else "/{file name}"
  const char* contentType;  // with its charset
  std::string_view text;
};

// The asset served at path, or nullptr.
const DashboardAsset* findAsset(const std::string& path);

}  // namespace zelk::dashboard
