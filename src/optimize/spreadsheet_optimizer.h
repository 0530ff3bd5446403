// Strips what costs tokens and carries nothing from spreadsheets given as CSV text: blank rows
// and columns, rows of placeholder marks and instruction cells. Repeated rows, rows of zeros and
// every digit of a number are data and stay. Every
// function may be called from several threads at once: the patterns and the placeholder set are
// built once and then only read.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::SpreadsheetOptimizer {

// What the optimizer dropped; each call adds to the record it is given.
struct Removed {
  int emptyRows = 0;     // rows dropped as empty or holding only placeholder marks
  int repeatedRows = 0;  // always 0: repeated rows are kept (the field stays for readers)
  int emptyColumns = 0;  // columns dropped
  int notes = 0;         // cells blanked as instruction text
  int decimals = 0;      // always 0: numbers keep every digit (the field stays for readers)

  Removed& operator+=(const Removed& other);
  int total() const { return emptyRows + repeatedRows + emptyColumns + notes + decimals; }
  bool operator==(const Removed&) const = default;
};

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// The whole CSV text, with its "## " sheet sections, optimized; adds what it dropped to removed.
std::string optimize(std::string_view text, Removed& removed);

// One sheet given as rows of cells, optimized, as CSV text (empty when nothing is left).
std::string optimizeSheet(Rows rows, Removed& removed);

// The text's CSV records: lines, a quoted cell spanning lines kept in one record.
std::vector<std::string> records(std::string_view text);

// The cells of one record, each trimmed of white space; an empty record gives one empty cell.
std::vector<std::string> parseCSVLine(std::string_view record);

// Rows back to CSV text, records joined by line feeds.
std::string toCSV(const Rows& rows);

// The texts that stand for an empty value (exact comparison).
const std::set<std::string, std::less<>>& placeholderValues();

// Parts of the sheet pass, exposed for the fidelity check and for tests.
bool matchesCellBoilerplate(std::string_view trimmedCell);
bool matchesSheetBoilerplate(std::string_view trimmedCell);
// The header and the data rows that hold something (a figure, or a cell not blank, not a
// placeholder mark, not instruction text); dropped = how many went.
Rows removeContentlessRows(const Rows& rows, int* dropped = nullptr);
// The table reduced to the columns with data; empty when the caller should keep its table.
Rows removeEmptyColumns(const Rows& table);

}  // namespace zelk::SpreadsheetOptimizer
