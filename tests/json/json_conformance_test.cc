// Runs the JSONTestSuite parsing corpus: y_ files must decode, n_ files must be rejected, and
// the implementation-defined i_ files get the outcome pinned below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "json/json_value.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// i_ files this reader accepts. Every other i_ file is rejected: numbers that overflow a double
// (JSON has no infinity), unpaired surrogate escapes and byte sequences that are not UTF-8 (the
// session replaces invalid bytes before decoding, so a line never reaches the reader with them),
// and UTF-16 input. A UTF-8 byte-order mark before the value is skipped.
const std::map<std::string, bool> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", true},  // underflows to 0
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},  // read as the nearest double
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    {"i_structure_500_nested_arrays.json", true},  // under the nesting limit of 1,000
    {"i_structure_UTF-8_BOM_empty_object.json", true},
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool parses(const std::string& text) {
  try {
    JSONValue::parse(text);
    return true;
  } catch (const JSONParseError&) {
    return false;
  }
}

TEST(JSONConformance, ParsingCorpus) {
  fs::path dir = fs::path(ZELK_TESTDATA_DIR) / "jsontestsuite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t y = 0, n = 0, i = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    bool ok = parses(readAll(entry.path()));
    switch (name[0]) {
      case 'y':
        EXPECT_TRUE(ok) << name;
        ++y;
        break;
      case 'n':
        EXPECT_FALSE(ok) << name;
        ++n;
        break;
      case 'i': {
        auto it = kImplementationDefined.find(name);
        EXPECT_EQ(ok, it != kImplementationDefined.end() && it->second) << name;
        ++i;
        break;
      }
    }
  }
  EXPECT_EQ(y + n + i, 318u);
}

}  // namespace
}  // namespace zelk
