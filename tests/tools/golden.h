// Golden answers: a whole answer text compared with a reviewed copy in tests/fixtures/tools/, so
// that a change to any member or notice shows in review. ZELK_UPDATE_GOLDEN=1 rewrites the copies
// instead (review the diff before committing it).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zelk::testing {

inline void expectGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(ZELK_SOURCE_DIR) + "/tests/fixtures/tools/" + name;
  const char* update = getenv("ZELK_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << actual << "\n";
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no golden copy at " << path << " (run with ZELK_UPDATE_GOLDEN=1)";
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual + "\n", expected.str()) << "differs from " << path;
}

}  // namespace zelk::testing
