#include "tools/index_freshness.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

namespace zelk::IndexFreshness {
namespace {

// The index builder's own tolerance: a date that moved by less is the same save (copies and
// some file systems round the fraction).
constexpr double kSameDateSeconds = 1;

}  // namespace

Report check(const BaseIndex& index, const std::set<std::string>& names) {
  Report report;
  if (names.empty()) return report;
  std::set<std::string> seen;
  for (const BaseIndex::IndexEntry& entry : index.entries) {
    if (!names.count(entry.filename) || !seen.insert(entry.filename).second) continue;
    // Without the date it read, an index cannot say what is stale.
    if (!entry.fileModified) continue;
    struct stat st;
    if (::stat(entry.filePath.c_str(), &st) != 0) {
      // Only a file that is gone counts as removed; one we may not examine now is left alone.
      if (errno == ENOENT || errno == ENOTDIR) report.removed.push_back(entry.filename);
      continue;
    }
    const double modified =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    const bool sameDate = std::fabs(modified - *entry.fileModified) < kSameDateSeconds;
    const bool sameSize = !entry.fileSize || static_cast<int64_t>(st.st_size) == *entry.fileSize;
    if (!sameDate || !sameSize) report.changed.push_back(entry.filename);
  }
  return report;
}

std::set<std::string> quotedDocuments(const CrossDocResult& result) {
  std::set<std::string> names;
  for (const CrossDocHit& hit : result.hits) names.insert(hit.filename);
  for (const CrossDocHit& hit : result.heldBack) names.insert(hit.filename);
  return names;
}

void dropRemoved(CrossDocResult& result, const std::vector<std::string>& removed) {
  if (removed.empty()) return;
  const std::set<std::string> gone(removed.begin(), removed.end());
  auto isGone = [&gone](const CrossDocHit& hit) { return gone.count(hit.filename) > 0; };
  std::erase_if(result.hits, isGone);
  std::erase_if(result.heldBack, isGone);
  for (const std::string& name : removed) result.docRelevance.erase(name);
  std::set<std::string> withHits;
  for (const CrossDocHit& hit : result.hits) withHits.insert(hit.filename);
  result.documentsWithHits = static_cast<int64_t>(withHits.size());
  if (result.hits.empty()) result.confidence = 0;
}

}  // namespace zelk::IndexFreshness
