// The synthetic base of base_query_bench: 4,000 documents of 25 prose-like passages (numbers and
// names among Zipf-spread words), five passages to a section, in eight folders, a few with
// versions. The same seed and draws give the same texts, so figures of different programs are
// over one base.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "index/base_index.h"

namespace zelk::bench {

inline constexpr size_t kSyntheticDocuments = 4000;
inline constexpr size_t kSyntheticPassagesPerDocument = 25;
inline constexpr size_t kSyntheticDim = 384;

// Words with a Zipf-like spread: a few very common, a long tail of rare ones.
class Words {
 public:
  explicit Words(std::mt19937_64& rng) : rng_(rng) {
    const char* common[] = {"the",  "of", "and", "to",   "in",   "for", "is", "on", "that", "by",
                            "with", "as", "at",  "this", "from", "are", "be", "or", "an",   "was"};
    for (const char* w : common) words_.push_back(w);
    const char* syllables[] = {"con",   "tract", "ment", "pay",  "tax", "in",  "voice", "re",
                               "port",  "lease", "rent", "de",   "pos", "it",  "ac",    "count",
                               "sched", "ule",   "bal",  "ance", "ter", "mi",  "na",    "tion",
                               "ser",   "vice",  "pro",  "ject", "bud", "get", "an",    "nu",
                               "al",    "quar",  "ter",  "ly"};
    std::uniform_int_distribution<size_t> s(0, std::size(syllables) - 1), n(2, 4);
    while (words_.size() < 30000) {
      std::string w;
      for (size_t k = n(rng_); k > 0; --k) w += syllables[s(rng_)];
      words_.push_back(w);
    }
    double sum = 0;
    for (size_t i = 0; i < words_.size(); ++i) cumulative_.push_back(sum += 1.0 / double(i + 1));
  }
  const std::string& pick() {
    double x = std::uniform_real_distribution<double>(0, cumulative_.back())(rng_);
    size_t i =
        size_t(std::lower_bound(cumulative_.begin(), cumulative_.end(), x) - cumulative_.begin());
    return words_[std::min(i, words_.size() - 1)];
  }

 private:
  std::mt19937_64& rng_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

inline std::string passage(Words& words, std::mt19937_64& rng) {
  std::string text;
  std::uniform_int_distribution<int> sentenceWords(8, 22), number(0, 9), amount(10, 99999);
  while (text.size() < 720) {
    int n = sentenceWords(rng);
    for (int i = 0; i < n; ++i) {
      std::string w = words.pick();
      if (i == 0) w[0] = char(std::toupper(w[0]));
      text += w;
      if (number(rng) == 0) text += " " + std::to_string(amount(rng)) + ".00";
      text += i + 1 < n ? " " : ". ";
    }
  }
  return text;
}

inline std::vector<float> randomUnit(std::mt19937_64& rng) {
  std::normal_distribution<float> g(0, 1);
  std::vector<float> v(kSyntheticDim);
  double norm = 0;
  for (float& x : v) {
    x = g(rng);
    norm += double(x) * x;
  }
  for (float& x : v) x = float(x / std::sqrt(norm));
  return v;
}

// A passage's vector: a random direction pulled towards its document's centre, of unit length,
// so that the passages of one document lie near each other.
inline std::vector<float> nearUnit(std::mt19937_64& rng, const std::vector<float>& centre) {
  std::vector<float> v = randomUnit(rng);
  double norm = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] += 2 * centre[i];
    norm += double(v[i]) * v[i];
  }
  for (float& x : v) x = float(x / std::sqrt(norm));
  return v;
}

// The vectors of a synthetic base: one per passage and one place per document.
struct SyntheticVectors {
  std::vector<std::vector<float>> passages, places;
};

// The base's index. With `vectors`, a vector index whose passage and place vectors are filled
// in; without, keyword-only (the vectors are drawn all the same, to keep the texts the same, and
// dropped). rng must be seeded 42 and words made from it, so that every program has one base.
inline BaseIndex syntheticIndex(const std::string& baseID, std::mt19937_64& rng, Words& words,
                                SyntheticVectors* vectors = nullptr) {
  BaseIndex index;
  index.version = vectors ? 2 : 1;
  index.baseID = baseID;
  index.indexedAt = 1760000000;
  if (vectors) {
    index.embeddingModel = BaseIndex::kEmbeddingModel;
    index.vectorDimension = kSyntheticDim;
    index.placesVersion = 1;
  }
  const char* folders[] = {"Clients/Acme Corp", "Clients/Beta", "Taxes/2024", "Taxes/2023",
                           "Projects/Harbor",   "Leases",       "Bank",       "Notes"};
  for (size_t d = 0; d < kSyntheticDocuments; ++d) {
    BaseIndex::IndexEntry e;
    std::string folder = folders[d % std::size(folders)];
    std::string name = folder + "/" + words.pick() + " " + words.pick() + " " + std::to_string(d) +
                       (d % 50 == 0   ? " v2.pdf"
                        : d % 50 == 1 ? " v1.pdf"
                                      : ".pdf");
    e.id = std::to_string(d);
    e.filename = name;
    e.filePath = "/Users/someone/Documents/" + name;
    std::vector<float> centre = randomUnit(rng);
    std::string section;
    for (size_t k = 0; k < kSyntheticPassagesPerDocument; ++k) {
      std::string text = passage(words, rng);
      e.chunks.push_back(text);
      section += text + "\n\n";
      if (k % 5 == 4) {
        e.sections.push_back(section);
        section.clear();
      }
      std::vector<float> v = nearUnit(rng, centre);
      if (vectors) vectors->passages.push_back(std::move(v));
    }
    e.originalTokens = 4500;
    e.optimizedTokens = 4400;
    e.fileModified = 1750000000;
    e.fileSize = 100000;
    e.chunkerVersion = 2;
    if (vectors) vectors->places.push_back(std::move(centre));
    index.entries.push_back(std::move(e));
  }
  return index;
}

}  // namespace zelk::bench
