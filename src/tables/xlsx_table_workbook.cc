/*
 * Adapts the workbook reader to the table reader. XLSXTableWorkbook opens the package once,
 * through a temporary copy where needed, lists its sheets and streams one sheet through a
 * SheetRows handler. SheetRows turns the parser's row and cell events into callback rows:
 * rowStarted fills gaps in the row numbers with empty rows, cellEnded renders each cell and places
 * it at its column, and rowEnded trims trailing empty cells and sends the row. Once the callback
 * returns false, send refuses every later row. openTableReader picks the workbook form or the
 * delimited form by the file's extension.
 */
#include "tables/xlsx_table_workbook.h"

#include <algorithm>

#include "documents/document_format.h"
#include "documents/text_util.h"

namespace zelk {

namespace {

// Digits only and at most 18 of them, so n * 10 can never overflow int64. An empty, signed or
// longer text gives nullopt.
std::optional<int64_t> decimalInteger(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

bool SheetRows::send(int64_t n, const std::vector<std::string>& cells) {
  if (stopped) return false;
  if (!emit(n, cells)) stopped = true;
  return !stopped;
}

void SheetRows::rowStarted(const char* rowNumber) {
  row.clear();
  rowBytes_ = 0;
  rowFull_ = false;
  std::optional<int64_t> given = rowNumber ? decimalInteger(rowNumber) : std::nullopt;
  // A missing or unparsable row number, or one past kMaxRowNumber, takes next instead. For
  // example, after row 3 (next is 4), a row numbered 7 first sends empty rows 4, 5 and 6. A row
  // numbered 2 sends no gap rows and keeps the number 2, so next falls back to 3.
  number = given && *given <= kMaxRowNumber ? *given : next;
  static const std::vector<std::string> kEmpty;
  for (int64_t k = next; k < number && !stopped; ++k) send(k, kEmpty);
  next = number + 1;
}

void SheetRows::cellEnded(const Cell& cell) {
  if (rowFull_) return;
  std::string text = XLSXParser::cellText(documents::trimSpacesAndTabs(cell.value), cell.type,
                                          cell.style, strings, format);
  std::optional<size_t> col = column(cell.reference);
  // The row's width once this cell is placed. For example, a cell at column 5 on a row of 2 cells
  // gives width 5, and the resize below pads columns 2 to 4 with empty strings.
  size_t width = col ? std::max(row.size(), *col) : row.size();
  // A row past Excel's width or 16 MiB of text keeps what it has; the rest is read past.
  if (width >= TableReader::kMaxRowFields || rowBytes_ + text.size() > TableReader::kMaxRowBytes) {
    rowFull_ = true;
    return;
  }
  if (col && row.size() < *col) row.resize(*col);
  rowBytes_ += text.size();
  row.push_back(std::move(text));
}

void SheetRows::rowEnded() {
  while (!row.empty() && row.back().empty()) row.pop_back();
  send(number, row);
}

// safe_ is built before book_ because members are initialized in declaration order, and book_
// reads safe_.path().
XLSXTableWorkbook::XLSXTableWorkbook(const std::filesystem::path& url)
    : safe_(PPTXParser::makeSafeURL(url.string())),
      book_(XLSXParser::workbook(safe_.path(), TableReader::kMaxTableMB)) {}

std::vector<TableReader::Sheet> XLSXTableWorkbook::sheets() const {
  std::vector<TableReader::Sheet> out;
  out.reserve(book_.sheets.size());
  for (const auto& s : book_.sheets) out.push_back({s.name, s.hidden, s.file});
  return out;
}

void XLSXTableWorkbook::streamSheet(const TableReader::Sheet& sheet,
                                    const TableReader::RowCallback& row) {
  SheetRows handler(book_.sharedStrings, book_.format, row);
  XLSXParser::streamEntry(sheet.file, safe_.path(), handler, documents::kWorkbookUnpackLimitMB,
                          TableReader::kMaxTableMB);
}

std::optional<std::filesystem::path> XLSXTableWorkbook::temporaryCopy() const {
  // nullopt when SafeURL holds no copy, so the reader's destructor deletes nothing.
  if (!safe_.copy()) return std::nullopt;
  return std::filesystem::path(*safe_.copy());
}

std::unique_ptr<TableReader> openTableReader(const std::filesystem::path& url) {
  if (DocumentFormats::lowerExtension(url.string()) == "xlsx") {
    return std::make_unique<TableReader>(url, std::make_unique<XLSXTableWorkbook>(url));
  }
  return std::make_unique<TableReader>(url);
}

}  // namespace zelk
