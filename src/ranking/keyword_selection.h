// The keyword-only selections for places without embeddings: the passages of a base, or the
// sections of one or several documents, ranked by BM25 over their keywordTerms and chosen within
// a character budget. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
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
// The defaults measured best (bench/ranking_eval on Cranfield, CISI and MED, with the indexer's
// passages and with 300-character ones): an equal share lifts nDCG@10 of documents cut into
// several passages by 0.03 to 0.05 over the best passage alone, and the feedback by 0.02 to 0.04
// on all three.
struct KeywordTuning {
  double documentShare = 1.0;
  // Pseudo-relevance feedback (RM3): the best feedbackPassages of a first ranking lend the
  // question their feedbackTerms most telling terms, and the question keeps originalWeight of
  // the weight. 0 passages, or no passage texts: none.
  size_t feedbackPassages = 10;
  size_t feedbackTerms = 20;
  double originalWeight = 0.5;
};

// The text of a passage by its position, for the feedback.
using PassageText = std::function<std::string_view(size_t passage)>;

// One keyword score per passage (empty when terms is not one list per passage). documentOf
// gives each passage's document (documents are numbered from 0). The question's terms are its
// keywordTerms, repeats counted, and with termCounts their spelling variants.
std::vector<double> keywordScores(const PassageTerms& terms,
                                  const std::vector<uint32_t>& documentOf,
                                  const TermCounts* termCounts, std::string_view query,
                                  const KeywordTuning& tuning = {},
                                  const PassageText& textOf = nullptr);

// How much of the question one passage holds, 0 to 1 (the keyword selections' confidence,
// taken on their best passage; the tools grade 0.5 and above "medium", below it "low"):
//   confidence = sum over the question's distinct terms t found in the passage (itself or one of
//                its spelling variants) of asked(t) x idf(t)
//              / sum over all its distinct terms of asked(t) x idf(t),
// with asked(t) how often the question says t and idf(t) = ln(1 + (N - df + 0.5) / (df + 0.5))
// over the N passages searched. A term no passage holds has df 0 and so the largest weight: a
// question about something the documents never mention is not answered, however many everyday
// words it shares with them, while rare matched words count for more than common ones. The
// words that frame a question (what, which, who, whom, whose, when, where, why, how, do, does,
// did, can, could, should, would, i, me, my, we, our, you, your, tell, show, find, give, know,
// please) weigh nothing unless the question has no other term.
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
// when it alone is longer, or when nothing matches), then in rank order every passage that
// scores at least 35% of the best and fits (keyword_selection.cc, kRelevantShare). Hits carry their
// passage's location; relevance is the score over the best one; confidence is keywordCoverage of
// the best passage. terms holds one list per passage (else no hits); documentsSearched is reported
// as given.
CrossDocResult selectByKeywords(const std::vector<Passage>& passages, const PassageTerms& terms,
                                const TermCounts* termCounts, std::string_view query,
                                int64_t documentsSearched,
                                int64_t budgetCharacters = kKeywordBudget);

}  // namespace SmartSelect
}  // namespace zelk
