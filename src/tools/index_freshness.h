// Whether the documents an answer quotes are still as the index read them. An index is only as
// fresh as its last build, and a question may come long after: a deleted file must not be served
// as if it were there, and a changed one must say that its excerpts may be old.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "index/base_index.h"
#include "ranking/cross_doc_result.h"

namespace zelk::IndexFreshness {

struct Report {
  std::vector<std::string> removed;  // display names of files that are gone
  std::vector<std::string> changed;  // display names of files whose size or date moved
  bool empty() const { return removed.empty() && changed.empty(); }
};

// One stat per named document, against the size and modification time the index recorded. A
// document the index does not hold, or whose record has no date, is left out of both lists.
Report check(const BaseIndex& index, const std::set<std::string>& names);

// The documents of a result's hits and held-back passages.
std::set<std::string> quotedDocuments(const CrossDocResult& result);

// The result without the passages of the removed documents. Nothing left to send also leaves
// nothing to be confident about.
void dropRemoved(CrossDocResult& result, const std::vector<std::string>& removed);

}  // namespace zelk::IndexFreshness
