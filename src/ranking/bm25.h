// BM25 keyword scores of passages for a question's terms, the shortlist they give, and the
// keyword statistics of a base. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ranking/term_lists.h"
#include "ranking/terms.h"

namespace zelk {
namespace SmartSelect {

// The distinct terms of a question in first-occurrence order, each with how often it is asked.
std::vector<std::pair<std::string, double>> weighted(const std::vector<std::string>& terms);

// One score per passage: the sum over the query's terms of BM25 (k1 1.2, b 0.75, idf
// ln(1 + (N - df + 0.5) / (df + 0.5))), a term asked twice counting twice.
std::vector<double> bm25Scores(const PassageTerms& chunkTokens,
                               const std::vector<std::string>& queryTokens);
// The same with each distinct term's weight given (a term's BM25 is multiplied by it).
std::vector<double> bm25WeightedScores(const PassageTerms& chunkTokens,
                                       const std::vector<std::pair<std::string, double>>& query);
std::vector<double> bm25Scores(const std::vector<std::vector<std::string>>& chunkTokens,
                               const std::vector<std::string>& queryTokens);
// The k passages with the best scores for the question's keywordTerms, best first (ties by index);
// every passage in order when k covers them all or the question has no terms.
std::vector<uint32_t> bm25Shortlist(const PassageTerms& chunkTokens, std::string_view queryText,
                                    int64_t k);
TermCounts termCounts(const TermLists& chunkTokens);
TermCounts termCounts(const std::vector<std::vector<std::string>>& chunkTokens);

}  // namespace SmartSelect
}  // namespace zelk
