// The keyword terms of many passages, built once per base and read by every question: an
// interned vocabulary with each term's passages and counts.
//
// A TermLists is immutable once finished, so any thread may read it; a Builder belongs to one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk {
namespace SmartSelect {

// The keyword terms of a list of passages in a compact form: an interned vocabulary, each
// passage's number of terms, and for each term the passages containing it with their counts.
// Immutable once built; shared between the cache and the questions ranking on it.
class TermLists {
 public:
  struct Posting {
    uint32_t passage;
    uint32_t count;
  };
  // One slot of the vocabulary's open-addressing table.
  struct Slot {
    uint64_t head = 0;    // the term's first 8 bytes, zero-padded
    uint32_t id1 = 0;     // term id + 1; 0: empty
    uint32_t length = 0;  // bytes
  };

  // Interns terms as they come: ids are given in first-occurrence order, and a passage's
  // terms are counted once it ends. Terms are hashed a batch ahead of their lookups so that
  // the table's cache misses overlap.
  class Builder {
   public:
    // Terms of the next passage come from one or more texts, in order, then endPassage().
    // Room for the terms of about this much text (optional).
    void reserve(size_t textBytes);
    void addText(std::string_view text);
    // The text's keywordTerms (stemmed, without stop words): the lists BM25 ranks on. A builder
    // takes either keyword texts or the other kinds, never both: its words are interned as they
    // come and reduced to their keyword terms once, word by word of the vocabulary, in finish().
    void addKeywordText(std::string_view text);
    void addTerms(const std::vector<std::string>& terms);
    void endPassage();
    // Appends the passages of another builder after this one's, as if they had been added
    // here: the result is the one a single builder would give (so builds may be split).
    void append(Builder&& later);
    TermLists finish();

   private:
    friend class TermLists;
    struct Pending {
      const char* data;  // null: the bytes are in pendingBytes_ at `offset`
      uint32_t offset;
      uint32_t length;
      uint64_t hash;
    };
    void queue(std::string_view term, bool stable);
    void flush();
    void addTerm(std::string_view term, uint64_t hash);
    uint32_t intern(std::string_view term, uint64_t hash);
    void grow(size_t vocabulary);
    void analyzeKeywords();

    std::string arena_;
    std::vector<uint32_t> offsets_{0};
    std::vector<Slot> table_;
    std::vector<uint32_t> current_;  // count of each term in the passage being built
    std::vector<uint32_t> seen_;     // ids met in the passage being built
    std::vector<uint32_t> lengths_;
    std::vector<uint32_t> df_;  // passages holding each term so far
    struct Pair {
      uint32_t term, count;
    };
    std::vector<Pair> pairs_;            // each passage's distinct terms, passage after passage
    std::vector<uint64_t> passageEnds_;  // end of each passage's pairs
    uint32_t passageLength_ = 0;
    std::string scratch_;
    std::vector<Pending> pending_;
    std::string pendingBytes_;  // lower-cased copies the pending terms point into
    bool keywords_ = false;     // words from addKeywordText, to be stemmed in finish()
  };

  static TermLists fromLists(const std::vector<std::vector<std::string>>& lists);

  size_t size() const { return lengths_.size(); }
  uint32_t length(size_t passage) const { return lengths_[passage]; }
  uint64_t totalLength() const { return totalLength_; }
  size_t vocabularySize() const { return offsets_.size() - 1; }
  std::optional<uint32_t> find(std::string_view term) const;
  // The terms that contain `needle`, each with the number of its non-overlapping occurrences
  // (counted left to right), in id order.
  std::vector<std::pair<uint32_t, uint32_t>> containing(std::string_view needle) const;
  std::string_view term(uint32_t id) const {
    return std::string_view(arena_).substr(offsets_[id], offsets_[id + 1] - offsets_[id]);
  }
  std::span<const Posting> postings(uint32_t id) const {
    return std::span<const Posting>(postings_).subspan(starts_[id], starts_[id + 1] - starts_[id]);
  }
  // Bytes held, for the memory figures.
  size_t memoryBytes() const;

 private:
  std::string arena_;
  std::vector<uint32_t> offsets_{0};
  std::vector<Slot> table_;
  std::vector<uint32_t> lengths_;
  uint64_t totalLength_ = 0;
  std::vector<uint32_t> starts_{0};
  std::vector<Posting> postings_;
};

// The terms the ranking reads for each passage: a TermLists, optionally with terms put in front
// of some passages (the named-folder blend puts a document's place terms before its passages').
struct PassageTerms {
  const TermLists* lists = nullptr;
  // Empty, or one per passage: an index into prefixes, or -1.
  std::vector<int32_t> prefixOf;
  std::vector<std::vector<std::string>> prefixes;

  size_t size() const { return lists ? lists->size() : 0; }
};

}  // namespace SmartSelect
}  // namespace zelk
