// The keyword-only selections for places without embeddings: the best sections of one document,
// or of several, by how often the question's terms occur in them. Pure functions; a prepared
// KeywordSections is immutable once finished, so any thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ranking/cross_doc_result.h"
#include "ranking/hybrid_ranking.h"
#include "ranking/term_lists.h"
#include "ranking/terms.h"

namespace zelk {
namespace SmartSelect {

// One document, keyword only.
SmartSelectResult select(std::string_view text, std::string_view query);

struct Document {
  std::string_view text;
  std::string_view filename;
};
// Several documents, keyword only.
CrossDocResult selectAcross(const std::vector<Document>& documents, std::string_view query);

// A base's passages ranked by their BM25 scores alone (the question's terms and, with
// termCounts, their spelling variants), then chosen as selectAcross chooses sections: the best
// always, then in score order those scoring at least 0.3 x the best, up to 8,000 characters.
// Hits carry their passage's location; relevance is the score over the best one; confidence is
// selectAcross's. terms holds one list per passage (else no hits); documentsSearched is reported
// as given.
CrossDocResult selectByKeywords(const std::vector<Passage>& passages, const PassageTerms& terms,
                                const TermCounts* termCounts, std::string_view query,
                                int64_t documentsSearched);

}  // namespace SmartSelect
}  // namespace zelk
