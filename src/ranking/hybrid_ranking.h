// The hybrid ranking: embedding similarity and BM25 keyword scores fused by reciprocal rank, a
// character budget filled with the best passages, near copies removed, following passages
// added and superseded documents pushed back. A pure function of its inputs (plus settings read
// once per process), so any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ranking/bm25.h"
#include "ranking/cross_doc_result.h"
#include "ranking/terms.h"

namespace zelk {
namespace SmartSelect {

// One candidate passage. The texts are borrowed from the caller for the length of the call.
struct Passage {
  std::string_view text;
  std::string_view filename;
  std::string_view
      location;  // when empty and chunkCount > 0: "chunk {chunkNumber} of {chunkCount}"
  uint32_t chunkNumber = 0;
  uint32_t chunkCount = 0;
};

// Where a passage lies in its document, as a hit reports it.
std::string locationOf(const Passage& passage);

struct PlaceBlend {
  float weight = 0;
  std::vector<float> queryDot;    // per passage; NaN: no blend for that passage
  std::vector<float> passageDot;  // per passage
};

// Everything one hybrid ranking reads. Pointers and spans are borrowed for the call.
struct EmbedPrimaryRequest {
  const std::vector<Passage>* chunks = nullptr;
  std::span<const float> vectorsFlat;  // `dimension` floats per chunk, in chunk order
  int64_t dimension = 0;
  std::string_view queryText;
  std::span<const float> queryVector;
  const PassageTerms* chunkTokens = nullptr;  // null: each chunk's text is tokenized
  const TermCounts* termCounts = nullptr;     // null: no spelling variants
  int64_t charBudget = 0;                     // characters
  std::optional<int64_t> shortlistK;          // unset: ZELK_SHORTLIST_K
  int64_t nextPassages = 0;                   // top hits that may bring the passage after them
  const PlaceBlend* place = nullptr;
  std::optional<int64_t> perFileFirst;  // primary hits per document in a first pass
  const std::set<std::string>* supersededFiles = nullptr;  // display names
};

CrossDocResult selectEmbedPrimary(const EmbedPrimaryRequest& request);

// The same ranking with its inputs as arguments.
CrossDocResult selectEmbedPrimary(const std::vector<Passage>& chunks,
                                  std::span<const float> vectorsFlat, int64_t dimension,
                                  std::string_view queryText, std::span<const float> queryVector,
                                  const PassageTerms* chunkTokens, const TermCounts* termCounts,
                                  int64_t charBudget, std::optional<int64_t> shortlistK,
                                  int64_t nextPassages, const PlaceBlend* place,
                                  std::optional<int64_t> perFileFirst,
                                  const std::set<std::string>& supersededFiles);

// The dot product of two float vectors of the same length, in 32-bit floats.
float dot(const float* a, const float* b, size_t n);

}  // namespace SmartSelect
}  // namespace zelk
