// Recognising the same passage filed in two documents: its word set and its numbers, and the
// year a document's name carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zelk::ranking {

struct CopyKey {
  std::unordered_set<std::string> terms;
  std::vector<std::string> numbers;  // sorted, without thousands separators
};

CopyKey copyKey(std::string_view text);
double jaccard(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b);
// The latest year (1900-2099) in the last component of a document name; 0 when none.
int64_t yearIn(std::string_view filename);

}  // namespace zelk::ranking
