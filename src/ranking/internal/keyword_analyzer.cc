#include "ranking/internal/keyword_analyzer.h"

#include <libstemmer.h>

#include <array>
#include <unordered_map>

namespace zelk::ranking {

namespace {

// Stems remembered per thread: a base's vocabulary is mostly far smaller, and past this the
// memo is emptied rather than grown without bound.
constexpr size_t kStemMemoEntries = size_t(1) << 18;

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One per thread: sb_stemmer keeps its working state in the object.
class ThreadStemmer {
 public:
  ThreadStemmer() : stemmer_(sb_stemmer_new("english", "UTF_8")) {}
  ~ThreadStemmer() {
    if (stemmer_) sb_stemmer_delete(stemmer_);
  }
  ThreadStemmer(const ThreadStemmer&) = delete;
  ThreadStemmer& operator=(const ThreadStemmer&) = delete;

  std::string_view stem(std::string_view term) {
    auto known = memo_.find(term);
    if (known != memo_.end()) return known->second;
    if (memo_.size() >= kStemMemoEntries) memo_.clear();
    return memo_.emplace(std::string(term), std::string(stemOnce(term))).first->second;
  }

  // Valid until the next call.
  std::string_view stemOnce(std::string_view term) {
    if (!stemmer_) return term;
    const sb_symbol* out = sb_stemmer_stem(
        stemmer_, reinterpret_cast<const sb_symbol*>(term.data()), int(term.size()));
    // A null result means the stemmer ran out of memory: the word stands as it is.
    if (!out) return term;
    return std::string_view(reinterpret_cast<const char*>(out),
                            size_t(sb_stemmer_length(stemmer_)));
  }

 private:
  sb_stemmer* stemmer_;
  std::unordered_map<std::string, std::string, ViewHash, std::equal_to<>> memo_;
};

bool isWordByte(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return b >= 0x80 || kAscii.word[b];
}

ThreadStemmer& threadStemmer() {
  thread_local ThreadStemmer stemmer;
  return stemmer;
}

}  // namespace

bool isKeywordStopword(std::string_view term) {
  // Lucene's English stop set, so that scores compare with its BM25.
  static constexpr std::array<std::string_view, 33> kWords{
      "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
      "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
      "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};
  if (term.size() > 5) return false;
  for (std::string_view w : kWords) {
    if (w == term) return true;
  }
  return false;
}

std::string_view stem(std::string_view term) { return threadStemmer().stem(term); }

std::string_view stemOnce(std::string_view term) { return threadStemmer().stemOnce(term); }

bool isClitic(std::string_view text, size_t start, std::string_view term) {
  if (!(term == "s" || term == "t" || term == "d" || term == "m" || term == "ll" || term == "re" ||
        term == "ve")) {
    return false;
  }
  size_t apostrophe;
  if (start >= 1 && text[start - 1] == '\'') {
    apostrophe = start - 1;
  } else if (start >= 3 && text.substr(start - 3, 3) == "\u2019") {
    apostrophe = start - 3;
  } else {
    return false;
  }
  return apostrophe > 0 && isWordByte(text[apostrophe - 1]);
}

}  // namespace zelk::ranking
