/*
 * Works out a table's layout in one streamed pass and turns layouts into the JSON objects the
 * tools return. The reader's rows are first held in `gathered` until 40 have arrived or the
 * reading ends. `start` then picks the header row from them and replays the rows below it through
 * `dataStep`, and every later row goes straight to `dataStep`. `dataStep` counts blank rows, stops
 * at a second table, sets totals rows aside, and feeds data rows both to the caller and to
 * per-column evidence. Only after reading, and only without a known layout, is that evidence
 * turned into typed, uniquely named columns with notes.
 */
#include "tables/table_layout.h"

#include <sys/stat.h>
#include <unicode/regex.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "platform/iso_date.h"
#include "platform/regex_cache.h"
#include "platform/unicode.h"
#include "sensitive/sensitive_category.h"
#include "tables/column_evidence.h"
#include "tables/table_cell.h"

namespace zelk {

namespace {

// Matched case-insensitively from the start of the first filled cell only. The `\b` keeps
// "totality" out, while "Total", "Subtotals", "sub total" and "Grand total" match.
constexpr const char* kTotalsPattern =
    "^(grand |sub ?)?totals?\\b|^(sum|summe|gesamt|insgesamt|total général)\\b";
// Used here only in the `how_to_ask` text of the layout object.
constexpr int kMaxResultRows = 200;

// Returns the index of the first non-blank cell, or nullopt when every cell is blank; this is the
// single blank-row test used throughout.
std::optional<size_t> firstFilled(const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i)
    if (!TableCell::isBlank(cells[i])) return i;
  return std::nullopt;
}

size_t filledCount(const std::vector<std::string>& cells) {
  return static_cast<size_t>(std::count_if(
      cells.begin(), cells.end(), [](const std::string& c) { return !TableCell::isBlank(c); }));
}

bool isBlankRow(const std::vector<std::string>& cells) { return !firstFilled(cells).has_value(); }

// Accepts one to four ASCII digits after trimming, with a value from 1900 to 2100: "2024" passes,
// while "0199" (199) and "12345" (too long) fail. The length check also keeps `stoi` within range.
bool isYear(std::string_view text) {
  std::string_view t = TableCell::trimmed(text);
  if (t.empty() || t.size() > 4 ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int v = std::stoi(std::string(t));
  return v >= 1900 && v <= 2100;
}

// True when the text reads as a date in either order, so an ambiguous date such as "03/04" still
// counts.
bool readsAsDate(std::string_view text) {
  auto d = TableCell::dates(text);
  return d.dayFirst || d.monthFirst;
}

bool numberOrDate(std::string_view text) {
  return TableCell::shape(text).has_value() || readsAsDate(text);
}

// The header test of one row: at least `minimum` filled cells, the first not a number, each a
// year or neither number nor date.
bool labelRow(const std::vector<std::string>& cells, size_t minimum) {
  auto first = firstFilled(cells);
  if (!first || filledCount(cells) < minimum) return false;
  // Rejects the row when its first filled cell reads as a number, even where `isLabel` would pass
  // that cell as a year.
  if (TableCell::shape(cells[*first])) return false;
  for (const auto& c : cells)
    if (!TableCell::isBlank(c) && !TableLayout::isLabel(c)) return false;
  return true;
}

std::string plural(size_t n, const std::string& word) { return n == 1 ? word : word + "s"; }

}  // namespace

// Spreadsheet letters are base 26 with no zero digit, so `n` is decremented before each digit is
// taken. For example, index 0 gives "A", 25 gives "Z", 26 gives "AA" (27 → 26 % 26 = 0 'A', then 1
// → 0 'A'), and 701 gives "ZZ".
std::string TableLayout::columnLetters(size_t index) {
  std::string letters;
  size_t n = index + 1;
  while (n > 0) {
    --n;
    letters.insert(letters.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return letters;
}

// An empty header text also falls back to letters: index 2 with no headers gives "Column C".
std::string TableLayout::columnName(size_t index, const std::vector<std::string>& headers) {
  if (index < headers.size() && !headers[index].empty()) return headers[index];
  return "Column " + columnLetters(index);
}

// A year counts as a label, so a header row of years such as "2023", "2024" still passes
// `labelRow`.
bool TableLayout::isLabel(std::string_view text) { return isYear(text) || !numberOrDate(text); }

bool TableLayout::isLabels(const std::vector<std::string>& cells) { return labelRow(cells, 2); }

bool TableLayout::isTotals(const std::vector<std::string>& cells) {
  return totalsFrom(cells, firstFilled(cells));
}

bool TableLayout::totalsFrom(const std::vector<std::string>& cells, std::optional<size_t> first) {
  if (!first) return false;
  std::string_view label = TableCell::trimmed(cells[*first]);
  // A cheap first-letter check before the regex: t, s, g and i are the first letters of the
  // pattern's alternatives, in either case.
  if (label.empty() || std::string_view("tTsSgGiI").find(label[0]) == std::string_view::npos)
    return false;
  size_t filled = filledCount(cells);
  // A totals row must be at most about half filled. With 10 cells, 5 filled passes (10 ≤ 11) and 6
  // fails (12 > 11). With 2 cells, only 1 may be filled. A single-cell row always passes, because
  // its width is raised to 2.
  if (2 * filled > std::max<size_t>(cells.size(), 2) + 1) return false;
  icu::UnicodeString text = platform::toUnicode(label);
  auto matcher =
      platform::RegexCache::shared().matcher(kTotalsPattern, text, UREGEX_CASE_INSENSITIVE);
  if (!matcher) return false;
  UErrorCode status = U_ZERO_ERROR;
  bool found = matcher->find(0, status);
  return U_SUCCESS(status) && found;
}

// Finds the usual width as the most common filled count among rows with at least two filled cells.
// It then returns the first row that has at least 60% of that many filled cells and passes the
// label test. A usual width of 10 needs 6 cells, while a width of 3 needs max(2, floor(1.8)) = 2.
std::optional<size_t> TableLayout::headerIndex(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> filled;
  filled.reserve(rows.size());
  for (const auto& r : rows) filled.push_back(filledCount(r));
  std::map<size_t, size_t> widths;
  for (size_t f : filled)
    if (f >= 2) ++widths[f];
  // `usual` starts at 1, so when no row has two filled cells the search falls through to the
  // single-column branch below.
  size_t usual = 1, most = 0;
  for (const auto& [width, count] : widths) {
    if (count >= most) {  // ascending order: a tie goes to the larger width
      usual = width;
      most = count;
    }
  }
  size_t minimum =
      std::max<size_t>(2, static_cast<size_t>(kHeaderWidthShare * static_cast<double>(usual)));
  for (size_t i = 0; i < rows.size(); ++i)
    if (filled[i] >= minimum && labelRow(rows[i], minimum)) return i;
  // When wider rows exist but none qualified, the table has no header rather than a single-column
  // one.
  if (usual != 1) return std::nullopt;
  // A single-column table: a label above numbers or dates.
  for (size_t i = 0; i < rows.size(); ++i) {
    auto first = firstFilled(rows[i]);
    if (!first) continue;
    if (!isLabel(rows[i][*first])) return std::nullopt;
    for (size_t j = i + 1; j < rows.size(); ++j) {
      for (const auto& c : rows[j]) {
        if (TableCell::isBlank(c) || isYear(c)) continue;
        if (numberOrDate(c)) return i;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

TableLayout TableLayout::read(TableReader& reader, const TableReader::Sheet* sheet,
                              const TableLayout* known, const HeaderCallback& header,
                              const TableReader::RowCallback& row) {
  // Measured on a steady clock, for the slow-table note, which is only added on a pass without
  // `known`.
  const auto began = std::chrono::steady_clock::now();
  TableLayout layout;
  if (sheet) layout.sheet = sheet->name;
  // Holds (row number, cells) pairs until `start` runs; emptied and released afterwards.
  std::vector<std::pair<int64_t, std::vector<std::string>>> gathered;
  bool started = false, stop = false, lastBlank = false;
  std::vector<ColumnEvidence> evidence;

  // Returns false to end the reading. The order of tests matters: blank rows never end a table,
  // the second-table test comes before the totals test, and only rows that survive both are
  // counted, used as evidence and passed to `row`.
  auto dataStep = [&](int64_t number, const std::vector<std::string>& cells) -> bool {
    // The first filled cell serves both the blank-row and the totals test.
    const std::optional<size_t> first = firstFilled(cells);
    if (!first) {
      ++layout.blankRows;
      lastBlank = true;
      return true;
    }
    // On a fresh pass, a label row right after a blank row starts a second table only once some
    // column is clearly typed. That means at least 3 filled cells, 90% of them read one way: 10
    // filled with 9 decimal points qualifies.
    if (!known) {
      if (lastBlank && isLabels(cells)) {
        bool clearlyTyped =
            std::any_of(evidence.begin(), evidence.end(), [](const ColumnEvidence& e) {
              int64_t best = std::max({e.point, e.comma, e.dayFirst, e.monthFirst});
              return e.filled >= 3 &&
                     static_cast<double>(best) >= 0.9 * static_cast<double>(e.filled);
            });
        if (clearlyTyped) {
          layout.secondTableRow = number;
          return false;
        }
      }
    } else if (known->secondTableRow && *known->secondTableRow == number) {
      layout.secondTableRow = number;
      return false;
    }
    // Reset only after the second-table test, so totals rows also clear it.
    lastBlank = false;
    if (totalsFrom(cells, first)) {
      layout.totalsRows.push_back(number);
      return true;
    }
    ++layout.rows;
    if (!known) {
      // The evidence grows to the widest row seen. A shorter row counts its missing trailing cells
      // as blank.
      if (evidence.size() < cells.size()) evidence.resize(cells.size());
      for (size_t i = 0; i < cells.size(); ++i) evidence[i].add(cells[i]);
      for (size_t i = cells.size(); i < evidence.size(); ++i) ++evidence[i].blank;
    }
    // The caller's answer decides whether reading goes on.
    return row(number, cells);
  };

  // Runs once, either when 40 rows are held or after a shorter table is fully read. Blank rows
  // above the header go into `blankRows`, other rows above it only into a note. `header` is called
  // before any data row, and then the held rows below the header are replayed in order until one
  // ends the reading.
  auto start = [&]() {
    started = true;
    std::vector<std::vector<std::string>> cells;
    cells.reserve(gathered.size());
    for (const auto& g : gathered) cells.push_back(g.second);
    size_t from = 0;
    if (auto h = headerIndex(cells)) {
      layout.headerRow = gathered[*h].first;
      for (const auto& c : gathered[*h].second) layout.headers.emplace_back(TableCell::trimmed(c));
      size_t above = 0;
      for (size_t i = 0; i < *h; ++i) {
        if (isBlankRow(gathered[i].second))
          ++layout.blankRows;
        else
          ++above;
      }
      if (above > 0)
        layout.notes.push_back(std::to_string(above) + " " + plural(above, "line") +
                               " above the header row left out");
      from = *h + 1;
    } else {
      layout.notes.push_back("no header row found: columns are named by letter");
    }
    header(layout.headers);
    for (size_t i = from; i < gathered.size() && !stop; ++i)
      if (!dataStep(gathered[i].first, gathered[i].second)) stop = true;
    gathered.clear();
    gathered.shrink_to_fit();
  };

  // Before `start`, rows are only held. Returning `!stop` lets a replay inside `start` that ended
  // the reading at row 40 end it here too.
  reader.readRows(sheet, [&](int64_t number, const std::vector<std::string>& cells) {
    if (started) return dataStep(number, cells);
    gathered.emplace_back(number, cells);
    if (gathered.size() == kGatheredRows) start();
    return !stop;
  });
  // A table of fewer than 40 rows is laid out only after the reader has delivered all of it.
  if (!started) start();

  if (!known) {
    // Gives one column per header or per evidence entry, whichever is more; columns with no
    // evidence are built from an empty `ColumnEvidence`.
    size_t width = std::max(layout.headers.size(), evidence.size());
    ColumnEvidence none;
    for (size_t i = 0; i < width; ++i)
      layout.columns.push_back(
          (i < evidence.size() ? evidence[i] : none).column(columnName(i, layout.headers), 0.9));

    // Only proven columns vote. An ambiguous column gets a hint only when at least one proven
    // column of its kind exists and all of them agree, for example two proven number columns both
    // using a decimal comma.
    std::vector<TableCell::Decimal> decimals;
    std::vector<TableCell::DateOrder> orders;
    for (const auto& c : layout.columns) {
      if (!c.proven) continue;
      if (c.kind == TableColumn::Kind::number) decimals.push_back(c.decimal);
      if (c.kind == TableColumn::Kind::date) orders.push_back(c.dateOrder);
    }
    auto agree = [](const auto& list) {
      return !list.empty() &&
             std::all_of(list.begin(), list.end(), [&](auto v) { return v == list[0]; });
    };
    for (auto& c : layout.columns) {
      if (c.ambiguous == TableColumn::Ambiguity::decimal && agree(decimals))
        c.notes.push_back(std::string("the table's other number columns use a decimal ") +
                          std::string(toString(decimals[0])));
      if (c.ambiguous == TableColumn::Ambiguity::dateOrder && agree(orders))
        c.notes.push_back(std::string("the table's other date columns put the ") +
                          (orders[0] == TableCell::DateOrder::dayFirst ? "day" : "month") +
                          " first");
    }
    // Repeated names get a suffix in order: a second "Amount" becomes "Amount (2)", a third
    // "Amount (3)"; the first keeps its name.
    std::map<std::string, int> seen;
    for (auto& c : layout.columns) {
      int n = ++seen[c.name];
      if (n > 1) c.name = c.name + " (" + std::to_string(n) + ")";
    }

    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (seconds >= kSlowReadSeconds)
      layout.notes.push_back("a large table: reading it took about " +
                             std::to_string(std::llround(seconds)) +
                             " seconds, and each question reads it again");
  }
  // These notes are built on every pass, with or without `known`.
  if (layout.secondTableRow)
    layout.notes.push_back("another table starts at row " + std::to_string(*layout.secondTableRow) +
                           " and isn't read");
  if (!layout.totalsRows.empty()) {
    size_t n = layout.totalsRows.size();
    std::string numbers;
    // Lists at most the first five row numbers: 7 totals rows give "7 totals rows left out (rows
    // 3, 9, 15, 21, 27, …)".
    for (size_t i = 0; i < std::min<size_t>(n, 5); ++i)
      numbers += (i ? ", " : "") + std::to_string(layout.totalsRows[i]);
    if (n > 5) numbers += ", …";
    layout.notes.push_back(std::to_string(n) + " totals " + plural(n, "row") + " left out (" +
                           plural(n, "row") + " " + numbers + ")");
  }
  return layout;
}

// Reads each sheet only until its first non-blank row, since the callback returns false once data
// is seen.
std::vector<TableLayout::SheetInfo> TableLayout::sheets(TableReader& reader) {
  std::vector<SheetInfo> out;
  for (const auto& sheet : reader.sheets()) {
    bool hasData = false;
    try {
      reader.readRows(&sheet, [&](int64_t, const std::vector<std::string>& cells) {
        hasData = !isBlankRow(cells);
        return !hasData;
      });
    } catch (const std::exception&) {
      hasData = false;
    }
    out.push_back({sheet.name, sheet.hidden, hasData});
  }
  return out;
}

// Falls back to the raw category text when it isn't a known category.
std::string hiddenRuleLabel(std::string_view category) {
  auto known = sensitiveCategoryFromString(category);
  return std::string(known ? placeholderLabel(*known) : category);
}

namespace MCPTools {

// Uses only the whole seconds of the modification time.
std::string modified(const std::filesystem::path& url) {
  struct stat st;
  if (::stat(url.c_str(), &st) != 0) return platform::iso8601(platform::now());
  return platform::iso8601(static_cast<double>(st.st_mtim.tv_sec));
}

// The misfit key follows the column's kind; any kind other than number or date is reported as
// `not_yes_no`. A reading is reported only for proven number and date columns.
JSONObject columnObject(const TableColumn& c, bool counts) {
  JSONObject col;
  col["name"] = c.name;
  col["type"] = std::string(toString(c.kind));
  if (c.ambiguous) col["needs"] = std::string(toString(*c.ambiguous));
  if (c.hiddenBy) col["hidden_by_rule"] = hiddenRuleLabel(*c.hiddenBy);
  if (!counts) return col;
  col["filled"] = c.filled;
  col["blank"] = c.blank;
  if (c.misfit > 0) {
    const char* key = c.kind == TableColumn::Kind::number ? "not_a_number"
                      : c.kind == TableColumn::Kind::date ? "not_a_date"
                                                          : "not_yes_no";
    col[key] = c.misfit;
  }
  if (c.proven) {
    if (c.kind == TableColumn::Kind::number)
      col["reading"] = c.decimal == TableCell::Decimal::point ? "decimal point" : "decimal comma";
    else if (c.kind == TableColumn::Kind::date)
      col["reading"] = c.dateOrder == TableCell::DateOrder::dayFirst ? "day first" : "month first";
  }
  if (!c.examples.empty()) col["examples"] = JSONArray(c.examples.begin(), c.examples.end());
  if (!c.notes.empty()) col["notes"] = JSONArray(c.notes.begin(), c.notes.end());
  return col;
}

JSONObject layoutObject(const TableLayout& layout, const std::filesystem::path& url) {
  JSONObject o;
  o["status"] = "layout";
  o["file"] = url.filename().string();
  o["modified"] = modified(url);
  o["rows"] = layout.rows;
  JSONArray columns;
  for (const auto& c : layout.columns) columns.push_back(columnObject(c, true));
  o["columns"] = std::move(columns);
  o["how_to_ask"] =
      "Call again with question: filters [{column, operation, value}], group_by [{column, "
      "period}], measures [{operation, column}], sort [{by, direction}], limit. Use the column "
      "names above. zelk works it out over every row and returns at most " +
      std::to_string(kMaxResultRows) + " result rows.";
  // Optional fields appear only when known; blank rows appear only when there are some.
  if (layout.sheet) o["sheet"] = *layout.sheet;
  if (layout.headerRow) o["header_row"] = *layout.headerRow;
  if (layout.blankRows > 0) o["blank_rows"] = layout.blankRows;
  if (!layout.notes.empty()) o["notes"] = JSONArray(layout.notes.begin(), layout.notes.end());
  return o;
}

}  // namespace MCPTools

}  // namespace zelk
