// The spreadsheet pass: sections, records and cells of CSV text, and the row and column filters.
#include "optimize/spreadsheet_optimizer.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "documents/csv_parser.h"
#include "platform/unicode.h"

namespace zelk::SpreadsheetOptimizer {

Removed& Removed::operator+=(const Removed& other) {
  emptyRows += other.emptyRows;
  repeatedRows += other.repeatedRows;
  emptyColumns += other.emptyColumns;
  notes += other.notes;
  decimals += other.decimals;
  return *this;
}

namespace {

// Unicode space separators and the tab: what "white space" means for cells.
bool isWhiteSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string_view trimWhite(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    unsigned char c = static_cast<unsigned char>(s[begin]);
    if (c == ' ' || c == '\t') {
      ++begin;
      continue;
    }
    if (c < 0x80) break;
    int32_t i = static_cast<int32_t>(begin);
    UChar32 cp;
    U8_NEXT(s.data(), i, static_cast<int32_t>(end), cp);
    if (cp < 0 || !isWhiteSpace(cp)) break;
    begin = static_cast<size_t>(i);
  }
  while (end > begin) {
    unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c == ' ' || c == '\t') {
      --end;
      continue;
    }
    if (c < 0x80) break;
    int32_t i = static_cast<int32_t>(end);
    UChar32 cp;
    U8_PREV(s.data(), static_cast<int32_t>(begin), i, cp);
    if (cp < 0 || !isWhiteSpace(cp)) break;
    end = static_cast<size_t>(i);
  }
  return s.substr(begin, end - begin);
}

bool isNumberChar(UChar32 c) {
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool containsNumeric(std::string_view s) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= '0' && c <= '9') return true;
      ++i;
      continue;
    }
    UChar32 cp;
    U8_NEXT(s.data(), i, n, cp);
    if (cp >= 0 && isNumberChar(cp)) return true;
  }
  return false;
}

// One instruction or boilerplate expression with the lower-case literal starts that any match of
// it must begin with (for ASCII text), so that most cells never reach the regex engine.
struct Pattern {
  std::vector<std::string> starts;
  std::unique_ptr<icu::RegexPattern> regex;
};

struct PatternSet {
  std::vector<Pattern> patterns;
  size_t id = 0;  // index of the set's matchers in each thread's cache
  // For each lower-case first byte, the patterns with a literal start that begins with it.
  std::array<std::vector<size_t>, 256> byFirstByte;
};

PatternSet compileSet(size_t id,
                      std::vector<std::pair<const char*, std::vector<std::string>>> list) {
  PatternSet set;
  set.id = id;
  for (auto& [expression, starts] : list) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> regex(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(expression), UREGEX_CASE_INSENSITIVE, parseError, status));
    if (U_SUCCESS(status) && regex) {
      for (const std::string& start : starts) {
        auto& list = set.byFirstByte[static_cast<unsigned char>(start.front())];
        if (list.empty() || list.back() != set.patterns.size()) list.push_back(set.patterns.size());
      }
      set.patterns.push_back({std::move(starts), std::move(regex)});
    }
  }
  return set;
}

const PatternSet& cellPatterns() {
  static const PatternSet set =
      compileSet(0, {{R"(^Dot?\s+n[o']?t\s+delete$)", {"do"}},
                     {R"(^Do\s+not\s+delete$)", {"do"}},
                     {R"(^\(click\s+for\s+\w+\)$)", {"(click"}},
                     {R"(^click\s+for\s+\w+$)", {"click"}},
                     {R"(^\(from\s+below\)$)", {"(from"}},
                     {R"(^from\s+below$)", {"from"}},
                     {R"(^Automatic\s+calculation$)", {"automatic"}},
                     {R"(^Please\s+(indicate|enter|fill|specify))", {"please"}},
                     {R"(^__+$)", {"__"}}});
  return set;
}

const PatternSet& sheetPatterns() {
  static const PatternSet set =
      compileSet(1, {{R"(^(confidential|internal use|draft|preliminary))",
                      {"confidential", "internal use", "draft", "preliminary"}},
                     {R"(^(generated|created|printed|exported)\s+(on|at|date))",
                      {"generated", "created", "printed", "exported"}},
                     {R"(^(report|document)\s+(date|title|name))", {"report", "document"}},
                     {R"(^(company|organization)\s+name)", {"company", "organization"}},
                     {R"(^page\s+\d+)", {"page"}},
                     {R"(^(copyright|©|\(c\)))", {"copyright", "(c)"}},
                     {R"(^(total|sum|average|mean|count|grand total)\s*$)",
                      {"total", "sum", "average", "mean", "count", "grand total"}},
                     {R"(^please\s+(indicate|enter|fill|input|specify))", {"please"}},
                     {R"(^do\s*n[o']?t\s+delete)", {"do"}},
                     {R"(^dot?\s+n[o']?t\s+delete)", {"do"}},
                     {R"(^automatic\s+calculation)", {"automatic"}},
                     {R"(^\*+\s*please)", {"*"}},
                     {R"(^click\s+(for|to))", {"click"}},
                     {R"(^\(click\s+for)", {"(click"}},
                     {R"(^from\s+below$)", {"from"}},
                     {R"(^\(from\s+below\)$)", {"(from"}},
                     {R"(^__+$)", {"__"}}});
  return set;
}

// Longer than any literal start, in bytes.
constexpr size_t kStartWindow = 16;

// The opening bytes of t lower-cased, or nullopt when they are not all ASCII (then case folding
// could turn them into the letters of a start, and every pattern has to be tried).
std::optional<std::string_view> asciiHead(std::string_view t, std::array<char, kStartWindow>& buf) {
  size_t window = std::min(t.size(), kStartWindow);
  for (size_t i = 0; i < window; ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c >= 0x80) return std::nullopt;
    buf[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return std::string_view(buf.data(), window);
}

bool anyMatches(const PatternSet& set, std::string_view t) {
  if (t.empty()) return false;
  // Most cells (numbers, dates, names) start with a byte no literal start begins with.
  unsigned char first = static_cast<unsigned char>(t[0]);
  if (first >= 'A' && first <= 'Z') first = static_cast<unsigned char>(first + 32);
  if (first < 0x80 && set.byFirstByte[first].empty()) return false;
  std::array<char, kStartWindow> buf{};
  std::optional<std::string_view> head = asciiHead(t, buf);
  // Each thread keeps one matcher per pattern, reset onto every text it checks.
  thread_local std::array<std::vector<std::unique_ptr<icu::RegexMatcher>>, 2> cache;
  auto& matchers = cache[set.id];
  if (matchers.size() != set.patterns.size()) matchers.resize(set.patterns.size());
  std::optional<icu::UnicodeString> text;
  // With an ASCII head only the patterns that may start there are tried; the order of the tries
  // doesn't matter, any match answers.
  const std::vector<size_t>* candidates = head ? &set.byFirstByte[first] : nullptr;
  size_t count = candidates ? candidates->size() : set.patterns.size();
  for (size_t n = 0; n < count; ++n) {
    size_t i = candidates ? (*candidates)[n] : n;
    const Pattern& pattern = set.patterns[i];
    if (head) {
      bool starts = false;
      for (const std::string& start : pattern.starts) {
        // Byte by byte: the starts are a few bytes long, shorter than a call to memcmp.
        if (start.size() > head->size() || start[0] != (*head)[0]) continue;
        size_t k = 1;
        while (k < start.size() && start[k] == (*head)[k]) ++k;
        if (k == start.size()) {
          starts = true;
          break;
        }
      }
      if (!starts) continue;
    }
    if (!text) {
      text =
          icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<int32_t>(t.size())));
    }
    UErrorCode status = U_ZERO_ERROR;
    if (!matchers[i]) {
      matchers[i].reset(pattern.regex->matcher(status));
      if (U_FAILURE(status) || !matchers[i]) {
        matchers[i].reset();
        continue;
      }
      matchers[i]->setTimeLimit(2000, status);
    }
    icu::RegexMatcher& matcher = *matchers[i];
    matcher.reset(*text);
    status = U_ZERO_ERROR;
    bool found = matcher.find(status) && U_SUCCESS(status);
    // Leave no matcher pointing at a text that is about to go.
    static const icu::UnicodeString kNothing;
    matcher.reset(kNothing);
    if (found) return true;
  }
  return false;
}

// The placeholder values by length in bytes (seven at most), for a lookup without a tree walk.
const std::array<std::vector<std::string_view>, 8>& placeholdersByLength() {
  static const std::array<std::vector<std::string_view>, 8> table = [] {
    std::array<std::vector<std::string_view>, 8> t;
    for (const std::string& v : placeholderValues()) t[v.size()].push_back(v);
    return t;
  }();
  return table;
}

bool isPlaceholder(std::string_view t) {
  if (t.size() > 7) return false;
  for (std::string_view v : placeholdersByLength()[t.size()]) {
    if (v == t) return true;
  }
  return false;
}

std::vector<std::string_view> recordViews(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  size_t quotes = 0;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    size_t lineEnd = nl == std::string_view::npos ? text.size() : nl;
    for (size_t i = pos; i < lineEnd; ++i) {
      if (text[i] == '"') ++quotes;
    }
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    if (quotes % 2 == 0) {
      out.push_back(text.substr(start, lineEnd - start));
      start = nl + 1;
      quotes = 0;
    }
    pos = nl + 1;
  }
  return out;
}

}  // namespace

const std::set<std::string, std::less<>>& placeholderValues() {
  static const std::set<std::string, std::less<>> values = {
      "",   "-",  "--",  "---", "n/a", "na",  "N/A",     "NA",      "null",  "none",
      "x",  "X",  ".",   "..",  "...", "0",   "0.00",    "$0",      "$0.00", "0 €",
      "€0", "0%", "tbd", "TBD", "tba", "TBA", "pending", "Pending", "__",    "___"};
  return values;
}

bool matchesCellBoilerplate(std::string_view t) { return anyMatches(cellPatterns(), t); }
bool matchesSheetBoilerplate(std::string_view t) { return anyMatches(sheetPatterns(), t); }

std::vector<std::string> records(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view r : recordViews(text)) out.emplace_back(r);
  return out;
}

namespace {

// The cells of one record, keeping only the columns `keep` marks (all when it is null).
std::vector<std::string> cellsOf(std::string_view record, const std::vector<char>* keep) {
  std::vector<std::string> cells;
  std::string cell;
  bool inQuotes = false;
  size_t column = 0;
  auto finish = [&] {
    if (!keep || (column < keep->size() && (*keep)[column])) cells.emplace_back(trimWhite(cell));
    cell.clear();
    ++column;
  };
  for (size_t i = 0; i < record.size(); ++i) {
    char c = record[i];
    if (inQuotes) {
      if (c == '"') {
        if (i + 1 < record.size() && record[i + 1] == '"') {
          cell.push_back('"');
          ++i;
        } else {
          inQuotes = false;
        }
      } else {
        cell.push_back(c);
      }
    } else if (c == '"') {
      inQuotes = true;
    } else if (c == ',') {
      finish();
    } else {
      cell.push_back(c);
    }
  }
  finish();
  return cells;
}

// Marks the columns of a record whose cell holds more than white space once split and trimmed
// as cellsOf does (a line feed inside a quoted cell stands for a space); returns the record's
// number of cells and whether any of them holds something.
std::pair<size_t, bool> markUsedColumns(std::string_view record, std::vector<char>& used) {
  size_t column = 0;
  bool inQuotes = false, content = false, any = false;
  auto finish = [&] {
    if (content) {
      if (used.size() <= column) used.resize(column + 1, 0);
      used[column] = 1;
      any = true;
    }
    ++column;
    content = false;
  };
  const size_t n = record.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(record[i]);
    if (c == '"') {
      if (inQuotes && i + 1 < n && record[i + 1] == '"') {
        content = true;
        i += 2;
      } else {
        inQuotes = !inQuotes;
        ++i;
      }
      continue;
    }
    if (c == ',' && !inQuotes) {
      finish();
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c != ' ' && c != '\t' && c != '\n') content = true;
      ++i;
      continue;
    }
    int32_t j = static_cast<int32_t>(i);
    UChar32 cp;
    U8_NEXT(record.data(), j, static_cast<int32_t>(n), cp);
    if (cp < 0 || !isWhiteSpace(cp)) content = true;
    i = static_cast<size_t>(j);
  }
  finish();
  return {column, any};
}

}  // namespace

std::vector<std::string> parseCSVLine(std::string_view record) { return cellsOf(record, nullptr); }

std::string toCSV(const Rows& rows) { return CSVParser::rowsToCSV(rows); }

namespace {

// Instruction text is emptied, unless it holds a figure: then it is data that reads like an
// instruction.
bool isInstruction(std::string_view trimmed) {
  return !trimmed.empty() && !containsNumeric(trimmed) && matchesCellBoilerplate(trimmed);
}

// A data cell that holds something: a figure (a row of zeros is a row of figures), or text that
// is neither a mark standing for an empty value nor instruction text.
bool holdsContent(std::string_view cell) {
  std::string_view t = trimWhite(cell);
  if (t.empty()) return false;
  if (containsNumeric(t)) return true;
  return !isPlaceholder(t) && !matchesCellBoilerplate(t);
}

// Which rows stay: the header always; a data row when one of its cells holds something. Repeated
// rows stay too: two identical purchases are two purchases.
std::vector<char> contentFlags(const Rows& rows) {
  std::vector<char> keep(rows.size(), 1);
  for (size_t r = 1; r < rows.size(); ++r) {
    keep[r] = std::any_of(rows[r].begin(), rows[r].end(),
                          [](const std::string& cell) { return holdsContent(cell); });
  }
  return keep;
}

// Moves the kept rows to the front and drops the rest; returns how many went.
int compact(Rows& rows, const std::vector<char>& keep) {
  size_t out = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (!keep[r]) continue;
    if (out != r) rows[out] = std::move(rows[r]);
    ++out;
  }
  int dropped = static_cast<int>(rows.size() - out);
  rows.resize(out);
  return dropped;
}

// The columns with data, in order (empty when the table has fewer than two rows). A column is
// empty only when neither its header nor any of its data cells holds anything but white space: a
// header over empty cells still names a column of the table.
std::vector<size_t> columnsWithData(const Rows& table) {
  std::vector<size_t> kept;
  if (table.size() < 2) return kept;
  size_t width = 0;
  for (const Row& row : table) width = std::max(width, row.size());
  for (size_t c = 0; c < width; ++c) {
    bool hasData = false;
    for (size_t r = 1; r < table.size() && !hasData; ++r) {
      if (c < table[r].size() && !trimWhite(table[r][c]).empty()) hasData = true;
    }
    if (!hasData && c < table[0].size()) hasData = !trimWhite(table[0][c]).empty();
    if (hasData) kept.push_back(c);
  }
  return kept;
}

void keepColumns(Row& row, const std::vector<size_t>& columns) {
  Row reduced;
  reduced.reserve(columns.size());
  for (size_t c : columns) reduced.push_back(c < row.size() ? std::move(row[c]) : std::string());
  row = std::move(reduced);
}

}  // namespace

Rows removeContentlessRows(const Rows& rows, int* dropped) {
  Rows out = rows;
  int n = compact(out, contentFlags(rows));
  if (dropped) *dropped = n;
  return out;
}

Rows removeEmptyColumns(const Rows& table) {
  std::vector<size_t> columns = columnsWithData(table);
  if (columns.empty()) return {};
  Rows out = table;
  for (Row& row : out) keepColumns(row, columns);
  return out;
}

std::string optimizeSheet(Rows rows, Removed& removed) {
  std::vector<char> keep(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    keep[r] = std::any_of(rows[r].begin(), rows[r].end(),
                          [](const std::string& cell) { return !trimWhite(cell).empty(); });
  }
  removed.emptyRows += compact(rows, keep);
  if (rows.empty()) return {};
  if (rows.size() == 1) return toCSV(rows);

  size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.size());
  for (Row& row : rows) row.resize(width);

  // rows[0] is the header from here on; the data rows follow it.
  removed.emptyRows += compact(rows, contentFlags(rows));
  if (rows.size() < 2) return {};

  std::vector<size_t> columns = columnsWithData(rows);
  if (!columns.empty()) {
    removed.emptyColumns += static_cast<int>(rows.front().size() - columns.size());
    for (Row& row : rows) keepColumns(row, columns);
  }

  for (size_t r = 1; r < rows.size(); ++r) {
    for (std::string& cell : rows[r]) {
      std::string_view t = trimWhite(cell);
      if (isInstruction(t)) {
        cell.clear();
        ++removed.notes;
        continue;
      }
      // Numbers keep every digit as written: a shorter decimal would be another figure.
      if (t.size() != cell.size()) cell = std::string(t);
    }
  }
  for (std::string& cell : rows.front()) {
    std::string_view t = trimWhite(cell);
    if (!t.empty() && !matchesCellBoilerplate(t)) cell = std::string(t);
  }
  if (rows.size() < 2) return {};
  return toCSV(rows);
}

std::string optimize(std::string_view text, Removed& removed) {
  struct Section {
    std::optional<std::string_view> title;
    std::vector<std::string_view> rows;
  };
  std::vector<Section> sections;
  std::vector<std::string_view> all = recordViews(text);
  Section current;
  for (std::string_view record : all) {
    if (record.substr(0, 3) == "## ") {
      if (current.title || !current.rows.empty()) sections.push_back(std::move(current));
      current = Section{record, {}};
    } else {
      current.rows.push_back(record);
    }
  }
  if (current.title || !current.rows.empty() || sections.empty())
    sections.push_back(std::move(current));

  // Titles and sheet texts are never empty, so each piece after the first takes a blank line.
  std::string out;
  auto append = [&](std::string_view piece) {
    if (!out.empty()) out += "\n\n";
    out += piece;
  };
  for (Section& section : sections) {
    // Records of nothing but separators and columns empty in every record (phantom columns past
    // the data) are never built: cell by cell they would cost many times the text. The sheet
    // pass would drop them anyway (the columns whenever two rows hold something).
    std::vector<char> used, recordHolds(section.rows.size(), 0);
    size_t width = 0, rowsWithContent = 0;
    for (size_t r = 0; r < section.rows.size(); ++r) {
      if (section.rows[r].empty()) continue;
      auto [cells, any] = markUsedColumns(section.rows[r], used);
      width = std::max(width, cells);
      recordHolds[r] = any;
      rowsWithContent += any;
    }
    used.resize(width, 0);
    const size_t unused = static_cast<size_t>(std::count(used.begin(), used.end(), 0));
    const std::vector<char>* keep = rowsWithContent >= 2 && unused > 0 ? &used : nullptr;
    if (keep) removed.emptyColumns += static_cast<int>(unused);
    Rows rows;
    rows.reserve(rowsWithContent);
    for (size_t r = 0; r < section.rows.size(); ++r) {
      std::string_view record = section.rows[r];
      if (record.empty()) continue;
      if (!recordHolds[r]) {
        ++removed.emptyRows;
        continue;
      }
      Row cells = cellsOf(record, keep);
      for (std::string& cell : cells) std::replace(cell.begin(), cell.end(), '\n', ' ');
      rows.push_back(std::move(cells));
    }
    section.rows = {};
    std::string result = optimizeSheet(std::move(rows), removed);
    if (result.empty()) continue;
    if (section.title) append(*section.title);
    append(result);
  }
  return out;
}

}  // namespace zelk::SpreadsheetOptimizer
