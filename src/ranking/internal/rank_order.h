// Ordering scores for the rankings: highest first, ties in position order, NaN last.
#pragma once

#include <cstdint>
#include <vector>

namespace zelk::ranking {

// Positions 0..n-1 ordered by key, highest first; equal keys keep their position order.
// Linear in n, so that ranking every passage of a large base for each question stays cheap.
std::vector<uint32_t> orderDescending(const std::vector<double>& keys);

}  // namespace zelk::ranking
