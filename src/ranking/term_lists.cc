#include "ranking/term_lists.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "ranking/internal/keyword_analyzer.h"
#include "ranking/internal/term_scan.h"

namespace zelk::SmartSelect {

namespace {

// The vocabulary's table never shrinks below this many slots; small bases pay almost nothing.
constexpr size_t kMinTableSlots = 1024;
// Hash lookups this far ahead are prefetched, so that the table's cache misses overlap.
constexpr size_t kPrefetchAhead = 16;
// About one distinct term per this many bytes of prose; growing a vector this large costs copies.
constexpr size_t kTextBytesPerPair = 10;

// Eight bytes at a time: terms are short, and this runs for every term of a base.
uint64_t hashBytes(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0x94D049BB133111EBULL;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

uint64_t headOf(std::string_view term) {
  uint64_t head = 0;
  if (!term.empty()) std::memcpy(&head, term.data(), std::min<size_t>(term.size(), 8));
  return head;
}

// The slot holding the term, or the empty slot where it belongs. A slot keeps the term's first
// eight bytes and length, so most lookups touch no memory but the table.
size_t probe(const std::vector<TermLists::Slot>& table, const std::string& arena,
             const std::vector<uint32_t>& offsets, std::string_view term) {
  const size_t mask = table.size() - 1;
  const uint64_t head = headOf(term);
  for (size_t slot = hashBytes(term) & mask;; slot = (slot + 1) & mask) {
    const TermLists::Slot& s = table[slot];
    if (s.id1 == 0) return slot;
    if (s.head != head || s.length != term.size()) continue;
    if (term.size() <= 8) return slot;
    uint32_t id = s.id1 - 1;
    if (std::memcmp(arena.data() + offsets[id] + 8, term.data() + 8, term.size() - 8) == 0) {
      return slot;
    }
  }
}

// Bytes from offset 8 on: the slot already matched the first eight and the length.
inline bool sameTail(const char* a, const char* b, size_t length) {
  size_t i = 8;
  for (; i + 8 <= length; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

uint32_t TermLists::Builder::intern(std::string_view term, uint64_t hash) {
  const size_t mask = table_.size() - 1;
  const uint64_t head = headOf(term);
  size_t slot = hash & mask;
  for (;; slot = (slot + 1) & mask) {
    const Slot& s = table_[slot];
    if (s.id1 == 0) break;
    if (s.head != head || s.length != term.size()) continue;
    if (term.size() <= 8 ||
        sameTail(arena_.data() + offsets_[s.id1 - 1], term.data(), term.size())) {
      return s.id1 - 1;
    }
  }
  uint32_t id = uint32_t(offsets_.size() - 1);
  arena_.append(term);
  offsets_.push_back(uint32_t(arena_.size()));
  table_[slot] = {head, id + 1, uint32_t(term.size())};
  current_.push_back(0);
  df_.push_back(0);
  return id;
}

// Room for `vocabulary` terms at a load of at most one half.
void TermLists::Builder::grow(size_t vocabulary) {
  size_t size = std::max<size_t>(kMinTableSlots, table_.size());
  while (vocabulary * 2 >= size) size *= 2;
  if (size == table_.size()) return;
  std::vector<Slot> table(size);
  for (uint32_t id = 0; id + 1 < offsets_.size(); ++id) {
    std::string_view t =
        std::string_view(arena_).substr(offsets_[id], offsets_[id + 1] - offsets_[id]);
    table[probe(table, arena_, offsets_, t)] = {headOf(t), id + 1, uint32_t(t.size())};
  }
  table_.swap(table);
}

void TermLists::Builder::addTerm(std::string_view term, uint64_t hash) {
  uint32_t id = intern(term, hash);
  if (current_[id]++ == 0) seen_.push_back(id);
  ++passageLength_;
}

// A term to intern at the next flush. `stable`: its bytes stay put until then (a view into the
// text being added); otherwise they are copied.
void TermLists::Builder::queue(std::string_view term, bool stable) {
  Pending p{stable ? term.data() : nullptr, 0, uint32_t(term.size()), hashBytes(term)};
  if (!stable) {
    p.offset = uint32_t(pendingBytes_.size());
    pendingBytes_.append(term);
  }
  pending_.push_back(p);
}

void TermLists::Builder::flush() {
  if (pending_.empty()) return;
  grow(offsets_.size() + pending_.size());
  const size_t mask = table_.size() - 1;
  const size_t n = pending_.size();
  for (size_t i = 0; i < n && i < kPrefetchAhead; ++i)
    __builtin_prefetch(&table_[pending_[i].hash & mask]);
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n)
      __builtin_prefetch(&table_[pending_[i + kPrefetchAhead].hash & mask]);
    const Pending& p = pending_[i];
    const char* data = p.data ? p.data : pendingBytes_.data() + p.offset;
    addTerm(std::string_view(data, p.length), p.hash);
  }
  pending_.clear();
  pendingBytes_.clear();
}

void TermLists::Builder::reserve(size_t textBytes) {
  pairs_.reserve(textBytes / kTextBytesPerPair);
}

void TermLists::Builder::addText(std::string_view text) {
  assert(!keywords_);
  ranking::eachTerm(text, scratch_, [&](std::string_view t) {
    // eachTerm hands out either a view into the text or its scratch copy.
    queue(t, t.data() != scratch_.data());
  });
  flush();
}

void TermLists::Builder::addKeywordText(std::string_view text) {
  assert(keywords_ || offsets_.size() == 1);
  keywords_ = true;
  // Words as they stand here; stop words and stems are settled per word of the vocabulary.
  ranking::eachRun(text, 1, scratch_, [&](std::string_view t, size_t start, size_t) {
    if (ranking::isClitic(text, start, t)) return;
    queue(t, t.data() != scratch_.data());
  });
  flush();
}

// Each word of the vocabulary becomes its stem, or nothing for a stop word; the passages' pairs
// are rewritten with the counts of words that share a stem summed, and stop words leave the
// passages' lengths.
void TermLists::Builder::analyzeKeywords() {
  constexpr uint32_t kDropped = UINT32_MAX;
  const size_t vocabulary = offsets_.size() - 1;
  Builder stems;
  stems.grow(vocabulary);
  std::vector<uint32_t> map(vocabulary);
  for (uint32_t id = 0; id < vocabulary; ++id) {
    std::string_view word =
        std::string_view(arena_).substr(offsets_[id], offsets_[id + 1] - offsets_[id]);
    if (ranking::isKeywordStopword(word)) {
      map[id] = kDropped;
      continue;
    }
    std::string_view stem = ranking::stemOnce(word);
    map[id] = stems.intern(stem, hashBytes(stem));
  }
  const size_t stemCount = stems.offsets_.size() - 1;
  std::vector<uint32_t> count(stemCount, 0), df(stemCount, 0), seen;
  // Rewritten in place: a passage never has more stems than words, so writing stays behind
  // reading.
  uint64_t at = 0, written = 0;
  for (size_t passage = 0; passage < passageEnds_.size(); ++passage) {
    for (const uint64_t end = passageEnds_[passage]; at < end; ++at) {
      const Pair p = pairs_[at];
      const uint32_t m = map[p.term];
      if (m == kDropped) {
        lengths_[passage] -= p.count;
        continue;
      }
      if (count[m] == 0) seen.push_back(m);
      count[m] += p.count;
    }
    for (uint32_t m : seen) {
      pairs_[written++] = {m, count[m]};
      ++df[m];
      count[m] = 0;
    }
    seen.clear();
    passageEnds_[passage] = written;
  }
  pairs_.resize(written);
  arena_ = std::move(stems.arena_);
  offsets_ = std::move(stems.offsets_);
  table_ = std::move(stems.table_);
  df_ = std::move(df);
  current_.assign(stemCount, 0);
  keywords_ = false;
}

void TermLists::Builder::addTerms(const std::vector<std::string>& terms) {
  assert(!keywords_);
  for (const auto& t : terms) queue(t, true);
  flush();
}

void TermLists::Builder::endPassage() {
  flush();
  for (uint32_t id : seen_) {
    pairs_.push_back({id, current_[id]});
    ++df_[id];
    current_[id] = 0;
  }
  seen_.clear();
  passageEnds_.push_back(pairs_.size());
  lengths_.push_back(passageLength_);
  passageLength_ = 0;
}

void TermLists::Builder::append(Builder&& later) {
  keywords_ = keywords_ || later.keywords_;
  flush();
  later.flush();
  // The later builder's terms in its own first-occurrence order: those new here get the next
  // ids, which is the order a single builder would have met them in.
  const size_t vocabulary = later.offsets_.size() - 1;
  grow(offsets_.size() - 1 + vocabulary);
  std::vector<uint32_t> map(vocabulary);
  for (uint32_t id = 0; id < vocabulary; ++id) {
    std::string_view t =
        std::string_view(later.arena_)
            .substr(later.offsets_[id], later.offsets_[id + 1] - later.offsets_[id]);
    map[id] = intern(t, hashBytes(t));
    df_[map[id]] += later.df_[id];
  }
  const uint64_t base = pairs_.size();
  pairs_.reserve(pairs_.size() + later.pairs_.size());
  for (const Pair& p : later.pairs_) pairs_.push_back({map[p.term], p.count});
  for (uint64_t end : later.passageEnds_) passageEnds_.push_back(base + end);
  lengths_.insert(lengths_.end(), later.lengths_.begin(), later.lengths_.end());
  // A passage left open in the later builder stays open here.
  for (uint32_t id : later.seen_) {
    uint32_t mine = map[id];
    if (current_[mine] == 0) seen_.push_back(mine);
    current_[mine] += later.current_[id];
  }
  passageLength_ += later.passageLength_;
  later = Builder();
}

TermLists TermLists::Builder::finish() {
  flush();
  if (keywords_) analyzeKeywords();
  TermLists out;
  const size_t vocabulary = offsets_.size() - 1;
  out.starts_.assign(vocabulary + 1, 0);
  for (size_t i = 0; i < vocabulary; ++i) out.starts_[i + 1] = out.starts_[i] + df_[i];
  out.postings_.resize(pairs_.size());
  {
    std::vector<uint32_t> fill(out.starts_.begin(), out.starts_.end() - 1);
    uint64_t at = 0;
    for (size_t passage = 0; passage < passageEnds_.size(); ++passage) {
      for (const uint64_t end = passageEnds_[passage]; at < end; ++at) {
        const Pair& p = pairs_[at];
        out.postings_[fill[p.term]++] = {uint32_t(passage), p.count};
      }
    }
  }
  std::vector<Pair>().swap(pairs_);
  out.arena_ = std::move(arena_);
  out.arena_.shrink_to_fit();
  out.offsets_ = std::move(offsets_);
  out.table_ = std::move(table_);
  out.lengths_ = std::move(lengths_);
  for (uint32_t l : out.lengths_) out.totalLength_ += l;
  *this = Builder();
  return out;
}

TermLists TermLists::fromLists(const std::vector<std::vector<std::string>>& lists) {
  Builder b;
  for (const auto& list : lists) {
    b.addTerms(list);
    b.endPassage();
  }
  return b.finish();
}

std::optional<uint32_t> TermLists::find(std::string_view term) const {
  if (table_.empty()) return std::nullopt;
  const Slot& s = table_[probe(table_, arena_, offsets_, term)];
  if (s.id1 == 0) return std::nullopt;
  return s.id1 - 1;
}

std::vector<std::pair<uint32_t, uint32_t>> TermLists::containing(std::string_view needle) const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (needle.empty() || arena_.empty()) return out;
  // One search over all terms at once; a match that runs into the next term does not count.
  const char* base = arena_.data();
  size_t at = 0;
  while (at + needle.size() <= arena_.size()) {
    const void* hit = memmem(base + at, arena_.size() - at, needle.data(), needle.size());
    if (!hit) break;
    const size_t p = size_t(static_cast<const char*>(hit) - base);
    const uint32_t id = uint32_t(std::upper_bound(offsets_.begin(), offsets_.end(), uint32_t(p)) -
                                 offsets_.begin() - 1);
    const size_t end = offsets_[id + 1];
    if (p + needle.size() > end) {
      at = end;
      continue;
    }
    if (out.empty() || out.back().first != id) out.emplace_back(id, 0);
    ++out.back().second;
    at = p + needle.size();
  }
  return out;
}

size_t TermLists::memoryBytes() const {
  return arena_.capacity() + offsets_.capacity() * 4 + table_.capacity() * sizeof(Slot) +
         lengths_.capacity() * 4 + starts_.capacity() * 4 + postings_.capacity() * sizeof(Posting);
}

}  // namespace zelk::SmartSelect
