// A question asked in the browser without naming a base: the conversational framing is cleaned
// off, every base is searched at once, the bases are ranked by their best passage, the two leading
// bases are merged when they are close, the answer is checked by the answerability floor (falling
// back to the runner-up when the leader has nothing that answers), and the winning base's grounding
// object is built. Also the warm-up that loads every base's index before the first question.
//
// Thread safety: any thread may call these; the per-base queries run on helper threads and share
// only the query caches, which guard themselves. The early callback runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "ranking/cross_doc_result.h"
#include "tools/tool_call.h"

namespace zelk {

namespace ExtensionSearch {

// The question without its framing ("hey, can you please find ... in my files?"); the question as
// asked when nothing with a key word would be left.
std::string rewrite(const std::string& question);
// How many top hits may bring their following passage: ZELK_NEXT_PASSAGES (read once), else 4.
int64_t nextPassages();
// How close the runner-up must come to the leader to be merged: ZELK_MERGE_MARGIN (read once),
// else 0.15.
double mergeMargin();

}  // namespace ExtensionSearch

namespace MCPTools {

// A small lift for the base the user prefers: it wins a near tie without beating a clearly better
// base.
inline constexpr double kPreferredBaseBonus = 0.02;
// The runner-up is checked on its own only when it is this close to the leader; further behind,
// its passages are unlikely to answer what the leader's could not.
inline constexpr double kRunnerUpGap = 0.05;
// Two bases at most in one answer: a third rarely adds to the two best and costs the budget.
inline constexpr size_t kMaxMergedBases = 2;
// A ranked base shown in the log line.
inline constexpr size_t kLoggedBases = 5;

struct AllBasesAnswer {
  std::string json;                 // the grounding object
  std::optional<std::string> base;  // the base it was built for
  std::vector<std::string> bases;   // the bases whose passages answer
};

// The leader's name and its passages, handed over before the answer is checked.
using EarlyPassages = std::function<void(const std::string& base, const JSONArray& passages)>;

// The search. Throws MCPToolError (refused when there are no bases) and what smartSelectBase
// throws.
AllBasesAnswer smartSelectAllBases(const ToolCall& call, const std::string& query,
                                   const std::optional<std::string>& preferBase,
                                   std::optional<int64_t> tokenBudget, const EarlyPassages& early,
                                   bool forExtension);

// Loads every base's index and vectors into the query caches; the results are discarded.
void warmAllBases();

// The results of several bases (ranked, leader first) as one, rank by rank within charBudget
// characters of excerpts; the first hit is always taken.
CrossDocResult interleaved(const std::vector<CrossDocResult>& results, int64_t charBudget);

// The hits as the extension shows them at once: excerpts redacted with the call's rules and
// numbering, without section ids or relevance.
JSONArray earlyPassages(const ToolCall& call, const CrossDocResult& result);

}  // namespace MCPTools
}  // namespace zelk
