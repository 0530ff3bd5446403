// The keyword-only selections for places without embeddings: the passages of a base, or the
// sections of one or several documents, ranked by BM25 over their keywordTerms and chosen within
// a character budget. Pure functions; any thread may call them.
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

// Characters a keyword selection returns when the caller names no budget.
constexpr int64_t kKeywordBudget = 8000;

// How the keyword ranking scores a passage. A passage's score is its own BM25 plus
// documentShare x the BM25 of its whole document (all its passages' terms together), so that
// of two equal passages the one from the document that is about the question comes first.
struct KeywordTuning {
  double documentShare = 0.3;
  // Pseudo-relevance feedback: the best passages of a first ranking lend the question their
  // most telling terms (0 passages: none). See keyword_selection.cc for the constants.
  size_t feedbackPassages = 0;
};

// One keyword score per passage (empty when terms is not one list per passage). documentOf
// gives each passage's document (documents are numbered from 0). The question's terms are its
// keywordTerms, repeats counted, and with termCounts their spelling variants.
std::vector<double> keywordScores(const PassageTerms& terms,
                                  const std::vector<uint32_t>& documentOf,
                                  const TermCounts* termCounts, std::string_view query,
                                  const KeywordTuning& tuning = {});

// How much of the question one passage holds, 0 to 1: the share of the question's weight whose
// terms (or their spelling variants) occur in the passage. A term weighs its idf over the
// passages (a term no passage holds weighs the most: a question about something absent is not
// answered) times how often it is asked; the words that frame a question ("what", "how",
// "does", "my", ...) weigh nothing unless the question has nothing else.
double keywordCoverage(const PassageTerms& terms, uint32_t passage, const TermCounts* termCounts,
                       std::string_view query);

// One document, keyword only: its best sections within budgetCharacters, in document order.
SmartSelectResult select(std::string_view text, std::string_view query,
                         int64_t budgetCharacters = kKeywordBudget);

struct Document {
  std::string_view text;
  std::string_view filename;
};
// Several documents, keyword only: their best sections within budgetCharacters.
CrossDocResult selectAcross(const std::vector<Document>& documents, std::string_view query,
                            int64_t budgetCharacters = kKeywordBudget);

// A base's passages by keywordScores, chosen within budgetCharacters: the best always (even
// when it alone is longer), then in rank order every passage that scores at least
// kRelevantShare of the best and fits. Hits carry their passage's location; relevance is the
// score over the best one; confidence is keywordCoverage of the best passage. terms holds one
// list per passage (else no hits); documentsSearched is reported as given.
CrossDocResult selectByKeywords(const std::vector<Passage>& passages, const PassageTerms& terms,
                                const TermCounts* termCounts, std::string_view query,
                                int64_t documentsSearched,
                                int64_t budgetCharacters = kKeywordBudget);

}  // namespace SmartSelect
}  // namespace zelk
