// The workbook reader: the whole workbook as text (one "## " section of CSV per sheet), and
// the workbook's structure and entry streaming that the table reader builds on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/cell_format.h"
#include "documents/internal/zip_package.h"
#include "documents/xml_stream.h"

namespace zelk {

// Reads the shared-string table: one text per "si", the concatenation of its "t" pieces.
// Refuses a table past kMaxSharedStrings strings or kMaxSharedStringBytes of text (thrown as
// ParseError::parseFailure): each string costs a few dozen bytes of memory however short, so a
// small package of millions of one-letter strings would otherwise take gigabytes.
class SharedStringsParser : public documents::XMLHandler {
 public:
  static constexpr size_t kMaxSharedStrings = 4000000;
  static constexpr size_t kMaxSharedStringBytes = size_t{256} << 20;

  void startElement(std::string_view name, const char** attributes) override;
  void endElement(std::string_view name) override;
  void characters(std::string_view text) override;

  std::vector<std::string> strings;
  std::string currentValue;
  bool inT = false;
  size_t bytes = 0;  // text kept in strings so far
};

// Reads the sheet list and the date system of xl/workbook.xml.
class WorkbookParser : public documents::XMLHandler {
 public:
  struct Entry {
    std::string name, relID;
    bool hidden;
  };
  void startElement(std::string_view name, const char** attributes) override;

  std::vector<Entry> sheets;
  bool date1904 = false;
};

// Reads relationship id -> target.
class RelationshipsParser : public documents::XMLHandler {
 public:
  void startElement(std::string_view name, const char** attributes) override;
  std::map<std::string, std::string> targets;
};

// Reads the custom number formats and the number format of each cell format.
class StylesParser : public documents::XMLHandler {
 public:
  void startElement(std::string_view name, const char** attributes) override;
  void endElement(std::string_view name) override;
  // The kinds of the cell formats, in order.
  std::vector<CellFormat::Kind> kinds() const;

  std::map<int, std::string> custom;
  std::vector<int> xfs;
  bool inCellXfs = false;
};

// Reads one worksheet's XML cell by cell, for the readers that build rows out of the cells: the
// whole-workbook text below and the table reader's rows. Elements are matched by local name. A
// cell's value is the text of its "v" element, or of the "t" pieces of its "is" element.
class SheetParser : public documents::XMLHandler {
 public:
  // One cell as the sheet writes it; the views last until the handler returns.
  struct Cell {
    std::string_view reference;  // such as "B7"; empty when the cell has none
    std::string_view type;       // the "t" attribute: "s", "b", "e", "n", "str", "inlineStr", ...
    long long style = 0;         // the "s" attribute, 0 when absent or not a whole number
    std::string_view value;      // untrimmed, cut at the parser's maxValueBytes
  };

  // maxValueBytes: the most of one cell's value kept; the rest is read past.
  explicit SheetParser(size_t maxValueBytes = SIZE_MAX) : maxValueBytes_(maxValueBytes) {}

  void startElement(std::string_view name, const char** attributes) final;
  void endElement(std::string_view name) final;
  void characters(std::string_view text) final;

  // The 0-based column of a reference's leading letters ("A" 0, "AA" 26), `limit` for a column
  // at or past it; nullopt without a leading letter. Lowercase letters count only when
  // `anyCase` is set.
  static std::optional<size_t> column(std::string_view reference, size_t limit, bool anyCase);

 protected:
  // A "row" element opens; rowNumber is its "r" attribute, nullptr without one.
  virtual void rowStarted(const char* rowNumber) = 0;
  virtual void cellEnded(const Cell& cell) = 0;
  virtual void rowEnded() = 0;

 private:
  size_t maxValueBytes_;
  std::string value_, type_, reference_;
  long long style_ = 0;
  bool inV_ = false, inIs_ = false, inlineString_ = false;
};

// Reads a worksheet's rows as the texts a person sees: empty rows are left out. Each finished,
// non-empty row goes to onRow when it is set, otherwise into `rows`. A row keeps its first
// kMaxColumns cells.
class WorksheetParser : public SheetParser {
 public:
  WorksheetParser(const std::vector<std::string>& sharedStrings, const CellFormat& format)
      : sharedStrings(sharedStrings), format(format) {}
  bool keepGoing() override { return !stop; }

  // Columns past Excel's last (XFD) are treated as unknown, so a crafted reference can't pad
  // a row with billions of cells.
  static constexpr long kMaxColumns = 16384;
  // The 0-based column of a cell reference such as "AB12" (either case); nullopt without a
  // leading letter or past XFD.
  static std::optional<long> column(std::string_view reference);

  const std::vector<std::string>& sharedStrings;
  const CellFormat& format;
  std::function<void(std::vector<std::string>&&)> onRow;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> currentRow;
  bool stop = false;  // set by onRow's owner to end the parse
  // Cells with a value still allowed; one more is refused (ParseError::parseFailure).
  size_t cellsLeft = SIZE_MAX;

 protected:
  void rowStarted(const char* rowNumber) override;
  void cellEnded(const Cell& cell) override;
  void rowEnded() override;
};

namespace XLSXParser {

struct Workbook {
  struct Sheet {
    std::string name;
    std::string file;  // entry path inside the package, such as xl/worksheets/sheet1.xml
    bool hidden = false;
  };
  std::vector<Sheet> sheets;
  std::vector<std::string> sharedStrings;
  CellFormat format;
};

// The most cells with a value the whole-workbook text holds. The text and the optimizer's work on
// it grow with the cells, so a small package of millions of numbers is refused rather than turned
// into gigabytes; table_question streams the rows instead and has no such budget.
inline constexpr size_t kMaxTextCells = 10000000;
// The most text the whole-workbook read produces, in bytes. A shared string is stored once and
// may be shown by every cell, so a package of a few kilobytes can stand for gigabytes of text;
// the optimizer then holds several times the text, so this keeps one read within about 1 GB.
inline constexpr size_t kMaxTextBytes = size_t{128} << 20;

// Every sheet with rows, as "## {name}[ (hidden in the workbook)]\n{CSV}", joined by blank
// lines. Throws ParseError::parseFailure "No worksheets found in XLSX", the unpacked-size
// limit's message, "Could not read XLSX: ..." for a part that declares XML entities or a
// shared-strings part that is there but yields no string, and the workbook budgets' refusals
// (kMaxTextCells, kMaxTextBytes, the shared-string limits).
std::string parse(const std::string& path);
std::string parseBytes(std::string_view bytes);

// The workbook's sheets, shared strings and cell formats. Throws
// ParseError::parseFailure("No worksheets found in XLSX") or the "Could not read XLSX: ..."
// failures of parse().
// fileLimitMB: the package's size limit (FileLimit's when not given).
Workbook workbook(const std::string& path, std::optional<int> fileLimitMB = std::nullopt);

// Streams one entry's XML into the handler without holding the entry in memory; the handler's
// keepGoing() returning false stops the stream (a success). Throws
// ParseError::parseFailure("Failed to extract {entry}") when the entry can't be read, the
// unpacked-size limit's message past limitMB, or the refused-entities message.
void streamEntry(const std::string& name, const std::string& path, documents::XMLHandler& handler,
                 int limitMB = documents::kWorkbookUnpackLimitMB,
                 std::optional<int> fileLimitMB = std::nullopt);

// One entry's bytes; throws ParseError::parseFailure("Failed to extract {entry}").
std::string extractEntry(const std::string& name, const std::string& path);

// The text of one cell by its type attribute ("s", "b", "e", "n", "str", ...). A shared-string
// index that isn't in sharedStrings gives the empty text.
std::string cellText(std::string_view value, std::string_view type, long long style,
                     const std::vector<std::string>& sharedStrings, const CellFormat& format);

// The same as workbook() and parse() over an open package (nullptr: not a zip archive).
Workbook workbookOf(documents::ZipPackage* package, documents::UnpackBudget& budget);

}  // namespace XLSXParser
}  // namespace zelk
