#include "sensitive/sensitive_data.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <unordered_map>

#include "platform/unicode.h"
#include "sensitive/internal/detection_path.h"
#include "sensitive/internal/less_precise.h"
#include "sensitive/internal/pattern_search.h"
#include "sensitive/internal/text_scan.h"
#include "sensitive/internal/text_units.h"

namespace zelk::SensitiveData {
namespace {

using icu::UnicodeString;
using sensitive_internal::containsNumeric;
using sensitive_internal::digitsOf;
using sensitive_internal::isNumeric;
using sensitive_internal::isWhite;
using sensitive_internal::Match;
using sensitive_internal::matches;
using sensitive_internal::matchesAtStarts;
using sensitive_internal::searchFinds;
using sensitive_internal::SearchPath;
using sensitive_internal::Span;
using sensitive_internal::trimChars;
using sensitive_internal::trimWhite;
using C = SensitiveCategory;

constexpr uint32_t kCaseless = UREGEX_CASE_INSENSITIVE;

std::string utf8Of(const UnicodeString& text, int32_t start, int32_t end) {
  return platform::toUtf8(text.tempSubStringBetween(start, end));
}

Finding makeFinding(C category, const UnicodeString& text, int32_t start, int32_t end) {
  return Finding{category, start, end - start, utf8Of(text, start, end)};
}

// Calls f(lineStart, lineLength) for each line; empty lines kept.
void forEachLine(const UnicodeString& text, const std::function<void(int32_t, int32_t)>& f) {
  int32_t start = 0, n = text.length();
  while (true) {
    int32_t lf = text.indexOf(static_cast<char16_t>('\n'), start);
    int32_t end = lf < 0 ? n : lf;
    f(start, end - start);
    if (lf < 0) break;
    start = lf + 1;
  }
}

bool contains(const UnicodeString& text, char16_t c) { return text.indexOf(c) >= 0; }

// Narrows [start, end) of u to its part without white space at either end.
void trimBounds(const char16_t* u, int32_t& start, int32_t& end) {
  while (start < end) {
    int32_t i = start;
    UChar32 c;
    U16_NEXT(u, i, end, c);
    if (!isWhite(c)) break;
    start = i;
  }
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U16_PREV(u, start, i, c);
    if (!isWhite(c)) break;
    end = i;
  }
}

// Whether the line holds nothing but white space.
bool blank(const UnicodeString& line) {
  const char16_t* u = line.getBuffer();
  if (!u) return true;
  int32_t start = 0, end = line.length();
  trimBounds(u, start, end);
  return start == end;
}

// ---- the text as the detectors search it ---------------------------------------------------

// The keyword sets of the keyword-led patterns, in this order in Search::keywords.
enum KeywordSetIndex : size_t { kJsonKeySet = 0, kLabelSets = 1, kBankingSet = 13, kSetCount = 14 };

const sensitive_internal::KeywordIndex& keywordIndex();

struct Search {
  const UnicodeString& text;
  SearchPath path;
  // Filled for the prefiltered path only.
  sensitive_internal::ShapePlaces shapes;
  sensitive_internal::KeywordPlaces keywords;

  Search(const UnicodeString& t, SearchPath p) : text(t), path(p) {
    if (path == SearchPath::prefiltered) {
      shapes = sensitive_internal::scanShapes(text);
      keywords = keywordIndex().find(text);
    }
  }
  bool whole() const { return path == SearchPath::wholeText; }

  // Whether a pattern each of whose alternatives opens with "^" matches in subject: on the
  // prefiltered path tried at the subject's start only, where any match must begin.
  bool anchoredFinds(const std::string& pattern, const UnicodeString& subject) const {
    if (whole()) return searchFinds(pattern, subject);
    static const std::vector<int32_t> kStart{0};
    return !matchesAtStarts(pattern, subject, kStart).empty();
  }

  // The matches of a pattern whose every match begins with a keyword of the given set.
  std::vector<Match> atKeywords(const std::string& pattern, size_t set, uint32_t flags = 0) const {
    if (whole() || !keywords.exact) return matches(pattern, text, flags);
    return matchesAtStarts(pattern, text, keywords.places[set], flags);
  }
  // The matches of a pattern that can begin only at the given places.
  std::vector<Match> at(const std::string& pattern, const std::vector<int32_t>& places) const {
    if (whole()) return matches(pattern, text);
    return matchesAtStarts(pattern, text, places);
  }
  // The starts of the digit runs followed by runs of exactly these counts, each after one "-":
  // where "(?<![\d...])\d{a}-\d{b}..." can begin (the social security and EIN shapes).
  std::vector<int32_t> hyphenChains(std::initializer_list<int32_t> counts) const {
    std::vector<int32_t> out;
    const auto& runs = shapes.digitRuns;
    const size_t n = counts.size();
    for (size_t k = 0; k + n <= runs.size(); ++k) {
      bool fits = true;
      size_t j = 0;
      for (int32_t count : counts) {
        const sensitive_internal::DigitRun& r = runs[k + j];
        if (r.count != count ||
            (j > 0 && (r.start != runs[k + j - 1].end + 1 || text.charAt(r.start - 1) != '-'))) {
          fits = false;
          break;
        }
        ++j;
      }
      // The last group is followed by neither a digit nor "-": checked by the pattern itself.
      if (fits) out.push_back(runs[k].start);
    }
    return out;
  }
  // Where a card-shaped number (4 digits, then groups split by single spaces or hyphens, 13
  // digits at least) can begin.
  std::vector<int32_t> cardChains() const {
    std::vector<int32_t> out;
    const auto& runs = shapes.digitRuns;
    for (size_t k = 0; k < runs.size(); ++k) {
      if (runs[k].count != 4) continue;
      int32_t digits = 0;
      for (size_t j = k; j < runs.size(); ++j) {
        digits += runs[j].count;
        if (digits >= 13) break;
        if (j + 1 >= runs.size() || runs[j + 1].start != runs[j].end + 1) break;
        char16_t sep = text.charAt(runs[j].end);
        if (sep != ' ' && sep != '-') break;
      }
      if (digits >= 13) out.push_back(runs[k].start);
    }
    return out;
  }
};

// ---- header names -------------------------------------------------------------------------

const std::array<std::pair<const char*, C>, 13> kHeaderPatterns{{
    {"^(ssn|ssn #|social security( (no|number|#))?|itin|tin|tax id( (no|number))?|taxpayer "
     "id(entification)?( (no|number))?)$",
     C::ssn},
    {"^(ein|fein|employer id(entification)?( (no|number))?)$", C::ein},
    {"^(passport( (no|number|#|id))?)$", C::passport},
    {"^(dob|date ?of ?birth|birth ?(date|day))$", C::dateOfBirth},
    {"^(account (no|num|number|#)|acct( (no|num|number|#))?|bank account( (no|number|#))?)$",
     C::bankAccount},
    {"^(routing( (no|number|#))?|aba( (no|number|routing))?|rtn)$", C::routing},
    {"^iban$", C::iban},
    {"^(card (no|num|number)|credit card( (no|number))?|cc (no|number))$", C::card},
    {"^(drivers? licen[cs]e( (no|number|#))?|dl (no|number|#))$", C::driversLicense},
    {"^(sin|social insurance( (no|number))?)$", C::canadaSIN},
    {"^(ird( (no|number))?)$", C::nzIRD},
    {"^(nino|ni number|national insurance( (no|number))?)$", C::ukNINO},
    {"^(tfn|tax file( (no|number))?)$", C::auTFN},
}};

// All thirteen at once: most keys name nothing, and one search tells so.
const std::string& anyHeaderPattern() {
  static const std::string pattern = [] {
    std::string p;
    for (const auto& [text, category] : kHeaderPatterns) {
      if (!p.empty()) p += "|";
      p += "(?:" + std::string(text) + ")";
    }
    return p;
  }();
  return pattern;
}

UnicodeString headerKeyOf(const UnicodeString& text) {
  UnicodeString key = trimChars(text, UnicodeString(u" \"'*`"));
  key.toLower(icu::Locale::getRoot());
  std::u16string collapsed;
  collapsed.reserve(static_cast<size_t>(key.length()));
  bool inRun = false;
  for (int32_t i = 0; i < key.length(); ++i) {
    char16_t c = key.charAt(i);
    if (c == '_' || c == '.' || c == '-') {
      if (!inRun) collapsed.push_back(u' ');
      inRun = true;
      continue;
    }
    inRun = false;
    collapsed.push_back(c);
  }
  std::u16string spaced;
  spaced.reserve(collapsed.size());
  for (size_t i = 0; i < collapsed.size(); ++i) {
    char16_t c = collapsed[i];
    if (c == ' ' && i > 0 && collapsed[i - 1] == ' ') continue;
    spaced.push_back(c);
  }
  return trimWhite(UnicodeString(spaced.data(), static_cast<int32_t>(spaced.size())));
}

// The header patterns are anchored at both ends, and every text they match begins with one of
// these words followed by a space or the end: a key that begins otherwise names no category.
bool mayNameCategory(const UnicodeString& key) {
  static const std::array<std::u16string_view, 36> kFirstWords{
      u"ssn",   u"social",    u"itin",     u"tin",      u"tax",         u"taxpayer",
      u"ein",   u"fein",      u"employer", u"passport", u"dob",         u"date",
      u"birth", u"birthdate", u"birthday", u"dateof",   u"dateofbirth", u"account",
      u"acct",  u"bank",      u"routing",  u"aba",      u"rtn",         u"iban",
      u"card",  u"credit",    u"cc",       u"driver",   u"drivers",     u"dl",
      u"sin",   u"ird",       u"nino",     u"ni",       u"national",    u"tfn"};
  int32_t space = key.indexOf(u' ');
  int32_t length = space < 0 ? key.length() : space;
  std::u16string_view first(key.getBuffer(), static_cast<size_t>(length));
  return std::find(kFirstWords.begin(), kFirstWords.end(), first) != kFirstWords.end();
}

std::optional<C> headerCategoryOf(const UnicodeString& text,
                                  SearchPath path = SearchPath::prefiltered) {
  UnicodeString key = headerKeyOf(text);
  if (key.isEmpty() || key.length() > 64) return std::nullopt;
  if (path == SearchPath::wholeText) {
    if (!searchFinds(anyHeaderPattern(), key)) return std::nullopt;
    for (const auto& [pattern, category] : kHeaderPatterns) {
      if (searchFinds(pattern, key)) return category;
    }
    return std::nullopt;
  }
  if (!mayNameCategory(key)) return std::nullopt;
  // Each alternative opens with "^", so a match can begin only at the key's start.
  static const std::vector<int32_t> kStart{0};
  auto found = [&](const std::string& pattern) {
    return !matchesAtStarts(pattern, key, kStart).empty();
  };
  if (!found(anyHeaderPattern())) return std::nullopt;
  for (const auto& [pattern, category] : kHeaderPatterns) {
    if (found(pattern)) return category;
  }
  return std::nullopt;
}

// ---- detector 1: delimited tables ---------------------------------------------------------

struct Cell {
  int32_t start;  // in the line
  int32_t end;
};

std::vector<Cell> splitCells(const UnicodeString& line, char16_t sep) {
  std::vector<Cell> cells;
  int32_t start = 0;
  for (int32_t i = 0; i < line.length(); ++i) {
    if (line.charAt(i) == sep) {
      cells.push_back({start, i});
      start = i + 1;
    }
  }
  cells.push_back({start, line.length()});
  return cells;
}

struct ColumnHeader {
  char16_t sep;
  std::map<size_t, C> categories;
};

// The findings of one data row under its header.
void columnRow(const UnicodeString& text, int32_t lineStart, const UnicodeString& line,
               const std::vector<Cell>& cells, const ColumnHeader& header,
               std::vector<Finding>& out) {
  for (const auto& [position, category] : header.categories) {
    if (position >= cells.size()) continue;
    UnicodeString cell = line.tempSubStringBetween(cells[position].start, cells[position].end);
    UnicodeString value = trimChars(cell, UnicodeString(u" \"'"));
    if (value.isEmpty() || !plausible(platform::toUtf8(value), category)) continue;
    int32_t start = lineStart + cells[position].start + cell.indexOf(value);
    int32_t end = start + value.length();
    if (end > text.length()) continue;
    out.push_back(makeFinding(category, text, start, end));
  }
}

// The plain way, line by line.
void columnsPlain(const UnicodeString& text, std::vector<Finding>& out) {
  using Header = ColumnHeader;
  std::optional<Header> active;
  forEachLine(text, [&](int32_t lineStart, int32_t lineLength) {
    UnicodeString line = text.tempSubString(lineStart, lineLength);
    if (trimWhite(line).isEmpty()) {
      active.reset();
      return;
    }
    char16_t sep = contains(line, '|') ? u'|' : contains(line, '\t') ? u'\t' : u',';
    std::vector<Cell> cells = splitCells(line, sep);

    bool header = cells.size() >= 2;
    for (size_t i = 0; header && i < cells.size(); ++i) {
      UnicodeString cell = trimWhite(line.tempSubStringBetween(cells[i].start, cells[i].end));
      if (cell.length() >= 41 || containsNumeric(cell) || contains(cell, ':')) header = false;
    }
    if (header) {
      Header h{sep, {}};
      for (size_t i = 0; i < cells.size(); ++i) {
        auto c = headerCategoryOf(line.tempSubStringBetween(cells[i].start, cells[i].end),
                                  SearchPath::wholeText);
        if (c) h.categories[i] = *c;
      }
      if (!h.categories.empty()) {
        active = std::move(h);
        return;
      }
    }
    if (!active) return;
    if (active->sep != sep) {
      active.reset();
      return;
    }
    columnRow(text, lineStart, line, cells, *active, out);
  });
}

bool numericOrColonIn(const char16_t* u, int32_t start, int32_t end) {
  for (int32_t i = start; i < end;) {
    UChar32 c;
    U16_NEXT(u, i, end, c);
    if (c == ':' || isNumeric(c)) return true;
  }
  return false;
}

// The same as columnsPlain without copying lines or cells: one pass finds a line's end and
// separators, and most lines fail the header test on their first cell.
void columnsFast(const UnicodeString& text, std::vector<Finding>& out) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  if (!u) return;
  std::optional<ColumnHeader> active;
  for (int32_t lineStart = 0;;) {
    int32_t lineEnd = lineStart;
    bool pipe = false, tab = false, comma = false;
    for (; lineEnd < n && u[lineEnd] != '\n'; ++lineEnd) {
      char16_t c = u[lineEnd];
      pipe |= c == '|';
      tab |= c == '\t';
      comma |= c == ',';
    }
    int32_t a = lineStart, b = lineEnd;
    trimBounds(u, a, b);
    if (a == b) {
      active.reset();
    } else {
      char16_t sep = pipe ? u'|' : tab ? u'\t' : u',';
      bool header = pipe || tab || comma;  // at least two cells
      for (int32_t cellStart = lineStart; header;) {
        int32_t cellEnd = cellStart;
        while (cellEnd < lineEnd && u[cellEnd] != sep) ++cellEnd;
        int32_t x = cellStart, y = cellEnd;
        trimBounds(u, x, y);
        if (y - x >= 41 || numericOrColonIn(u, x, y)) header = false;
        if (cellEnd >= lineEnd) break;
        cellStart = cellEnd + 1;
      }
      bool handled = false;
      if (header || active) {
        UnicodeString line = text.tempSubStringBetween(lineStart, lineEnd);
        std::vector<Cell> cells = splitCells(line, sep);
        if (header) {
          ColumnHeader h{sep, {}};
          for (size_t i = 0; i < cells.size(); ++i) {
            auto c = headerCategoryOf(line.tempSubStringBetween(cells[i].start, cells[i].end));
            if (c) h.categories[i] = *c;
          }
          if (!h.categories.empty()) {
            active = std::move(h);
            handled = true;
          }
        }
        if (!handled && active) {
          if (active->sep != sep) {
            active.reset();
          } else {
            columnRow(text, lineStart, line, cells, *active, out);
          }
        }
      }
    }
    if (lineEnd >= n) break;
    lineStart = lineEnd + 1;
  }
}

// ---- values that stand alone: table cells, JSON values, "label: value" ----------------------

bool asciiUpper(char16_t c) { return c >= 'A' && c <= 'Z'; }
bool asciiDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool asciiUpperOrDigit(char16_t c) { return asciiUpper(c) || asciiDigit(c); }

// Lower-case ASCII words that every match of a case-insensitive pattern holds one of.
class AsciiWords {
 public:
  AsciiWords(std::initializer_list<std::u16string_view> words) : words_(words) {
    for (std::u16string_view w : words_) first_[w[0] & 0x7F] = true;
  }
  // Whether the pattern may match in text: false only when the text is ASCII (case folding then
  // maps no other character onto these letters) and holds none of the words in any case.
  bool mayBeIn(const UnicodeString& text) const {
    const char16_t* u = text.getBuffer();
    const int32_t n = text.length();
    for (int32_t i = 0; i < n; ++i) {
      if (u[i] >= 0x80) return true;
    }
    for (int32_t i = 0; i < n; ++i) {
      char16_t c = lower(u[i]);
      if (!first_[c]) continue;
      for (std::u16string_view w : words_) {
        if (w[0] != c || static_cast<size_t>(n - i) < w.size()) continue;
        size_t j = 1;
        while (j < w.size() && lower(u[i + static_cast<int32_t>(j)]) == w[j]) ++j;
        if (j == w.size()) return true;
      }
    }
    return false;
  }

 private:
  static char16_t lower(char16_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 32) : c;
  }
  std::vector<std::u16string_view> words_;
  std::array<bool, 128> first_{};
};

const AsciiWords kPhoneWords{u"ph", u"fax", u"tel", u"mob", u"cell", u"whatsapp", u"mobile"};
const AsciiWords kDialMarks{u"+", u"00"};

// Whether the 40 units before `start` name the number after them as an order, invoice, tracking
// or other reference number, or a form number, with no banking word after that name: such a
// number is no account whatever banking words stand elsewhere in the text.
bool labelledAsOtherNumber(const UnicodeString& text, int32_t start) {
  static const std::string kOtherLabel =
      "(?i)\\b(?:order|invoice|inv|confirmation|conf|tracking|track|shipment|parcel|package|"
      "reference|ref|booking|ticket|receipt|transaction|txn|customer|member(?:ship)?|policy|"
      "claim|case|omb|form|cat\\.|catalog(?:ue)?)\\b";
  static const std::string kBankingLabel = "(?i)\\b(?:account|acct|a/c|iban|routing|aba)\\b";
  static const AsciiWords kLabelWords{u"order",   u"inv",         u"conf", u"track",    u"shipment",
                                      u"parcel",  u"package",     u"ref",  u"booking",  u"ticket",
                                      u"receipt", u"transaction", u"txn",  u"customer", u"member",
                                      u"policy",  u"claim",       u"case", u"omb",      u"form",
                                      u"cat.",    u"catalog"};
  int32_t from = std::max(0, start - 40);
  UnicodeString before = text.tempSubStringBetween(from, start);
  if (!kLabelWords.mayBeIn(before)) return false;
  std::vector<Match> labels = matches(kOtherLabel, before);
  if (labels.empty()) return false;
  UnicodeString after = before.tempSubString(labels.back().whole.end);
  return !searchFinds(kBankingLabel, after);
}

// The category of a value that, standing alone, passes its scheme's own check: a card number
// (13 to 19 digits in groups split by single spaces or hyphens), an IBAN, a social security
// number written 3-2-4 with one kind of separator ("-", "." or " "), or a routing number (nine
// digits in one group). Other nine-digit values carry no mark of being a social security number,
// so only a label, a column or a key hides them.
std::optional<C> standaloneCategory(const char16_t* u, int32_t start, int32_t end) {
  int32_t length = end - start;
  if (length < 9 || length > 48) return std::nullopt;
  if (asciiUpper(u[start])) {
    std::string compact;
    for (int32_t i = start; i < end; ++i) {
      char16_t c = u[i];
      if (asciiUpperOrDigit(c)) {
        compact.push_back(static_cast<char>(c));
      } else if (c != ' ' || u[i - 1] == ' ') {
        return std::nullopt;
      }
    }
    if (compact.size() < 15 || !asciiUpper(compact[1]) || !asciiDigit(compact[2]) ||
        !asciiDigit(compact[3])) {
      return std::nullopt;
    }
    return ibanValid(compact) ? std::optional<C>(C::iban) : std::nullopt;
  }
  // At most 48 units, so at most 48 digits.
  char digits[48];
  size_t digitCount = 0;
  size_t groupCount = 1;
  int32_t groups[3] = {0, 0, 0};  // the digits of the first three groups
  int32_t last = 0;               // the digits of the last group
  char16_t separator = 0;
  bool mixed = false;
  for (int32_t i = start; i < end;) {
    UChar32 c;
    U16_NEXT(u, i, end, c);
    bool ascii = c < 0x80;
    if (ascii ? asciiDigit(static_cast<char16_t>(c)) : u_isdigit(c)) {
      digits[digitCount++] = static_cast<char>('0' + (ascii ? c - '0' : u_charDigitValue(c)));
      if (groupCount <= 3) ++groups[groupCount - 1];
      ++last;
    } else if ((c == '-' || c == '.' || c == ' ') && last > 0) {
      if (separator && separator != c) mixed = true;
      separator = static_cast<char16_t>(c);
      ++groupCount;
      last = 0;
    } else {
      return std::nullopt;
    }
  }
  if (last == 0) return std::nullopt;
  std::string number(digits, digitCount);
  if (groupCount == 3 && !mixed && groups[0] == 3 && groups[1] == 2 && groups[2] == 4) {
    return ssnValid(number) ? std::optional<C>(C::ssn) : std::nullopt;
  }
  if (separator != '.' && digitCount >= 13 && digitCount <= 19 && cardValid(number)) {
    return C::card;
  }
  if (groupCount == 1 && digitCount == 9 && abaValid(number)) return C::routing;
  return std::nullopt;
}

// Every value that stands alone between the marks that end a table cell, a JSON value or a
// "label: value" pair (line ends and , ; tab | " ' : = ( ) [ ] { }) and passes its scheme's
// check. The same for every reader of tables: the text of a CSV, TSV or workbook and a single
// cell judged by detectCell go through here, so a column's header adds findings and never takes
// these away. A routing number labelled as an order or other reference is left alone.
void standaloneValues(const UnicodeString& text, std::vector<Finding>& out) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  if (!u) return;
  auto ends = [](char16_t c) {
    switch (c) {
      case '\n':
      case '\r':
      case ',':
      case ';':
      case '\t':
      case '|':
      case '"':
      case '\'':
      case ':':
      case '=':
      case '(':
      case ')':
      case '[':
      case ']':
      case '{':
      case '}':
        return true;
      default:
        return false;
    }
  };
  for (int32_t start = 0; start <= n;) {
    int32_t end = start;
    // Most pieces are words or prose: give up on a piece at its first letter that cannot begin
    // an IBAN, skipping to the next mark.
    bool hopeless = false;
    for (; end < n && !ends(u[end]); ++end) {
      char16_t c = u[end];
      if (!hopeless && c >= 0x80 && !u_isdigit(c) && !u_isWhitespace(c) && !U16_IS_SURROGATE(c)) {
        hopeless = true;
      }
    }
    if (!hopeless && end - start >= 9) {
      int32_t a = start, b = end;
      trimBounds(u, a, b);
      if (std::optional<C> c = standaloneCategory(u, a, b)) {
        if (*c != C::routing || !labelledAsOtherNumber(text, a)) {
          out.push_back(makeFinding(*c, text, a, b));
        }
      }
    }
    start = end + 1;
  }
}

// ---- detector 2: space-aligned tables -----------------------------------------------------

const std::array<std::pair<const char*, FlatRole>, 15> kFlatRoles{{
    {"date\\s+of\\s+birth|birth\\s?date|d\\.o\\.b\\.?|dob(?![a-z])|born(?:\\s+on)?",
     FlatRole::field(C::dateOfBirth)},
    {"passport\\s*(?:no\\.?|number|num\\.?|#|id)(?![a-z])|passport(?![a-z])(?!\\s*(?:expir|exp\\."
     "|exp(?![a-z])|issu|country|valid|date|type|holder|name|photo|office|authority|place))",
     FlatRole::field(C::passport)},
    {"driver'?s?\\s+licen[cs]e(?:\\s*(?:no\\.?|number|#)(?![a-z]))?|licen[cs]e\\s*(?:no\\.?|"
     "number|#)|dl\\s*(?:no\\.?|#)",
     FlatRole::field(C::driversLicense)},
    {"ssn(?![a-z])|social\\s+security(?:\\s*(?:no\\.?|number|#)(?![a-z]))?|itin(?![a-z])|"
     "taxpayer\\s+id(?:entification)?(?:\\s*(?:no\\.?|number))?",
     FlatRole::field(C::ssn)},
    {"fein(?![a-z])|ein(?![a-z])|employer\\s+id(?:entification)?(?:\\s*(?:no\\.?|number))?",
     FlatRole::field(C::ein)},
    {"sin(?![a-z])|social\\s+insurance(?:\\s*(?:no\\.?|number))?", FlatRole::field(C::canadaSIN)},
    {"nino(?![a-z])|ni\\s+number|national\\s+insurance(?:\\s*(?:no\\.?|number))?",
     FlatRole::field(C::ukNINO)},
    {"tfn(?![a-z])|tax\\s+file(?:\\s*(?:no\\.?|number))?", FlatRole::field(C::auTFN)},
    {"ird(?:\\s*(?:no\\.?|number))?(?![a-z])", FlatRole::field(C::nzIRD)},
    {"(?:bank\\s+)?account\\s*(?:no\\.?|num\\.?|number|#)|bank\\s+account|acct\\.?(?:\\s*(?:no\\."
     "?|num\\.?|number|#))?(?![a-z])",
     FlatRole::field(C::bankAccount)},
    {"routing(?:\\s*(?:no\\.?|number|#))?|aba(?![a-z])|rtn(?![a-z])", FlatRole::field(C::routing)},
    {"iban(?![a-z])", FlatRole::field(C::iban)},
    {"credit\\s+card(?:\\s*(?:no\\.?|number))?|card\\s*(?:no\\.?|num\\.?|number)",
     FlatRole::field(C::card)},
    {"(?:[a-z]+\\s+)?(?:expiry|expiration|expires|exp\\.)(?:\\s+date(?![a-z])(?!\\s+of\\s+birth))?"
     "|(?:date\\s+of\\s+)?issued?(?:\\s+(?:date(?![a-z])(?!\\s+of\\s+birth)|on))?|valid\\s+(?:"
     "until|from|to|thru)|(?:[a-z]+\\s+)?dates?(?![a-z])(?!\\s+of\\s+birth)",
     FlatRole::date()},
    {"[a-z]+\\s+(?:no\\.?|number|num\\.?|#|id|ref(?:erence)?|code)(?![a-z])|ref(?:erence)?(?![a-"
     "z])|pnr(?![a-z])|ticket(?![a-z])|record\\s+locator|confirmation",
     FlatRole::id()},
}};

const std::string& flatHeaderPattern() {
  static const std::string pattern = [] {
    std::string p = "(?<![a-z0-9])(?:";
    for (size_t i = 0; i < kFlatRoles.size(); ++i) {
      if (i) p += "|";
      p += "(" + std::string(kFlatRoles[i].first) + ")";
    }
    return p + ")";
  }();
  return pattern;
}

bool endsWith(const UnicodeString& text, const char16_t* suffix) {
  UnicodeString s(suffix);
  return text.length() >= s.length() && text.endsWith(s);
}

std::optional<std::vector<FlatRole>> flatHeaderOf(const UnicodeString& line) {
  const char16_t* u = line.getBuffer();
  if (!u) return std::nullopt;
  int32_t start = 0, end = line.length();
  trimBounds(u, start, end);
  // Long lines (most prose) fail before anything is copied.
  if (end - start > 160 || end == start) return std::nullopt;
  // Most short lines of statements and forms hold a number: they fail before the copy too.
  for (int32_t i = start; i < end;) {
    UChar32 c;
    U16_NEXT(u, i, end, c);
    if (isNumeric(c)) return std::nullopt;
  }
  UnicodeString trimmed(line, start, end - start);
  for (char16_t c : {u':', u'|', u'\t', u','}) {
    if (contains(trimmed, c)) return std::nullopt;
  }
  char16_t last = trimmed.charAt(trimmed.length() - 1);
  if (last == '?' || last == '!') return std::nullopt;

  int words = 0, upperish = 0;
  bool inWord = false;
  for (int32_t i = 0; i < trimmed.length();) {
    UChar32 c = trimmed.char32At(i);
    if (isWhite(c)) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
      if (!u_isalpha(c) || u_isupper(c)) ++upperish;
    }
    i += U16_LENGTH(c);
  }
  if (words < 2 || words > 20) return std::nullopt;
  if (last == '.') {
    UnicodeString lower = trimmed;
    lower.toLower(icu::Locale::getRoot());
    if (!endsWith(lower, u"no.") && !endsWith(lower, u"d.o.b.")) return std::nullopt;
  }
  if (2 * upperish < words) return std::nullopt;

  std::vector<FlatRole> roles;
  bool anyField = false;
  UnicodeString subject = trimmed;  // the matcher needs a text that outlives it
  for (const Match& m : matches(flatHeaderPattern(), subject, kCaseless)) {
    for (size_t g = 1; g <= kFlatRoles.size(); ++g) {
      if (m.group(g).present()) {
        roles.push_back(kFlatRoles[g - 1].second);
        if (kFlatRoles[g - 1].second.kind == FlatRole::Kind::field) anyField = true;
        break;
      }
    }
  }
  if (!anyField) return std::nullopt;
  return roles;
}

bool overlaps(const Span& a, const Span& b) { return a.start < b.end && b.start < a.end; }

// The code units covered by the findings kept so far, one bit each, for keeping findings greedily
// in list order: a test costs the finding's own length, whatever the number of findings.
class CoveredUnits {
 public:
  // Room for the ranges of these findings.
  explicit CoveredUnits(const std::vector<Finding>& findings) {
    int64_t end = 0;
    for (const Finding& f : findings) end = std::max<int64_t>(end, f.end());
    bits_.assign(static_cast<size_t>(end / 64 + 1), 0);
  }
  // Whether a unit of [start, end) is covered.
  bool any(int32_t start, int32_t end) const {
    clamp(start, end);
    for (int32_t i = start; i < end;) {
      size_t word = static_cast<size_t>(i) / 64;
      int32_t bit = i % 64, stop = std::min<int32_t>(end, static_cast<int32_t>(word * 64 + 64));
      if (bits_[word] & mask(bit, stop - i)) return true;
      i = stop;
    }
    return false;
  }
  // Whether every unit of [start, end) is covered.
  bool all(int32_t start, int32_t end) const {
    int32_t a = start, b = end;
    clamp(a, b);
    if (a != start || b != end) return false;
    for (int32_t i = start; i < end;) {
      size_t word = static_cast<size_t>(i) / 64;
      int32_t bit = i % 64, stop = std::min<int32_t>(end, static_cast<int32_t>(word * 64 + 64));
      uint64_t m = mask(bit, stop - i);
      if ((bits_[word] & m) != m) return false;
      i = stop;
    }
    return true;
  }
  void cover(int32_t start, int32_t end) {
    clamp(start, end);
    for (int32_t i = start; i < end;) {
      size_t word = static_cast<size_t>(i) / 64;
      int32_t bit = i % 64, stop = std::min<int32_t>(end, static_cast<int32_t>(word * 64 + 64));
      bits_[word] |= mask(bit, stop - i);
      i = stop;
    }
  }

 private:
  static uint64_t mask(int32_t bit, int32_t count) {
    uint64_t ones = count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    return ones << bit;
  }
  void clamp(int32_t& start, int32_t& end) const {
    int64_t size = static_cast<int64_t>(bits_.size()) * 64;
    start = std::max(start, 0);
    end = static_cast<int32_t>(std::min<int64_t>(end, size));
  }
  std::vector<uint64_t> bits_;
};

void flatColumns(const UnicodeString& text, std::vector<Finding>& out) {
  static const std::string kSentence = "[a-z]{2}[.!?]\\s+[A-Z]|[a-z]{2}\\.\\s*$";
  static const std::string kDate =
      "(?<![\\dA-Za-z])(?:\\d{1,2}[/.-]\\d{1,2}[/.-]\\d{2,4}|\\d{4}-\\d{2}-\\d{2}|\\d{1,2}[ -]"
      "(?:[A-Za-z]{3,9}\\.?)[ -],?\\s?\\d{4}|[A-Za-z]{3,9}\\.? \\d{1,2},? \\d{4})(?![\\dA-Za-z])";
  static const std::string kId =
      "(?<![A-Za-z0-9-])(?=[A-Za-z0-9-]*\\d)[A-Za-z0-9][A-Za-z0-9-]{4,33}(?![A-Za-z0-9-])";
  std::optional<std::vector<FlatRole>> active;
  forEachLine(text, [&](int32_t lineStart, int32_t lineLength) {
    UnicodeString line = text.tempSubString(lineStart, lineLength);
    if (blank(line)) {
      active.reset();
      return;
    }
    if (auto roles = flatHeaderOf(line)) {
      active = std::move(roles);
      return;
    }
    if (!active) return;
    UnicodeString subject = line;
    if (!containsNumeric(line) || contains(line, '|') || contains(line, '\t') ||
        line.length() > 300 || searchFinds(kSentence, subject)) {
      active.reset();
      return;
    }
    std::vector<Span> dates, ids;
    for (const Match& m : matches(kDate, subject)) dates.push_back(m.whole);
    for (const Match& m : matches(kId, subject)) {
      bool clash = std::any_of(dates.begin(), dates.end(),
                               [&](const Span& d) { return overlaps(d, m.whole); });
      if (!clash) ids.push_back(m.whole);
    }
    const std::vector<FlatRole>& roles = *active;
    auto textOf = [&](const Span& s) { return utf8Of(subject, s.start, s.end); };
    for (size_t p = 0; p < roles.size(); ++p) {
      const FlatRole& r = roles[p];
      if (r.kind != FlatRole::Kind::field) continue;
      C c = r.category;
      std::vector<Span> candidates;
      std::function<bool(const FlatRole&)> sibling;
      if (c == C::dateOfBirth) {
        candidates = dates;
        sibling = [](const FlatRole& o) {
          return o.kind == FlatRole::Kind::date ||
                 (o.kind == FlatRole::Kind::field && o.category == C::dateOfBirth);
        };
      } else if (c == C::passport || c == C::driversLicense) {
        candidates = ids;
        sibling = [](const FlatRole& o) {
          return o.kind == FlatRole::Kind::id ||
                 (o.kind == FlatRole::Kind::field &&
                  (o.category == C::passport || o.category == C::driversLicense));
        };
      } else {
        for (const Span& s : ids) {
          if (plausible(textOf(s), c)) candidates.push_back(s);
        }
        sibling = [c](const FlatRole& o) {
          return o.kind == FlatRole::Kind::field && o.category == c;
        };
      }
      size_t siblings = 0, rank = 0;
      for (size_t q = 0; q < roles.size(); ++q) {
        if (!sibling(roles[q])) continue;
        if (q < p) ++rank;
        ++siblings;
      }
      std::vector<Span> taken;
      if (candidates.size() == siblings) {
        if (rank < candidates.size()) taken.push_back(candidates[rank]);
      } else {
        taken = candidates;
      }
      for (const Span& s : taken) {
        if (c == C::dateOfBirth || plausible(textOf(s), c)) {
          out.push_back(makeFinding(c, text, lineStart + s.start, lineStart + s.end));
        }
      }
    }
  });
}

// ---- detector 3: JSON keys ----------------------------------------------------------------

// Every match of the key pattern begins with one of these (any case).
const sensitive_internal::KeywordSet kJsonKeyWords{
    {u"\"ssn", u"\"social_security", u"\"tax", u"\"tin", u"\"itin", u"\"ein", u"\"passport",
     u"\"dob", u"\"date", u"\"birth", u"\"account_", u"\"routing", u"\"iban", u"\"card_number",
     u"\"driver"},
    false};

enum class KeyName { none, exact, maybe };

// Whether the quoted key that opens at `quote` is one of the key pattern's names: `none` only for
// an ASCII key (case folding then maps nothing else onto its letters) that is none of them,
// `exact` for an ASCII key that is one, with `closing` set to its closing quote.
KeyName sensitiveKeyAt(const UnicodeString& text, int32_t quote, int32_t& closing) {
  static const std::set<std::u16string> kNames = [] {
    std::set<std::u16string> names{u"ssn",
                                   u"social_security",
                                   u"social_security_number",
                                   u"taxid",
                                   u"tax_id",
                                   u"tin",
                                   u"itin",
                                   u"ein",
                                   u"passport",
                                   u"passport_number",
                                   u"passport_no",
                                   u"dob",
                                   u"birthdate",
                                   u"birth_date",
                                   u"birthday",
                                   u"birth_day",
                                   u"account_number",
                                   u"account_no",
                                   u"routing",
                                   u"routing_number",
                                   u"iban",
                                   u"card_number"};
    for (const char16_t* d : {u"date", u"date_"}) {
      for (const char16_t* o : {u"of", u"of_"}) names.insert(std::u16string(d) + o + u"birth");
    }
    for (const char16_t* d : {u"driver", u"drivers"}) {
      for (const char16_t* l : {u"_license", u"_licence"}) {
        names.insert(std::u16string(d) + l);
        names.insert(std::u16string(d) + l + u"_number");
      }
    }
    return names;
  }();
  std::u16string key;
  for (int32_t i = quote + 1; i < text.length(); ++i) {
    char16_t c = text.charAt(i);
    if (c == '"') {
      if (kNames.count(key) == 0) return KeyName::none;
      closing = i;
      return KeyName::exact;
    }
    if (c >= 0x80) return KeyName::maybe;
    if (key.size() >= 24) return KeyName::none;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 32) : c);
  }
  return KeyName::none;
}

// The match of the key pattern's value part (`\s*:\s*"?([^",}\]\n]+?)"?\s*(?=[,}\]\n])`) at
// `from`, read the way ICU's backtracking reads it, for values in plain ASCII: nullopt when the
// reading met another character (where \s and the classes need Unicode properties) or ran long,
// and the pattern must decide. `found` says whether it matches; `value` and `end` are then its
// group and its end.
std::optional<bool> plainJsonValue(const UnicodeString& text, int32_t from, Span& value,
                                   int32_t& end) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  bool unsure = false;
  // 0 stands for the text's end and for any character this reading does not handle.
  auto at = [&](int32_t i) -> char16_t {
    if (i >= n) return 0;
    char16_t c = u[i];
    if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
      unsure = true;
      return 0;
    }
    return c;
  };
  auto space = [](char16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto inValue = [](char16_t c) {
    return c != 0 && c != '"' && c != ',' && c != '}' && c != ']' && c != '\n';
  };
  auto stop = [](char16_t c) { return c == ',' || c == '}' || c == ']' || c == '\n'; };
  // Enough for any real value; longer readings are left to the pattern.
  int32_t budget = 4096;
  auto result = [&](bool found) -> std::optional<bool> {
    if (unsure || budget < 0) return std::nullopt;
    return found;
  };

  int32_t colon = from;
  while (space(at(colon))) ++colon;
  if (at(colon) != ':') return result(false);
  // The second \s* gives back one unit at a time; then "? prefers the quote.
  int32_t open = colon + 1, last = open;
  while (space(at(last))) ++last;
  budget -= last - from;
  for (int32_t j = last; j >= open && budget >= 0; --j) {
    int32_t starts[2], count = 0;
    if (at(j) == '"') starts[count++] = j + 1;
    starts[count++] = j;
    for (int32_t s = 0; s < count; ++s) {
      const int32_t k = starts[s];
      // The lazy group grows one unit at a time; after it "? prefers the quote, \s* takes all
      // the space it can and gives it back until the look-ahead holds.
      for (int32_t e = k + 1; inValue(at(e - 1)) && --budget >= 0; ++e) {
        int32_t afters[2], afterCount = 0;
        if (at(e) == '"') afters[afterCount++] = e + 1;
        afters[afterCount++] = e;
        for (int32_t a = 0; a < afterCount; ++a) {
          int32_t q = afters[a], w = q;
          while (space(at(w))) ++w;
          budget -= w - q;
          int32_t x = stop(at(w)) ? w : -1;
          for (int32_t y = w - 1; x < 0 && y >= q; --y) {
            if (at(y) == '\n') x = y;
          }
          if (x >= 0) {
            value = {k, e};
            end = x;
            return result(true);
          }
        }
      }
    }
  }
  return result(false);
}

void jsonKeys(const Search& search, std::vector<Finding>& out) {
  const UnicodeString& text = search.text;
  // What follows the key's closing quote.
  static const std::string kValue = "\\s*:\\s*\"?([^\",}\\]\\n]+?)\"?\\s*(?=[,}\\]\\n])";
  static const std::string kPattern =
      "\"(?i:ssn|social_security(?:_number)?|tax_?id|tin|itin|ein|passport(?:_number|_no)?|dob|"
      "date_?of_?birth|birth_?(?:date|day)|account_(?:number|no)|routing(?:_number)?|iban|card_"
      "number|drivers?_licen[cs]e(?:_number)?)\"" +
      kValue;
  std::unordered_map<std::u16string, std::optional<C>> named;
  std::vector<Match> found;
  if (search.whole() || !search.keywords.exact) {
    found = matches(kPattern, text);
  } else {
    // Exports repeat keys such as "date" that share a keyword with a sensitive key: only keys
    // that can be one of the pattern's names are tried. The names hold no quote, so a key that
    // is one of them matches the pattern's quoted name exactly, and only the part after it needs
    // the pattern.
    sensitive_internal::MatcherAtPlaces whole(kPattern, text), value(kValue, text);
    int32_t doneUpTo = 0;
    for (int32_t p : search.keywords.places[kJsonKeySet]) {
      if (p < doneUpTo) continue;
      int32_t closing = -1;
      KeyName kind = sensitiveKeyAt(text, p, closing);
      if (kind == KeyName::none) continue;
      std::optional<Match> m;
      Span group;
      int32_t end = 0;
      std::optional<bool> plain;
      if (kind == KeyName::exact) plain = plainJsonValue(text, closing + 1, group, end);
      if (plain) {
        if (!*plain) continue;
        m = Match{{p, end}, {group}};
      } else {
        m = kind == KeyName::exact ? value.at(closing + 1) : whole.at(p);
      }
      if (!m) continue;
      m->whole.start = p;
      doneUpTo = m->whole.end;
      found.push_back(std::move(*m));
    }
  }
  for (const Match& m : found) {
    Span g = m.group(1);
    if (!g.present()) continue;
    int32_t closing = text.indexOf(static_cast<char16_t>('"'), m.whole.start + 1);
    if (closing < 0 || closing > m.whole.end) continue;
    // Exports repeat the same few keys on every record: each is named once per text.
    UnicodeString key = text.tempSubStringBetween(m.whole.start + 1, closing);
    std::u16string keyText(key.getBuffer(), static_cast<size_t>(key.length()));
    auto known = named.find(keyText);
    if (known == named.end()) {
      known = named.emplace(std::move(keyText), headerCategoryOf(key, search.path)).first;
    }
    const std::optional<C>& c = known->second;
    if (!c) continue;
    std::string value = utf8Of(text, g.start, g.end);
    if (plausible(value, *c)) out.push_back(Finding{*c, g.start, g.length(), value});
  }
}

// ---- detector 4: labels -------------------------------------------------------------------

enum class LabelCheck { ssn, card, always, aba, tfn, bankDigits, sin, ird };

struct LabelPattern {
  std::string pattern;
  C category;
  LabelCheck check;
  sensitive_internal::KeywordSet keywords;  // every match begins with one of these
};

const std::array<LabelPattern, 12> kLabelPatterns{{
    {"\\b(?i:ssn|social security|itin|tin|taxpayer id(?:entification)?)\\s*(?i:no\\.?|number|"
     "num\\.?|#)?\\s*[:#.]?\\s*(\\d{3}[-. ]?\\d{2}[-. ]?\\d{4})(?![\\d-]|\\.\\d)",
     C::ssn,
     LabelCheck::ssn,
     {{u"ssn", u"social security", u"itin", u"tin", u"taxpayer id"}}},
    {"\\b(?i:card|credit card|cc|visa|mastercard|amex)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?"
     "\\s*(\\d{13,19})(?!\\d)",
     C::card,
     LabelCheck::card,
     {{u"card", u"credit card", u"cc", u"visa", u"mastercard", u"amex"}}},
    {"\\b(?i:ein|employer id(?:entification)?)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*("
     "\\d{9})(?!\\d)",
     C::ein,
     LabelCheck::always,
     {{u"ein", u"employer id"}}},
    {"\\b(?i:routing|aba|rtn)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*(\\d{9})(?!\\d)",
     C::routing,
     LabelCheck::aba,
     {{u"routing", u"aba", u"rtn"}}},
    {"\\b(?i:tfn|tax file)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*(\\d{3} ?\\d{3} ?\\d{2,3}"
     ")(?!\\d)",
     C::auTFN,
     LabelCheck::tfn,
     {{u"tfn", u"tax file"}}},
    {"\\b(?i:passport)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*((?=[A-Z0-9]*\\d)[A-Z0-9]{6,"
     "9})(?![A-Z0-9])",
     C::passport,
     LabelCheck::always,
     {{u"passport"}}},
    {"\\b(?i:driver'?s?\\s+licen[cs]e)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*((?=[A-Z0-9-"
     "]*\\d)[A-Z0-9][A-Z0-9-]{4,14})(?![A-Z0-9])",
     C::driversLicense,
     LabelCheck::always,
     {{u"driver"}}},
    {"\\b(?i:(?:bank )?account (?:no\\.?|number|num\\.?|#)|bank account|acct\\.? ?(?:no\\.?|"
     "number|#)|a/c no\\.?)\\s*[:#.]?\\s*(\\d[\\d -]{4,20}\\d)(?!\\d)",
     C::bankAccount,
     LabelCheck::bankDigits,
     {{u"bank", u"account", u"acct", u"a/c"}}},
    {"\\b(?i:sin|social insurance)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*(\\d{3}[- ]?\\d{3}"
     "[- ]?\\d{3})(?![\\d-])",
     C::canadaSIN,
     LabelCheck::sin,
     {{u"sin", u"social insurance"}}},
    {"\\b(?i:ird)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*(\\d{2,3}[- ]?\\d{3}[- ]?\\d{3})(?!"
     "[\\d-])",
     C::nzIRD,
     LabelCheck::ird,
     {{u"ird"}}},
    // Month names in title or upper case ("14 MAR 1982", the passport form).
    {"\\b(?i:date of birth|d\\.o\\.b\\.?|dob|birth ?date|birth ?day|born(?: on)?)\\s*[:#.]?\\s*("
     "\\d{1,2}[/.-]\\d{1,2}[/.-]\\d{2,4}|\\d{4}-\\d{2}-\\d{2}|\\d{1,2}[ "
     "-](?:[A-Z][a-z]{2,8}|[A-Z]{3,9})"
     "\\.?,?[ -]\\d{4}|(?:[A-Z][a-z]{2,8}|[A-Z]{3,9})\\.? \\d{1,2},? \\d{4})",
     C::dateOfBirth,
     LabelCheck::always,
     {{u"date of birth", u"d.o.b", u"dob", u"birth", u"born"}}},
    // A card's security code is part of the card: hidden as the card category.
    {"\\b(?i:cvv2?|cvc2?|cvn|cid|csc|(?:card )?security code)\\s*(?i:no\\.?|number|#)?\\s*[:#.]?"
     "\\s*(\\d{3,4})(?!\\d|[.,]\\d)",
     C::card,
     LabelCheck::always,
     {{u"cvv", u"cvc", u"cvn", u"cid", u"csc", u"card security", u"security code"}}},
}};

bool labelCheckHolds(LabelCheck check, const std::string& value) {
  std::string digits = digitsOf(value);
  switch (check) {
    case LabelCheck::ssn:
      return ssnValid(digits);
    case LabelCheck::card:
      return cardValid(value);
    case LabelCheck::always:
      return true;
    case LabelCheck::aba:
      return abaValid(value);
    case LabelCheck::tfn:
      return tfnValid(digits);
    case LabelCheck::bankDigits:
      return digits.size() >= 6;
    case LabelCheck::sin:
      return sinValid(digits);
    case LabelCheck::ird:
      return irdValid(digits);
  }
  return false;
}

void labeled(const Search& search, std::vector<Finding>& out) {
  const UnicodeString& text = search.text;
  for (size_t i = 0; i < kLabelPatterns.size(); ++i) {
    const LabelPattern& p = kLabelPatterns[i];
    for (const Match& m : search.atKeywords(p.pattern, kLabelSets + i)) {
      Span g = m.group(1);
      if (!g.present()) continue;
      std::string value = utf8Of(text, g.start, g.end);
      if (labelCheckHolds(p.check, value))
        out.push_back(Finding{p.category, g.start, g.length(), value});
    }
  }
}

// ---- detector 5: shape and checksum -------------------------------------------------------

// The end of the IBAN that begins at `start` (two letters A-Z and two digits, no letter or digit
// before), or -1. Its characters are A-Z and 0-9 in groups split by single spaces; one line
// break may split it too, because statements and letters wrap a long IBAN, and a tail left on
// the next line would show part of it in clear. The longest valid reading that ends where a
// group ends wins, so a currency or a word after the IBAN stays out of it.
int32_t ibanEnd(const UnicodeString& text, int32_t start) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  if (start + 4 > n || (start > 0 && asciiUpperOrDigit(u[start - 1]))) return -1;
  if (!asciiUpper(u[start]) || !asciiUpper(u[start + 1]) || !asciiDigit(u[start + 2]) ||
      !asciiDigit(u[start + 3])) {
    return -1;
  }
  std::string compact(u + start, u + start + 4);
  int32_t i = start + 4, best = -1;
  bool wrapped = false;
  while (compact.size() <= 34) {
    if (i < n && asciiUpperOrDigit(u[i])) {
      compact.push_back(static_cast<char>(u[i++]));
      if ((i == n || !asciiUpperOrDigit(u[i])) && compact.size() >= 15 && compact.size() <= 34 &&
          ibanValid(compact)) {
        best = i;
      }
      continue;
    }
    if (i + 1 < n && u[i] == ' ' && asciiUpperOrDigit(u[i + 1])) {
      ++i;
      continue;
    }
    if (wrapped) break;
    int32_t j = i;
    while (j < n && (u[j] == ' ' || u[j] == '\t')) ++j;
    if (j < n && u[j] == '\r') ++j;
    if (j >= n || u[j] != '\n') break;
    ++j;
    while (j < n && (u[j] == ' ' || u[j] == '\t')) ++j;
    if (j >= n || !asciiUpperOrDigit(u[j])) break;
    wrapped = true;
    i = j;
  }
  return best;
}

void ibans(const UnicodeString& text, std::vector<Finding>& out) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  for (int32_t i = 0; i + 4 <= n; ++i) {
    if (!asciiUpper(u[i])) continue;
    int32_t end = ibanEnd(text, i);
    if (end < 0) continue;
    out.push_back(makeFinding(C::iban, text, i, end));
    i = end - 1;
  }
}

// Whether "?\d{2} ?\d", the digits that follow the letters of a national insurance number,
// begins at i.
bool ninoDigitsAt(const UnicodeString& text, int32_t i) {
  const int32_t n = text.length();
  auto digit = [&](int32_t& k) {
    if (k >= n) return false;
    UChar32 c = text.char32At(k);
    if (c < 0x80 ? !asciiDigit(static_cast<char16_t>(c)) : !u_isdigit(c)) return false;
    k += U16_LENGTH(c);
    return true;
  };
  if (i < n && text.charAt(i) == ' ') ++i;
  if (!digit(i) || !digit(i)) return false;
  if (i < n && text.charAt(i) == ' ') ++i;
  return digit(i);
}

void validated(const Search& search, std::vector<Finding>& out) {
  const UnicodeString& text = search.text;
  const sensitive_internal::ShapePlaces& shapes = search.shapes;
  static const std::string kMrz2 =
      "(?<![A-Z0-9<])[A-Z0-9<]{9}[0-9][A-Z<]{3}[0-9]{6}[0-9][MFX<][0-9]{6}[0-9][A-Z0-9<]{14,16}(?!"
      "[A-Z0-9<])";
  static const std::string kMrz1 = "(?<![A-Z0-9<])P[A-Z<][A-Z<]{3}[A-Z<]{20,39}(?![A-Z0-9<])";
  static const std::string kSsn = "(?<![\\d.-])(\\d{3})-(\\d{2})-(\\d{4})(?![\\d-])";
  static const std::string kEin = "(?<![\\d-])\\d{2}-\\d{7}(?![\\d-])";
  // A comma before or after is a cell's edge, not part of an amount: amounts group their digits
  // by three, and a card number is never written with a decimal comma.
  static const std::string kCard =
      "(?<![\\d.-])\\d{4}(?:[ -]\\d{4}){2}[ -]\\d{1,7}(?![\\d.-]*\\d)|(?<![\\d.-])\\d{4}[ -]\\d{"
      "6}[ -]\\d{5}(?![\\d.-]*\\d)";
  // An ungrouped card number anywhere: its own checksum and prefix table are the evidence.
  static const std::string kPlainCard = "(?<![\\p{L}\\d./-])\\d{13,19}(?![\\p{L}\\d]|[./-]\\d)";
  static const std::string kNino =
      "(?<![A-Z0-9])(?!BG|GB|NK|KN|TN|NT|ZZ)[A-CEGHJ-PR-TW-Z][A-CEGHJ-NPR-TW-Z] ?\\d{2} ?\\d{2} "
      "?\\d{2} ?[A-D](?![A-Z0-9])";
  auto add = [&](C c, const Match& m) {
    out.push_back(makeFinding(c, text, m.whole.start, m.whole.end));
  };
  for (const Match& m : search.at(kMrz2, shapes.mrzLine2)) {
    std::string v = utf8Of(text, m.whole.start, m.whole.end);
    if (v.size() == 44 && mrzLine2Valid(v)) add(C::passportMRZ, m);
  }
  for (const Match& m : search.at(kMrz1, shapes.mrzLine1)) {
    if (text.tempSubStringBetween(m.whole.start, m.whole.end).indexOf(UnicodeString(u"<<")) >= 0) {
      add(C::passportMRZ, m);
    }
  }
  // Each of these opens with a look-behind that refuses a digit, then a fixed count of digits
  // and a separator: it can begin only at a digit run of that length followed by that separator.
  auto noPlaces = std::vector<int32_t>();
  for (const Match& m :
       search.at(kSsn, search.whole() ? noPlaces : search.hyphenChains({3, 2, 4}))) {
    if (ssnValid(digitsOf(text.tempSubStringBetween(m.whole.start, m.whole.end)))) add(C::ssn, m);
  }
  for (const Match& m : search.at(kEin, search.whole() ? noPlaces : search.hyphenChains({2, 7}))) {
    if (einPrefixValid(digitsOf(text.tempSubStringBetween(m.whole.start, m.whole.end)))) {
      add(C::ein, m);
    }
  }
  for (const Match& m : search.at(kCard, search.whole() ? noPlaces : search.cardChains())) {
    if (cardValid(digitsOf(text.tempSubStringBetween(m.whole.start, m.whole.end)))) add(C::card, m);
  }
  std::vector<int32_t> longRuns;
  if (!search.whole()) {
    for (const sensitive_internal::DigitRun& r : shapes.digitRuns) {
      if (r.count >= 13 && r.count <= 19) longRuns.push_back(r.start);
    }
  }
  for (const Match& m : search.at(kPlainCard, longRuns)) {
    if (cardValid(digitsOf(text.tempSubStringBetween(m.whole.start, m.whole.end)))) add(C::card, m);
  }
  ibans(text, out);
  // Letters at a place are followed by a space or a digit; statements put a state code before
  // an amount ("MN 54.21"), which fails at the third digit.
  std::vector<int32_t> ninoPlaces;
  if (!search.whole()) {
    for (int32_t p : shapes.nino) {
      if (ninoDigitsAt(text, p + 2)) ninoPlaces.push_back(p);
    }
  }
  for (const Match& m : search.at(kNino, ninoPlaces)) add(C::ukNINO, m);
}

// ---- detector 6: long numbers near banking words ------------------------------------------

// Long enough for any account number with room to spare; a run of digits longer than this
// without a break is cut, and its pieces are judged as numbers of their own (all far too long).
constexpr int32_t kCandidateWindow = 4096;

const sensitive_internal::KeywordSet kBankingWords{
    {u"account", u"acct", u"routing", u"bank", u"iban"}, true};

// The ranges that the findings so far keep once overlaps are resolved. Overlaps are resolved
// greedily in list order, so these stay kept whatever later detectors add, and a later finding
// overlapping one of them is dropped: a detector may skip such a candidate at once.
class KeptRanges {
 public:
  explicit KeptRanges(const std::vector<Finding>& findings) : covered_(findings) {
    for (const Finding& f : findings) {
      if (f.length > 0 && !covered_.any(f.start, f.end())) covered_.cover(f.start, f.end());
    }
  }
  bool overlaps(int32_t start, int32_t end) const { return covered_.any(start, end); }
  // Whether every unit of [start, end) lies in a kept range, so that any candidate within it is
  // dropped.
  bool covers(int32_t start, int32_t end) const { return covered_.all(start, end); }

 private:
  CoveredUnits covered_;
};

// Whether runs a..a+2 are a date written with single hyphens in ASCII digits, in one of the
// shapes the candidate filter skips (year-month-day, day-month-year, month-day-year). Such a
// chain yields no candidate but the date itself, which the filter drops; statements and exports
// hold one on nearly every line.
bool hyphenDate(const char16_t* u, const std::vector<sensitive_internal::DigitRun>& runs,
                size_t a) {
  if (a + 2 >= runs.size() || (a + 3 < runs.size() && runs[a + 3].joined)) return false;
  int counts[3];
  int values[3];
  for (size_t k = 0; k < 3; ++k) {
    const sensitive_internal::DigitRun& r = runs[a + k];
    if (r.end - r.start != r.count) return false;  // a digit outside the BMP
    if (r.count > 4) return false;                  // no part of a date is longer
    if (k > 0 && (r.start != runs[a + k - 1].end + 1 || u[r.start - 1] != '-')) return false;
    int v = 0;
    for (int32_t i = r.start; i < r.end; ++i) {
      if (u[i] < '0' || u[i] > '9') return false;
      v = v * 10 + (u[i] - '0');
    }
    counts[k] = r.count;
    values[k] = v;
  }
  auto year = [](int v) { return v >= 1900 && v <= 2099; };
  auto month = [](int v) { return v >= 1 && v <= 12; };
  auto day = [](int v) { return v >= 1 && v <= 31; };
  if (counts[0] == 4 && counts[1] == 2 && counts[2] == 2) {
    return year(values[0]) && month(values[1]) && day(values[2]);
  }
  if (counts[0] == 2 && counts[1] == 2 && counts[2] == 4 && year(values[2])) {
    return (day(values[0]) && month(values[1])) || (month(values[0]) && day(values[1]));
  }
  return false;
}

// The starts of the digit runs where a candidate can begin that the filters below may keep. A
// candidate holds only digits, "-" and " ", so it lies within one chain of digit runs joined by
// those characters; a chain with fewer than 8 digits, with no banking word within 3000 units of
// it, or lying wholly in kept findings (IBANs, cards, numbers beside their labels) yields no
// candidate that survives.
std::vector<int32_t> accountPlaces(const Search& search, const std::vector<int32_t>& words,
                                   const KeptRanges& kept) {
  const std::vector<sensitive_internal::DigitRun>& runs = search.shapes.digitRuns;
  std::vector<int32_t> places;
  for (size_t a = 0; a < runs.size();) {
    size_t b = a;
    int64_t digits = runs[a].count;
    while (b + 1 < runs.size() && runs[b + 1].joined) digits += runs[++b].count;
    if (digits >= 8 && !(b == a + 2 && hyphenDate(search.text.getBuffer(), runs, a)) &&
        !kept.covers(runs[a].start, runs[b].end)) {
      auto near = std::lower_bound(words.begin(), words.end(), runs[a].start - 3000);
      if (near != words.end() && *near <= runs[b].end + 3000) {
        for (size_t k = a; k <= b; ++k) places.push_back(runs[k].start);
      }
    }
    a = b + 1;
  }
  return places;
}

// Whether the number at [start, end) follows a merchant's name on a statement line ("TARGET
// 00028142 MINNEAPOLIS MN 54.21"): the word before it is in capitals and names no account, and
// the line holds an amount with cents. Store and terminal numbers are no account numbers.
bool inMerchantName(const UnicodeString& text, int32_t start, int32_t end) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  int32_t i = start;
  if (i == 0 || u[i - 1] != ' ') return false;
  while (i > 0 && u[i - 1] == ' ') --i;
  int32_t wordEnd = i;
  while (i > 0 && u[i - 1] != ' ' && u[i - 1] != '\n' && u[i - 1] != '\t' && u[i - 1] != ',') --i;
  int32_t letters = 0;
  std::string word;
  for (int32_t k = i; k < wordEnd; ++k) {
    char16_t c = u[k];
    if (asciiUpper(c)) {
      ++letters;
      word.push_back(static_cast<char>(c));
    } else if (c != '&' && c != '\'' && c != '.' && c != '-' && c != '*') {
      return false;
    }
  }
  if (letters < 2) return false;
  static const std::array<std::string_view, 27> kBankingWords{
      "ACCOUNT", "ACCT", "ACC",  "AC",       "IBAN",    "ROUTING", "ABA",      "RTN",  "NO",
      "NUMBER",  "NUM",  "BANK", "CHECKING", "SAVINGS", "DEPOSIT", "TRANSFER", "XFER", "ACH",
      "WIRE",    "TO",   "FROM", "IN",       "ENDING",  "DEBIT",   "CREDIT",   "CARD", "LOAN"};
  if (std::find(kBankingWords.begin(), kBankingWords.end(), word) != kBankingWords.end()) {
    return false;
  }
  int32_t lineStart = text.lastIndexOf(static_cast<char16_t>('\n'), 0, start) + 1;
  int32_t lineEnd = text.indexOf(static_cast<char16_t>('\n'), end);
  if (lineEnd < 0) lineEnd = n;
  for (int32_t k = lineStart; k + 3 < lineEnd; ++k) {
    if (asciiDigit(u[k]) && u[k + 1] == '.' && asciiDigit(u[k + 2]) && asciiDigit(u[k + 3]) &&
        (k + 4 == lineEnd || !asciiDigit(u[k + 4]))) {
      return true;
    }
  }
  return false;
}

// Whether "19" or "20" stands at i: where every year that the candidate filters skip begins.
bool centuryAt(const UnicodeString& text, int32_t i) {
  if (i + 2 > text.length()) return false;
  char16_t a = text.charAt(i), b = text.charAt(i + 1);
  return (a == '1' && b == '9') || (a == '2' && b == '0');
}

void accountShaped(const Search& search, std::vector<Finding>& out) {
  const KeptRanges kept(out);
  const UnicodeString& text = search.text;
  static const std::string kBanking =
      "\\b(?:(?:bank\\s+)?account\\s*(?:no\\b\\.?|num\\b\\.?|number|#)|acct\\b|routing|bank\\s+"
      "account|iban\\b)";
  static const std::string kCandidate =
      "(?<![\\p{L}\\d$€£¥.,/:#-])\\d+(?:-\\d{2,}| \\d{3,})*(?![\\p{L}\\d%]|[.,/:-]\\d)";
  static const std::string kYear = "^(?:19|20)\\d{2}$";
  // Telephone, ZIP and year-range shapes, and dates written with hyphens: a statement's
  // posting dates sit next to banking words and are not account numbers.
  static const std::string kSkipShapes =
      "^(?:1[- ])?\\d{3}[- ]\\d{3}[- "
      "]\\d{4}$|^\\d{5}-\\d{4}$|^\\d{5}-\\d{3}$|^(?:19|20)\\d{2}-(?:19|"
      "20)\\d{2}$"
      "|^(?:19|20)\\d{2}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12]\\d|3[01])$"
      "|^(?:0[1-9]|[12]\\d|3[01])-(?:0[1-9]|1[0-2])-(?:19|20)\\d{2}$"
      "|^(?:0[1-9]|1[0-2])-(?:0[1-9]|[12]\\d|3[01])-(?:19|20)\\d{2}$";
  static const std::string kCompactDate =
      "^(?:19|20)\\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\\d|3[01])$";
  static const std::string kPhoneLabel =
      "(?i)\\b(?:phone|ph|fax|tel|mobile|mob|cell|whatsapp)\\b[^\\n]*$";
  static const std::string kDialPrefix = "(?:\\+|\\b00)\\d{0,4}[ -]?(?:\\(0\\)[ -]?)?$";

  std::vector<int32_t> words;
  for (const Match& m : search.atKeywords(kBanking, kBankingSet, kCaseless)) {
    words.push_back(m.whole.start);
  }
  if (words.empty()) return;

  // A candidate holds only digits and single "-" or " " separators followed by digits, so no
  // candidate crosses a place next to any other character or between two separators.
  auto runChar = [&](int32_t i) {
    char16_t c = text.charAt(i);
    return c == '-' || c == ' ' || u_isdigit(c);
  };
  auto separator = [&](int32_t i) {
    char16_t c = text.charAt(i);
    return c == '-' || c == ' ';
  };
  auto safeCut = [&](int32_t c) {
    return !runChar(c - 1) || !runChar(c) || (separator(c - 1) && separator(c));
  };
  std::vector<Match> candidates;
  if (search.whole()) {
    candidates = sensitive_internal::matchesInRegions(
        kCandidate, text, sensitive_internal::windows(text, kCandidateWindow, safeCut));
  } else if (std::vector<int32_t> places = accountPlaces(search, words, kept); !places.empty()) {
    // The same windows as the whole-text search, each searched at its places only.
    size_t p = 0;
    for (const Span& w : sensitive_internal::windows(text, kCandidateWindow, safeCut)) {
      std::vector<int32_t> here;
      for (; p < places.size() && places[p] < w.end; ++p) {
        if (places[p] >= w.start) here.push_back(places[p]);
      }
      if (here.empty()) continue;
      for (Match& m : matchesAtStarts(kCandidate, text, here, 0, w.end)) {
        candidates.push_back(std::move(m));
      }
      if (p == places.size()) break;
    }
  }
  for (const Match& m : candidates) {
    if (kept.overlaps(m.whole.start, m.whole.end)) continue;
    UnicodeString candidate = text.tempSubStringBetween(m.whole.start, m.whole.end);
    std::string digits = digitsOf(candidate);
    bool hyphen = contains(candidate, '-');
    bool grouped = hyphen || contains(candidate, ' ');
    size_t lo = 8, hi = grouped ? 20 : 17;
    if (digits.size() < lo || digits.size() > hi) continue;

    int32_t s = m.whole.start;
    auto near = std::lower_bound(words.begin(), words.end(), s - 3000);
    if (near == words.end() || *near > s + 3000) continue;

    if (grouped && !hyphen) {
      std::vector<UnicodeString> groups;
      int32_t from = 0;
      for (int32_t i = 0; i <= candidate.length(); ++i) {
        if (i == candidate.length() || candidate.charAt(i) == ' ') {
          groups.push_back(candidate.tempSubStringBetween(from, i));
          from = i + 1;
        }
      }
      bool shaped = true;
      for (size_t g = 0; g + 1 < groups.size(); ++g) {
        if (groups[g].length() != 4) shaped = false;
      }
      if (groups.back().length() >= 5) shaped = false;
      if (!shaped) continue;
      bool allYears = std::all_of(groups.begin(), groups.end(), [&](UnicodeString& g) {
        return (search.whole() || centuryAt(g, 0)) && search.anchoredFinds(kYear, g);
      });
      if (allYears) continue;
    }

    // Every skipped shape has a separator and 8 to 11 digits, and a compact date begins with
    // its century: most candidates need neither pattern.
    UnicodeString subject = candidate;
    if ((search.whole() || (grouped && digits.size() <= 11)) &&
        search.anchoredFinds(kSkipShapes, subject)) {
      continue;
    }
    if (!grouped && digits.size() == 8 && (search.whole() || centuryAt(subject, 0)) &&
        search.anchoredFinds(kCompactDate, subject)) {
      continue;
    }

    // The cheapest test first: statements hold a store number on many lines.
    if (inMerchantName(text, s, m.whole.end)) continue;
    UnicodeString before = text.tempSubStringBetween(std::max(0, s - 24), s);
    if (kPhoneWords.mayBeIn(before) && searchFinds(kPhoneLabel, before)) continue;
    if (kDialMarks.mayBeIn(before) && searchFinds(kDialPrefix, before)) continue;
    if (labelledAsOtherNumber(text, s)) continue;

    C c = (!grouped && digits.size() == 9 && abaValid(digits)) ? C::routing : C::bankAccount;
    out.push_back(makeFinding(c, text, m.whole.start, m.whole.end));
  }
}

// ---- card security codes beside a card ----------------------------------------------------

// The security code written right after a card number on its line, which shows as much of the
// card as its number: three digits (four after an American Express number) after white space,
// or after an expiry date ("4111 1111 1111 1111 12/27 331", "4111111111111111,12/27,331").
// Found as the card category.
void cardCodes(const UnicodeString& text, std::vector<Finding>& all) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  std::vector<Finding> found;
  auto blank = [&](int32_t i) { return i < n && (u[i] == ' ' || u[i] == '\t'); };
  auto mark = [&](int32_t i) {
    return i < n && (u[i] == ' ' || u[i] == '\t' || u[i] == ',' || u[i] == ';' || u[i] == '|');
  };
  auto digitsFrom = [&](int32_t i) {
    int32_t j = i;
    while (j < n && asciiDigit(u[j])) ++j;
    return j - i;
  };
  for (const Finding& card : all) {
    if (card.category != C::card) continue;
    std::string digits = digitsOf(card.value);
    if (digits.size() < 13) continue;
    const int32_t size = digits.compare(0, 2, "34") == 0 || digits.compare(0, 2, "37") == 0 ? 4 : 3;
    int32_t i = card.end();
    int32_t spaces = 0;
    while (blank(i)) ++i, ++spaces;
    int32_t marks = i;
    while (mark(marks)) ++marks;
    // An expiry date first: MM/YY or MM/YYYY, then marks.
    int32_t month = digitsFrom(marks);
    if ((month == 1 || month == 2) && marks + month < n &&
        (u[marks + month] == '/' || u[marks + month] == '-')) {
      int32_t year = digitsFrom(marks + month + 1);
      int32_t after = marks + month + 1 + year;
      if ((year == 2 || year == 4) && mark(after)) {
        i = after;
        while (mark(i)) ++i;
        spaces = 1;
      }
    }
    if (spaces == 0 || digitsFrom(i) != size) continue;
    int32_t end = i + size;
    if (end < n) {
      UChar32 next = text.char32At(end);
      if (u_isalnum(next) || next == '/' ||
          ((next == '.' || next == ',') && end + 1 < n && asciiDigit(u[end + 1]))) {
        continue;
      }
    }
    found.push_back(makeFinding(C::card, text, i, end));
  }
  for (Finding& f : found) all.push_back(std::move(f));
}

// ---- detector 7: the text categories ------------------------------------------------------

struct Wanted {
  bool name = false, address = false, phone = false, email = false;
  bool any() const { return name || address || phone || email; }
};

void lessPrecise(const Search& search, const Wanted& wanted, std::vector<Finding>& out) {
  const UnicodeString& text = search.text;
  if (wanted.email) {
    static const std::string kEmail =
        "(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}";
    for (const Match& m : search.at(kEmail, search.shapes.emailStarts)) {
      out.push_back(makeFinding(C::email, text, m.whole.start, m.whole.end));
    }
  }
  if (wanted.phone || wanted.address) {
    struct Result {
      Span span;
      C category;
    };
    std::vector<Result> results;
    if (wanted.phone) {
      static const std::string kDateOrAmount = "^\\d{4}-\\d{2}-\\d{2}$|[.,]\\d{2}$";
      for (const Span& s : sensitive_internal::findPhoneNumbers(text)) {
        UnicodeString found = text.tempSubStringBetween(s.start, s.end);
        size_t digits = digitsOf(found).size();
        if (digits < 7 || digits > 15 || searchFinds(kDateOrAmount, found)) continue;
        results.push_back({s, C::phone});
      }
    }
    if (wanted.address) {
      for (const Span& s : sensitive_internal::findPostalAddresses(text)) {
        results.push_back({s, C::address});
      }
    }
    // One detector's results, in text order.
    std::stable_sort(results.begin(), results.end(),
                     [](const Result& a, const Result& b) { return a.span.start < b.span.start; });
    for (const Result& r : results) {
      out.push_back(makeFinding(r.category, text, r.span.start, r.span.end));
    }
  }
  if (wanted.name) {
    for (const Span& s : sensitive_internal::tagPersonalNames(text)) {
      out.push_back(makeFinding(C::name, text, s.start, s.end));
    }
  }
}

// ---- detection ----------------------------------------------------------------------------

// Keeps, in list order, the findings that share no code unit with one already kept.
std::vector<Finding> resolveOverlaps(std::vector<Finding> all) {
  CoveredUnits covered(all);
  std::vector<Finding> out;
  for (Finding& f : all) {
    if (f.length <= 0 || covered.any(f.start, f.end())) continue;
    covered.cover(f.start, f.end());
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return a.start < b.start; });
  return out;
}

const sensitive_internal::KeywordIndex& keywordIndex() {
  static const sensitive_internal::KeywordIndex index = [] {
    std::vector<const sensitive_internal::KeywordSet*> v{&kJsonKeyWords};
    for (const LabelPattern& p : kLabelPatterns) v.push_back(&p.keywords);
    v.push_back(&kBankingWords);
    return sensitive_internal::KeywordIndex(std::move(v));
  }();
  static_assert(kLabelSets == 1 && kBankingSet == kLabelSets + kLabelPatterns.size() &&
                kSetCount == kBankingSet + 1);
  return index;
}

std::vector<Finding> detectIn(const Search& search, const SensitiveRules& rules) {
  const UnicodeString& text = search.text;
  std::vector<Finding> all;
  if (search.whole()) {
    columnsPlain(text, all);
  } else {
    columnsFast(text, all);
  }
  flatColumns(text, all);
  jsonKeys(search, all);
  labeled(search, all);
  validated(search, all);
  standaloneValues(text, all);
  accountShaped(search, all);
  cardCodes(text, all);
  auto wants = [&](C c) {
    auto it = rules.actions.find(c);
    return it != rules.actions.end() && it->second != SensitiveAction::off;
  };
  Wanted wanted{wants(C::name), wants(C::address), wants(C::phone), wants(C::email)};
  if (wanted.any()) lessPrecise(search, wanted, all);
  return resolveOverlaps(std::move(all));
}

std::map<std::string, int> flagCandidatesIn(const Search& search) {
  const UnicodeString& text = search.text;
  static const std::string kPattern =
      "(?<![\\d.,-])\\d{4}(?:[ -]\\d{4}){2}[ -]\\d{1,7}(?![\\d.,-]*\\d)";
  int count = 0;
  std::vector<int32_t> places;
  if (!search.whole()) places = search.cardChains();
  for (const Match& m : search.at(kPattern, places)) {
    std::string digits = digitsOf(text.tempSubStringBetween(m.whole.start, m.whole.end));
    if (luhn(digits) && !cardValid(digits)) ++count;
  }
  if (count == 0) return {};
  return {{"card_like_number", count}};
}

}  // namespace

std::string headerKey(const std::string& text) {
  return platform::toUtf8(headerKeyOf(platform::toUnicode(text)));
}

std::optional<SensitiveCategory> headerCategory(const std::string& text) {
  return headerCategoryOf(platform::toUnicode(text));
}

std::optional<std::vector<FlatRole>> flatHeader(const std::string& line) {
  return flatHeaderOf(platform::toUnicode(line));
}

std::map<std::string, int> flagCandidates(const std::string& text) {
  return sensitive_internal::flagCandidatesOn(text, SearchPath::prefiltered);
}

std::vector<Finding> detect(const std::string& text, const SensitiveRules& rules) {
  return sensitive_internal::detectOn(text, rules, SearchPath::prefiltered);
}

std::string redact(const std::string& text, const SensitiveRules& rules, PlaceholderMap& map,
                   const std::optional<std::vector<Finding>>& detected) {
  return sensitive_internal::redactOn(text, rules, map, SearchPath::prefiltered, detected);
}

std::vector<Finding> detectCell(const std::string& text, const std::string& header,
                                const SensitiveRules& rules) {
  auto flatten = [](UnicodeString s) {
    for (int32_t i = 0; i < s.length(); ++i) {
      char16_t c = s.charAt(i);
      if (c == '|' || c == '\t' || c == '\n' || c == '\r') s.setCharAt(i, u' ');
    }
    return s;
  };
  UnicodeString cell = flatten(platform::toUnicode(text));
  UnicodeString head = flatten(platform::toUnicode(header));
  UnicodeString table = head;
  table.append(UnicodeString(u"\t_\n"));
  int32_t o = table.length();
  table.append(cell);
  table.append(UnicodeString(u"\t_"));

  SensitiveRules withoutNames = rules;
  withoutNames.actions[C::name] = SensitiveAction::off;
  std::vector<Finding> found;
  for (Finding& f : detectIn(Search(table, SearchPath::prefiltered), withoutNames)) {
    if (f.start >= o && f.end() <= o + cell.length()) {
      f.start -= o;
      found.push_back(std::move(f));
    }
  }
  if (rules.actionFor(C::name) == SensitiveAction::redact) {
    // The layer is stateless, so unlike a shared platform tagger it needs no lock.
    constexpr int32_t kPrefix = 20;
    UnicodeString sentence(u"This was written by ");
    sentence.append(cell);
    sentence.append(static_cast<char16_t>('.'));
    for (const Span& s : sensitive_internal::tagPersonalNames(sentence)) {
      if (s.start < kPrefix || s.end > kPrefix + cell.length()) continue;
      int32_t start = s.start - kPrefix, end = s.end - kPrefix;
      bool clash = std::any_of(found.begin(), found.end(),
                               [&](const Finding& f) { return start < f.end() && f.start < end; });
      if (!clash) found.push_back(makeFinding(C::name, cell, start, end));
    }
  }
  std::vector<Finding> out;
  for (Finding& f : found) {
    if (rules.actionFor(f.category) == SensitiveAction::redact) out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return a.start < b.start; });
  return out;
}

}  // namespace zelk::SensitiveData

namespace zelk::sensitive_internal {

namespace {

// The text as UTF-16. The prefiltered path converts it without ICU's general converter and
// reports whether it was well-formed, so that redaction can splice the UTF-8 bytes directly.
bool toUtf16(const std::string& text, SearchPath path, icu::UnicodeString& out) {
  if (path == SearchPath::wholeText) {
    out = platform::toUnicode(text);
    return false;
  }
  return decodeUtf8(text, out);
}

}  // namespace

std::vector<SensitiveData::Finding> detectOn(const std::string& text, const SensitiveRules& rules,
                                             SearchPath path) {
  icu::UnicodeString u;
  toUtf16(text, path, u);
  return SensitiveData::detectIn(SensitiveData::Search(u, path), rules);
}

std::optional<SensitiveCategory> headerCategoryOn(const std::string& text, SearchPath path) {
  return SensitiveData::headerCategoryOf(platform::toUnicode(text), path);
}

std::map<std::string, int> flagCandidatesOn(const std::string& text, SearchPath path) {
  icu::UnicodeString u;
  toUtf16(text, path, u);
  return SensitiveData::flagCandidatesIn(SensitiveData::Search(u, path));
}

std::string redactOn(const std::string& text, const SensitiveRules& rules, PlaceholderMap& map,
                     SearchPath path,
                     const std::optional<std::vector<SensitiveData::Finding>>& detected) {
  using SensitiveData::Finding;
  icu::UnicodeString u;
  bool wellFormed = toUtf16(text, path, u);
  SensitiveData::Search search(u, path);
  std::vector<Finding> findings = detected ? *detected : SensitiveData::detectIn(search, rules);
  std::map<std::string, int> candidates = SensitiveData::flagCandidatesIn(search);

  std::vector<Finding> replace;
  for (Finding& f : findings) {
    SensitiveAction action = rules.actionFor(f.category);
    if (action == SensitiveAction::redact) {
      replace.push_back(std::move(f));
    } else if (action == SensitiveAction::flag) {
      map.flagged()[std::string(toString(f.category))] += 1;
    }
  }
  for (const auto& [key, count] : candidates) map.flagged()[key] += count;
  if (replace.empty()) return text;

  std::stable_sort(replace.begin(), replace.end(),
                   [](const Finding& a, const Finding& b) { return a.start < b.start; });
  // Findings handed in by a caller may be stale: ranges outside the text or overlapping an
  // earlier one are not replaced, so that the result is never garbled.
  struct Piece {
    int32_t start, end;  // UTF-16
    std::string placeholder;
  };
  std::vector<Piece> pieces;
  int32_t cursor = 0;
  for (const Finding& f : replace) map.note(f.category, f.value);
  for (const Finding& f : replace) {
    if (f.start < cursor || f.length <= 0 || f.end() > u.length()) continue;
    SensitiveCategory category = map.settledCategory(f.category, f.value);
    pieces.push_back({f.start, f.end(), map.placeholder(category, f.value, rules.style)});
    cursor = f.end();
  }

  if (wellFormed) {
    // Well-formed UTF-8 round-trips unchanged, so the kept parts are the input's own bytes.
    std::vector<int32_t> units;
    units.reserve(pieces.size() * 2);
    for (const Piece& p : pieces) {
      units.push_back(p.start);
      units.push_back(p.end);
    }
    if (std::optional<std::vector<size_t>> bytes = byteOffsets(text, units)) {
      std::string result;
      result.reserve(text.size());
      size_t from = 0;
      for (size_t i = 0; i < pieces.size(); ++i) {
        result.append(text, from, (*bytes)[2 * i] - from);
        result += pieces[i].placeholder;
        from = (*bytes)[2 * i + 1];
      }
      result.append(text, from, std::string::npos);
      return result;
    }
  }
  icu::UnicodeString result;
  cursor = 0;
  for (const Piece& p : pieces) {
    result.append(u, cursor, p.start - cursor);
    result.append(platform::toUnicode(p.placeholder));
    cursor = p.end;
  }
  result.append(u, cursor, u.length() - cursor);
  return platform::toUtf8(result);
}

}  // namespace zelk::sensitive_internal
