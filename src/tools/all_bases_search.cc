/*
 * Answers one question across every base. smartSelectAllBases reloads the base list, rewrites the
 * question for the extension, and embeds it once. It then queries each base on a small thread pool
 * (queryEach) and ranks the bases by confidence plus a preferred-base bonus. The passages come
 * from the leader alone, or, for the extension, from the leader and the runner-ups within
 * mergeMargin, interleaved under a character budget. The answer check runs on the merge or on the
 * bases in rank order, and smartSelectBase builds the final JSON for the chosen base. warmAllBases
 * runs a throwaway query on each base.
 */
#include "tools/all_bases_search.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "bases/base_manager.h"
#include "embedding/embedder.h"
#include "index/base_indexer.h"
#include "platform/regex_cache.h"
#include "query/base_query.h"
#include "ranking/terms.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/sensitive_data.h"
#include "tools/index_freshness.h"
#include "tools/mcp_tool_error.h"
#include "tools/question_shaping.h"
#include "tools/smart_select_tool.h"

namespace zelk {

namespace ExtensionSearch {
namespace {

// The ways people frame a question in a chat, which say nothing about what to find.
const std::vector<std::string>& framing() {
  // Applied in order, case-insensitively, with each match replaced by a space. For example, "Hey,
  // can you find the lease in my bases" loses "Hey, ", then " can you find ", then "in my bases",
  // and the cleanup steps leave "the lease".
  static const std::vector<std::string> patterns = {
      R"(^\s*(?:(?:ok(?:ay)?|so|hey|hi|please|now|and|but)\b[\s,]*)+)",
      R"(^\s*(?:can|could|would|will) you\s+(?:please\s+)?(?:tell me|find|check|look up|search(?: for)?|show me)?\s*)",
      R"(\b(?:take|have)\s+(?:another|a(?:\s+second)?|one more)\s+look\b(?:\s+(?:at|in|for))?)",
      R"(\b(?:try|look|check|search)\s+again\b)",
      R"(\b(?:in|from|across|through|using|check|search|look in)\s+(?:all\s+)?(?:of\s+)?(?:my|the|your)\s+(?:zelk\s+)?(?:bases?|files?|documents?|docs|folders?)\b)",
      R"(\bthere\s+(?:is|are|was|were|should be)\s+(?:an?|some)?\b)",
      R"(\bI\s+(?:think|believe|know|remember)(?:\s+that)?\b)",
  };
  return patterns;
}

// Every match replaced; nullopt when the pattern fails or runs out of time.
std::optional<icu::UnicodeString> replaceAll(const std::string& pattern,
                                             const icu::UnicodeString& text,
                                             const icu::UnicodeString& with, uint32_t flags) {
  auto matcher = platform::RegexCache::shared().matcher(pattern, text, flags);
  // A nullopt from here or from a failing replaceAll makes rewrite keep the question as asked.
  if (!matcher) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = matcher->replaceAll(with, status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::optional<int64_t> integerFromEnvironment(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return std::nullopt;
  std::string_view text(raw);
  // A leading plus is dropped because from_chars rejects it; a lone "+" leaves the text empty and
  // is refused below.
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must parse as a number: "12abc", or a value outside the int64 range, gives
  // nullopt.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> numberFromEnvironment(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(raw, &end);
  // Trailing characters, text with no number at all, infinities and NaN all give nullopt; strtod
  // itself skips leading spaces and accepts forms such as "1e-1".
  if (end == raw || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string rewrite(const std::string& question) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(question);
  const icu::UnicodeString space(u" ");
  const icu::UnicodeString nothing;
  bool failed = false;
  auto apply = [&](const std::string& pattern, const icu::UnicodeString& with, uint32_t flags) {
    if (failed) return;
    if (auto out = replaceAll(pattern, text, with, flags)) {
      text = std::move(*out);
    } else {
      failed = true;
    }
  };
  for (const std::string& pattern : framing()) apply(pattern, space, UREGEX_CASE_INSENSITIVE);
  // After the framing is removed, punctuation is pulled back onto its word ("lease ?" becomes
  // "lease?"). Separators are then trimmed from both ends, with a trailing period or question mark
  // kept. Runs of spaces collapse, and spaced dashes become a single space.
  apply(R"(\s+([,.;:?!]))", icu::UnicodeString(u"$1"), 0);
  apply(R"(^[\s,;:.-]+|[\s,;:-]+$)", nothing, 0);
  apply(R"(\s{2,})", space, 0);
  apply("(?:\\s[-\u2013]\\s)+", space, 0);
  // Any failing step returns the question unchanged rather than a half-rewritten one.
  if (failed) return question;
  std::string rewritten;
  text.toUTF8String(rewritten);
  // A rewrite that leaves no key words, such as a question made only of framing, falls back to the
  // original question.
  return NameMatch::keyWords(rewritten).empty() ? question : rewritten;
}

// Read once per process from ZELK_NEXT_PASSAGES; the static means later changes to the environment
// have no effect.
int64_t nextPassages() {
  // Four following passages cover the answers that run past the end of a passage (a table's
  // rows, a clause's conditions) without doubling the excerpts.
  static const int64_t value = integerFromEnvironment("ZELK_NEXT_PASSAGES").value_or(4);
  return value;
}

double mergeMargin() {
  // Within 0.15 of the leader a second base usually holds part of the same answer (a lease in
  // one base, its renewal letter in another); further behind it is mostly noise.
  static const double value = numberFromEnvironment("ZELK_MERGE_MARGIN").value_or(0.15);
  return value;
}

}  // namespace ExtensionSearch

namespace MCPTools {
namespace {

using Clock = std::chrono::steady_clock;

// "zelk-mcp query_all: {label} {ms} ms", timed from the previous timed line.
class SearchLog {
 public:
  // Each timed line measures from the previous timed line, or from construction for the first one;
  // untimed lines don't move the mark.
  void timed(const std::string& label) {
    Clock::time_point now = Clock::now();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
    line(label + " " + std::to_string(ms) + " ms");
    last_ = now;
  }
  void line(const std::string& text) {
    std::fprintf(stderr, "zelk-mcp query_all: %s\n", text.c_str());
  }
  // Counts from construction, whatever lines were logged in between.
  long long total() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }

 private:
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

// Orders the qualities so that a better check can replace a worse one: none < unknown < low <
// high. A value outside the enum ranks as none.
int qualityRank(MatchQuality quality) {
  switch (quality) {
    case MatchQuality::none:
      return 0;
    case MatchQuality::unknown:
      return 1;
    case MatchQuality::low:
      return 2;
    case MatchQuality::high:
      return 3;
  }
  return 0;
}

struct RankedBase {
  std::string name;
  CrossDocResult result;
  double bonus = 0;
  // The ranking and the runner-up gap use confidence plus bonus, while the merge margin and the
  // logged leaders read confidence alone.
  double score() const { return result.confidence + bonus; }
};

// One query per base on a few threads; slot i holds base i's result (nullopt when the base gave
// none). Passages of files deleted since indexing are dropped here, so that they neither rank a
// base nor reach the answer.
std::vector<std::optional<CrossDocResult>> queryEach(const std::vector<Base>& bases,
                                                     const std::string& question,
                                                     std::optional<int64_t> tokenBudget,
                                                     std::optional<std::span<const float>> vector,
                                                     int64_t nextPassages) {
  std::vector<std::optional<CrossDocResult>> results(bases.size());
  std::mutex lock;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each thread claims the next unclaimed index atomically, so every base is queried exactly
    // once, whatever the thread count.
    for (size_t i = next++; i < bases.size(); i = next++) {
      std::optional<CrossDocResult> result;
      try {
        result = BaseQuery::shared().query(bases[i].id, question, nullptr, tokenBudget, false,
                                           vector, nextPassages);
        if (result) {
          // Freshness is checked only when the base's index loads; otherwise the result keeps all
          // its passages.
          if (auto index = BaseIndexer::shared().load(bases[i].id)) {
            IndexFreshness::Report fresh =
                IndexFreshness::check(*index, IndexFreshness::quotedDocuments(*result));
            IndexFreshness::dropRemoved(*result, fresh.removed);
          }
        }
      } catch (const std::exception& error) {
        // A base that cannot be searched drops out of the ranking; the others still answer.
        std::fprintf(stderr, "zelk-mcp query_all: %s: %s\n", bases[i].name.c_str(), error.what());
        result.reset();
      }
      // Each slot is written by exactly one thread, and the lock serialises those writes.
      std::lock_guard hold(lock);
      results[i] = std::move(result);
    }
  };
  // A base's query is mostly memory-bound scoring; more threads than cores only take turns.
  size_t threads =
      std::min<size_t>(bases.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  return results;
}

std::string twoDecimals(double value) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.2f", value);
  return buf;
}

}  // namespace

// Merges the results round-robin by rank: rank 0 of each result, then rank 1 of each, and so on.
// Each hit's relevance is scaled by its result's confidence over the first result's. Document
// relevances are scaled the same way, and the highest is kept for each document.
CrossDocResult interleaved(const std::vector<CrossDocResult>& results, int64_t charBudget) {
  CrossDocResult merged;
  if (results.empty()) return merged;
  // The lower bound keeps a zero leading confidence from dividing by zero.
  const double a = std::max(results.front().confidence, 0.000001);
  for (const CrossDocResult& result : results) {
    const double scale = result.confidence / a;
    for (const auto& [doc, relevance] : result.docRelevance) {
      double value = scale * relevance;
      auto [it, added] = merged.docRelevance.emplace(doc, value);
      if (!added) it->second = std::max(it->second, value);
    }
  }
  size_t longest = 0;
  for (const CrossDocResult& result : results) longest = std::max(longest, result.hits.size());
  int64_t count = 0;
  bool full = false;
  std::set<std::string> files;
  for (size_t rank = 0; rank < longest && !full; ++rank) {
    for (const CrossDocResult& result : results) {
      if (rank >= result.hits.size()) continue;
      const CrossDocHit& hit = result.hits[rank];
      const int64_t chars = static_cast<int64_t>(SmartSelect::characters(hit.excerpt));
      // A hit that would pass the budget is skipped, but later, shorter hits may still fit. The
      // first hit is always taken, however long it is.
      if (!merged.hits.empty() && count + chars > charBudget) continue;
      CrossDocHit taken = hit;
      taken.relevance = result.confidence / a * hit.relevance;
      merged.hits.push_back(std::move(taken));
      files.insert(hit.filename);
      // Each hit counts two characters beyond its excerpt; hits of 100 and 50 characters count
      // 154.
      count += chars + 2;
      // Reaching the budget exactly, or passing it, stops both loops.
      if (count >= charBudget) {
        full = true;
        break;
      }
    }
  }
  merged.confidence = results.front().confidence;
  for (const CrossDocResult& result : results) merged.documentsSearched += result.documentsSearched;
  merged.documentsWithHits = static_cast<int64_t>(files.size());
  // The merge's quality is set to unknown rather than taken from any of its parts.
  merged.matchQuality = MatchQuality::unknown;
  return merged;
}

JSONArray earlyPassages(const ToolCall& call, const CrossDocResult& result) {
  // One placeholder map serves every passage of this call, and each excerpt is redacted by the
  // call's rules.
  PlaceholderMap map(call.numbering());
  JSONArray passages;
  for (const CrossDocHit& hit : result.hits) {
    passages.push_back(JSONObject{
        {"text", SensitiveData::redact(hit.excerpt, call.rules(), map)},
        {"source_file", hit.filename},
        {"location_label", hit.filename + " \u00b7 " + hit.sourceLocation},
        {"tokens", hit.tokens},
    });
  }
  return passages;
}

AllBasesAnswer smartSelectAllBases(const ToolCall& call, const std::string& query,
                                   const std::optional<std::string>& preferBase,
                                   std::optional<int64_t> tokenBudget, const EarlyPassages& early,
                                   bool forExtension) {
  BaseManager& manager = BaseManager::shared();
  manager.reload();
  const std::vector<Base> bases = manager.bases();
  // Only the extension's questions are rewritten; other callers search with the question as given.
  const std::string question = forExtension ? ExtensionSearch::rewrite(query) : query;
  SearchLog log;
  const bool severalYears = YearSplit::parts(question).has_value();

  std::optional<std::vector<float>> vector;
  if (std::shared_ptr<Embedder> embedder = Embedder::makeSharedIfInstalled()) {
    try {
      // Embedded once here, and the vector is shared by every base query.
      vector = embedder->embed(std::string(Embedder::kQuestionPrefix) + question);
    } catch (const std::exception&) {
      // Each base query then embeds the question itself or ranks by keywords.
    }
  }
  std::optional<std::span<const float>> span;
  if (vector) span = std::span<const float>(*vector);
  std::vector<std::optional<CrossDocResult>> results = queryEach(
      bases, question, tokenBudget, span, forExtension ? ExtensionSearch::nextPassages() : 0);

  std::vector<RankedBase> ranked;
  for (size_t i = 0; i < bases.size(); ++i) {
    // Bases that failed or returned no hits take no part in the ranking.
    if (!results[i] || results[i]->hits.empty()) continue;
    double bonus = preferBase && bases[i].name == *preferBase ? kPreferredBaseBonus : 0;
    ranked.push_back({bases[i].name, std::move(*results[i]), bonus});
  }
  // stable_sort keeps the listed order of the bases among equal scores.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const RankedBase& a, const RankedBase& b) { return a.score() > b.score(); });

  log.timed("retrieval over " + std::to_string(bases.size()) + " bases");
  std::string leaders;
  for (size_t i = 0; i < ranked.size() && i < kLoggedBases; ++i) {
    if (i) leaders += ", ";
    leaders += ranked[i].name + " " + twoDecimals(ranked[i].result.confidence);
  }
  log.line(leaders);

  const int64_t mapLimit = kDefaultMapLimit;
  // With no base ranked, the preferred base (when it exists) or else the first listed base still
  // answers, with no result handed in. Having no bases at all is refused.
  if (ranked.empty()) {
    std::optional<std::string> name;
    if (preferBase && manager.base(*preferBase)) name = preferBase;
    if (!name && !bases.empty()) name = bases.front().name;
    if (!name) throw MCPToolError::refused("There are no bases yet. Add a folder in zelk first.");
    std::string json = smartSelectBase(call, *name, question, {}, tokenBudget, false, mapLimit,
                                       std::nullopt, forExtension);
    return {std::move(json), name, {*name}};
  }
  // A question split into several years goes to the leading base alone, with no merge and no
  // answer check here.
  if (severalYears) {
    const std::string& name = ranked.front().name;
    std::string json = smartSelectBase(call, name, question, {}, tokenBudget, false, mapLimit,
                                       std::nullopt, forExtension);
    return {std::move(json), name, {name}};
  }

  // The merge: the leader, and the runner-up when it comes within the margin.
  std::vector<size_t> merged{0};
  // Only the extension merges. For example, a leader confidence of 0.80 with a margin of 0.15
  // admits runner-ups at 0.65 or more, up to kMaxMergedBases bases in all.
  if (forExtension) {
    const double floor = ranked.front().result.confidence - ExtensionSearch::mergeMargin();
    for (size_t i = 1; i < ranked.size() && i < kMaxMergedBases; ++i) {
      if (ranked[i].result.confidence >= floor) merged.push_back(i);
    }
  }
  CrossDocResult working;
  if (merged.size() > 1) {
    std::vector<CrossDocResult> parts;
    for (size_t i : merged) parts.push_back(ranked[i].result);
    // The budget is in characters, four per token: a budget of 2000 tokens allows 8000 characters.
    working = interleaved(parts, tokenBudget.value_or(kDefaultExcerptBudget) * 4);
  } else {
    working = ranked.front().result;
  }
  const size_t k = merged.size();
  log.line("passages from " + std::to_string(k) + " base" + (k == 1 ? "" : "s"));
  // The early passages come from the working result, merged or not, before any answer check, and
  // are attributed to the leading base.
  if (early) early(ranked.front().name, earlyPassages(call, working));

  std::optional<CrossDocResult> answer;
  size_t answerBase = 0;
  bool isMerge = false;
  if (merged.size() > 1) {
    CrossDocResult checked = BaseQuery::applyFloor(working, question);
    log.timed("answer check on " + std::to_string(k) + " bases");
    // A merge whose check finds no match at all is dropped, and the bases are then checked one by
    // one.
    if (checked.matchQuality != MatchQuality::none) {
      answer = std::move(checked);
      isMerge = true;
    }
  }
  if (!answer) {
    // Bases are checked in rank order, keeping the best quality. The loop stops once the kept
    // answer has any match, or once the next base falls more than kRunnerUpGap behind the leader's
    // score. It also stops right after a base checks as unknown. For example, if the leader checks
    // as none and the second base as low, the second is kept and the third is never checked.
    for (size_t i = 0; i < ranked.size() && i < kMaxMergedBases; ++i) {
      if (answer) {
        if (answer->matchQuality != MatchQuality::none) break;
        if (ranked[i].score() < ranked.front().score() - kRunnerUpGap) break;
      }
      CrossDocResult checked = BaseQuery::applyFloor(ranked[i].result, question);
      log.timed("answer check on one base");
      const MatchQuality quality = checked.matchQuality;
      if (!answer || qualityRank(quality) > qualityRank(answer->matchQuality)) {
        answer = std::move(checked);
        answerBase = i;
      }
      if (quality == MatchQuality::unknown) break;
    }
  }
  log.line("total " + std::to_string(log.total()) + " ms");

  // answerBase stays 0 after a merge, so a merged answer goes out under the leader's name.
  const std::string& name = ranked[answerBase].name;
  std::vector<std::string> answering;
  // After a merge, the answering bases are the merged bases with a hit in a file that the checked
  // answer kept. Files are matched by filename across bases.
  if (isMerge) {
    std::set<std::string> answerFiles;
    for (const CrossDocHit& hit : answer->hits) answerFiles.insert(hit.filename);
    for (size_t i : merged) {
      const auto& hits = ranked[i].result.hits;
      if (std::any_of(hits.begin(), hits.end(),
                      [&](const CrossDocHit& hit) { return answerFiles.count(hit.filename); })) {
        answering.push_back(ranked[i].name);
      }
    }
  }
  // Without a merge, or when no merged base matches, only the chosen base is listed.
  if (answering.empty()) answering.push_back(name);
  std::string json = smartSelectBase(call, name, question, {}, tokenBudget, false, mapLimit,
                                     std::move(answer), forExtension);
  return {std::move(json), name, std::move(answering)};
}

// Runs one throwaway query on each base in turn, with no budget, no vector and no following
// passages, and discards the result.
void warmAllBases() {
  BaseManager& manager = BaseManager::shared();
  manager.reload();
  for (const Base& base : manager.bases()) {
    try {
      BaseQuery::shared().query(base.id, "warm", nullptr, std::nullopt, false, {}, 0);
    } catch (const std::exception&) {
      // Warming is a head start only; the question itself reports what is wrong.
    }
  }
}

}  // namespace MCPTools
}  // namespace zelk
