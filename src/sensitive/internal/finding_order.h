// The order of findings: when two overlap, the one found first (by the earlier detector) is
// kept, and the kept findings are returned sorted by start.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sensitive/sensitive_data.h"

namespace zelk::sensitive_internal {

using SensitiveData::Finding;

// The code units covered by the findings kept so far, one bit each, for keeping findings greedily
// in list order: a test costs the finding's own length, whatever the number of findings.
class CoveredUnits {
 public:
  // Room for the ranges of these findings.
  explicit CoveredUnits(const std::vector<Finding>& findings) {
    int64_t end = 0;
    for (const Finding& f : findings) end = std::max<int64_t>(end, f.end());
    bits_.assign(static_cast<size_t>(end / 64 + 1), 0);
  }
  // Whether a unit of [start, end) is covered.
  bool any(int32_t start, int32_t end) const {
    clamp(start, end);
    for (int32_t i = start; i < end;) {
      size_t word = static_cast<size_t>(i) / 64;
      int32_t bit = i % 64, stop = std::min<int32_t>(end, static_cast<int32_t>(word * 64 + 64));
      if (bits_[word] & mask(bit, stop - i)) return true;
      i = stop;
    }
    return false;
  }
  // Whether every unit of [start, end) is covered.
  bool all(int32_t start, int32_t end) const {
    int32_t a = start, b = end;
    clamp(a, b);
    if (a != start || b != end) return false;
    for (int32_t i = start; i < end;) {
      size_t word = static_cast<size_t>(i) / 64;
      int32_t bit = i % 64, stop = std::min<int32_t>(end, static_cast<int32_t>(word * 64 + 64));
      uint64_t m = mask(bit, stop - i);
      if ((bits_[word] & m) != m) return false;
      i = stop;
    }
    return true;
  }
  void cover(int32_t start, int32_t end) {
    clamp(start, end);
    for (int32_t i = start; i < end;) {
      size_t word = static_cast<size_t>(i) / 64;
      int32_t bit = i % 64, stop = std::min<int32_t>(end, static_cast<int32_t>(word * 64 + 64));
      bits_[word] |= mask(bit, stop - i);
      i = stop;
    }
  }

 private:
  static uint64_t mask(int32_t bit, int32_t count) {
    uint64_t ones = count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    return ones << bit;
  }
  void clamp(int32_t& start, int32_t& end) const {
    int64_t size = static_cast<int64_t>(bits_.size()) * 64;
    start = std::max(start, 0);
    end = static_cast<int32_t>(std::min<int64_t>(end, size));
  }
  std::vector<uint64_t> bits_;
};

// The ranges that the findings so far keep once overlaps are resolved. Overlaps are resolved
// greedily in list order, so these stay kept whatever later detectors add, and a later finding
// overlapping one of them is dropped: a detector may skip such a candidate at once.
class KeptRanges {
 public:
  explicit KeptRanges(const std::vector<Finding>& findings) : covered_(findings) {
    for (const Finding& f : findings) {
      if (f.length > 0 && !covered_.any(f.start, f.end())) covered_.cover(f.start, f.end());
    }
  }
  bool overlaps(int32_t start, int32_t end) const { return covered_.any(start, end); }
  // Whether every unit of [start, end) lies in a kept range, so that any candidate within it is
  // dropped.
  bool covers(int32_t start, int32_t end) const { return covered_.all(start, end); }

 private:
  CoveredUnits covered_;
};

// Keeps, in list order, the findings that share no code unit with one already kept; sorted by
// start (stable, so findings at one start keep their list order).
std::vector<Finding> resolveOverlaps(std::vector<Finding> all);

}  // namespace zelk::sensitive_internal
