#include "ranking/hybrid_ranking.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "platform/unicode.h"
#include "ranking/internal/near_copies.h"
#include "ranking/internal/rank_order.h"
#include "ranking/ranking_settings.h"

namespace zelk::SmartSelect {

using ranking::CopyKey;
using ranking::orderDescending;

namespace {

// Reciprocal rank fusion's constant: ranks 0 and 1 differ little, so neither signal alone
// decides the top of the list.
constexpr double kFusionRankOffset = 60;
// Passages with this few distinct terms or fewer are too short to call copies of each other.
constexpr size_t kNearCopyMinTerms = 4;
// Word overlap (Jaccard) from which two passages with the same numbers are one text filed twice.
constexpr double kNearCopyOverlap = 0.9;
// A following passage ranks just below the hit that brought it.
constexpr double kFollowingRelevance = 0.9;
// Characters between two hits in an answer (a blank line).
constexpr int64_t kHitSeparator = 2;
// Independent sums in the dot product: one AVX-512 register, or two AVX2 ones.
constexpr size_t kDotLanes = 16;

// What the stages work out, in order.
struct Ranking {
  size_t n = 0;
  std::vector<uint32_t> docOf;  // per chunk
  std::vector<std::string_view> docNames;
  std::vector<float> dense;  // per chunk
  std::vector<double> bm25;  // per chunk
  bool hasTerms = false;
  std::vector<uint32_t> candidates;  // chunk indices
  std::vector<double> fused;         // per candidate
  std::vector<uint32_t> finalOrder;  // candidate positions, best first
  double s0 = 0;                     // the top passage's dense score

  // Relative similarity of a chunk to the top one.
  double relative(size_t j) const { return s0 > 0 ? std::max<double>(dense[j], 0) / s0 : 0.0; }
};

// Documents, by filename; passages of one document usually share the same string.
void groupDocuments(const EmbedPrimaryRequest& in, Ranking& r) {
  const std::vector<Passage>& chunks = *in.chunks;
  r.docOf.resize(r.n);
  std::unordered_map<std::string_view, uint32_t> ids;
  const char* lastData = nullptr;
  size_t lastSize = 0;
  uint32_t lastID = 0;
  for (size_t j = 0; j < r.n; ++j) {
    std::string_view f = chunks[j].filename;
    if (j > 0 && f.data() == lastData && f.size() == lastSize) {
      r.docOf[j] = lastID;
      continue;
    }
    auto [it, fresh] = ids.emplace(f, uint32_t(r.docNames.size()));
    if (fresh) r.docNames.push_back(f);
    r.docOf[j] = lastID = it->second;
    lastData = f.data();
    lastSize = f.size();
  }
}

bool usableVectors(const EmbedPrimaryRequest& in, size_t n) {
  return n > 0 && in.dimension > 0 && in.vectorsFlat.size() >= n * size_t(in.dimension) &&
         in.queryVector.size() == size_t(in.dimension);
}

void scoreDense(const EmbedPrimaryRequest& in, Ranking& r) {
  const size_t d = size_t(in.dimension);
  r.dense.resize(r.n);
  for (size_t j = 0; j < r.n; ++j) {
    float s = dot(in.queryVector.data(), in.vectorsFlat.data() + j * d, d);
    r.dense[j] = std::isfinite(s) ? s : -std::numeric_limits<float>::infinity();
  }
}

// Moves each passage's vector w towards its document's place vector and takes the cosine again.
void blendPlaces(const EmbedPrimaryRequest& in, Ranking& r) {
  const PlaceBlend* place = in.place;
  if (!place || place->weight <= 0 || place->queryDot.size() != r.n ||
      place->passageDot.size() != r.n) {
    return;
  }
  const float w = place->weight;
  for (size_t j = 0; j < r.n; ++j) {
    float qd = place->queryDot[j];
    if (std::isnan(qd)) continue;
    float z = w * w + 1 + 2 * w * place->passageDot[j];
    if (z > 0) {
      float blended = (r.dense[j] + w * qd) / std::sqrt(z);
      if (std::isfinite(blended)) r.dense[j] = blended;
    }
  }
}

void scoreKeywords(const EmbedPrimaryRequest& in, Ranking& r) {
  std::vector<std::string> terms = keywordTerms(in.queryText);
  if (in.termCounts && !terms.empty()) {
    for (auto& v : spellingVariants(terms, *in.termCounts)) terms.push_back(std::move(v));
  }
  r.hasTerms = !terms.empty();
  if (!r.hasTerms) {
    r.bm25.assign(r.n, 0.0);
  } else if (in.chunkTokens && in.chunkTokens->size() == r.n) {
    r.bm25 = bm25Scores(*in.chunkTokens, terms);
  } else {
    TermLists::Builder b;
    for (const auto& c : *in.chunks) {
      b.addKeywordText(c.text);
      b.endPassage();
    }
    TermLists lists = b.finish();
    r.bm25 = bm25Scores(PassageTerms{&lists, {}, {}}, terms);
  }
}

// Every chunk, or the best K by keywords when a shortlist applies.
void shortlist(const EmbedPrimaryRequest& in, Ranking& r) {
  std::optional<int64_t> k = in.shortlistK ? in.shortlistK : RankingSettings::current().shortlistK;
  if (k && *k > 0 && uint64_t(*k) < r.n && r.hasTerms) {
    r.candidates = orderDescending(r.bm25);
    r.candidates.resize(size_t(*k));
  } else {
    r.candidates.resize(r.n);
    for (size_t j = 0; j < r.n; ++j) r.candidates[j] = uint32_t(j);
  }
}

// Reciprocal rank fusion of the dense and keyword ranks.
void fuse(Ranking& r) {
  const size_t m = r.candidates.size();
  r.fused.assign(m, 0.0);
  std::vector<double> keys(m);
  for (size_t c = 0; c < m; ++c) keys[c] = r.dense[r.candidates[c]];
  std::vector<uint32_t> byDense = orderDescending(keys);
  for (size_t k = 0; k < m; ++k) r.fused[byDense[k]] = 1.0 / (double(k) + kFusionRankOffset);
  if (r.hasTerms) {
    for (size_t c = 0; c < m; ++c) keys[c] = r.bm25[r.candidates[c]];
    std::vector<uint32_t> byKeyword = orderDescending(keys);
    for (size_t k = 0; k < m; ++k) r.fused[byKeyword[k]] += 1.0 / (double(k) + kFusionRankOffset);
  }
}

// By fused score, with superseded documents behind all others.
void orderFinal(const EmbedPrimaryRequest& in, Ranking& r) {
  std::vector<bool> supersededDoc(r.docNames.size(), false);
  bool anySuperseded = false;
  if (in.supersededFiles && !in.supersededFiles->empty()) {
    for (size_t i = 0; i < r.docNames.size(); ++i) {
      supersededDoc[i] = in.supersededFiles->count(std::string(r.docNames[i])) > 0;
      anySuperseded = anySuperseded || supersededDoc[i];
    }
  }
  r.finalOrder = orderDescending(r.fused);
  if (anySuperseded) {
    std::stable_partition(r.finalOrder.begin(), r.finalOrder.end(),
                          [&](uint32_t c) { return !supersededDoc[r.docOf[r.candidates[c]]]; });
  }
  r.s0 = r.dense[r.candidates[r.finalOrder[0]]];
}

struct Taken {
  size_t chunk;
  double relevance;
  bool follows;
};

// Walks the final order and takes passages until the budget is spent: near copies of a passage
// already taken from another document are dropped (or exchanged for the later year's), and the
// top hits bring the passage that follows them.
class BudgetFill {
 public:
  BudgetFill(const EmbedPrimaryRequest& in, const Ranking& r)
      : in_(in),
        r_(r),
        chunks_(*in.chunks),
        nearCopies_(RankingSettings::current().nearCopies),
        budget_(std::max<int64_t>(in.charBudget, 1)),
        lengths_(r.n, -1),
        primaryPerDoc_(r.docNames.size(), 0),
        used_(r.n, false) {}

  std::vector<Taken> run() {
    const bool capped = in_.perFileFirst && *in_.perFileFirst >= 1 && r_.docNames.size() >= 2;
    for (int pass = 0; pass < (capped ? 2 : 1); ++pass) {
      for (uint32_t c : r_.finalOrder) {
        if (!consider(r_.candidates[c], capped && pass == 0)) return std::move(taken_);
      }
    }
    return std::move(taken_);
  }

  int64_t lengthOf(size_t j) {
    if (lengths_[j] < 0) lengths_[j] = int64_t(characters(chunks_[j].text));
    return lengths_[j];
  }

 private:
  struct Primary {
    size_t hit;  // index into taken_
    CopyKey key;
  };

  // False when the selection ends.
  bool consider(size_t j, bool firstCappedPass) {
    if (used_[j]) return true;
    if (firstCappedPass && primaryPerDoc_[r_.docOf[j]] >= *in_.perFileFirst) return true;
    if (in_.nextPassages > 0 && returned_.count(chunks_[j].text)) return true;
    if (nearCopies_) {
      CopyKey key = ranking::copyKey(chunks_[j].text);
      if (settleNearCopy(j, key)) {
        used_[j] = true;
        return true;
      }
      primaries_.push_back({taken_.size(), std::move(key)});
    }
    const int64_t len = lengthOf(j);
    if (!taken_.empty() && total_ + len > budget_) {
      if (nearCopies_) primaries_.pop_back();
      return false;
    }
    taken_.push_back({j, r_.relative(j), false});
    used_[j] = true;
    ++returned_[chunks_[j].text];
    ++primaryPerDoc_[r_.docOf[j]];
    ++primaryCount_;
    total_ += len + kHitSeparator;
    if (total_ >= budget_) return false;
    if (primaryCount_ <= in_.nextPassages) addFollowing(j);
    return true;
  }

  // True when the chunk is a near copy of a primary hit of another document; the hit becomes
  // the copy when the copy's document names a later year and the budget allows the exchange.
  bool settleNearCopy(size_t j, CopyKey& key) {
    if (key.terms.size() <= kNearCopyMinTerms) return false;
    for (Primary& p : primaries_) {
      size_t kept = taken_[p.hit].chunk;
      if (r_.docOf[kept] == r_.docOf[j]) continue;
      if (p.key.numbers != key.numbers ||
          ranking::jaccard(p.key.terms, key.terms) < kNearCopyOverlap) {
        continue;
      }
      int64_t exchanged = total_ - lengthOf(kept) + lengthOf(j);
      if (ranking::yearIn(chunks_[j].filename) > ranking::yearIn(chunks_[kept].filename) &&
          exchanged <= budget_) {
        total_ = exchanged;
        if (--returned_[chunks_[kept].text] <= 0) returned_.erase(chunks_[kept].text);
        ++returned_[chunks_[j].text];
        --primaryPerDoc_[r_.docOf[kept]];
        ++primaryPerDoc_[r_.docOf[j]];
        taken_[p.hit].chunk = j;
        taken_[p.hit].follows = false;
        p.key = std::move(key);
      }
      return true;
    }
    return false;
  }

  void addFollowing(size_t j) {
    size_t next = j + 1;
    if (next < r_.n && !used_[next] && r_.docOf[next] == r_.docOf[j] &&
        !returned_.count(chunks_[next].text) && total_ + lengthOf(next) <= budget_) {
      taken_.push_back({next, kFollowingRelevance * r_.relative(j), true});
      used_[next] = true;
      ++returned_[chunks_[next].text];
      total_ += lengthOf(next) + kHitSeparator;
    }
  }

  const EmbedPrimaryRequest& in_;
  const Ranking& r_;
  const std::vector<Passage>& chunks_;
  const bool nearCopies_;
  const int64_t budget_;
  std::vector<int64_t> lengths_;  // characters; -1 until counted
  std::vector<Taken> taken_;
  std::vector<Primary> primaries_;
  std::vector<int64_t> primaryPerDoc_;
  std::unordered_map<std::string_view, int> returned_;  // texts taken, with their counts
  std::vector<bool> used_;
  int64_t total_ = 0, primaryCount_ = 0;
};

void fillResult(const EmbedPrimaryRequest& in, const Ranking& r, const std::vector<Taken>& taken,
                BudgetFill& fill, CrossDocResult& result) {
  result.confidence = std::clamp(r.s0, 0.0, 1.0);
  std::vector<double> docBest(r.docNames.size(), -1);
  for (uint32_t j : r.candidates)
    docBest[r.docOf[j]] = std::max(docBest[r.docOf[j]], r.relative(j));
  for (size_t i = 0; i < r.docNames.size(); ++i) {
    if (docBest[i] >= 0) result.docRelevance[std::string(r.docNames[i])] = docBest[i];
  }
  std::vector<bool> docHit(r.docNames.size(), false);
  for (const Taken& t : taken) {
    const Passage& c = (*in.chunks)[t.chunk];
    CrossDocHit hit;
    hit.excerpt = std::string(c.text);
    hit.filename = std::string(c.filename);
    hit.sourceLocation = locationOf(c);
    hit.relevance = t.relevance;
    hit.sectionID = hit.filename + "#" + std::to_string(t.chunk);
    hit.tokens = platform::tokensForGraphemes(fill.lengthOf(t.chunk));
    hit.follows = t.follows;
    result.hits.push_back(std::move(hit));
    if (!docHit[r.docOf[t.chunk]]) {
      docHit[r.docOf[t.chunk]] = true;
      ++result.documentsWithHits;
    }
  }
  result.matchQuality = MatchQuality::unknown;
}

}  // namespace

std::string locationOf(const Passage& c) {
  return !c.location.empty() || c.chunkCount == 0
             ? std::string(c.location)
             : "chunk " + std::to_string(c.chunkNumber) + " of " + std::to_string(c.chunkCount);
}

// Independent lanes let the compiler vectorise the loop without reordering any one sum.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) float dot(
    const float* a, const float* b, size_t n) {
  float lanes[kDotLanes] = {};
  size_t i = 0;
  for (; i + kDotLanes <= n; i += kDotLanes) {
    for (size_t k = 0; k < kDotLanes; ++k) lanes[k] += a[i + k] * b[i + k];
  }
  float sum = 0;
  for (; i < n; ++i) sum += a[i] * b[i];
  for (size_t k = 0; k < kDotLanes; ++k) sum += lanes[k];
  return sum;
}

CrossDocResult selectEmbedPrimary(const EmbedPrimaryRequest& in) {
  CrossDocResult result;
  Ranking r;
  r.n = in.chunks ? in.chunks->size() : 0;
  if (in.chunks) groupDocuments(in, r);
  result.documentsSearched = int64_t(r.docNames.size());
  if (!usableVectors(in, r.n)) return result;
  scoreDense(in, r);
  blendPlaces(in, r);
  scoreKeywords(in, r);
  shortlist(in, r);
  fuse(r);
  orderFinal(in, r);
  BudgetFill fill(in, r);
  std::vector<Taken> taken = fill.run();
  fillResult(in, r, taken, fill, result);
  return result;
}

CrossDocResult selectEmbedPrimary(const std::vector<Passage>& chunks,
                                  std::span<const float> vectorsFlat, int64_t dimension,
                                  std::string_view queryText, std::span<const float> queryVector,
                                  const PassageTerms* chunkTokens, const TermCounts* termCounts,
                                  int64_t charBudget, std::optional<int64_t> shortlistK,
                                  int64_t nextPassages, const PlaceBlend* place,
                                  std::optional<int64_t> perFileFirst,
                                  const std::set<std::string>& supersededFiles) {
  return selectEmbedPrimary(EmbedPrimaryRequest{
      .chunks = &chunks,
      .vectorsFlat = vectorsFlat,
      .dimension = dimension,
      .queryText = queryText,
      .queryVector = queryVector,
      .chunkTokens = chunkTokens,
      .termCounts = termCounts,
      .charBudget = charBudget,
      .shortlistK = shortlistK,
      .nextPassages = nextPassages,
      .place = place,
      .perFileFirst = perFileFirst,
      .supersededFiles = &supersededFiles,
  });
}

}  // namespace zelk::SmartSelect
