/*
 * Runs cached ICU regex searches for the detectors, each under a time limit. Each thread keeps a
 * MatcherPool with one matcher per pattern and flags. LentMatcher borrows that matcher for a
 * single search, or makes a private one when it is already lent, and detaches or drops it
 * afterwards. matches, searchFinds, matchesInRegions, MatcherAtPlaces and matchesAtStarts all go
 * through LentMatcher, and they turn ICU time-outs and stack overflows into CheckTimedOut.
 * KeywordIndex finds keyword starts in one pass, so that matchesAtStarts can try a pattern only
 * there. windows cuts long texts into short pieces.
 */
#include "sensitive/internal/pattern_search.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <unordered_map>

#include "platform/regex_cache.h"
#include "sensitive/check_timed_out.h"

namespace zelk::sensitive_internal {

namespace {

// This thread's matchers, one per (pattern, flags). A matcher is lent to one search at a time;
// a search that asks for a pattern already lent (a search nested in another) gets a new one.
class MatcherPool {
 public:
  // A null pattern, stored when the cache gives none, leaves every LentMatcher over it without a
  // matcher, so searches with it find nothing. lent marks the pooled matcher as being in use.
  struct Entry {
    // Shared with the process-wide cache: the matcher needs its pattern alive.
    std::shared_ptr<const icu::RegexPattern> pattern;
    std::unique_ptr<icu::RegexMatcher> matcher;
    bool lent = false;
  };

  static MatcherPool& forThisThread() {
    // One pool per thread, so no locking is needed; it is destroyed when the thread ends.
    thread_local MatcherPool pool;
    return pool;
  }

  Entry& entry(const std::string& pattern, uint32_t flags) {
    // Flags 0 and case-insensitive each have their own map, and any other flag value gets a map
    // keyed by the flags. References to unordered_map elements stay valid across later inserts,
    // which LentMatcher relies on when it keeps an Entry pointer.
    auto& byPattern =
        flags == 0 ? plain_ : (flags == UREGEX_CASE_INSENSITIVE ? caseless_ : other_[flags]);
    auto it = byPattern.find(pattern);
    if (it != byPattern.end()) return it->second;
    Entry e;
    // A null pattern is stored like any other entry, so the cache is asked only once per thread
    // for each pattern and flags.
    e.pattern = platform::RegexCache::shared().pattern(pattern, flags);
    return byPattern.emplace(pattern, std::move(e)).first->second;
  }

 private:
  std::unordered_map<std::string, Entry> plain_, caseless_;
  std::unordered_map<uint32_t, std::unordered_map<std::string, Entry>> other_;
};

}  // namespace

// A matcher over one text for the length of one search, with the text's time limit and ICU's
// default bounds. Returns the pool's matcher to it, detached from the text. A matcher that
// searched a long text is dropped instead: its backtracking stack may have grown, and ICU never
// gives that memory back while the matcher lives.
class LentMatcher {
 public:
  // Three cases. On first use, the pooled matcher is created without a text. If it is already lent
  // (a nested search), a private matcher over this text goes into own_. Otherwise the pooled
  // matcher is lent. When creation fails, m_ stays null and callers return nothing.
  LentMatcher(const std::string& pattern, const icu::UnicodeString& text, uint32_t flags) {
    MatcherPool::Entry& e = MatcherPool::forThisThread().entry(pattern, flags);
    if (!e.pattern) return;
    UErrorCode status = U_ZERO_ERROR;
    if (!e.lent && !e.matcher) {
      e.matcher.reset(e.pattern->matcher(status));
      if (U_FAILURE(status)) {
        e.matcher.reset();
        return;
      }
    }
    if (e.lent) {
      own_.reset(e.pattern->matcher(text, status));
      if (U_FAILURE(status)) {
        own_.reset();
        return;
      }
      m_ = own_.get();
    } else {
      e.lent = true;
      entry_ = &e;
      longText_ = text.length() > kKeptMatcherTextLength;
      m_ = e.matcher.get();
      m_->reset(text);
      m_->useTransparentBounds(false);
      // Restores ICU's default bounds, because matchesInRegions and MatcherAtPlaces switch them to
      // transparent, non-anchoring bounds on the same pooled matcher.
      m_->useAnchoringBounds(true);
    }
    // Set on both the pooled and the private matcher. A failure here leaves status failed, but
    // that status is not checked.
    m_->setTimeLimit(timeLimitFor(text), status);
  }
  // Only a pooled loan has work to do here; a private matcher is freed by own_. Resetting to an
  // empty string keeps the pooled matcher from pointing at a text that may be destroyed after the
  // search. A matcher used on a long text is dropped instead and remade from the pattern on its
  // next loan.
  ~LentMatcher() {
    if (!entry_) return;
    static const icu::UnicodeString kNothing;
    if (longText_) {
      entry_->matcher.reset();
    } else {
      m_->reset(kNothing);
    }
    entry_->lent = false;
  }
  LentMatcher(const LentMatcher&) = delete;
  LentMatcher& operator=(const LentMatcher&) = delete;

  icu::RegexMatcher* get() const { return m_; }

 private:
  static constexpr int32_t kKeptMatcherTextLength = 4096;
  icu::RegexMatcher* m_ = nullptr;
  MatcherPool::Entry* entry_ = nullptr;
  bool longText_ = false;
  std::unique_ptr<icu::RegexMatcher> own_;
};

namespace {

// Only these two statuses throw. Any other failure ends a search quietly, keeping what was
// collected before it.
void throwIfOutOfTime(UErrorCode status) {
  if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
    throw SensitiveData::CheckTimedOut();
  }
}

// ICU gives -1 for a group that did not take part, which matches Span's convention for an absent
// group.
Match currentMatch(icu::RegexMatcher& m, int32_t groupCount, UErrorCode& status) {
  Match match;
  match.whole.start = m.start(status);
  match.whole.end = m.end(status);
  match.groups.reserve(static_cast<size_t>(groupCount));
  for (int32_t g = 1; g <= groupCount; ++g) {
    Span s;
    s.start = m.start(g, status);
    s.end = m.end(g, status);
    match.groups.push_back(s);
  }
  return match;
}

// Appends every further match of m (with its groups) until none is left or status fails.
void collect(icu::RegexMatcher& m, int32_t groupCount, std::vector<Match>& out,
             UErrorCode& status) {
  while (m.find(status) && U_SUCCESS(status)) {
    Match match = currentMatch(m, groupCount, status);
    if (U_FAILURE(status)) break;
    out.push_back(std::move(match));
  }
}

}  // namespace

// For example, a 250,000-unit text gets 1000 + 2500 = 3500 units. The result is clamped so it fits
// ICU's int32_t limit.
int32_t timeLimitFor(const icu::UnicodeString& text) {
  int64_t limit = kSensitiveRegexTimeLimit + text.length() / kSensitiveRegexUnitsPerLimitStep;
  return static_cast<int32_t>(std::min<int64_t>(limit, INT32_MAX));
}

std::vector<Match> matches(const std::string& pattern, const icu::UnicodeString& text,
                           uint32_t flags) {
  std::vector<Match> out;
  LentMatcher lent(pattern, text, flags);
  icu::RegexMatcher* m = lent.get();
  if (!m) return out;
  UErrorCode status = U_ZERO_ERROR;
  collect(*m, m->groupCount(), out, status);
  throwIfOutOfTime(status);
  return out;
}

bool searchFinds(const std::string& pattern, const icu::UnicodeString& text, uint32_t flags) {
  LentMatcher lent(pattern, text, flags);
  icu::RegexMatcher* m = lent.get();
  if (!m) return false;
  UErrorCode status = U_ZERO_ERROR;
  bool found = m->find(status);
  throwIfOutOfTime(status);
  // A failed status gives false unless it was a time-out or stack overflow, which throws instead.
  return found && U_SUCCESS(status);
}

// Regions are searched in the given order, and matches are appended region by region. If ICU
// rejects a region, for example one out of range, the search stops with the matches found so far.
std::vector<Match> matchesInRegions(const std::string& pattern, const icu::UnicodeString& text,
                                    const std::vector<Span>& regions, uint32_t flags) {
  std::vector<Match> out;
  LentMatcher lent(pattern, text, flags);
  icu::RegexMatcher* m = lent.get();
  if (!m) return out;
  int32_t groupCount = m->groupCount();
  m->useTransparentBounds(true);
  m->useAnchoringBounds(false);
  UErrorCode status = U_ZERO_ERROR;
  for (const Span& region : regions) {
    m->region(region.start, region.end, status);
    if (U_FAILURE(status)) break;
    collect(*m, groupCount, out, status);
    if (U_FAILURE(status)) break;
  }
  throwIfOutOfTime(status);
  return out;
}

// For example, with n = 1200 and size = 512: the first end is 512, and the floor is max(1, 512 -
// 128) = 384. The cut walks down from 512 to the first safe offset above 384, or stays at 512 if
// none is found. Each window is non-empty, and the windows cover the text without gaps.
std::vector<Span> windows(const icu::UnicodeString& text, int32_t size,
                          const std::function<bool(int32_t)>& safeCut) {
  std::vector<Span> out;
  int32_t n = text.length(), start = 0;
  while (start < n) {
    int32_t end = std::min(n, start + size);
    if (end < n) {
      int32_t floor = std::max(start + 1, end - size / 4);
      int32_t cut = end;
      while (cut > floor && !safeCut(cut)) --cut;
      if (cut > floor) end = cut;
      // Never split a surrogate pair.
      if (U16_IS_TRAIL(text.charAt(end)) && end - 1 > start) --end;
    }
    out.push_back({start, end});
    start = end;
  }
  return out;
}

namespace {

// Only ASCII word characters block a word-start place. A non-ASCII letter before a keyword leaves
// the place to be tried, and the pattern's own \b decides there.
bool asciiWordChar(char16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Characters whose case folding gives ASCII letters of another length or value.
bool foldsToOtherAscii(char16_t c) {
  return c == 0xDF || c == 0x130 || c == 0x17F || c == 0x212A || c == 0x1E9E ||
         (c >= 0xFB00 && c <= 0xFB06);
}

}  // namespace

// Each keyword is bucketed by word-start flag and its first two characters into 2 × 128 × 128
// slots, then the buckets are flattened into entries_, with slots_ holding each slot's first
// offset. For example, "iban" in a word-start set lands in slot 16384 + 'i' × 128 + 'b'. Keywords
// shorter than two units, or with non-ASCII first characters, are left out and set usable_ false.
// Stored keyword pointers point into the sets.
KeywordIndex::KeywordIndex(std::vector<const KeywordSet*> sets) : sets_(std::move(sets)) {
  std::vector<std::vector<Entry>> bySlot(2 * 128 * 128);
  for (size_t s = 0; s < sets_.size(); ++s) {
    bool wordStart = sets_[s]->wordStart;
    for (const std::u16string& k : sets_[s]->keywords) {
      if (k.size() < 2 || k[0] >= 128 || k[1] >= 128) {
        usable_ = false;
        continue;
      }
      bySlot[slot(wordStart, k[0], k[1])].push_back({s, &k});
      (wordStart ? wordStartFirst_ : anywhereFirst_)[k[0]] = true;
    }
  }
  // One extra end offset, so that slots_[s + 1] is valid for the last slot too.
  slots_.reserve(bySlot.size() + 1);
  for (const std::vector<Entry>& entries : bySlot) {
    slots_.push_back(static_cast<uint32_t>(entries_.size()));
    entries_.insert(entries_.end(), entries.begin(), entries.end());
  }
  slots_.push_back(static_cast<uint32_t>(entries_.size()));
}

KeywordPlaces KeywordIndex::find(const icu::UnicodeString& text) const {
  KeywordPlaces out;
  out.places.resize(sets_.size());
  out.exact = usable_;
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  // A text without a buffer gets one empty place list per set, with exact taken from usable_.
  if (!u) return out;
  auto lower = [](char16_t c) { return c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 32) : c; };
  // Entries of a slot are grouped by set. placedSet therefore records position i only once per set
  // when several of its keywords match there. Each set's places come out ascending, because i only
  // grows.
  auto tryAt = [&](size_t s, int32_t i) {
    size_t placedSet = SIZE_MAX;
    for (uint32_t e = slots_[s]; e < slots_[s + 1]; ++e) {
      const Entry& entry = entries_[e];
      if (entry.set == placedSet) continue;
      const std::u16string& k = *entry.keyword;
      if (static_cast<int64_t>(i) + static_cast<int64_t>(k.size()) > n) continue;
      bool same = true;
      // The first two characters already match through the slot, so the comparison starts at index
      // 2. Only ASCII capitals are lowered, which is why keywords must be lower case.
      for (size_t j = 2; j < k.size() && same; ++j)
        same = lower(u[i + static_cast<int32_t>(j)]) == k[j];
      if (!same) continue;
      out.places[entry.set].push_back(i);
      placedSet = entry.set;
    }
  };
  for (int32_t i = 0; i < n; ++i) {
    char16_t c = u[i];
    if (c >= 128) {
      // A non-ASCII unit never starts a keyword; it can only clear exact.
      if (foldsToOtherAscii(c)) out.exact = false;
      continue;
    }
    c = lower(c);
    bool anywhere = anywhereFirst_[c];
    bool wordStart = wordStartFirst_[c] && !(i > 0 && asciiWordChar(u[i - 1]));
    // A keyword needs an ASCII second character, because the slot index covers only 0–127.
    if ((!anywhere && !wordStart) || i + 1 >= n || u[i + 1] >= 128) continue;
    char16_t next = lower(u[i + 1]);
    if (anywhere) tryAt(slot(false, c, next), i);
    if (wordStart) tryAt(slot(true, c, next), i);
  }
  return out;
}

// A negative limit, or one past the text, means the text's end. Transparent bounds let
// look-behinds before a place see the text. Non-anchoring bounds stop ^ and $ from matching at the
// place or the limit.
MatcherAtPlaces::MatcherAtPlaces(const std::string& pattern, const icu::UnicodeString& text,
                                 uint32_t flags, int32_t limit)
    : lent_(std::make_unique<LentMatcher>(pattern, text, flags)), m_(lent_->get()) {
  if (!m_) return;
  limit_ = limit < 0 || limit > text.length() ? text.length() : limit;
  m_->useTransparentBounds(true);
  m_->useAnchoringBounds(false);
  groupCount_ = m_->groupCount();
}

MatcherAtPlaces::~MatcherAtPlaces() = default;

// lookingAt requires the match to start exactly at the region start, which is the place. place ==
// limit_ is allowed, so an empty match at the end can be found. After any failure m_ is nulled, so
// every later call returns nothing.
std::optional<Match> MatcherAtPlaces::at(int32_t place) {
  if (!m_ || place < 0 || place > limit_) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  m_->region(place, limit_, status);
  bool found = U_SUCCESS(status) && m_->lookingAt(status) && U_SUCCESS(status);
  std::optional<Match> match;
  if (found) match = currentMatch(*m_, groupCount_, status);
  if (U_FAILURE(status)) {
    m_ = nullptr;
    throwIfOutOfTime(status);
    return std::nullopt;
  }
  return match;
}

// doneUpTo skips places inside an earlier match, so matches never overlap. For example, with
// places {3, 5, 20} and a match from 3 to 9, place 5 is skipped and 20 is tried.
std::vector<Match> matchesAtStarts(const std::string& pattern, const icu::UnicodeString& text,
                                   const std::vector<int32_t>& places, uint32_t flags,
                                   int32_t limit) {
  std::vector<Match> out;
  if (places.empty()) return out;
  MatcherAtPlaces matcher(pattern, text, flags, limit);
  int32_t doneUpTo = 0;
  for (int32_t place : places) {
    if (place < doneUpTo) continue;
    std::optional<Match> match = matcher.at(place);
    if (!match) continue;
    // An empty match would not move a search on; step past it as find() does.
    doneUpTo = std::max(match->whole.end, place + 1);
    out.push_back(std::move(*match));
  }
  return out;
}

}  // namespace zelk::sensitive_internal
