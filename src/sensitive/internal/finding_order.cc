/*
 * Resolves overlaps greedily in list order, so earlier detectors win, then sorts the kept findings
 * by start.
 */
#include "sensitive/internal/finding_order.h"

namespace zelk::sensitive_internal {

std::vector<Finding> resolveOverlaps(std::vector<Finding> all) {
  CoveredUnits covered(all);
  std::vector<Finding> out;
  for (Finding& f : all) {
    // Empty findings are never kept, and any shared unit drops this one.
    if (f.length <= 0 || covered.any(f.start, f.end())) continue;
    covered.cover(f.start, f.end());
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return a.start < b.start; });
  return out;
}

}  // namespace zelk::sensitive_internal
