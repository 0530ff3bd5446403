/*
 * Ranks passages and sections of text for a question. Text is cut into lower-cased word terms with
 * ICU, interned into an inverted index (TermLists) and scored with BM25, optionally widened by
 * spelling variants drawn from the index's own vocabulary. selectEmbedPrimary fuses those keyword
 * ranks with embedding dot products by reciprocal rank, then fills a character budget while
 * folding cross-document near copies into the later-dated file. The keyword-only selections score
 * sections by term occurrences per square root of length instead. Every ordering goes through
 * orderDescending, and the environment settings are read once into a shared static.
 */
#include "ranking/smart_select.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/paths.h"
#include "platform/regex_cache.h"
#include "platform/unicode.h"

namespace zelk {

// The final return covers a value outside the four named cases.
const char* toString(MatchQuality quality) {
  switch (quality) {
    case MatchQuality::high:
      return "high";
    case MatchQuality::low:
      return "low";
    case MatchQuality::none:
      return "none";
    case MatchQuality::unknown:
      return "unknown";
  }
  return "unknown";
}

// Inverse of toString, tried against each of the four names; any other text, including a different
// case, gives nullopt.
std::optional<MatchQuality> matchQualityFromString(std::string_view text) {
  for (MatchQuality q :
       {MatchQuality::high, MatchQuality::low, MatchQuality::none, MatchQuality::unknown}) {
    if (text == toString(q)) return q;
  }
  return std::nullopt;
}

namespace {

std::optional<double> parseNumber(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Base 10 only; trailing text, even a space as in "12 ", rejects the value.
std::optional<int64_t> parseInteger(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return std::nullopt;
  return int64_t(v);
}

RankingSettings readSettings() {
  RankingSettings s;
  s.placeWeight = float(parseNumber(platform::env("ZELK_PLACE_WEIGHT")).value_or(0));
  s.namedPlaceWeight = float(parseNumber(platform::env("ZELK_NAMED_PLACE_WEIGHT")).value_or(0.7));
  if (const char* k = platform::env("ZELK_SHORTLIST_K")) {
    s.shortlistKInteger = parseInteger(k);
    s.shortlistK = s.shortlistKInteger.value_or(0);
  }
  const char* near = platform::env("ZELK_NEAR_COPIES");
  // Only the exact text "0" turns the switch off; "false" or "00" leave it on.
  s.nearCopies = !(near && std::string_view(near) == "0");
  const char* versions = platform::env("ZELK_VERSIONS_LAST");
  s.versionsLast = !(versions && std::string_view(versions) == "0");
  return s;
}

RankingSettings& settingsSlot() {
  static RankingSettings settings = readSettings();
  return settings;
}

// ---- Characters and terms ----

struct AsciiTables {
  // Letters and digits only; every other ASCII byte separates terms.
  bool word[128] = {};
  char lower[128] = {};
  AsciiTables() {
    for (int c = 0; c < 128; ++c) {
      word[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      lower[c] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
};
// Built once at static initialisation; eachTerm, lowerInto and lowerFast read it without locking.
const AsciiTables kAscii;

// A scalar that continues the user-perceived character before it.
bool extendsCharacter(UChar32 c) {
  // The zero-width joiner and the emoji skin-tone modifiers count as extending, as well as
  // grapheme extenders and spacing combining marks.
  if (c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF)) return true;
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  return u_charType(c) == U_COMBINING_SPACING_MARK;
}

// A character that begins with this scalar is a letter or a number.
bool isWordScalar(UChar32 c) {
  // Alphabetic scalars and anything with a numeric type, so other scripts' digits and numerals
  // join terms too.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The ASCII path maps byte by byte; otherwise ICU lower-cases in the root locale, so the result
// does not depend on the process's locale.
void lowerInto(std::string_view token, bool ascii, std::string& out) {
  out.clear();
  if (ascii) {
    out.resize(token.size());
    for (size_t i = 0; i < token.size(); ++i) out[i] = kAscii.lower[uint8_t(token[i])];
    return;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(token.data(), int32_t(token.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

// Calls emit(term) for every term of the text: lower-cased runs of letters and digits of at
// least 2 characters. `scratch` holds the lower-cased term.
template <class F>
void eachTerm(std::string_view text, std::string& scratch, F&& emit) {
  const size_t size = text.size();
  const char* data = text.data();
  size_t i = 0;
  while (i < size) {
    // Skip separators (and marks attached to them).
    while (i < size) {
      // ASCII bytes are tested by table; other bytes are decoded, and an invalid sequence (c < 0)
      // is skipped as a separator.
      uint8_t b = uint8_t(data[i]);
      if (b < 0x80) {
        if (kAscii.word[b]) break;
        ++i;
        continue;
      }
      int32_t at = int32_t(i);
      UChar32 c;
      U8_NEXT(data, at, int32_t(size), c);
      // A mark that would start a run is skipped, so a term never begins with a combining
      // character.
      if (c >= 0 && isWordScalar(c) && !extendsCharacter(c)) break;
      i = size_t(at);
    }
    if (i >= size) break;
    size_t start = i;
    size_t chars = 0;
    // ascii and upper record whether the run can be handed out as-is or needs lower-casing into
    // scratch.
    bool ascii = true, upper = false;
    while (i < size) {
      uint8_t b = uint8_t(data[i]);
      if (b < 0x80) {
        if (!kAscii.word[b]) break;
        upper = upper || (b >= 'A' && b <= 'Z');
        ++chars;
        ++i;
        continue;
      }
      int32_t at = int32_t(i);
      UChar32 c;
      U8_NEXT(data, at, int32_t(size), c);
      // An invalid byte ends the term, and the next separator skip steps over it.
      if (c < 0) break;
      // A mark adds no character, so "e" followed by a combining accent counts as one character
      // toward the minimum of two.
      if (extendsCharacter(c)) {
        // part of the character before it
      } else if (isWordScalar(c)) {
        ++chars;
      } else {
        break;
      }
      ascii = false;
      i = size_t(at);
    }
    // Single-character runs such as "a" or "I" are dropped; "x2" has two characters and is kept.
    if (chars >= 2) {
      // A view into the text needs no copy; a scratch view is only valid until the next term
      // overwrites scratch.
      if (ascii && !upper) {
        emit(text.substr(start, i - start));  // already lower case: no copy
      } else {
        lowerInto(text.substr(start, i - start), ascii, scratch);
        emit(std::string_view(scratch));
      }
    }
  }
}

// The user-perceived characters of a short text, each as its UTF-8 bytes.
std::vector<std::string_view> characterList(std::string_view text) {
  std::vector<std::string_view> out;
  // In ASCII each byte is a character, except that "\r\n" stays together as one, as a grapheme
  // iterator would keep it.
  if (platform::isAscii(text)) {
    for (size_t i = 0; i < text.size(); ++i) {
      size_t n = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
      out.push_back(text.substr(i, n));
      i += n - 1;
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::UnicodeString u = platform::toUnicode(text);
  // If ICU cannot build the iterator, the whole text is returned as one character.
  if (U_FAILURE(status) || !it) {
    out.push_back(text);
    return out;
  }
  it->setText(u);
  // The iterator's boundaries are UTF-16 offsets: walk the UTF-8 text in step with them.
  std::vector<int32_t> bounds;
  // The first boundary is 0, so the walk below compares against bounds from index 1.
  for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) bounds.push_back(b);
  size_t byte = 0;
  int32_t unit = 0;
  size_t bi = 1;
  size_t startByte = 0;
  // Each scalar adds its UTF-16 length (2 for supplementary ones) to unit; once unit reaches the
  // next boundary the bytes since startByte form one character. For "a😀b" the bounds are 0,1,3,4:
  // "a" closes at 1, the four-byte emoji at 3, "b" at 4.
  while (byte < text.size() && bi < bounds.size()) {
    int32_t at = int32_t(byte);
    UChar32 c;
    U8_NEXT(text.data(), at, int32_t(text.size()), c);
    unit += (c >= 0x10000) ? 2 : 1;
    byte = size_t(at);
    if (unit >= bounds[bi]) {
      out.push_back(text.substr(startByte, byte - startByte));
      startByte = byte;
      ++bi;
    }
  }
  // Any bytes after the last boundary reached become a final character.
  if (startByte < text.size()) out.push_back(text.substr(startByte));
  return out;
}

// Empty or invalid text is not digits; u_isdigit also accepts decimal digits of other scripts.
bool onlyDigits(std::string_view term) {
  if (term.empty()) return false;
  int32_t i = 0, n = int32_t(term.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(term.data(), i, n, c);
    if (c < 0 || !u_isdigit(c)) return false;
  }
  return true;
}

// Counts grapheme characters, so a two-character key never splits an accented letter; this is the
// byPrefix key in termCounts and spellingVariants.
std::string firstCharacters(std::string_view term, size_t count) {
  std::string out;
  if (platform::isAscii(term)) return std::string(term.substr(0, count));
  auto chars = characterList(term);
  for (size_t i = 0; i < chars.size() && i < count; ++i) out += chars[i];
  return out;
}

std::string lowerFast(std::string_view text) {
  if (platform::isAscii(text)) {
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) out[i] = kAscii.lower[uint8_t(text[i])];
    return out;
  }
  return platform::lowercased(text);
}

// Non-overlapping substring count: "aa" occurs twice in "aaaa", and "cat" counts inside
// "concatenate". An empty needle counts 0.
size_t occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// First `limit` characters of a text.
std::string prefixCharacters(std::string_view text, size_t limit) {
  // The ASCII count treats "\r\n" as one character, matching characterList, so both paths agree on
  // where the limit falls.
  if (platform::isAscii(text)) {
    size_t chars = 0, i = 0;
    while (i < text.size() && chars < limit) {
      i += text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
      ++chars;
    }
    return std::string(text.substr(0, i));
  }
  auto chars = characterList(text);
  std::string out;
  for (size_t i = 0; i < chars.size() && i < limit; ++i) out += chars[i];
  return out;
}

// ---- Orders ----

// NaN ranks last; -0 ties with +0.
double rankable(double x) {
  // NaN maps to minus infinity, so it ranks below every number.
  if (std::isnan(x)) return -std::numeric_limits<double>::infinity();
  return x == 0 ? 0.0 : x;
}

// A 32-bit key whose ascending order is the descending order of the value. Rounding to float
// keeps the order but may make neighbours equal; those runs are put in exact order afterwards.
uint32_t descendingKey(double x) {
  // Orders like the float; a float that compares equal to 0 is stored as +0 so both zeros share
  // one key.
  float f = float(rankable(x));
  if (f == 0) f = 0;
  uint32_t bits = std::bit_cast<uint32_t>(f);
  // Setting the sign bit of positives and inverting negatives makes unsigned order follow float
  // order; the final inversion reverses it. 1.0f gives 0x407FFFFF and 2.0f gives 0x3FFFFFFF, so
  // 2.0 comes first.
  bits = (bits >> 31) ? ~bits : (bits | 0x80000000u);
  return ~bits;
}

// Positions 0..n-1 ordered by key, highest first; equal keys keep their position order.
// An LSD radix sort over (key, position) pairs, linear in n, so that ranking every passage of a
// large base for each question stays cheap.
std::vector<uint32_t> orderDescending(const std::vector<double>& keys) {
  const size_t n = keys.size();
  std::vector<uint64_t> packed(n), next;
  // Key in the high 32 bits, position in the low 32; the packed pairs start in position order, so
  // equal keys stay in position order.
  for (size_t i = 0; i < n; ++i) packed[i] = uint64_t(descendingKey(keys[i])) << 32 | uint32_t(i);
  // Below 256 keys a comparison sort of the packed pairs is cheaper than three counting passes.
  if (n < 256) {
    std::sort(packed.begin(), packed.end());
  } else {
    next.resize(n);
    // Passes at shifts 32, 43 and 54 cover the key bits with 11, 11 and 10 bits; the position bits
    // are never sorted because each counting pass is stable.
    for (int shift = 32; shift < 64; shift += 11) {
      const int bits = std::min(11, 64 - shift);
      const uint64_t mask = (uint64_t(1) << bits) - 1;
      // Counts sit one slot up, so after the prefix sums counts[b] is the first output index of
      // bucket b.
      size_t counts[2049] = {};
      for (uint64_t v : packed) ++counts[((v >> shift) & mask) + 1];
      // If every value falls in one bucket this pass would not move anything, so it is skipped.
      if (*std::max_element(counts + 1, counts + mask + 2) == n) continue;  // one bucket
      for (uint64_t b = 1; b <= mask + 1; ++b) counts[b] += counts[b - 1];
      for (uint64_t v : packed) next[counts[(v >> shift) & mask]++] = v;
      packed.swap(next);
    }
  }
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = uint32_t(packed[i]);
  // Exact order within runs that share a float key.
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && (packed[j] >> 32) == (packed[i] >> 32)) ++j;
    bool uniform = true;
    for (size_t k = i + 1; k < j && uniform; ++k) {
      uniform = rankable(keys[order[k]]) == rankable(keys[order[i]]);
    }
    if (!uniform) {  // equal values are already in position order
      std::stable_sort(
          order.begin() + long(i), order.begin() + long(j),
          [&](uint32_t a, uint32_t b) { return rankable(keys[a]) > rankable(keys[b]); });
    }
    i = j;
  }
  return order;
}

// ---- Near copies ----

std::vector<std::string> numbersIn(std::string_view text) {
  std::vector<std::string> out;
  icu::UnicodeString u = platform::toUnicode(text);
  // Digit runs with thousands commas and an optional decimal part; commas are removed and the list
  // sorted, so "1,200 and 3.5" and "3.5 then 1200" give the same list.
  auto m = platform::RegexCache::shared().matcher("\\d[\\d,]*(?:\\.\\d+)?", u);
  if (!m) return out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) {
    std::string s;
    m->group(status).toUTF8String(s);
    s.erase(std::remove(s.begin(), s.end(), ','), s.end());
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The largest 19xx or 20xx found in the last path component, or 0 when there is none. A match may
// lie inside a longer digit run.
int64_t yearIn(std::string_view filename) {
  std::string last = platform::lastPathComponent(std::string(filename));
  icu::UnicodeString u = platform::toUnicode(last);
  auto m = platform::RegexCache::shared().matcher("(?:19|20)\\d\\d", u);
  int64_t best = 0;
  if (!m) return 0;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) {
    std::string s;
    m->group(status).toUTF8String(s);
    // \d may match other scripts' digits; u_charDigitValue reads them.
    int64_t year = 0;
    int32_t i = 0, len = int32_t(s.size());
    while (i < len) {
      UChar32 c;
      U8_NEXT(s.data(), i, len, c);
      // u_charDigitValue gives -1 for a non-digit, clamped to 0 here.
      year = year * 10 + std::max<int32_t>(u_charDigitValue(c), 0);
    }
    best = std::max(best, year);
  }
  return best;
}

struct CopyKey {
  std::unordered_set<std::string> terms;
  std::vector<std::string> numbers;
};

CopyKey copyKey(std::string_view text) {
  CopyKey key;
  // The key is the set of the text's terms plus its sorted numbers; two passages are near copies
  // only if both parts are close.
  for (auto& t : SmartSelect::tokenize(text)) key.terms.insert(std::move(t));
  key.numbers = numbersIn(text);
  return key;
}

double jaccard(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  // Two empty sets count as identical. {a,b,c} and {b,c,d} share 2 of 4 distinct terms: 0.5.
  if (a.empty() && b.empty()) return 1;
  size_t common = 0;
  for (const auto& t : a) common += b.count(t);
  return double(common) / double(a.size() + b.size() - common);
}

// Distinct terms of a list, in first-occurrence order.
std::vector<std::string> distinct(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : terms) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

// Eight bytes at a time: terms are short, and this runs for every term of a base.
uint64_t hashBytes(std::string_view s) {
  // The length seeds the hash; a tail shorter than eight bytes is zero-padded into one word before
  // mixing.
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

}  // namespace

const RankingSettings& RankingSettings::current() { return settingsSlot(); }
void RankingSettings::reloadForTesting() { settingsSlot() = readSettings(); }

namespace SmartSelect {

// std::less<> lets callers look up a string_view without building a std::string.
const std::set<std::string, std::less<>>& stopwords() {
  static const std::set<std::string, std::less<>> words{"the",  "a",   "an", "is", "are", "was",
                                                        "were", "in",  "on", "at", "to",  "for",
                                                        "of",   "and", "or", "but"};
  return words;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string scratch;
  // Each term is copied, since eachTerm may hand out a scratch view that the next term overwrites.
  eachTerm(text, scratch, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

// Stop-words are removed but repeats are kept, so a word asked twice counts twice where the caller
// counts repeats.
std::vector<std::string> questionTerms(std::string_view text) {
  std::vector<std::string> out;
  for (auto& t : tokenize(text)) {
    if (!stopwords().count(t)) out.push_back(std::move(t));
  }
  return out;
}

// The file name without its extension, then each folder from the top: "a/b/c.txt" gives "c · a ·
// b". A leading dot is kept, so ".env" stays ".env".
std::string place(std::string_view filename) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    size_t slash = filename.find('/', from);
    parts.emplace_back(
        filename.substr(from, slash == std::string_view::npos ? slash : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  std::string last = parts.back();
  size_t dot = last.rfind('.');
  if (dot != std::string::npos && dot > 0) last.resize(dot);
  std::string out = last;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    out += " \u00B7 ";
    out += parts[i];
  }
  return out;
}

size_t characters(std::string_view text) { return platform::graphemeCount(text); }

// Levenshtein distance over grapheme characters, kept in one row: "kitten" and "sitting" give 3.
size_t editDistance(std::string_view a, std::string_view b) {
  auto x = characterList(a), y = characterList(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// ---- TermLists ----

namespace {

// The first eight bytes, zero-padded; together with an equal length this decides equality outright
// for terms of up to eight bytes.
uint64_t headOf(std::string_view term) {
  uint64_t head = 0;
  if (!term.empty()) std::memcpy(&head, term.data(), std::min<size_t>(term.size(), 8));
  return head;
}

// The slot holding the term, or the empty slot where it belongs. A slot keeps the term's first
// eight bytes and length, so most lookups touch no memory but the table.
size_t probe(const std::vector<TermLists::Slot>& table, const std::string& arena,
             const std::vector<uint32_t>& offsets, std::string_view term) {
  // The table size must be a power of two with an empty slot left, or the probe never ends; grow
  // keeps it at most half full. id1 holds id + 1, so 0 marks an empty slot.
  const size_t mask = table.size() - 1;
  const uint64_t head = headOf(term);
  for (size_t slot = hashBytes(term) & mask;; slot = (slot + 1) & mask) {
    const TermLists::Slot& s = table[slot];
    if (s.id1 == 0) return slot;
    if (s.head != head || s.length != term.size()) continue;
    if (term.size() <= 8) return slot;
    uint32_t id = s.id1 - 1;
    // Only the bytes after the first eight are compared; the head already matched them.
    if (std::memcmp(arena.data() + offsets[id] + 8, term.data() + 8, term.size() - 8) == 0) {
      return slot;
    }
  }
}

}  // namespace

namespace {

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

// Returns the term's id, adding it when new. New ids count up from 0 in first-meeting order;
// offsets_ holds one more entry than there are terms, term id spanning offsets_[id] to offsets_[id
// + 1] in arena_. The table must have been grown for the new term first.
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
  // current_ and df_ grow with the vocabulary so that they can be indexed by any id.
  current_.push_back(0);
  df_.push_back(0);
  return id;
}

// Room for `vocabulary` terms at a load of at most one half.
void TermLists::Builder::grow(size_t vocabulary) {
  // At least 1024 slots, doubled until the vocabulary fills less than half: 600 terms need 2048.
  // Growing rehashes every term into the new table.
  size_t size = std::max<size_t>(1024, table_.size());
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
  // current_ counts the term within the open passage; seen_ records each distinct id once, in
  // first-occurrence order.
  uint32_t id = intern(term, hash);
  if (current_[id]++ == 0) seen_.push_back(id);
  ++passageLength_;
}

// A term to intern at the next flush. `stable`: its bytes stay put until then (a view into the
// text being added); otherwise they are copied.
void TermLists::Builder::queue(std::string_view term, bool stable) {
  // The hash is taken here so that flush can prefetch table slots before the terms are interned.
  Pending p{stable ? term.data() : nullptr, 0, uint32_t(term.size()), hashBytes(term)};
  if (!stable) {
    p.offset = uint32_t(pendingBytes_.size());
    pendingBytes_.append(term);
  }
  pending_.push_back(p);
}

void TermLists::Builder::flush() {
  if (pending_.empty()) return;
  // Each pending term may be new, so the table is grown for all of them before any intern.
  grow(offsets_.size() + pending_.size());
  const size_t mask = table_.size() - 1;
  constexpr size_t kAhead = 16;
  const size_t n = pending_.size();
  // Slots are prefetched sixteen terms ahead to overlap the table's cache misses with interning.
  for (size_t i = 0; i < n && i < kAhead; ++i) __builtin_prefetch(&table_[pending_[i].hash & mask]);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&table_[pending_[i + kAhead].hash & mask]);
    const Pending& p = pending_[i];
    const char* data = p.data ? p.data : pendingBytes_.data() + p.offset;
    addTerm(std::string_view(data, p.length), p.hash);
  }
  pending_.clear();
  pendingBytes_.clear();
}

void TermLists::Builder::reserve(size_t textBytes) {
  // About one distinct term per ten bytes of prose; growing a vector this large costs copies.
  pairs_.reserve(textBytes / 10);
}

void TermLists::Builder::addText(std::string_view text) {
  eachTerm(text, scratch_, [&](std::string_view t) {
    // eachTerm hands out either a view into the text or its scratch copy.
    queue(t, t.data() != scratch_.data());
  });
  // Flushed at once, so the caller's text need not outlive this call.
  flush();
}

void TermLists::Builder::addTerms(const std::vector<std::string>& terms) {
  // The caller's strings stay put until the flush just after, so they are queued by view.
  for (const auto& t : terms) queue(t, true);
  flush();
}

void TermLists::Builder::endPassage() {
  // Closing a passage writes one (id, count) pair per distinct term, raises each term's document
  // frequency by one and resets its count. A passage with no terms still gets an end and length 0,
  // so passage numbers stay aligned with the caller's.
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

// Takes the later builder's passages after this one's, as if its text had been added here; later
// is left empty.
void TermLists::Builder::append(Builder&& later) {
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
  // Pairs are rewritten to this builder's ids; passage ends are shifted by the pairs already here.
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

// Lays the postings out per term: starts_ is the prefix sum of document frequencies (df 2 and 1
// give 0, 2, 3), and filling in passage order leaves each term's postings in ascending passage
// order. The builder is empty afterwards.
TermLists TermLists::Builder::finish() {
  flush();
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
  // The pairs are freed before the builder is reset, since only the postings are kept.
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
  // An empty table means no term was ever added, so no lookup can succeed.
  if (table_.empty()) return std::nullopt;
  const Slot& s = table_[probe(table_, arena_, offsets_, term)];
  if (s.id1 == 0) return std::nullopt;
  return s.id1 - 1;
}

// Each term that contains the needle, with the needle's non-overlapping count inside it, in id
// order. Terms lie back to back in arena_ with no separator, so a match can run over a term's end;
// such a match is not counted. With terms "banana" and "and", the needle "an" gives banana 2 and
// and 1.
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
    // The owning term is the last one whose start offset is not past the match.
    const uint32_t id = uint32_t(std::upper_bound(offsets_.begin(), offsets_.end(), uint32_t(p)) -
                                 offsets_.begin() - 1);
    const size_t end = offsets_[id + 1];
    if (p + needle.size() > end) {
      // Any later match starting inside the same term would also cross its end, so the search
      // resumes at the next term.
      at = end;
      continue;
    }
    // Matches come in increasing position, so one term's matches are adjacent and a single entry
    // is kept per id.
    if (out.empty() || out.back().first != id) out.emplace_back(id, 0);
    ++out.back().second;
    at = p + needle.size();
  }
  return out;
}

size_t TermLists::memoryBytes() const {
  // Counts capacity, not size, so slack left by growth is included.
  return arena_.capacity() + offsets_.capacity() * 4 + table_.capacity() * sizeof(Slot) +
         lengths_.capacity() * 4 + starts_.capacity() * 4 + postings_.capacity() * sizeof(Posting);
}

// ---- BM25 ----

std::vector<double> bm25Scores(const PassageTerms& chunkTokens,
                               const std::vector<std::string>& queryTokens) {
  // BM25 with k1 = 1.2 and b = 0.75; 2.2 is k1 + 1. Question terms are deduplicated first, so a
  // repeat adds nothing here. With n = 100 passages, df = 9, tf = 1 and average length: idf =
  // ln(91.5 / 9.5 + 1) ≈ 2.36 and the term adds about 2.36. The + 1 inside the logarithm keeps idf
  // positive even for a term in every passage.
  const size_t n = chunkTokens.size();
  if (n == 0) return {};
  const TermLists& lists = *chunkTokens.lists;
  std::vector<double> scores(n, 0.0);
  // Prefixes apply only when prefixOf has one entry per passage; an entry that is negative or out
  // of range leaves that passage without one.
  const bool prefixed = !chunkTokens.prefixOf.empty() && chunkTokens.prefixOf.size() == n;
  std::vector<uint32_t> prefixedPassages;
  uint64_t total = lists.totalLength();
  if (prefixed) {
    for (size_t p = 0; p < n; ++p) {
      int32_t i = chunkTokens.prefixOf[p];
      if (i >= 0 && size_t(i) < chunkTokens.prefixes.size()) {
        prefixedPassages.push_back(uint32_t(p));
        // Prefix terms add to the passage's length and to the total, so the average length
        // includes them.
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
    // When every passage is empty the length normalisation is dropped rather than divided by zero.
    double norm = avgdl > 0 ? length(p) / avgdl : 0;
    return tf * 2.2 * idf / (tf + 1.2 * (0.25 + 0.75 * norm));
  };
  std::vector<uint32_t> tf;
  std::vector<uint32_t> touched;
  for (const std::string& q : distinct(queryTokens)) {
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
      // How often the question term occurs in each prefix; a passage then adds its own prefix's
      // count.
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
      // df counts the passages where the term appears in the text or in the prefix, so a term only
      // in prefixes still gets a weight.
      double df = double(touched.size());
      double idf = std::log((double(n) - df + 0.5) / (df + 0.5) + 1);
      for (uint32_t p : touched) {
        scores[p] += term(double(tf[p]), idf, p);
        // Each touched count is zeroed again so that tf can serve the next term without a full
        // reset.
        tf[p] = 0;
      }
      continue;
    }
    // A term found nowhere in the text scores nothing.
    if (!id) continue;
    auto posts = lists.postings(*id);
    double df = double(posts.size());
    double idf = std::log((double(n) - df + 0.5) / (df + 0.5) + 1);
    for (const auto& post : posts)
      scores[post.passage] += term(double(post.count), idf, post.passage);
  }
  return scores;
}

// Builds the lists for these passages on each call; for repeated questions the PassageTerms form
// saves that work.
std::vector<double> bm25Scores(const std::vector<std::vector<std::string>>& chunkTokens,
                               const std::vector<std::string>& queryTokens) {
  TermLists lists = TermLists::fromLists(chunkTokens);
  PassageTerms terms{&lists, {}, {}};
  return bm25Scores(terms, queryTokens);
}

// The k passages with the best BM25 over the question's terms. A negative k counts as 0, and 0
// with terms gives an empty list; k of n or more, or no terms, gives every passage in position
// order.
std::vector<uint32_t> bm25Shortlist(const PassageTerms& chunkTokens, std::string_view queryText,
                                    int64_t k) {
  const size_t n = chunkTokens.size();
  std::vector<std::string> terms = questionTerms(queryText);
  std::vector<uint32_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = uint32_t(i);
  if (k < 0) k = 0;
  if (uint64_t(k) >= n || terms.empty()) return all;
  std::vector<uint32_t> order = orderDescending(bm25Scores(chunkTokens, terms));
  order.resize(size_t(k));
  return order;
}

// Terms longer than four characters and not all digits, with the number of passages holding each.
// Those in more than two passages are also filed under their first two characters, and only they
// can be offered as spelling variants.
TermCounts termCounts(const TermLists& chunkTokens) {
  TermCounts out;
  std::vector<uint32_t> frequent;
  for (uint32_t id = 0; id < chunkTokens.vocabularySize(); ++id) {
    std::string_view t = chunkTokens.term(id);
    if (characters(t) <= 4 || onlyDigits(t)) continue;
    uint32_t count = uint32_t(chunkTokens.postings(id).size());
    out.counts.emplace(std::string(t), count);
    if (count > 2) frequent.push_back(id);
  }
  for (uint32_t id : frequent) {
    std::string_view t = chunkTokens.term(id);
    out.byPrefix[firstCharacters(t, 2)].emplace_back(t);
  }
  return out;
}

TermCounts termCounts(const std::vector<std::vector<std::string>>& chunkTokens) {
  return termCounts(TermLists::fromLists(chunkTokens));
}

// For each distinct question term of seven or more characters, up to two indexed terms with the
// same two-character start, at most 1 edit away (2 for ten characters or more), found in more than
// twice as many passages. "definately" in 1 passage and "definitely" in 40 gives "definitely".
// Plain plural and singular forms are skipped, and ties keep their filing order.
std::vector<std::string> spellingVariants(const std::vector<std::string>& tokens,
                                          const TermCounts& termCounts) {
  std::vector<std::string> out;
  for (const std::string& token : distinct(tokens)) {
    size_t length = characters(token);
    if (length < 7 || onlyDigits(token)) continue;
    size_t allowed = length < 10 ? 1 : 2;
    auto own = termCounts.counts.find(token);
    uint64_t c = own == termCounts.counts.end() ? 0 : own->second;
    auto filed = termCounts.byPrefix.find(firstCharacters(token, 2));
    if (filed == termCounts.byPrefix.end()) continue;
    std::vector<std::pair<std::string, uint32_t>> kept;
    for (const std::string& candidate : filed->second) {
      if (candidate == token || candidate == token + "s" ||
          (!token.empty() && token.back() == 's' &&
           candidate == std::string_view(token).substr(0, token.size() - 1))) {
        continue;
      }
      auto count = termCounts.counts.find(candidate);
      uint32_t cc = count == termCounts.counts.end() ? 0 : count->second;
      if (uint64_t(cc) <= 2 * c) continue;
      size_t candidateLength = characters(candidate);
      size_t gap = candidateLength > length ? candidateLength - length : length - candidateLength;
      if (gap > allowed || editDistance(candidate, token) > allowed) continue;
      kept.emplace_back(candidate, cc);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 0; i < kept.size() && i < 2; ++i) out.push_back(kept[i].first);
  }
  return out;
}

// ---- Dense scores ----

// Independent lanes let the compiler vectorise the loop without reordering any one sum.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) float dot(
    const float* a, const float* b, size_t n) {
  // Sixteen partial sums are added at the end, so the result can differ in its last bits from a
  // strict left-to-right sum. target_clones picks the version for the running processor.
  float lanes[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int k = 0; k < 16; ++k) lanes[k] += a[i + size_t(k)] * b[i + size_t(k)];
  }
  float sum = 0;
  for (; i < n; ++i) sum += a[i] * b[i];
  for (int k = 0; k < 16; ++k) sum += lanes[k];
  return sum;
}

// ---- The hybrid ranking ----

CrossDocResult selectEmbedPrimary(const std::vector<Passage>& chunks,
                                  std::span<const float> vectorsFlat, int64_t dimension,
                                  std::string_view queryText, std::span<const float> queryVector,
                                  const PassageTerms* chunkTokens, const TermCounts* termCounts,
                                  int64_t charBudget, std::optional<int64_t> shortlistK,
                                  int64_t nextPassages, const PlaceBlend* place,
                                  std::optional<int64_t> perFileFirst,
                                  const std::set<std::string>& supersededFiles) {
  const RankingSettings& settings = RankingSettings::current();
  CrossDocResult result;
  const size_t n = chunks.size();

  // Documents, by filename; passages of one document usually share the same string.
  std::vector<uint32_t> docOf(n);
  std::vector<std::string_view> docNames;
  {
    std::unordered_map<std::string_view, uint32_t> ids;
    const char* lastData = nullptr;
    size_t lastSize = 0;
    uint32_t lastID = 0;
    for (size_t j = 0; j < n; ++j) {
      std::string_view f = chunks[j].filename;
      // The same data pointer and size mean the same string, so the hash lookup is skipped for
      // runs of one file's passages.
      if (j > 0 && f.data() == lastData && f.size() == lastSize) {
        docOf[j] = lastID;
        continue;
      }
      auto [it, fresh] = ids.emplace(f, uint32_t(docNames.size()));
      if (fresh) docNames.push_back(f);
      docOf[j] = lastID = it->second;
      lastData = f.data();
      lastSize = f.size();
    }
  }
  // Set before the size checks, so even an early return reports how many documents there were.
  result.documentsSearched = int64_t(docNames.size());
  // A dimension that does not match the vectors, or no passages, returns no hits and leaves
  // confidence as default.
  if (n == 0 || dimension <= 0 || vectorsFlat.size() < n * size_t(dimension) ||
      queryVector.size() != size_t(dimension)) {
    return result;
  }
  const size_t d = size_t(dimension);

  std::vector<float> dense(n);
  for (size_t j = 0; j < n; ++j) {
    float s = dot(queryVector.data(), vectorsFlat.data() + j * d, d);
    // A non-finite score becomes minus infinity, so that passage ranks last by dense score.
    dense[j] = std::isfinite(s) ? s : -std::numeric_limits<float>::infinity();
  }
  // If the passage and place vectors have unit length, z is the squared length of passage + w ×
  // place, and the blend is the question's dot with that sum scaled to unit length. With w = 0.5
  // and a passage-place dot of 0.2, z = 0.25 + 1 + 0.2 = 1.45.
  if (place && place->weight > 0 && place->queryDot.size() == n && place->passageDot.size() == n) {
    const float w = place->weight;
    for (size_t j = 0; j < n; ++j) {
      float qd = place->queryDot[j];
      // A NaN place dot leaves that passage's score unblended.
      if (std::isnan(qd)) continue;
      float z = w * w + 1 + 2 * w * place->passageDot[j];
      if (z > 0) {
        float blended = (dense[j] + w * qd) / std::sqrt(z);
        if (std::isfinite(blended)) dense[j] = blended;
      }
    }
  }

  std::vector<std::string> terms = questionTerms(queryText);
  if (termCounts && !terms.empty()) {
    for (auto& v : spellingVariants(terms, *termCounts)) terms.push_back(std::move(v));
  }
  const bool hasTerms = !terms.empty();
  std::vector<double> bm25;
  if (hasTerms) {
    // Supplied term lists are used only with one list per passage; otherwise they are built here
    // from the passage texts.
    if (chunkTokens && chunkTokens->size() == n) {
      bm25 = bm25Scores(*chunkTokens, terms);
    } else {
      TermLists::Builder b;
      for (const auto& c : chunks) {
        b.addText(c.text);
        b.endPassage();
      }
      TermLists lists = b.finish();
      bm25 = bm25Scores(PassageTerms{&lists, {}, {}}, terms);
    }
  } else {
    bm25.assign(n, 0.0);
  }

  std::vector<uint32_t> candidates;
  // An explicit shortlistK overrides the setting. The shortlist takes the best k by BM25, only
  // when 0 < k < n and the question has terms; otherwise every passage is a candidate.
  std::optional<int64_t> k = shortlistK ? shortlistK : settings.shortlistK;
  if (k && *k > 0 && uint64_t(*k) < n && hasTerms) {
    candidates = orderDescending(bm25);
    candidates.resize(size_t(*k));
  } else {
    candidates.resize(n);
    for (size_t j = 0; j < n; ++j) candidates[j] = uint32_t(j);
  }
  const size_t m = candidates.size();

  // Reciprocal rank fusion with constant 60 over candidate positions: a passage first by dense
  // score and third by keyword gets 1/60 + 1/62 ≈ 0.0328. Without terms only the dense rank
  // counts.
  std::vector<double> fused(m, 0.0);
  {
    std::vector<double> keys(m);
    for (size_t c = 0; c < m; ++c) keys[c] = dense[candidates[c]];
    std::vector<uint32_t> byDense = orderDescending(keys);
    for (size_t r = 0; r < m; ++r) fused[byDense[r]] = 1.0 / (double(r) + 60);
    if (hasTerms) {
      for (size_t c = 0; c < m; ++c) keys[c] = bm25[candidates[c]];
      std::vector<uint32_t> byKeyword = orderDescending(keys);
      for (size_t r = 0; r < m; ++r) fused[byKeyword[r]] += 1.0 / (double(r) + 60);
    }
  }
  std::vector<bool> supersededDoc(docNames.size(), false);
  bool anySuperseded = false;
  if (!supersededFiles.empty()) {
    for (size_t i = 0; i < docNames.size(); ++i) {
      supersededDoc[i] = supersededFiles.count(std::string(docNames[i])) > 0;
      anySuperseded = anySuperseded || supersededDoc[i];
    }
  }
  std::vector<uint32_t> finalOrder;  // candidate positions
  {
    std::vector<uint32_t> byFused = orderDescending(fused);
    if (anySuperseded) {
      // Passages of superseded files go after all others; stable_partition keeps the fused order
      // within each group.
      std::stable_partition(byFused.begin(), byFused.end(),
                            [&](uint32_t c) { return !supersededDoc[docOf[candidates[c]]]; });
    }
    finalOrder = std::move(byFused);
  }

  // s0 is the dense score of the first passage in final order, not necessarily the highest dense
  // score, so relative can exceed 1. Confidence is that score clamped to 0 to 1.
  const double s0 = dense[candidates[finalOrder[0]]];
  result.confidence = std::clamp(s0, 0.0, 1.0);
  // Negative dense scores count as 0, and all relevance is 0 when s0 is not positive.
  auto relative = [&](size_t j) { return s0 > 0 ? std::max<double>(dense[j], 0) / s0 : 0.0; };

  // Selection.
  const int64_t budget = std::max<int64_t>(charBudget, 1);
  // With a per-file cap and at least two documents, the first pass takes at most perFileFirst
  // primaries from each document and the second pass fills from what is left.
  const bool capped = perFileFirst && *perFileFirst >= 1 && docNames.size() >= 2;
  // Character counts are computed on demand and cached; -1 means not yet counted.
  std::vector<int64_t> lengths(n, -1);
  auto lengthOf = [&](size_t j) {
    if (lengths[j] < 0) lengths[j] = int64_t(characters(chunks[j].text));
    return lengths[j];
  };
  struct Taken {
    size_t chunk;
    double relevance;
    bool follows;
  };
  std::vector<Taken> taken;
  struct Primary {
    size_t hit;  // index into taken
    CopyKey key;
  };
  std::vector<Primary> primaries;
  std::vector<int64_t> primaryPerDoc(docNames.size(), 0);
  // Counts of texts already taken, by content; with nextPassages set, a passage whose text was
  // already returned is skipped.
  std::unordered_map<std::string_view, int> returned;
  std::vector<bool> used(n, false);
  int64_t total = 0, primaryCount = 0;
  bool done = false;
  for (int pass = 0; pass < (capped ? 2 : 1) && !done; ++pass) {
    for (size_t r = 0; r < m && !done; ++r) {
      size_t j = candidates[finalOrder[r]];
      if (used[j]) continue;
      if (capped && pass == 0 && primaryPerDoc[docOf[j]] >= *perFileFirst) continue;
      if (nextPassages > 0 && returned.count(chunks[j].text)) continue;
      if (settings.nearCopies) {
        CopyKey key = copyKey(chunks[j].text);
        bool nearCopy = false;
        // Only passages with more than four distinct terms are checked. A near copy is a kept
        // primary from another document with the same sorted numbers and a term Jaccard of at
        // least 0.9.
        if (key.terms.size() > 4) {
          for (Primary& p : primaries) {
            size_t kept = taken[p.hit].chunk;
            if (docOf[kept] == docOf[j]) continue;
            if (p.key.numbers != key.numbers || jaccard(p.key.terms, key.terms) < 0.9) continue;
            nearCopy = true;
            // The separator of two characters counted for the kept passage carries over to its
            // replacement.
            int64_t exchanged = total - lengthOf(kept) + lengthOf(j);
            // The copy from the file with the later year takes the kept passage's place if the
            // exchange fits the budget; its rank position and relevance stay those of the passage
            // it replaces. Either way the copy itself is not taken again.
            if (yearIn(chunks[j].filename) > yearIn(chunks[kept].filename) && exchanged <= budget) {
              total = exchanged;
              if (--returned[chunks[kept].text] <= 0) returned.erase(chunks[kept].text);
              ++returned[chunks[j].text];
              --primaryPerDoc[docOf[kept]];
              ++primaryPerDoc[docOf[j]];
              taken[p.hit].chunk = j;
              taken[p.hit].follows = false;
              p.key = std::move(key);
            }
            // Only the first matching primary is considered.
            break;
          }
        }
        if (nearCopy) {
          used[j] = true;
          continue;
        }
        // Registered before the budget check, and removed again just below if the passage does not
        // fit.
        if (!nearCopy) primaries.push_back({taken.size(), std::move(key)});
      }
      int64_t len = lengthOf(j);
      // The first passage is taken even when it alone exceeds the budget. Any later passage that
      // does not fit ends the selection rather than being skipped.
      if (!taken.empty() && total + len > budget) {
        if (settings.nearCopies) primaries.pop_back();
        done = true;
        break;
      }
      taken.push_back({j, relative(j), false});
      used[j] = true;
      ++returned[chunks[j].text];
      ++primaryPerDoc[docOf[j]];
      ++primaryCount;
      // Each taken passage also counts two characters for the separator between excerpts.
      total += len + 2;
      if (total >= budget) {
        done = true;
        break;
      }
      // Only the first nextPassages primaries may bring the next passage of the same document, at
      // 0.9 of their relevance and only if it fits; with nextPassages = 1 only the top primary
      // can.
      if (primaryCount <= nextPassages) {
        size_t next = j + 1;
        if (next < n && !used[next] && docOf[next] == docOf[j] &&
            !returned.count(chunks[next].text) && total + lengthOf(next) <= budget) {
          taken.push_back({next, 0.9 * relative(j), true});
          used[next] = true;
          ++returned[chunks[next].text];
          total += lengthOf(next) + 2;
        }
      }
    }
  }

  // Each document's relevance is the best relative score among its candidates, so documents
  // outside the shortlist get none.
  std::vector<double> docBest(docNames.size(), -1);
  for (size_t c = 0; c < m; ++c) {
    size_t j = candidates[c];
    docBest[docOf[j]] = std::max(docBest[docOf[j]], relative(j));
  }
  for (size_t i = 0; i < docNames.size(); ++i) {
    if (docBest[i] >= 0) result.docRelevance[std::string(docNames[i])] = docBest[i];
  }
  std::vector<bool> docHit(docNames.size(), false);
  for (const Taken& t : taken) {
    const Passage& c = chunks[t.chunk];
    CrossDocHit hit;
    hit.excerpt = std::string(c.text);
    hit.filename = std::string(c.filename);
    // The passage's own location when it has one, else "chunk i of n" when the count is known.
    hit.sourceLocation =
        !c.location.empty() || c.chunkCount == 0
            ? std::string(c.location)
            : "chunk " + std::to_string(c.chunkNumber) + " of " + std::to_string(c.chunkCount);
    hit.relevance = t.relevance;
    // The index in the passage list keeps section IDs distinct within one file.
    hit.sectionID = hit.filename + "#" + std::to_string(t.chunk);
    hit.tokens = platform::tokensForGraphemes(lengthOf(t.chunk));
    hit.follows = t.follows;
    result.hits.push_back(std::move(hit));
    if (!docHit[docOf[t.chunk]]) {
      docHit[docOf[t.chunk]] = true;
      ++result.documentsWithHits;
    }
  }
  // Hybrid results carry no quality grade of their own here.
  result.matchQuality = MatchQuality::unknown;
  return result;
}

// ---- Keyword-only selections ----

namespace {

struct ScoredSection {
  double score;
  size_t length;  // characters
};

// Occurrences of every question term in the lower-cased section, divided by the square root of its
// length in characters: 3 hits in 400 characters give 3 / 20 = 0.15. A term asked twice is counted
// twice.
ScoredSection scoreSection(std::string_view section, const std::vector<std::string>& terms) {
  size_t length = characters(section);
  if (length == 0) return {0, 0};
  std::string lower = lowerFast(section);
  size_t hits = 0;
  for (const auto& t : terms) hits += occurrences(lower, t);
  return {double(hits) / std::sqrt(double(length)), length};
}

// 0.3 × min(5 × best, 1) + 0.7 × the share of distinct question terms found anywhere in the chosen
// text. With best 0.15 and 2 of 4 terms found: 0.225 + 0.35 = 0.575.
double keywordConfidence(double best, std::string_view text,
                         const std::vector<std::string>& terms) {
  std::vector<std::string> unique = distinct(terms);
  std::string lower = lowerFast(text);
  size_t found = 0;
  for (const auto& t : unique) found += lower.find(t) != std::string::npos ? 1 : 0;
  return 0.3 * std::min(5 * best, 1.0) +
         0.7 * double(found) / double(std::max<size_t>(unique.size(), 1));
}

}  // namespace

SmartSelectResult select(std::string_view text, std::string_view query) {
  std::vector<std::string> sections = splitIntoSections(text);
  // Text that splits into no sections is returned whole with confidence 0.
  if (sections.empty()) return {std::string(text), "Section 1 of 1", 0};
  const size_t n = sections.size();
  std::vector<std::string> terms = questionTerms(query);
  if (terms.empty()) {
    // Without question terms the first 8000 characters stand in, with confidence 0.
    return {prefixCharacters(text, 8000), "Section 1 of " + std::to_string(n), 0};
  }
  std::vector<ScoredSection> scored;
  std::vector<double> keys;
  for (const auto& s : sections) {
    scored.push_back(scoreSection(s, terms));
    keys.push_back(scored.back().score);
  }
  std::vector<uint32_t> order = orderDescending(keys);
  const double best = scored[order[0]].score;
  std::vector<size_t> chosen;
  size_t length = 0;
  for (uint32_t i : order) {
    // Sections scoring under 30% of the best are passed over. When the best is 0, every section
    // qualifies and they come in section order.
    if (!chosen.empty() && scored[i].score < 0.3 * best) continue;
    // A qualifying section that would pass 8000 characters ends the choice; the first section is
    // taken whatever its length.
    if (!chosen.empty() && length + scored[i].length > 8000) break;
    chosen.push_back(i);
    length += scored[i].length;
    if (length > 7999) break;
  }
  // Chosen sections are joined in document order by blank lines; the location names the first of
  // them.
  std::sort(chosen.begin(), chosen.end());
  SmartSelectResult out;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i) out.text += "\n\n";
    out.text += sections[chosen[i]];
  }
  out.location = "Section " + std::to_string(chosen.front() + 1) + " of " + std::to_string(n);
  out.confidence = keywordConfidence(best, out.text, terms);
  return out;
}

namespace {

struct AcrossItem {
  size_t doc, section, count;
  std::string_view text;
  ScoredSection score;
};

// The walk over the scored sections shared by both forms of selectAcross. `out` has its
// documentsSearched set; items are in document and section order.
template <class FilenameOf>
void chooseAcross(const std::vector<AcrossItem>& items, size_t documents, FilenameOf&& filenameOf,
                  const std::vector<std::string>& terms, CrossDocResult& out) {
  // The best item is always chosen. Unlike select, a qualifying item that would pass 8000
  // characters is skipped so that a shorter one can still fit; the walk stops once the total
  // exceeds 7999. Hits stay in rank order, and relevance is the score over the best.
  if (items.empty()) return;
  std::vector<double> keys;
  keys.reserve(items.size());
  for (const auto& it : items) keys.push_back(it.score.score);
  std::vector<uint32_t> order = orderDescending(keys);
  const double best = items[order[0]].score.score;
  std::vector<size_t> chosen{order[0]};
  size_t length = items[order[0]].score.length;
  for (size_t r = 1; r < order.size(); ++r) {
    const AcrossItem& it = items[order[r]];
    if (it.score.score < 0.3 * best) continue;
    if (length > 7999) break;
    if (length + it.score.length > 8000) continue;
    chosen.push_back(order[r]);
    length += it.score.length;
  }
  std::vector<bool> docHit(documents, false);
  std::string joined;
  for (size_t i : chosen) {
    const AcrossItem& it = items[i];
    CrossDocHit hit;
    hit.filename = std::string(filenameOf(it.doc));
    hit.sourceLocation =
        "Section " + std::to_string(it.section + 1) + " of " + std::to_string(it.count);
    hit.relevance = best > 0 ? it.score.score / best : 0;
    if (!joined.empty()) joined += ' ';
    joined += it.text;
    hit.excerpt = std::string(it.text);
    out.hits.push_back(std::move(hit));
    if (!docHit[it.doc]) {
      docHit[it.doc] = true;
      ++out.documentsWithHits;
    }
  }
  // Confidence is judged over the chosen texts joined by spaces.
  out.confidence = keywordConfidence(best, joined, terms);
}

}  // namespace

CrossDocResult selectAcross(const std::vector<Document>& documents, std::string_view query) {
  CrossDocResult out;
  out.documentsSearched = int64_t(documents.size());
  std::vector<std::string> terms = questionTerms(query);
  // Without question terms nothing is selected, but documentsSearched is still reported.
  if (terms.empty()) return out;
  std::vector<std::vector<std::string>> sections(documents.size());
  std::vector<AcrossItem> items;
  for (size_t d = 0; d < documents.size(); ++d) {
    sections[d] = splitIntoSections(documents[d].text);
    for (size_t s = 0; s < sections[d].size(); ++s) {
      items.push_back(
          {d, s, sections[d].size(), sections[d][s], scoreSection(sections[d][s], terms)});
    }
  }
  chooseAcross(
      items, documents.size(), [&](size_t d) { return documents[d].filename; }, terms, out);
  return out;
}

void KeywordSections::addDocument(std::string_view filename,
                                  const std::vector<std::string>& parts) {
  // The parts are joined with blank lines and then split, so a section may span two parts.
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += "\n\n";
    joined += parts[i];
  }
  const uint32_t document = uint32_t(filenames_.size());
  // The filename is kept as a view, so the caller's string must outlive these sections.
  filenames_.push_back(filename);
  std::vector<std::string> pieces = splitIntoSections(joined);
  counts_.push_back(uint32_t(pieces.size()));
  // Most sections are a stretch of one part after a little white space: keep a view into the
  // part then, and a copy only otherwise. The search looks a short way ahead, so this stays
  // linear in the text.
  size_t part = 0, at = 0;
  // Looks for the piece in the current part from where the last one ended, then in the next part
  // from its start, within the piece's length plus 64 bytes. A hit gives a view into the caller's
  // parts, which must then outlive these sections.
  auto locate = [&](const std::string& piece) -> std::optional<std::string_view> {
    constexpr size_t kSlack = 64;
    for (size_t k = part; k < parts.size() && k <= part + 1; ++k) {
      std::string_view whole(parts[k]);
      size_t from = k == part ? std::min(at, whole.size()) : 0;
      std::string_view window = whole.substr(from, piece.size() + kSlack);
      size_t found = window.find(piece);
      if (found != std::string_view::npos) {
        part = k;
        at = from + found + piece.size();
        return whole.substr(from + found, piece.size());
      }
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    Section section;
    if (auto view = locate(pieces[i])) {
      section.text = *view;
    } else {
      // A piece not found nearby, such as one spanning two parts, is kept as an owned copy.
      owned_.push_back(std::move(pieces[i]));
      section.text = owned_.back();
    }
    section.document = document;
    section.index = uint32_t(i);
    section.length = characters(section.text);
    section.ascii = platform::isAscii(section.text);
    // Only ASCII sections enter the term lists; every section still closes a passage, so passage
    // numbers equal section positions.
    if (section.ascii) builder_.addText(section.text);
    builder_.endPassage();
    sections_.push_back(section);
  }
}

void KeywordSections::finish() {
  // Must run before selectAcross reads terms().
  terms_ = builder_.finish();
  sections_.shrink_to_fit();
}

size_t KeywordSections::memoryBytes() const {
  size_t bytes = sections_.capacity() * sizeof(Section) + terms_.memoryBytes() +
                 filenames_.capacity() * sizeof(std::string_view) + counts_.capacity() * 4;
  for (const auto& s : owned_) bytes += s.capacity() + sizeof(std::string);
  return bytes;
}

CrossDocResult selectAcross(const KeywordSections& documents, std::string_view query,
                            const std::vector<bool>* inScope) {
  CrossDocResult out;
  const size_t docs = documents.documentCount();
  // No scope means every document; with a scope, a document beyond its end is excluded.
  auto included = [&](size_t d) { return !inScope || (d < inScope->size() && (*inScope)[d]); };
  for (size_t d = 0; d < docs; ++d) out.documentsSearched += included(d) ? 1 : 0;
  std::vector<std::string> terms = questionTerms(query);
  if (terms.empty()) return out;
  const auto& sections = documents.sections();
  // Occurrences of a term in a lower-cased ASCII section lie inside its runs of letters and
  // digits, which are the section's terms: add up each containing term's occurrences times
  // its count in the section. Question terms asked twice count twice, as in the scan.
  std::vector<uint64_t> hits(sections.size(), 0);
  {
    std::map<std::string_view, uint64_t> asked;
    for (const auto& t : terms) ++asked[t];
    const TermLists& lists = documents.terms();
    for (const auto& [term, times] : asked) {
      if (!platform::isAscii(term)) continue;  // never inside an ASCII text
      // For "cat" asked twice, a term "concatenate" holding it once and occurring 3 times in a
      // section adds 2 × 1 × 3 = 6 hits, as the substring scan would.
      for (const auto& [id, occurrences] : lists.containing(term)) {
        const uint64_t weight = times * occurrences;
        for (const auto& post : lists.postings(id)) hits[post.passage] += weight * post.count;
      }
    }
  }
  std::vector<AcrossItem> items;
  items.reserve(sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    if (!included(s.document)) continue;
    ScoredSection score{0, 0};
    if (!s.ascii) {
      // Non-ASCII sections have no term lists and are scored by the direct scan.
      score = scoreSection(s.text, terms);
    } else if (s.length > 0) {
      score = {double(hits[i]) / std::sqrt(double(s.length)), size_t(s.length)};
    }
    // Items are built in section order, which keeps the document and section order chooseAcross
    // expects.
    items.push_back({s.document, s.index, documents.sectionCount(s.document), s.text, score});
  }
  chooseAcross(
      items, docs, [&](size_t d) { return documents.filename(d); }, terms, out);
  return out;
}

}  // namespace SmartSelect
}  // namespace zelk
