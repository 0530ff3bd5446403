// Values in a table column whose header names their category: delimited tables (CSV, TSV,
// pipes) and space-aligned tables, where values are matched to columns by their shape.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <functional>

#include "platform/unicode.h"
#include "sensitive/identifier_checks.h"
#include "sensitive/internal/detector_text.h"
#include "sensitive/internal/detectors.h"
#include "sensitive/internal/text_units.h"

namespace zelk::sensitive_internal {

using icu::UnicodeString;
using SensitiveData::plausible;
using C = SensitiveCategory;

// ---- delimited tables ---------------------------------------------------------------------

namespace {

// A cell is the half-open range [start, end) of UTF-16 units inside one line; the separator itself
// is never part of it.
struct Cell {
  int32_t start;  // in the line
  int32_t end;
};

// Splits at every separator, so n separators give n + 1 cells and empty cells are kept: "a,,b"
// with ',' gives {0,1}, {2,2}, {3,4}. A line without the separator gives one cell spanning the
// whole line.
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

// Holds the separator the header line was split on and, keyed by cell index, the category of each
// header cell that named one; cells with no category are absent from the map.
struct ColumnHeader {
  char16_t sep;
  std::map<size_t, C> categories;
};

// The findings of one data row under its header.
void columnRow(const UnicodeString& text, int32_t lineStart, const UnicodeString& line,
               const std::vector<Cell>& cells, const ColumnHeader& header,
               std::vector<Finding>& out) {
  // Only mapped columns are read, in column order; a row with fewer cells than the header skips
  // the missing columns instead of failing.
  for (const auto& [position, category] : header.categories) {
    if (position >= cells.size()) continue;
    UnicodeString cell = line.tempSubStringBetween(cells[position].start, cells[position].end);
    // Only spaces and quotes are stripped, so a quoted value such as "123-45-6789" is checked and
    // reported without its quotes.
    UnicodeString value = trimChars(cell, UnicodeString(u" \"'"));
    if (value.isEmpty() || !plausible(platform::toUtf8(value), category)) continue;
    // The value's offset in the whole text is the line start plus the cell start plus where the
    // trimmed value begins in the cell. The value's first unit is never a stripped character, so
    // indexOf finds it after the stripped prefix: for the cell ` "AB12"` the value starts at 2.
    int32_t start = lineStart + cells[position].start + cell.indexOf(value);
    int32_t end = start + value.length();
    // A span that would run past the end of the text is dropped.
    if (end > text.length()) continue;
    out.push_back(makeFinding(category, text, start, end));
  }
}

// The plain way, line by line.
void columnsPlain(const UnicodeString& text, std::vector<Finding>& out) {
  using Header = ColumnHeader;
  // The header of the table being read; it stays set until a blank line, a row with another
  // separator, or a new header replaces it.
  std::optional<Header> active;
  forEachLine(text, [&](int32_t lineStart, int32_t lineLength) {
    UnicodeString line = text.tempSubString(lineStart, lineLength);
    if (trimWhite(line).isEmpty()) {
      active.reset();
      return;
    }
    // The separator is chosen per line with pipe over tab over comma, so a line holding any '|' is
    // split only on pipes.
    char16_t sep = contains(line, '|') ? u'|' : contains(line, '\t') ? u'\t' : u',';
    std::vector<Cell> cells = splitCells(line, sep);

    // A header needs at least two cells, each trimmed cell under 41 units with no numeric
    // character and no colon: "Name, SSN" passes, "Jane, 123-45-6789" fails on its digits.
    bool header = cells.size() >= 2;
    for (size_t i = 0; header && i < cells.size(); ++i) {
      UnicodeString cell = trimWhite(line.tempSubStringBetween(cells[i].start, cells[i].end));
      if (cell.length() >= 41 || containsNumeric(cell) || contains(cell, ':')) header = false;
    }
    // A header-shaped line whose cells name no category falls through and is read as a data row of
    // the active table, if there is one.
    if (header) {
      Header h{sep, {}};
      for (size_t i = 0; i < cells.size(); ++i) {
        auto c = headerCategoryOf(line.tempSubStringBetween(cells[i].start, cells[i].end),
                                  SearchPath::wholeText);
        if (c) h.categories[i] = *c;
      }
      // A header with at least one category replaces any active header and yields no findings
      // itself.
      if (!h.categories.empty()) {
        active = std::move(h);
        return;
      }
    }
    if (!active) return;
    // A row split on another separator ends the table and yields nothing, so a comma row after a
    // pipe header is not read against pipe columns.
    if (active->sep != sep) {
      active.reset();
      return;
    }
    columnRow(text, lineStart, line, cells, *active, out);
  });
}

// Walks the code points of u[start, end) and returns true at the first ':' or numeric one; this is
// columnsPlain's cell test without copying the cell.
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
  // A null buffer means there is no readable text, so nothing is found.
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  if (!u) return;
  std::optional<ColumnHeader> active;
  // Each pass handles one line ending at '\n' or at the end of the text; a final line without '\n'
  // is still handled before the break at the bottom.
  for (int32_t lineStart = 0;;) {
    int32_t lineEnd = lineStart;
    // These flags record which separators occur on the line during the scan that finds its end,
    // and they stand in for the contains() calls in columnsPlain.
    bool pipe = false, tab = false, comma = false;
    for (; lineEnd < n && u[lineEnd] != '\n'; ++lineEnd) {
      char16_t c = u[lineEnd];
      pipe |= c == '|';
      tab |= c == '\t';
      comma |= c == ',';
    }
    int32_t a = lineStart, b = lineEnd;
    trimBounds(u, a, b);
    // An empty trimmed range is a blank line, which ends the active table just as in columnsPlain.
    if (a == b) {
      active.reset();
    } else {
      char16_t sep = pipe ? u'|' : tab ? u'\t' : u',';
      // Any separator on the line means at least two cells, which matches columnsPlain's
      // cells.size() >= 2.
      bool header = pipe || tab || comma;  // at least two cells
      // Cells are tested in place and the loop stops at the first one that fails, so most data
      // lines cost only one cell test.
      for (int32_t cellStart = lineStart; header;) {
        int32_t cellEnd = cellStart;
        while (cellEnd < lineEnd && u[cellEnd] != sep) ++cellEnd;
        int32_t x = cellStart, y = cellEnd;
        trimBounds(u, x, y);
        // These are the same limits as columnsPlain (41 units, no numeric, no colon), so both
        // paths accept the same headers.
        if (y - x >= 41 || numericOrColonIn(u, x, y)) header = false;
        if (cellEnd >= lineEnd) break;
        cellStart = cellEnd + 1;
      }
      bool handled = false;
      // The line is copied and split only when it can be a header or a row of an active table;
      // other lines cost just the scan.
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
        // A line counts as handled only when it produced a header with categories; anything else
        // is read as a data row.
        if (!handled && active) {
          if (active->sep != sep) {
            active.reset();
          } else {
            columnRow(text, lineStart, line, cells, *active, out);
          }
        }
      }
    }
    // A text ending in '\n' gets one more, empty, pass, which resets the active table before the
    // loop stops.
    if (lineEnd >= n) break;
    lineStart = lineEnd + 1;
  }
}

}  // namespace

// search.whole() decides whether the line-copying columnsPlain or the copy-free columnsFast runs;
// both append findings in text order.
void delimitedColumns(const Search& search, std::vector<Finding>& out) {
  if (search.whole()) {
    columnsPlain(search.text, out);
  } else {
    columnsFast(search.text, out);
  }
}

// ---- space-aligned tables -----------------------------------------------------------------

namespace {

// Each pattern becomes one numbered group of flatHeaderPattern in this order, and the role of a
// match comes from the first group present. Every pattern uses only (?:...) groups, because a
// capturing group would shift the numbers that flatHeaderOf reads. Specific labels sit before the
// general date and id patterns, so at one position "passport no" is taken as a passport field
// rather than a generic id.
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
    {"(?:bank\\s+)?account\\s*(?:no\\.?|num\\.?|number|#)|(?:bank|checking|chequing|savings)\\s+"
     "account|acct\\.?(?:\\s*(?:no\\.?|num\\.?|number|#))?(?![a-z])",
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

// Built once. The patterns are joined as groups 1 to 15 of one alternation, behind a lookbehind
// that keeps a match from starting right after a lower-case letter or digit.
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

// Half-open spans overlap only when each starts before the other ends, so [0,5) and [5,8) do not
// overlap.
bool overlaps(const Span& a, const Span& b) { return a.start < b.end && b.start < a.end; }

}  // namespace

// Decides whether a line is the header of a space-aligned table and returns one role per
// recognised label, left to right. It returns nullopt when the line fails any shape test or names
// no field.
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
  // The copy is made only after the cheap length and digit tests have passed.
  UnicodeString trimmed(line, start, end - start);
  // These characters mark "label: value" lines or delimited tables, which are never read as flat
  // headers.
  for (char16_t c : {u':', u'|', u'\t', u','}) {
    if (contains(trimmed, c)) return std::nullopt;
  }
  // trimmed is not empty here because empty lines were rejected above.
  char16_t last = trimmed.charAt(trimmed.length() - 1);
  if (last == '?' || last == '!') return std::nullopt;

  // Words are runs of non-white code points. A word counts as upperish when its first code point
  // is upper case or not a letter: "Date of Birth Passport No." has 5 words, 4 of them upperish.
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
  // A trailing period is allowed only for a label ending like "No." or "D.O.B.", so ordinary
  // sentences ending in '.' are rejected.
  if (last == '.') {
    UnicodeString lower = trimmed;
    lower.toLower(icu::Locale::getRoot());
    if (!endsWith(lower, u"no.") && !endsWith(lower, u"d.o.b.")) return std::nullopt;
  }
  // At least half the words must be upperish: 4 of 5 passes, 2 of 5 fails.
  if (2 * upperish < words) return std::nullopt;

  std::vector<FlatRole> roles;
  bool anyField = false;
  UnicodeString subject = trimmed;  // the matcher needs a text that outlives it
  // Each caseless match adds one role, in text order; the lowest-numbered group present names it.
  for (const Match& m : matches(flatHeaderPattern(), subject, kCaseless)) {
    for (size_t g = 1; g <= kFlatRoles.size(); ++g) {
      if (m.group(g).present()) {
        roles.push_back(kFlatRoles[g - 1].second);
        if (kFlatRoles[g - 1].second.kind == FlatRole::Kind::field) anyField = true;
        break;
      }
    }
  }
  // A line whose labels are only date or id roles is not a header, because no column would yield a
  // finding.
  if (!anyField) return std::nullopt;
  return roles;
}

void flatColumns(const UnicodeString& text, std::vector<Finding>& out) {
  // Matches prose: a sentence end followed by a capital, or a line ending in a period. Such a line
  // ends the table.
  static const std::string kSentence = "[a-z]{2}[.!?]\\s+[A-Z]|[a-z]{2}\\.\\s*$";
  // Numeric or month-name dates that do not touch a letter or digit on either side.
  static const std::string kDate =
      "(?<![\\dA-Za-z])(?:\\d{1,2}[/.-]\\d{1,2}[/.-]\\d{2,4}|\\d{4}-\\d{2}-\\d{2}|\\d{1,2}[ -]"
      "(?:[A-Za-z]{3,9}\\.?)[ -],?\\s?\\d{4}|[A-Za-z]{3,9}\\.? \\d{1,2},? \\d{4})(?![\\dA-Za-z])";
  // Ids are 5 to 34 letters, digits or hyphens that start with a letter or digit, hold at least
  // one digit and do not touch another such character.
  static const std::string kId =
      "(?<![A-Za-z0-9-])(?=[A-Za-z0-9-]*\\d)[A-Za-z0-9][A-Za-z0-9-]{4,33}(?![A-Za-z0-9-])";
  std::optional<std::vector<FlatRole>> active;
  forEachLine(text, [&](int32_t lineStart, int32_t lineLength) {
    UnicodeString line = text.tempSubString(lineStart, lineLength);
    if (blank(line)) {
      active.reset();
      return;
    }
    // A new header replaces the active one even in the middle of a table.
    if (auto roles = flatHeaderOf(line)) {
      active = std::move(roles);
      return;
    }
    if (!active) return;
    UnicodeString subject = line;
    // A data row must hold a numeric character, hold no pipe or tab, be at most 300 units long and
    // not read as prose; any other line ends the table.
    if (!containsNumeric(line) || contains(line, '|') || contains(line, '\t') ||
        line.length() > 300 || searchFinds(kSentence, subject)) {
      active.reset();
      return;
    }
    std::vector<Span> dates, ids;
    // Dates are collected first, and any id overlapping a date is dropped, so a date written with
    // hyphens is not also taken as an id.
    for (const Match& m : matches(kDate, subject)) dates.push_back(m.whole);
    for (const Match& m : matches(kId, subject)) {
      bool clash = std::any_of(dates.begin(), dates.end(),
                               [&](const Span& d) { return overlaps(d, m.whole); });
      if (!clash) ids.push_back(m.whole);
    }
    const std::vector<FlatRole>& roles = *active;
    auto textOf = [&](const Span& s) { return utf8Of(subject, s.start, s.end); };
    // For each field column, candidates are the values that column may take and sibling picks the
    // columns that compete for the same values.
    for (size_t p = 0; p < roles.size(); ++p) {
      const FlatRole& r = roles[p];
      if (r.kind != FlatRole::Kind::field) continue;
      C c = r.category;
      std::vector<Span> candidates;
      std::function<bool(const FlatRole&)> sibling;
      // A date-of-birth column takes dates and competes with every date column and every other
      // date-of-birth column.
      if (c == C::dateOfBirth) {
        candidates = dates;
        sibling = [](const FlatRole& o) {
          return o.kind == FlatRole::Kind::date ||
                 (o.kind == FlatRole::Kind::field && o.category == C::dateOfBirth);
        };
      } else if (c == C::passport || c == C::driversLicense) {
        // Passport and licence columns take any id and compete with generic id columns and with
        // each other.
        candidates = ids;
        sibling = [](const FlatRole& o) {
          return o.kind == FlatRole::Kind::id ||
                 (o.kind == FlatRole::Kind::field &&
                  (o.category == C::passport || o.category == C::driversLicense));
        };
      } else {
        // Other fields take only ids plausible for their category and compete only with columns of
        // the same category.
        for (const Span& s : ids) {
          if (plausible(textOf(s), c)) candidates.push_back(s);
        }
        sibling = [c](const FlatRole& o) {
          return o.kind == FlatRole::Kind::field && o.category == c;
        };
      }
      // siblings counts the competing columns including p itself, and rank is how many of them lie
      // to its left.
      size_t siblings = 0, rank = 0;
      for (size_t q = 0; q < roles.size(); ++q) {
        if (!sibling(roles[q])) continue;
        if (q < p) ++rank;
        ++siblings;
      }
      std::vector<Span> taken;
      // When there are exactly as many candidates as competing columns, values pair with columns
      // by order. For the header "Issue Date  Date of Birth  Expiry Date" and a row of three
      // dates, the birth column has rank 1 and takes the second date. When the counts differ,
      // every candidate is reported.
      if (candidates.size() == siblings) {
        if (rank < candidates.size()) taken.push_back(candidates[rank]);
      } else {
        taken = candidates;
      }
      for (const Span& s : taken) {
        // Dates of birth are reported without the plausibility test; the other fields are tested
        // here, which matters for passport and licence ids that were not tested above.
        if (c == C::dateOfBirth || plausible(textOf(s), c)) {
          // The spans index the copied line, so lineStart moves them into the text.
          out.push_back(makeFinding(c, text, lineStart + s.start, lineStart + s.end));
        }
      }
    }
  });
}

}  // namespace zelk::sensitive_internal
