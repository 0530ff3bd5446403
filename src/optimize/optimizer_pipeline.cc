// The seventeen steps of the general pipeline. Rules that are simple to state over bytes are
// written as loops with exactly the matches of their expressions; the others stay ICU
// expressions, run only when a cheap screen shows that the text may hold a match.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "optimize/internal/pipeline_steps.h"
#include "optimize/internal/text_rules.h"
#include "optimize/optimizer.h"
#include "platform/regex_cache.h"
#include "platform/unicode.h"

namespace zelk {

using namespace optimize_internal;

namespace {

// A separator line such as "--- Slide 3 ---".
constexpr std::string_view kSlideSeparator = R"((?im)^[-=]{2,}\s*slide\s*\d+\s*[-=]{2,}\s*$)";

bool isLowerAscii(char c) { return c >= 'a' && c <= 'z'; }
bool isUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }

// Where given lower-case ASCII keywords occur in a text, compared without case, found in one pass.
// Exact unless the text holds characters that fold to ASCII letters (the Kelvin sign, long s,
// ligatures); then every keyword "may" occur and no places are known.
class KeywordScreen {
 public:
  // Holds views of the keywords, not copies, so their strings must outlive the screen. Each
  // keyword of four bytes or more sets one bit in a 65,536-bit table, chosen from its folded first
  // four bytes; shorter keywords are searched for directly in reset.
  KeywordScreen(std::string_view text, std::vector<std::string_view> keywords)
      : keywords_(std::move(keywords)), bits_(1 << 10, 0) {
    for (std::string_view k : keywords_) {
      if (k.size() >= 4) {
        uint32_t w = fold4(k.data());
        bits_[slot(w) >> 6] |= uint64_t{1} << (slot(w) & 63);
      }
    }
    reset(text);
  }
  void reset(std::string_view text) {
    // With an uncertain text no hits are gathered and every query answers yes, so callers fall
    // back to matching the whole text.
    unsure_ = hasAsciiFoldingChars(text);
    hits_.assign(keywords_.size(), {});
    if (unsure_) return;
    for (size_t k = 0; k < keywords_.size(); ++k) {
      // A keyword under four bytes is found by exact byte search; the search resumes one byte
      // after each hit, so overlapping hits count.
      if (keywords_[k].size() < 4) {
        for (size_t at = text.find(keywords_[k]); at != std::string_view::npos;
             at = text.find(keywords_[k], at + 1)) {
          hits_[k].push_back(at);
        }
      }
    }
    // With no four-byte window, no long keyword can occur.
    if (text.size() < 4) return;
    const char* p = text.data();
    for (size_t i = 0, last = text.size() - 4; i <= last; ++i) {
      uint32_t w = fold4(p + i);
      uint32_t h = slot(w);
      // A window whose bit is clear can't start any long keyword. Hits are pushed in increasing
      // order of i, so each list is sorted.
      if (!(bits_[h >> 6] >> (h & 63) & 1)) continue;
      for (size_t k = 0; k < keywords_.size(); ++k) {
        std::string_view kw = keywords_[k];
        // Equal folded words are only a hint, because OR-ing 0x20 also merges bytes that aren't
        // letters. sameCaseless confirms the whole keyword, and the bound keeps it inside the
        // text.
        if (kw.size() >= 4 && fold4(kw.data()) == w && i + kw.size() <= text.size() &&
            sameCaseless(text.substr(i, kw.size()), kw)) {
          hits_[k].push_back(i);
        }
      }
    }
  }
  bool sure() const { return !unsure_; }
  bool mayContain(std::string_view keyword) const {
    // A keyword the screen wasn't built with has no entry and reports false, unless the text is
    // uncertain.
    if (unsure_) return true;
    const auto* h = find(keyword);
    return h && !h->empty();
  }
  void addHits(std::string_view keyword, std::vector<size_t>& hits) const {
    // Appends without sorting; callers that merge several keywords sort and deduplicate with
    // sortHits.
    if (const auto* h = find(keyword)) hits.insert(hits.end(), h->begin(), h->end());
  }

 private:
  static uint32_t fold4(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    // Sets bit 5 of each byte, which lower-cases ASCII letters and leaves lower-case ones as they
    // are, so "Draf" and "draf" fold alike.
    return w | 0x20202020u;
  }
  // The top 16 bits of the 32-bit product give a slot from 0 to 65,535: slot >> 6 picks one of the
  // 1,024 words and slot & 63 picks the bit.
  static uint32_t slot(uint32_t w) { return (w * 2654435761u) >> 16; }
  // Only the text side is lower-cased, and only for ASCII, so `lower` must already be lower-case;
  // the caller makes sure text holds at least lower.size() bytes.
  static bool sameCaseless(std::string_view text, std::string_view lower) {
    for (size_t i = 0; i < lower.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != lower[i]) return false;
    }
    return true;
  }
  const std::vector<size_t>* find(std::string_view keyword) const {
    for (size_t k = 0; k < keywords_.size(); ++k) {
      if (keywords_[k] == keyword) return &hits_[k];
    }
    return nullptr;
  }

  std::vector<std::string_view> keywords_;
  std::vector<uint64_t> bits_;
  std::vector<std::vector<size_t>> hits_;
  bool unsure_ = false;
};

// Offsets where a byte of `chars` may begin a line (ICU multi-line ^), in ascending order.
void addLineStartHits(std::string_view text, std::string_view chars, std::vector<size_t>& hits) {
  // Each byte of `chars` is searched separately, so hits for several bytes interleave and the new
  // part must be sorted; the hits for one byte are already ascending.
  size_t before = hits.size();
  for (char c : chars) {
    for (size_t at = text.find(c); at != std::string_view::npos; at = text.find(c, at + 1)) {
      if (mayStartLine(text, at)) hits.push_back(at);
    }
  }
  if (chars.size() > 1) std::sort(hits.begin() + static_cast<std::ptrdiff_t>(before), hits.end());
}

bool mayHaveLineStartingWith(std::string_view text, std::string_view chars) {
  std::vector<size_t> hits;
  addLineStartHits(text, chars, hits);
  return !hits.empty();
}

// Hits from several keywords can repeat an offset; duplicates go so each window is tried once.
void sortHits(std::vector<size_t>& hits) {
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
}

bool mayHaveLineStartingWithText(std::string_view text, std::string_view prefix) {
  for (size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    if (mayStartLine(text, at)) return true;
  }
  return false;
}

size_t graphemes(std::string_view s) { return characterCount(s); }

// Upper-cases with ICU's root locale; used to test whether a short line is already all capitals.
std::string upperCased(std::string_view s) {
  icu::UnicodeString u = platform::toUnicode(s);
  u.toUpper(icu::Locale::getRoot());
  return platform::toUtf8(u);
}

// Returns true at the first code point ICU counts as alphabetic; a line of digits and signs has
// none.
bool containsLetter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    UChar32 c = decodeAt(s, i, len);
    if (u_isalpha(c)) return true;
    i += len;
  }
  return false;
}

// Lines that hold no \w character become empty; exact for text whose only line terminator is
// the line feed.
std::string emptyLinesWithoutWords(std::string_view text) {
  // The loop runs while start <= size, so text that ends in a line feed keeps its final empty
  // line: "ab\n--\n" becomes "ab\n\n". ASCII bytes are tested directly; other bytes are decoded as
  // code points.
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    bool word = false;
    for (size_t i = 0; i < line.size() && !word;) {
      unsigned char b = static_cast<unsigned char>(line[i]);
      if (b < 0x80) {
        word = isWordChar(b);
        ++i;
      } else {
        size_t len;
        word = isWordChar(decodeAt(line, i, len));
        i += len;
      }
    }
    if (word) out.append(line);
    if (end == text.size()) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// Curly quotes become straight ones and zero-width characters go, in one pass.
std::string straightenQuotes(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // Every sequence handled here is three bytes long and starts with 0xE2 or 0xEF, so other bytes
    // are skipped; substr keeps the comparison inside the text at its end.
    if (b != 0xE2 && b != 0xEF) continue;
    std::string_view seq = text.substr(i, 3);
    const char* replacement = nullptr;
    if (seq == "\xE2\x80\x9C" || seq == "\xE2\x80\x9D")
      replacement = "\"";
    else if (seq == "\xE2\x80\x98" || seq == "\xE2\x80\x99")
      replacement = "'";
    else if (seq == "\xE2\x80\x8B" || seq == "\xE2\x80\x8C" || seq == "\xE2\x80\x8D" ||
             seq == "\xEF\xBB\xBF")
      replacement = "";
    if (!replacement) continue;
    // Output is built only from the first replacement on; until then nothing is allocated.
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, i - copied));
    out.append(replacement);
    copied = i + 3;
    // Together with the loop's ++, this steps past all three replaced bytes.
    i += 2;
  }
  // When nothing was replaced, a plain copy is returned.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// A run of `c` of at least `min` characters becomes `replacement`.
std::string shortenRuns(std::string_view text, char c, size_t min, std::string_view replacement) {
  // A text with no qualifying run is returned without a pass. With '.', 4 and "...", "a......b"
  // becomes "a...b" while "a..b" stays.
  if (text.find(std::string(min, c)) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != c) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] == c) ++j;
    if (j - i >= min)
      out.append(replacement);
    else
      out.append(text.substr(i, j - i));
    i = j;
  }
  return out;
}

bool regexSpaceAt(std::string_view s, size_t i) {
  size_t len;
  // False at or past the end; otherwise tells whether the code point at i is regex whitespace.
  return i < s.size() && isRegexSpace(decodeAt(s, i, len));
}

}  // namespace

// 1. Tabs separate the cells of table rows, so they stay, one for one (an empty cell is two tabs
// in a row); spaces beside a tab go, other runs of spaces become one. A line loses its leading
// spaces (not its leading tabs: an empty first cell) and its trailing spaces and tabs.
std::string Optimizer::cleanWhitespace(std::string_view text) {
  // Output is written into a buffer the size of the input, which is enough because each byte
  // written consumes at least one input byte; CR LF and a lone CR each become one line feed.
  // Spaces and tabs are held until a visible byte arrives, so trailing ones on a line vanish: "a
  // \t b  \nc" becomes "a\tb\nc".
  std::string out(text.size(), '\0');
  char* o = out.data();
  char* lineStart = o;
  bool pendingSpace = false;
  size_t pendingTabs = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p++;
    if (c == ' ') {
      pendingSpace = true;
      continue;
    }
    if (c == '\t') {
      ++pendingTabs;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (c == '\r' && p < end && *p == '\n') ++p;
      pendingSpace = false;
      pendingTabs = 0;
      *o++ = '\n';
      lineStart = o;
      continue;
    }
    // All held tabs are written and the held space is dropped, so spaces beside a tab vanish; a
    // held space at a line start is dropped because nothing on that line was written yet.
    if (pendingTabs) {
      for (; pendingTabs > 0; --pendingTabs) *o++ = '\t';
    } else if (pendingSpace && o > lineStart) {
      *o++ = ' ';
    }
    pendingSpace = false;
    *o++ = c;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  // The whole text is then trimmed; when nothing was trimmed, the buffer is returned without
  // another copy.
  std::string_view trimmed = trimWhiteAndNewlines(out);
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

// 2.
std::string Optimizer::fixLineBreakArtifacts(std::string_view text) {
  std::string out;
  bool hyphens = false;
  // A first scan looks for a hyphen, a line feed and a lower-case letter in a row, so text without
  // a broken word skips the rebuild.
  for (size_t at = text.find("-\n"); at != std::string_view::npos; at = text.find("-\n", at + 1)) {
    if (at + 2 < text.size() && isLowerAscii(text[at + 2])) {
      hyphens = true;
      break;
    }
  }
  if (hyphens) {
    out.assign(text.size(), '\0');
    char* o = out.data();
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '-' && i + 2 < text.size() && text[i + 1] == '\n' &&
          isLowerAscii(text[i + 2])) {
        *o++ = text[i + 2];
        i += 3;
      } else {
        *o++ = text[i++];
      }
    }
    out.resize(static_cast<size_t>(o - out.data()));
  } else {
    out.assign(text);
  }
  // Decided on the joined text before any line feed of it becomes a space.
  std::vector<size_t> joins;
  // Starting at 1 keeps out[i - 1] inside the text. A line feed after a lower-case letter, comma,
  // semicolon or colon and before a lower-case letter marks a wrapped sentence: "costs,\nrevenue"
  // becomes "costs, revenue", while "Total\nRevenue" stays.
  for (size_t i = out.find('\n', 1); i != std::string::npos && i + 1 < out.size();
       i = out.find('\n', i + 1)) {
    if (!isLowerAscii(out[i + 1])) continue;
    char before = out[i - 1];
    if (isLowerAscii(before) || before == ',' || before == ';' || before == ':') joins.push_back(i);
  }
  for (size_t i : joins) out[i] = ' ';
  return out;
}

// 3.
std::string Optimizer::removeScatteredFlags(std::string_view text) {
  auto lines = splitLines(text);
  std::vector<int> flag(lines.size(), 0);
  bool any = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trimWhite(lines[i]);
    if (t.size() == 1 && std::string_view("PYNXpynx").find(t[0]) != std::string_view::npos) {
      flag[i] = 1;
      any = true;
    }
  }
  if (!any) return std::string(text);
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (flag[i]) {
      size_t from = i >= 3 ? i - 3 : 0;
      size_t to = std::min(lines.size() - 1, i + 3);
      int count = 0;
      for (size_t k = from; k <= to; ++k) count += flag[k];
      if (count >= 3) continue;
    }
    kept.push_back(lines[i]);
  }
  return join(kept, "\n");
}

// 4.
std::string Optimizer::cleanPdfArtifacts(std::string_view input) {
  std::string text(input);
  std::vector<size_t> flagHits;
  // Collects offsets where an upper-case flag letter starts a line and is followed by whitespace
  // or the end; the expression is tried only there.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c == 'P' || c == 'Y' || c == 'N' || c == 'X') && mayStartLine(text, i) &&
        (i + 1 == text.size() || regexSpaceAt(text, i + 1))) {
      flagHits.push_back(i);
    }
  }
  windowedReplace(text, R"((?m)^[PYNX]\s*$)", "", flagHits);

  auto lines = splitLines(text);
  auto blank = [&](size_t i) { return trimWhite(lines[i]).empty(); };
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  bool removedAny = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line counts as isolated when the lines on both sides are blank or it sits at an edge of
    // the text.
    bool before = i == 0 || blank(i - 1);
    bool after = i + 1 == lines.size() || blank(i + 1);
    if (before && after) {
      std::string_view t = trimWhite(lines[i]);
      // Lines over 64 bytes skip the grapheme count and stay.
      if (!t.empty() && t.size() <= 64) {
        size_t n = graphemes(t);
        // A short code holding a digit ("Q4", "A1") is a figure, not a stray mark.
        if (n >= 1 && n <= 4 && containsLetter(t) && upperCased(t) == t && !containsNumberChar(t)) {
          removedAny = true;
          continue;
        }
      }
    }
    kept.push_back(lines[i]);
  }
  if (removedAny) text = join(kept, "\n");

  // A label ending in a colon joined with a short indented value on the next line.
  std::vector<size_t> colonHits;
  // For each colon, the run of regex whitespace after it is walked and its first line feed noted;
  // only colons that pass are handed to the expression.
  for (size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1)) {
    size_t j = at + 1;
    size_t newlineAt = std::string::npos;
    while (j < text.size()) {
      unsigned char b = static_cast<unsigned char>(text[j]);
      if (b >= 0x80) {
        size_t len;
        if (!isRegexSpace(decodeAt(text, j, len))) break;
        j += len;
        continue;
      }
      if (!isRegexSpace(b)) break;
      if (b == '\n' && newlineAt == std::string::npos) newlineAt = j;
      ++j;
    }
    // The newline must be followed by at least two more \s characters of the same run.
    if (newlineAt != std::string::npos && j >= newlineAt + 3) colonHits.push_back(at);
  }
  // The expression joins the label with the indented value line and keeps the line feed after it,
  // e.g. "Name:\n   Alice\n" becomes "Name:   Alice\n".
  windowedReplace(text, R"((?m)(:\s*)\n(\s{2,}[^\n]{1,60})\n)", "$1$2\n", colonHits);
  return text;
}

const std::vector<std::string>& Optimizer::noticePatterns() {
  // The order counts: boilerplateScreens pairs each entry with its screen by index, and the
  // entries at indexes 12 to 14 are the page-number lines that kPageLinesFirst and kPageLinesEnd
  // cut out.
  static const std::vector<std::string> patterns = {
      R"((?im)This document is confidential[^.\n]*(?:\.|$))",
      R"((?im)All rights reserved[^.\n]*(?:\.|$))",
      R"((?im)Copyright\s*©?\s*\d{4}[^.\n]*(?:\.|$))",
      R"((?im)Confidential and proprietary[^.\n]*(?:\.|$))",
      R"((?im)Do not distribute[^.\n]*(?:\.|$))",
      R"((?im)For internal use only[^.\n]*(?:\.|$))",
      R"((?im)Unauthorized reproduction[^.\n]*(?:\.|$))",
      R"((?im)Not for distribution[^.\n]*(?:\.|$))",
      R"((?im)Privileged and confidential[^.\n]*(?:\.|$))",
      R"((?im)Attorney.client privilege[^.\n]*(?:\.|$))",
      R"((?m)^\s*©\s*\d{4}.*$)",
      R"((?im)^\s*All Rights Reserved\.?\s*$)",
      R"((?im)^Page\s+\d+\s*(of\s+\d+)?\s*$)",
      R"((?m)^-\s*\d+\s*-$)",
      R"((?m)^\[\s*\d+\s*\]$)",
  };
  return patterns;
}

const std::vector<std::string>& Optimizer::metadataPatterns() {
  // boilerplateScreens also indexes these entries, so reordering them means reordering its table
  // too.
  static const std::vector<std::string> patterns = {
      R"((?im)^\s*(Draft|Confidential|Internal|Proprietary)\s*$)",
      R"((?im)^\s*Status:?\s*(Draft|Final|Review|Pending)\s*$)",
      R"((?im)^\s*Classification:.*$)",
      R"((?i)\[Insert[^\]]*\])",
      R"((?i)\[TBD\])",
      R"((?i)\[TODO\])",
      R"((?i)\[PLACEHOLDER\])",
      R"((?i)<Insert[^>]*>)",
      R"((?i)\[DRAFT\])",
  };
  return patterns;
}

namespace {

// An expression together with the cheap test that must pass before it runs.
struct Screened {
  const std::string* pattern;
  std::vector<std::string_view> keywords;  // lower-case; any one may be present
  std::string lineStartChars;              // or: a line may start with one of these
  bool whole = false;     // a match may run on over any number of lines: match the whole text
  bool lineOnly = false;  // every match lies within the keyword's line
};

// The keywords without which the expression can't match.
std::vector<Screened> boilerplateScreens() {
  const auto& n = Optimizer::noticePatterns();
  const auto& m = Optimizer::metadataPatterns();
  return {
      {&n[0], {"this document is confidential"}, "", false, true},
      {&n[1], {"all rights reserved"}, "", false, true},
      {&n[2], {"copyright"}, ""},
      {&n[3], {"confidential and proprietary"}, "", false, true},
      {&n[4], {"do not distribute"}, "", false, true},
      {&n[5], {"for internal use only"}, "", false, true},
      {&n[6], {"unauthorized reproduction"}, "", false, true},
      {&n[7], {"not for distribution"}, "", false, true},
      {&n[8], {"privileged and confidential"}, "", false, true},
      {&n[9], {"client privilege"}, "", false, true},
      {&n[10], {"\xC2\xA9"}, ""},
      {&n[11], {"all rights reserved"}, ""},
      {&n[12], {"page"}, ""},
      {&n[13], {}, "-"},
      {&n[14], {}, "["},
      {&m[0], {"draft", "confidential", "internal", "proprietary"}, ""},
      {&m[1], {"status"}, ""},
      {&m[2], {"classification:"}, ""},
      {&m[3], {"[insert"}, "", true},
      {&m[4], {"[tbd]"}, "", false, true},
      {&m[5], {"[todo]"}, "", false, true},
      {&m[6], {"[placeholder]"}, "", false, true},
      {&m[7], {"<insert"}, "", true},
      {&m[8], {"[draft]"}, "", false, true},
  };
}

// Built once; removeNoticesAndMarks and removePageNumbers copy slices of it by index.
const std::vector<Screened>& screenedBoilerplate() {
  static const std::vector<Screened> screens = boilerplateScreens();
  return screens;
}

// True when any keyword may occur or, for an expression with line-start characters, when a line
// may start with one of them.
bool mayMatch(const Screened& s, std::string_view text, const KeywordScreen& screen) {
  for (std::string_view k : s.keywords) {
    if (screen.mayContain(k)) return true;
  }
  return !s.lineStartChars.empty() && mayHaveLineStartingWith(text, s.lineStartChars);
}

// Applies the screened expressions in order; the trace sees the text after each.
std::string removeScreened(std::string text, const std::vector<Screened>& list,
                           std::string_view replacement, const OptimizerTrace* trace,
                           std::string_view tracePrefix) {
  // One screen covers the keywords of every expression in the list, so the text is scanned once
  // until a removal changes it.
  std::vector<std::string_view> keywords;
  for (const Screened& s : list)
    keywords.insert(keywords.end(), s.keywords.begin(), s.keywords.end());
  KeywordScreen screen(text, keywords);
  int otherTerminators = hasOtherLineTerminators(text) ? 1 : 0;  // removals never add one
  for (const Screened& s : list) {
    bool changed = false;
    if (mayMatch(s, text, screen)) {
      // When a match may cross lines, or the screen can't place keywords, the expression runs over
      // the whole text; otherwise it runs only at the sorted, deduplicated hit offsets.
      if (s.whole || !screen.sure()) {
        changed = regexReplace(text, *s.pattern, replacement);
      } else {
        std::vector<size_t> hits;
        for (std::string_view k : s.keywords) screen.addHits(k, hits);
        if (!s.lineStartChars.empty()) addLineStartHits(text, s.lineStartChars, hits);
        sortHits(hits);
        changed =
            windowedReplace(text, *s.pattern, replacement, hits, s.lineOnly, otherTerminators);
      }
    }
    // A removal shifts offsets, so the screen is rebuilt before the next expression uses its hits.
    if (changed) screen.reset(text);
    // The trace is called after every expression, changed or not, labelled with the prefix and the
    // expression.
    if (trace && *trace) (*trace)(std::string(tracePrefix) + *s.pattern, text);
  }
  return text;
}

}  // namespace

// 5.
std::string Optimizer::removeBoilerplate(std::string_view text) {
  // Runs all 24 expressions in list order: the 15 notices, then the 9 metadata marks.
  return removeScreened(std::string(text), screenedBoilerplate(), "", nullptr, "");
}

std::string removeBoilerplateTraced(std::string_view text, const OptimizerTrace& trace) {
  return removeScreened(std::string(text), screenedBoilerplate(), "", &trace, "boilerplate ");
}

// Step 5's expressions 13 to 15 are its page-number lines.
constexpr size_t kPageLinesFirst = 12, kPageLinesEnd = 15;

// Runs the notices and metadata marks without the page-number lines; removePageNumbers handles
// those, together with table-of-contents leaders and slide separators.
std::string removeNoticesAndMarks(std::string_view text) {
  static const std::vector<Screened> notices = [] {
    std::vector<Screened> out;
    const auto& all = screenedBoilerplate();
    for (size_t i = 0; i < all.size(); ++i) {
      if (i < kPageLinesFirst || i >= kPageLinesEnd) out.push_back(all[i]);
    }
    return out;
  }();
  return removeScreened(std::string(text), notices, "", nullptr, "");
}

// Runs the three page-number expressions, then reduces table-of-contents leaders to the pattern's
// first group, then removes slide separators when "slide" may occur.
std::string removePageNumbers(std::string_view text) {
  static const std::vector<Screened> pageLines(screenedBoilerplate().begin() + kPageLinesFirst,
                                               screenedBoilerplate().begin() + kPageLinesEnd);
  std::string out = removeScreened(std::string(text), pageLines, "", nullptr, "");
  windowedReplace(out, Optimizer::tocLeaderPattern, "$1", leaderHits(out));
  KeywordScreen screen(out, {"slide"});
  if (screen.mayContain("slide")) regexReplace(out, kSlideSeparator, "");
  return out;
}

// 6.
std::string Optimizer::cleanFormattingArtifacts(std::string_view input) {
  std::string text(input);
  static constexpr std::string_view kBullets[] = {"\xE2\x80\xA2", "\xE2\x97\x8F", "\xE2\x97\x8B",
                                                  "\xE2\x97\xA6", "\xE2\x96\xAA", "\xE2\x96\xAB"};
  std::vector<size_t> bulletHits;
  // Each listed bullet that may start a line is a hit; the expression turns it and the whitespace
  // after it into the first listed bullet followed by one space.
  for (std::string_view b : kBullets) {
    for (size_t at = text.find(b); at != std::string::npos; at = text.find(b, at + 1)) {
      if (mayStartLine(text, at)) bulletHits.push_back(at);
    }
  }
  sortHits(bulletHits);
  windowedReplace(text, "(?m)^[\\u2022\\u25CF\\u25CB\\u25E6\\u25AA\\u25AB]\\s*", "\xE2\x80\xA2 ",
                  bulletHits);
  // Runs shrink: four or more dots become three, three or more hyphens become two, and three or
  // more underscores become two. For example, "Total.........5" becomes "Total...5".
  text = shortenRuns(text, '.', 4, "...");
  text = shortenRuns(text, '-', 3, "--");
  text = shortenRuns(text, '_', 3, "__");
  text = straightenQuotes(text);

  // No space before punctuation that ends a word.
  {
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      // Spaces and tabs before one of . , ! ? ; : go when whitespace or the end follows the mark:
      // "done ." becomes "done.", while "x .5" stays.
      if (c != ' ' && c != '\t') continue;
      size_t j = i;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j < text.size() && std::string_view(".,!?;:").find(text[j]) != std::string_view::npos &&
          (j + 1 == text.size() || regexSpaceAt(text, j + 1))) {
        out.append(text, copied, i - copied);
        copied = j;  // the punctuation is copied with what follows
      }
      // Resumes after the run of blanks, so each run is examined once.
      i = j - 1;
    }
    if (copied) {
      out.append(text, copied);
      text = std::move(out);
    }
  }

  // A sentence end glued to the next sentence gets its space.
  {
    std::string out;
    size_t copied = 0;
    auto emailChar = [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
    };
    // Starting at 2 and stopping two bytes before the end keeps p - 2 and p + 2 in range. A glued
    // sentence end needs two lower-case letters before the mark and an upper-case then a
    // lower-case letter after it: "end.Next day" becomes "end. Next day".
    for (size_t p = 2; p + 2 < text.size(); ++p) {
      char c = text[p];
      if (c != '.' && c != '!' && c != '?') continue;
      if (!isLowerAscii(text[p - 1]) || !isLowerAscii(text[p - 2])) continue;
      if (!isUpperAscii(text[p + 1]) || !isLowerAscii(text[p + 2])) continue;
      size_t k = p + 2;
      while (k < text.size() && isLowerAscii(text[k])) ++k;
      if (k < text.size()) {
        size_t len;
        UChar32 next = decodeAt(text, k, len);
        // The capitalized word must be followed by the end of the text or by a non-word character
        // other than . @ / or :, so "site.Com/x" stays.
        if (isWordChar(next)) continue;  // no word boundary after the word
        if (next == '.' || next == '@' || next == '/' || next == ':') continue;
      }
      size_t e = p + 1;
      while (e < text.size() && emailChar(text[e])) ++e;
      // Skipped when the letters and signs after the mark reach an @, as in "ann.Lee+work@host".
      if (e < text.size() && text[e] == '@') continue;
      out.append(text, copied, p + 1 - copied);
      out.push_back(' ');
      copied = p + 1;
    }
    if (copied) {
      out.append(text, copied);
      text = std::move(out);
    }
  }
  return text;
}

// 7.
std::string Optimizer::stripURLs(std::string_view input) {
  // Every URL becomes [link] first, so the collapse and the line rule below see only markers.
  std::string text = replaceURLs(input, "[link]");
  static constexpr std::string_view kLink = "[link]";
  if (text.find(kLink) == std::string::npos) return text;
  std::string out;
  size_t copied = 0;
  for (size_t i = text.find(kLink); i != std::string::npos; i = text.find(kLink, i)) {
    size_t j = i;
    int count = 0;
    // Counts markers separated only by whitespace; two or more become one "[link] ", so "[link]
    // [link]\n[link] x" becomes "[link] x".
    while (text.compare(j, kLink.size(), kLink) == 0) {
      j += kLink.size();
      ++count;
      while (j < text.size()) {
        size_t len;
        if (!isRegexSpace(decodeAt(text, j, len))) break;
        j += len;
      }
    }
    if (count >= 2) {
      out.append(text, copied, i - copied);
      out.append("[link] ");
      copied = j;
      i = j;
    } else {
      // A lone marker is left as it is, and the search goes on after it.
      i += kLink.size();
    }
  }
  if (copied)
    out.append(text, copied);
  else
    out = std::move(text);
  text = std::move(out);
  // Lines that hold only a marker and whitespace then go.
  if (mayHaveLineStartingWithText(text, kLink)) regexReplace(text, R"((?m)^\[link\]\s*$)", "");
  return text;
}

namespace {

// Lines that carry data are never removed as repeats: two equal amounts are two amounts, and a
// table row (cells split by tabs) repeats when the table says the same thing twice.
bool carriesData(std::string_view text) {
  return text.find('\t') != std::string_view::npos || containsNumberChar(text);
}

// The line that opens a slide's speaker notes stands once per slide.
bool isStructureLine(std::string_view trimmed) { return trimmed == "Notes:"; }

}  // namespace

// 8. Repeated prose and boilerplate lines go; lines that carry data stay.
std::string Optimizer::removeDuplicateLines(std::string_view text) {
  // The first copy of a line, compared trimmed and lower-cased, stays, and blank lines always
  // stay. A later copy stays only when it carries data or is a "Notes:" line: "Summary" followed
  // by " summary " loses the second, while two "Total 5" lines both stay.
  auto lines = splitLines(text);
  std::unordered_set<std::string> seen;
  seen.reserve(lines.size());
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  bool removed = false;
  for (std::string_view line : lines) {
    std::string_view t = trimWhite(line);
    if (t.empty()) {
      kept.push_back(line);
      continue;
    }
    if (seen.insert(lowercased(t)).second || carriesData(t) || isStructureLine(t)) {
      kept.push_back(line);
    } else {
      removed = true;
    }
  }
  return removed ? join(kept, "\n") : std::string(text);
}

// 9.
std::string Optimizer::compressTabularData(std::string_view text) {
  auto lines = splitLines(text);
  // Needs more than 10 lines, with at least 8 of them over 40 characters; for ASCII the byte
  // length is the character count, otherwise graphemes are counted.
  if (lines.size() <= 10) return std::string(text);
  auto longerThan40 = [](std::string_view line) {
    if (line.size() <= 40) return false;
    return platform::isAscii(line) || graphemes(line) > 40;
  };
  std::vector<std::string_view> candidates;
  for (std::string_view line : lines) {
    if (longerThan40(line)) candidates.push_back(line);
  }
  if (candidates.size() < 8) return std::string(text);

  // Byte ends of the first twenty characters of the first candidate.
  std::string_view first = candidates[0];
  std::vector<size_t> ends;
  // If the first 21 bytes are ASCII, the first 20 characters are one byte each; checking the 21st
  // byte rules out a non-ASCII mark joining the 20th character.
  if (platform::isAscii(first.substr(0, 21))) {
    for (size_t l = 1; l <= 20 && l <= first.size(); ++l) ends.push_back(l);
  } else {
    // Walk graphemes with ICU and map their ends back to UTF-8 offsets.
    icu::UnicodeString u = platform::toUnicode(first);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(text);
    it->setText(u);
    size_t bytes = 0;
    int32_t prev = 0;
    // ICU measures grapheme ends in UTF-16; each piece is converted to get its UTF-8 byte count,
    // for at most 20 ends.
    for (int32_t pos = it->next(); pos != icu::BreakIterator::DONE && ends.size() < 20;
         pos = it->next()) {
      std::string piece;
      u.tempSubStringBetween(prev, pos).toUTF8String(piece);
      bytes += piece.size();
      ends.push_back(bytes);
      prev = pos;
    }
  }
  size_t threshold = candidates.size();  // count must be >= 0.8 * candidates
  size_t prefixBytes = 0;
  // The prefix grows one character at a time while at least 80% of the candidates share it; with
  // 10 candidates, 8 must match. A longer prefix can only match fewer lines, so the first failure
  // ends the search.
  for (size_t end : ends) {
    std::string_view prefix = first.substr(0, end);
    size_t count = 0;
    for (std::string_view c : candidates) {
      if (c.substr(0, end) == prefix) ++count;
    }
    if (static_cast<double>(count) < 0.8 * static_cast<double>(threshold)) break;
    prefixBytes = end;
  }
  size_t prefixChars = 0;
  for (size_t end : ends) {
    if (end <= prefixBytes) ++prefixChars;
  }
  // A shared prefix under 11 characters gets no marker.
  if (prefixChars < 11) return std::string(text);
  std::string_view prefix = first.substr(0, prefixBytes);
  std::string_view shown = trimWhite(prefix);
  if (shown.empty()) return std::string(text);

  // The marker names the rows that really lost the prefix: the fidelity check counts the
  // prefix's numbers once for each of them.
  std::vector<std::string_view> out;
  out.reserve(lines.size() + 1);
  size_t markerAt = 0, stripped = 0;
  for (std::string_view line : lines) {
    // Any line, candidate or not, loses the prefix when it begins with it and is longer than it; a
    // line equal to the prefix stays whole. The marker goes where the first stripped line was.
    bool begins = line.substr(0, prefix.size()) == prefix && line.size() > prefix.size();
    if (begins && stripped++ == 0) markerAt = out.size();
    out.push_back(begins ? line.substr(prefix.size()) : line);
  }
  if (stripped == 0) return std::string(text);
  // The prefix is shown trimmed, e.g. "[Common prefix 'LOG node-a status' removed from 9 rows]".
  std::string marker = "[Common prefix '" + std::string(shown) + "' removed from " +
                       std::to_string(stripped) + " rows]";
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(markerAt), marker);
  return join(out, "\n");
}

// 10.
std::string Optimizer::compressRepetitiveContent(std::string_view text) {
  // Paragraphs are the pieces between "\n\n"; blank pieces are dropped and so vanish from the
  // output.
  std::vector<std::string_view> paragraphs;
  size_t start = 0;
  while (true) {
    size_t at = text.find("\n\n", start);
    std::string_view piece =
        text.substr(start, at == std::string_view::npos ? text.npos : at - start);
    if (!trimWhiteAndNewlines(piece).empty()) paragraphs.push_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  // Needs 5 or more paragraphs, fewer than half of them distinct: 6 paragraphs with 2 distinct
  // texts qualify, 6 with 3 don't.
  if (paragraphs.size() < 5) return std::string(text);
  std::vector<std::string> keys;
  keys.reserve(paragraphs.size());
  std::unordered_set<std::string> distinct;
  for (std::string_view p : paragraphs) {
    keys.push_back(lowercased(trimWhiteAndNewlines(p)));
    distinct.insert(keys.back());
  }
  if (static_cast<double>(distinct.size()) / static_cast<double>(paragraphs.size()) >= 0.5) {
    return std::string(text);
  }
  std::unordered_set<std::string> seen;
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    // First copies stay, and so do repeats that carry data; the kept paragraphs are rejoined with
    // one blank line between them.
    if (seen.insert(keys[i]).second || carriesData(paragraphs[i])) kept.push_back(paragraphs[i]);
  }
  return join(kept, "\n\n");
}

// 11.
std::string Optimizer::cleanSectionMarkers(std::string_view input) {
  std::string text(input);
  std::vector<size_t> headingHits;
  // Lines that are only 1 to 6 '#' and whitespace go; the expression runs only at '#' offsets that
  // may start a line.
  addLineStartHits(text, "#", headingHits);
  windowedReplace(text, R"((?m)^#{1,6}\s*$)", "", headingHits);
  bool rules = false;
  // Three of - * _ at a possible line start are needed before the rule expression runs; it turns
  // three or more consecutive rule lines into one "---" line.
  for (size_t i = 0; i + 2 < text.size() && !rules; ++i) {
    auto rule = [](char c) { return c == '-' || c == '*' || c == '_'; };
    rules = rule(text[i]) && rule(text[i + 1]) && rule(text[i + 2]) && mayStartLine(text, i);
  }
  if (rules) regexReplace(text, R"((?m)((?:^[-*_]{3,}\s*\n){3,}))", "---\n");
  KeywordScreen screen(text, {"slide"});
  if (screen.mayContain("slide")) {
    regexReplace(text, kSlideSeparator, "");
  }
  return text;
}

// 12.
std::string Optimizer::optimizePptxContent(std::string_view input) {
  std::string text(input);
  static const char* kTitleOnly[] = {
      R"((?im)^\[Slide \d+\]\s*\nQ&?A\s*$)",
      R"((?im)^\[Slide \d+\]\s*\nQuestions\???\s*$)",
      R"((?im)^\[Slide \d+\]\s*\nThank You\.?\s*$)",
      R"((?im)^\[Slide \d+\]\s*\nAny Questions\???\s*$)",
      R"((?im)^\[Slide \d+\]\s*\nAgenda\s*$)",
      R"((?im)^\[Slide \d+\]\s*\nTable of Contents\s*$)",
  };
  // Slides whose body is only a stock title such as Q&A, Questions, Thank You or Agenda go. The
  // screen is rebuilt after each removal, and the loop stops once no "[slide " remains.
  KeywordScreen screen(text, {"[slide "});
  if (screen.mayContain("[slide ")) {
    for (const char* p : kTitleOnly) {
      if (regexReplace(text, p, "")) screen.reset(text);
      if (!screen.mayContain("[slide ")) break;
    }
  }
  // The screen ignores case, so this exact search decides whether slide markers remain.
  if (text.find("[Slide ") == std::string::npos) return text;

  icu::UnicodeString u = platform::toUnicode(text);
  // Marker lines are found in the UTF-16 copy, so their offsets are UTF-16 units and utf8 converts
  // each slice back.
  auto matcher = platform::RegexCache::shared().matcher(R"((?m)^\[Slide \d+\]$)", u);
  if (!matcher) return text;
  struct Marker {
    int32_t start, end;
  };
  std::vector<Marker> markers;
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status) && U_SUCCESS(status)) {
    markers.push_back({matcher->start(status), matcher->end(status)});
  }
  // A failed search, or a text with at most one marker, is left unchanged.
  if (U_FAILURE(status) || markers.size() <= 1) return text;

  auto utf8 = [&](int32_t from, int32_t to) {
    std::string s;
    u.tempSubStringBetween(from, to).toUTF8String(s);
    return s;
  };
  // Text before the first marker is kept as it is. Each slide becomes its marker line plus its
  // trimmed body, and slides are rejoined with one blank line between them. A slide whose
  // lower-cased body appeared earlier goes unless it carries data: of two slides reading only "Key
  // takeaways", the first stays.
  std::string result = utf8(0, markers[0].start);
  std::unordered_set<std::string> bodies;
  std::vector<std::string> kept;
  for (size_t i = 0; i < markers.size(); ++i) {
    int32_t bodyEnd = i + 1 < markers.size() ? markers[i + 1].start : u.length();
    std::string marker = utf8(markers[i].start, markers[i].end);
    std::string body(trimWhiteAndNewlines(utf8(markers[i].end, bodyEnd)));
    std::string key = lowercased(body);
    if (!bodies.insert(std::move(key)).second && !carriesData(body)) continue;
    kept.push_back(marker + "\n" + body);
  }
  return result + join(kept, "\n\n");
}

// 13.
namespace {

// Word's field instructions, as they stand first in a field code.
bool isFieldKeyword(std::string_view word) {
  // Looked up only with the run of upper-case letters that opens a field code.
  static const std::unordered_set<std::string_view> kFields = {"ADDRESSBLOCK",
                                                               "ASK",
                                                               "AUTHOR",
                                                               "AUTONUM",
                                                               "AUTOTEXT",
                                                               "BIBLIOGRAPHY",
                                                               "CITATION",
                                                               "COMMENTS",
                                                               "CREATEDATE",
                                                               "DATE",
                                                               "DOCPROPERTY",
                                                               "DOCVARIABLE",
                                                               "EDITTIME",
                                                               "EQ",
                                                               "FILENAME",
                                                               "FILESIZE",
                                                               "FILLIN",
                                                               "FORMCHECKBOX",
                                                               "FORMDROPDOWN",
                                                               "FORMTEXT",
                                                               "GOTOBUTTON",
                                                               "GREETINGLINE",
                                                               "HYPERLINK",
                                                               "IF",
                                                               "INCLUDEPICTURE",
                                                               "INCLUDETEXT",
                                                               "INDEX",
                                                               "KEYWORDS",
                                                               "LASTSAVEDBY",
                                                               "LINK",
                                                               "LISTNUM",
                                                               "MACROBUTTON",
                                                               "MERGEFIELD",
                                                               "MERGEREC",
                                                               "MERGESEQ",
                                                               "NEXT",
                                                               "NEXTIF",
                                                               "NOTEREF",
                                                               "NUMCHARS",
                                                               "NUMPAGES",
                                                               "NUMWORDS",
                                                               "PAGE",
                                                               "PAGEREF",
                                                               "PRINTDATE",
                                                               "QUOTE",
                                                               "REF",
                                                               "REVNUM",
                                                               "SAVEDATE",
                                                               "SECTION",
                                                               "SECTIONPAGES",
                                                               "SEQ",
                                                               "SET",
                                                               "SKIPIF",
                                                               "STYLEREF",
                                                               "SUBJECT",
                                                               "SYMBOL",
                                                               "TA",
                                                               "TC",
                                                               "TEMPLATE",
                                                               "TIME",
                                                               "TITLE",
                                                               "TOA",
                                                               "TOC",
                                                               "USERADDRESS",
                                                               "USERINITIALS",
                                                               "USERNAME",
                                                               "XE"};
  return kFields.contains(word);
}

// Letters, "_", "." and "-", with spaces around or between them.
bool isTemplateName(std::string_view name) {
  // Spaces alone don't make a name: "{{ }}" is text, while "{{ first_name }}" is a field.
  bool named = false;
  for (char c : name) {
    bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '-';
    if (!word && c != ' ') return false;
    named = named || word;
  }
  return named;
}

// The length of the field code or template field that starts at i ("{PAGE}",
// "{ MERGEFIELD Name }", "{{name}}"), or 0. Braces holding anything else (a set of numbers, code,
// a list) are text.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  // Counts UTF-8 lead bytes, that is code points, so the 100 limit is in characters rather than
  // bytes.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

size_t fieldLength(std::string_view s, size_t i) {
  constexpr size_t kMaxInner = 100;  // characters, as for a field code's instruction
  // For a template field, the inner text up to the first "}}" must be at most 100 characters and
  // must be a name.
  if (s.compare(i, 2, "{{") == 0) {
    size_t close = s.find("}}", i + 2);
    if (close == std::string_view::npos || codePoints(s.substr(i + 2, close - i - 2)) > kMaxInner)
      return 0;
    return isTemplateName(s.substr(i + 2, close - i - 2)) ? close + 2 - i : 0;
  }
  size_t close = s.find('}', i + 1);
  if (close == std::string_view::npos || codePoints(s.substr(i + 1, close - i - 1)) > kMaxInner)
    return 0;
  std::string_view inner = s.substr(i + 1, close - i - 1);
  // A single-brace field holds no nested brace and no number character, and its trimmed inner text
  // starts with an upper-case keyword followed by the end, a space or a backslash. "{PAGE}" gives
  // 6 and "{ PAGE \* MERGEFORMAT }" is a field, while "{Page}" and "{1, 2}" are text.
  if (inner.find('{') != std::string_view::npos || containsNumberChar(inner)) return 0;
  std::string_view t = trimWhite(inner);
  size_t end = 0;
  while (end < t.size() && t[end] >= 'A' && t[end] <= 'Z') ++end;
  if (end == 0 || (end < t.size() && t[end] != ' ' && t[end] != '\\')) return 0;
  return isFieldKeyword(t.substr(0, end)) ? close + 1 - i : 0;
}

}  // namespace

std::string Optimizer::optimizeDocxContent(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  // Every field fieldLength finds is skipped whole; all other bytes are copied.
  for (size_t i = 0; i < input.size();) {
    if (input[i] == '{') {
      if (size_t n = fieldLength(input, i)) {
        i += n;
        continue;
      }
    }
    text.push_back(input[i++]);
  }
  // Bracketed insertion and deletion marks; one that holds a figure stays, since a bracket
  // before a sign ("[-5, 5]") is as likely a range as a mark.
  if (text.find("[+") != std::string::npos || text.find("[-") != std::string::npos) {
    std::string out;
    out.reserve(text.size());
    // nextClose caches the first ']' at or after the current mark, so a run of marks doesn't
    // search again; once no ']' is left, noClose stops all further removal.
    size_t nextClose = 0;
    bool noClose = false;
    for (size_t i = 0; i < text.size();) {
      if (!noClose && text[i] == '[' && i + 1 < text.size() &&
          (text[i + 1] == '+' || text[i + 1] == '-')) {
        if (nextClose < i + 2) {
          nextClose = text.find(']', i + 2);
          if (nextClose == std::string::npos) noClose = true;
        }
        // A mark with no number character runs to the first ']' and goes: "[+new clause]" and
        // "[-old term]" go, while "[-5, 5]" stays.
        if (!noClose && !containsNumberChar(std::string_view(text).substr(i, nextClose + 1 - i))) {
          i = nextClose + 1;
          continue;
        }
      }
      out.push_back(text[i++]);
    }
    text = std::move(out);
  }
  // Table-of-contents leaders are reduced at the offsets leaderHits finds.
  windowedReplace(text, tocLeaderPattern, "$1", leaderHits(text));
  return text;
}

// 14.
std::string Optimizer::collapseBlankLines(std::string_view text) { return collapseNewlines(text); }

// 15.
std::string Optimizer::removeExcessiveEmptyLines(std::string_view text) {
  auto lines = splitLines(text);
  auto tabular = [](std::string_view line) {
    return line.find(',') != std::string_view::npos || line.find('\t') != std::string_view::npos;
  };
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  bool removed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // An exactly empty line between two lines that each hold a comma or tab goes. The line after
    // it is taken at once and skipped, and the walk resumes after it, so "a,b\n\nc,d\n\ne,f"
    // becomes "a,b\nc,d\ne,f".
    if (lines[i].empty() && i > 0 && i + 1 < lines.size() && tabular(lines[i - 1]) &&
        tabular(lines[i + 1])) {
      kept.push_back(lines[i + 1]);
      removed = true;
      ++i;  // the walk goes on after the line that followed
      continue;
    }
    kept.push_back(lines[i]);
  }
  return removed ? join(kept, "\n") : std::string(text);
}

// 16.
std::string Optimizer::finalCleanup(std::string_view input) {
  std::string text;
  // Text with line terminators other than the line feed needs the ICU expression, whose ^ and $
  // recognize them; otherwise the byte loop gives the same result.
  if (hasOtherLineTerminators(input)) {
    text = std::string(input);
    regexReplace(text, R"((?m)^[^\w\n]*$)", "");
  } else {
    text = emptyLinesWithoutWords(input);
  }
  // Lines without a word character become empty, then the ends are trimmed: "Total: 5\n***\n"
  // becomes "Total: 5".
  return std::string(trimWhiteAndNewlines(text));
}

}  // namespace zelk
