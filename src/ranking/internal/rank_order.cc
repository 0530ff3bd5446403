#include "ranking/internal/rank_order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace zelk::ranking {
namespace {

// Below this many keys a comparison sort beats the radix passes' fixed cost.
constexpr size_t kRadixMinimum = 256;
// Bits per radix pass: 2,048 counters stay in the first-level cache; three passes cover a key.
constexpr int kRadixBits = 11;

// NaN ranks last; -0 ties with +0.
double rankable(double x) {
  if (std::isnan(x)) return -std::numeric_limits<double>::infinity();
  return x == 0 ? 0.0 : x;
}

// A 32-bit key whose ascending order is the descending order of the value. Rounding to float
// keeps the order but may make neighbours equal; those runs are put in exact order afterwards.
uint32_t descendingKey(double x) {
  float f = float(rankable(x));
  if (f == 0) f = 0;
  uint32_t bits = std::bit_cast<uint32_t>(f);
  bits = (bits >> 31) ? ~bits : (bits | 0x80000000u);
  return ~bits;
}

}  // namespace

// An LSD radix sort over (key, position) pairs.
std::vector<uint32_t> orderDescending(const std::vector<double>& keys) {
  const size_t n = keys.size();
  std::vector<uint64_t> packed(n), next;
  for (size_t i = 0; i < n; ++i) packed[i] = uint64_t(descendingKey(keys[i])) << 32 | uint32_t(i);
  if (n < kRadixMinimum) {
    std::sort(packed.begin(), packed.end());
  } else {
    next.resize(n);
    for (int shift = 32; shift < 64; shift += kRadixBits) {
      const int bits = std::min(kRadixBits, 64 - shift);
      const uint64_t mask = (uint64_t(1) << bits) - 1;
      size_t counts[(1 << kRadixBits) + 1] = {};
      for (uint64_t v : packed) ++counts[((v >> shift) & mask) + 1];
      if (*std::max_element(counts + 1, counts + mask + 2) == n) continue;  // one bucket
      for (uint64_t b = 1; b <= mask + 1; ++b) counts[b] += counts[b - 1];
      for (uint64_t v : packed) next[counts[(v >> shift) & mask]++] = v;
      packed.swap(next);
    }
  }
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = uint32_t(packed[i]);
  // Exact order within runs that share a float key.
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && (packed[j] >> 32) == (packed[i] >> 32)) ++j;
    bool uniform = true;
    for (size_t k = i + 1; k < j && uniform; ++k) {
      uniform = rankable(keys[order[k]]) == rankable(keys[order[i]]);
    }
    if (!uniform) {  // equal values are already in position order
      std::stable_sort(
          order.begin() + long(i), order.begin() + long(j),
          [&](uint32_t a, uint32_t b) { return rankable(keys[a]) > rankable(keys[b]); });
    }
    i = j;
  }
  return order;
}

}  // namespace zelk::ranking
