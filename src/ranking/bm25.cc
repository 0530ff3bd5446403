/*
 * Scores passages against a question with BM25 over a TermLists posting index, optionally counting
 * each passage's place terms (its prefix) as part of that passage. weighted folds repeated
 * question terms into weights; bm25Scores and bm25Shortlist both rest on bm25WeightedScores, and
 * the list-of-lists overloads build a temporary TermLists first. termCounts gathers per-term
 * passage counts and a table of frequent terms keyed by their opening characters, for spelling
 * suggestions. Nothing is shared between calls.
 */
#include "ranking/bm25.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "ranking/internal/rank_order.h"
#include "ranking/internal/term_scan.h"

namespace zelk::SmartSelect {

using ranking::firstCharacters;
using ranking::onlyDigits;
using ranking::orderDescending;

namespace {

// Term-frequency saturation: a term's fifth occurrence in a passage adds little over its second.
constexpr double kK1 = 1.2;
// Length normalisation: long passages are discounted by three quarters of their excess length.
constexpr double kB = 0.75;
// Statistics skip terms this short or shorter: short words have too many near neighbours to
// suggest spellings for.
constexpr size_t kCountedMinCharacters = 5;
// A term seen in more passages than this is a spelling worth suggesting.
constexpr uint32_t kVariantMinPassages = 2;

}  // namespace

// A linear search per term keeps first-occurrence order, at a cost that grows with the square of
// the distinct terms; {"tax","rate","tax"} gives [("tax",2),("rate",1)].
std::vector<std::pair<std::string, double>> weighted(const std::vector<std::string>& terms) {
  std::vector<std::pair<std::string, double>> out;
  for (const std::string& t : terms) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& w) { return w.first == t; });
    if (it == out.end()) {
      out.emplace_back(t, 1.0);
    } else {
      it->second += 1;
    }
  }
  return out;
}

std::vector<double> bm25Scores(const PassageTerms& chunkTokens,
                               const std::vector<std::string>& queryTokens) {
  return bm25WeightedScores(chunkTokens, weighted(queryTokens));
}

std::vector<double> bm25WeightedScores(const PassageTerms& chunkTokens,
                                       const std::vector<std::pair<std::string, double>>& query) {
  const size_t n = chunkTokens.size();
  // No passages gives no scores, which also keeps avgdl below from dividing by zero.
  if (n == 0) return {};
  const TermLists& lists = *chunkTokens.lists;
  std::vector<double> scores(n, 0.0);
  // Prefixes count only when prefixOf has exactly one entry per passage; an entry that is negative
  // or past the end of prefixes means that passage has none.
  const bool prefixed = !chunkTokens.prefixOf.empty() && chunkTokens.prefixOf.size() == n;
  std::vector<uint32_t> prefixedPassages;
  uint64_t total = lists.totalLength();
  if (prefixed) {
    for (size_t p = 0; p < n; ++p) {
      int32_t i = chunkTokens.prefixOf[p];
      if (i >= 0 && size_t(i) < chunkTokens.prefixes.size()) {
        prefixedPassages.push_back(uint32_t(p));
        // Prefix terms join the total so that avgdl and each passage's length are measured the
        // same way.
        total += chunkTokens.prefixes[size_t(i)].size();
      }
    }
  }
  auto length = [&](size_t p) -> double {
    double len = lists.length(p);
    if (prefixed) {
      int32_t i = chunkTokens.prefixOf[p];
      if (i >= 0 && size_t(i) < chunkTokens.prefixes.size()) {
        len += double(chunkTokens.prefixes[size_t(i)].size());
      }
    }
    return len;
  };
  const double avgdl = double(total) / double(n);
  auto term = [&](double tf, double idf, size_t p) {
    // When every passage is empty, avgdl is 0 and the length factor becomes 1 - kB. For a passage
    // of average length, tf 1 gives 1 × 2.2 × idf / (1 + 1.2) = idf.
    double norm = avgdl > 0 ? length(p) / avgdl : 0;
    return tf * (kK1 + 1) * idf / (tf + kK1 * ((1 - kB) + kB * norm));
  };
  std::vector<uint32_t> tf;
  std::vector<uint32_t> touched;
  for (const auto& [q, asked] : query) {
    std::optional<uint32_t> id = lists.find(q);
    if (!prefixedPassages.empty()) {
      // Place terms in front of some passages: count them together with the passages' own.
      if (tf.empty()) tf.assign(n, 0);
      touched.clear();
      if (id) {
        for (const auto& post : lists.postings(*id)) {
          if (tf[post.passage] == 0) touched.push_back(post.passage);
          tf[post.passage] += post.count;
        }
      }
      // Occurrences in each prefix are counted once per term, because many passages may share one
      // prefix.
      std::vector<uint32_t> perPrefix(chunkTokens.prefixes.size(), 0);
      for (size_t i = 0; i < perPrefix.size(); ++i) {
        perPrefix[i] =
            uint32_t(std::count(chunkTokens.prefixes[i].begin(), chunkTokens.prefixes[i].end(), q));
      }
      for (uint32_t p : prefixedPassages) {
        uint32_t extra = perPrefix[size_t(chunkTokens.prefixOf[p])];
        if (extra == 0) continue;
        if (tf[p] == 0) touched.push_back(p);
        tf[p] += extra;
      }
      // df counts passages holding the term in their own text or their prefix. With n 10 and df 1,
      // idf is ln(9.5 / 1.5 + 1) ≈ 1.99.
      double df = double(touched.size());
      double idf = std::log((double(n) - df + 0.5) / (df + 0.5) + 1);
      for (uint32_t p : touched) {
        scores[p] += asked * term(double(tf[p]), idf, p);
        tf[p] = 0;
      }
      continue;
    }
    // Without prefixes, a term that is not in the vocabulary adds nothing.
    if (!id) continue;
    auto posts = lists.postings(*id);
    double df = double(posts.size());
    double idf = std::log((double(n) - df + 0.5) / (df + 0.5) + 1);
    for (const auto& post : posts)
      scores[post.passage] += asked * term(double(post.count), idf, post.passage);
  }
  return scores;
}

std::vector<double> bm25Scores(const std::vector<std::vector<std::string>>& chunkTokens,
                               const std::vector<std::string>& queryTokens) {
  // lists lives until the call returns, which covers the time terms points to it.
  TermLists lists = TermLists::fromLists(chunkTokens);
  PassageTerms terms{&lists, {}, {}};
  return bm25Scores(terms, queryTokens);
}

std::vector<uint32_t> bm25Shortlist(const PassageTerms& chunkTokens, std::string_view queryText,
                                    int64_t k) {
  const size_t n = chunkTokens.size();
  std::vector<std::string> terms = keywordTerms(queryText);
  std::vector<uint32_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = uint32_t(i);
  // A negative k becomes 0, which gives an empty shortlist when there are passages and the
  // question has terms.
  if (k < 0) k = 0;
  if (uint64_t(k) >= n || terms.empty()) return all;
  std::vector<uint32_t> order = orderDescending(bm25Scores(chunkTokens, terms));
  order.resize(size_t(k));
  return order;
}

TermCounts termCounts(const TermLists& chunkTokens) {
  TermCounts out;
  std::vector<uint32_t> frequent;
  for (uint32_t id = 0; id < chunkTokens.vocabularySize(); ++id) {
    std::string_view t = chunkTokens.term(id);
    if (characters(t) < kCountedMinCharacters || onlyDigits(t)) continue;
    // This is the number of passages containing the term, not its total occurrences.
    uint32_t count = uint32_t(chunkTokens.postings(id).size());
    out.counts.emplace(std::string(t), count);
    // Only terms found in three or more passages are offered as spellings.
    if (count > kVariantMinPassages) frequent.push_back(id);
  }
  for (uint32_t id : frequent) {
    std::string_view t = chunkTokens.term(id);
    // Frequent terms are grouped by their first kPrefixCharacters characters, so a lookup only
    // compares a misspelling with terms that open the same way.
    out.byPrefix[firstCharacters(t, kPrefixCharacters)].emplace_back(t);
  }
  return out;
}

TermCounts termCounts(const std::vector<std::vector<std::string>>& chunkTokens) {
  return termCounts(TermLists::fromLists(chunkTokens));
}

}  // namespace zelk::SmartSelect
