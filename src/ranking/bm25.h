// BM25 keyword scores of passages for a question's terms, the shortlist they give, and the
// keyword statistics of a base. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ranking/term_lists.h"
#include "ranking/terms.h"

namespace zelk {
namespace SmartSelect {

// One score per passage; each query term counts once however often it is asked.
std::vector<double> bm25Scores(const PassageTerms& chunkTokens,
                               const std::vector<std::string>& queryTokens);
std::vector<double> bm25Scores(const std::vector<std::vector<std::string>>& chunkTokens,
                               const std::vector<std::string>& queryTokens);
// The k passages with the best scores for the question's terms, best first (ties by index);
// every passage in order when k covers them all or the question has no terms.
std::vector<uint32_t> bm25Shortlist(const PassageTerms& chunkTokens, std::string_view queryText,
                                    int64_t k);
TermCounts termCounts(const TermLists& chunkTokens);
TermCounts termCounts(const std::vector<std::vector<std::string>>& chunkTokens);

}  // namespace SmartSelect
}  // namespace zelk
