/*
 * Turns an XLSX package into text, one "## name" section of CSV rows per sheet. workbookOf builds
 * the workbook first. It reads the shared-string table, the sheet list resolved through the
 * workbook relationships (or, when that yields nothing, worksheet entries found by name), and the
 * cell-format kinds. parsePackage then streams each sheet through a WorksheetParser, whose rows
 * are appended to TextBlocks. The XML handlers receive callbacks from an XMLStream and match
 * elements by local name. Budgets on shared strings, cells with values, output text and unpacked
 * bytes are shared across the parts and throw ParseError::parseFailure once passed.
 */
#include "documents/xlsx_parser.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "documents/csv_parser.h"
#include "documents/document_parser.h"
#include "documents/internal/office_xml.h"
#include "documents/office_package.h"
#include "documents/text_util.h"

namespace zelk {
namespace {

// A whole number as written: optional sign and decimal digits only, in range.
std::optional<long long> wholeNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  // The sign is consumed first. A lone "+" or "-", or empty text, is then refused by the next
  // check.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  unsigned long long n = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Allows magnitudes up to 2^63 so that the lowest long long can be written. At n =
    // 922337203685477580, the digit 8 passes and 9 is refused.
    if (n > (9223372036854775808ull - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (!negative && n > 9223372036854775807ull) return std::nullopt;
  // Negation is done in unsigned arithmetic. "-9223372036854775808" gives n = 2^63, and 0 - n
  // converts to the lowest long long.
  return negative ? static_cast<long long>(0 - n) : static_cast<long long>(n);
}

// Workbook parts are matched by local name: some writers put SpreadsheetML elements under a
// prefix (x:row, s:sheet), and such a workbook would otherwise read as empty.
std::string_view localName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// 10000000 as "10,000,000".
std::string grouped(size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose count of remaining digits is a multiple of 3. For
    // "4000000", that is before index 1 (6 left) and index 4 (3 left), giving "4,000,000".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// The refusal of a workbook past one of the budgets, with what to do instead.
[[noreturn]] void throwWorkbookBudget(const std::string& what) {
  throw DocumentParser::ParseError::parseFailure(
      "the workbook holds " + what +
      ", more than zelk reads from one workbook. Save the sheets "
      "you need as CSV files and read those, or ask table_question for figures over a CSV.");
}

bool isDashes(std::string_view v) { return v == "-" || v == "--" || v == "\u2014"; }

// Reads the digits after the last slash, skipping other characters, so "xl/worksheets/sheet12.xml"
// gives 12. Overflow gives 0.
unsigned long long digitsNumber(const std::string& entry) {
  size_t slash = entry.rfind('/');
  unsigned long long n = 0;
  for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < entry.size(); ++i) {
    char c = entry[i];
    if (c < '0' || c > '9') continue;
    unsigned long long digit = static_cast<unsigned long long>(c - '0');
    if (n > (~0ull - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

void SharedStringsParser::startElement(std::string_view qualifiedName, const char**) {
  std::string_view name = localName(qualifiedName);
  // Each "si" starts a new string. Only text inside "t" is collected, so text elsewhere in the
  // "si" is ignored.
  if (name == "si")
    currentValue.clear();
  else if (name == "t")
    inT = true;
}

void SharedStringsParser::endElement(std::string_view qualifiedName) {
  std::string_view name = localName(qualifiedName);
  if (name == "t") {
    inT = false;
  } else if (name == "si") {
    // Checked before the push, so exactly kMaxSharedStrings strings are accepted and one more
    // throws.
    if (strings.size() >= kMaxSharedStrings) {
      throwWorkbookBudget("more than " + grouped(kMaxSharedStrings) + " different texts");
    }
    strings.push_back(std::move(currentValue));
    currentValue.clear();
  }
}

void SharedStringsParser::characters(std::string_view text) {
  if (!inT) return;
  // Counts the text of all strings together, before appending, so the total can't pass
  // kMaxSharedStringBytes (256 MB) without throwing.
  bytes += text.size();
  if (bytes > kMaxSharedStringBytes) {
    throwWorkbookBudget("more than " + std::to_string(kMaxSharedStringBytes >> 20) +
                        " MB of text in its table of texts");
  }
  currentValue.append(text);
}

void WorkbookParser::startElement(std::string_view qualifiedName, const char** attributes) {
  std::string_view name = localName(qualifiedName);
  if (name == "workbookPr") {
    const char* v = documents::xmlAttribute(attributes, "date1904");
    std::string_view value = v ? v : "";
    // Only "1" or "true" selects the 1904 date system. An absent attribute keeps 1900.
    date1904 = value == "1" || value == "true";
  } else if (name == "sheet") {
    const char* rid = documents::xmlAttribute(attributes, "r:id");
    // A sheet without a relationship id can't be located and is left out.
    if (!rid) return;
    const char* sheetName = documents::xmlAttribute(attributes, "name");
    const char* state = documents::xmlAttribute(attributes, "state");
    // A missing name becomes "Sheet" plus the count of sheets kept so far plus one. Any state
    // other than "visible", or an absent state, marks the sheet hidden.
    sheets.push_back({sheetName ? sheetName : "Sheet" + std::to_string(sheets.size() + 1), rid,
                      std::string_view(state ? state : "visible") != "visible"});
  }
}

void RelationshipsParser::startElement(std::string_view qualifiedName, const char** attributes) {
  std::string_view name = localName(qualifiedName);
  if (name != "Relationship") return;
  const char* id = documents::xmlAttribute(attributes, "Id");
  const char* target = documents::xmlAttribute(attributes, "Target");
  // A later Relationship with the same Id replaces the earlier target.
  if (id && target) targets[id] = target;
}

void StylesParser::startElement(std::string_view qualifiedName, const char** attributes) {
  std::string_view name = localName(qualifiedName);
  // Custom formats are keyed by id. Ids outside int's range are dropped, and a missing formatCode
  // is kept as empty.
  if (name == "numFmt") {
    const char* id = documents::xmlAttribute(attributes, "numFmtId");
    std::optional<long long> n = id ? wholeNumber(id) : std::nullopt;
    if (n && *n >= INT32_MIN && *n <= INT32_MAX) {
      const char* code = documents::xmlAttribute(attributes, "formatCode");
      custom[static_cast<int>(*n)] = code ? code : "";
    }
  } else if (name == "cellXfs") {
    // "xf" elements also occur outside cellXfs. Only those inside it are collected, so a cell's
    // "s" attribute indexes xfs directly.
    inCellXfs = true;
  } else if (name == "xf" && inCellXfs) {
    const char* id = documents::xmlAttribute(attributes, "numFmtId");
    std::optional<long long> n = id ? wholeNumber(id) : std::nullopt;
    // A missing or out-of-range numFmtId counts as format 0, which keeps the xfs positions aligned
    // with the style indices.
    xfs.push_back(n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int>(*n) : 0);
  }
}

void StylesParser::endElement(std::string_view qualifiedName) {
  std::string_view name = localName(qualifiedName);
  if (name == "cellXfs") inCellXfs = false;
}

std::vector<CellFormat::Kind> StylesParser::kinds() const {
  std::vector<CellFormat::Kind> out;
  out.reserve(xfs.size());
  // The kinds keep xfs order, so a cell's style index selects its kind.
  for (int id : xfs) out.push_back(CellFormat::kind(id, custom));
  return out;
}

// Reads the letters in bijective base 26. For "AB12", A gives 1, then B gives 1*26 + 2 = 28; the
// digit ends the loop and the result is 27.
std::optional<size_t> SheetParser::column(std::string_view reference, size_t limit, bool anyCase) {
  size_t n = 0, letters = 0;
  for (char c : reference) {
    if (anyCase) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c < 'A' || c > 'Z') break;
    n = n * 26 + static_cast<size_t>(c - 'A' + 1);
    // Stopping as soon as n passes limit also keeps very long letter runs from overflowing n.
    if (n > limit) return limit;
    ++letters;
  }
  if (letters == 0) return std::nullopt;
  return n - 1;
}

void SheetParser::startElement(std::string_view qualifiedName, const char** attributes) {
  std::string_view name = localName(qualifiedName);
  if (name == "row") {
    rowStarted(documents::xmlAttribute(attributes, "r"));
  } else if (name == "c") {
    // Each "c" resets the cell state, so nothing carries over from the previous cell.
    value_.clear();
    const char* t = documents::xmlAttribute(attributes, "t");
    type_ = t ? t : "";
    const char* r = documents::xmlAttribute(attributes, "r");
    reference_ = r ? r : "";
    const char* s = documents::xmlAttribute(attributes, "s");
    // A non-numeric or overflowing "s" attribute falls back to style 0.
    style_ = s ? wholeNumber(s).value_or(0) : 0;
    inlineString_ = type_ == "inlineStr";
  } else if (name == "v") {
    inV_ = true;
  } else if (name == "is") {
    inlineString_ = true;
  } else if (name == "t") {
    // Text under "t" is taken only inside an inline string.
    if (inlineString_) inIs_ = true;
  }
}

void SheetParser::characters(std::string_view text) {
  if (!inV_ && !inIs_) return;
  // room is what is left below maxValueBytes_. The min keeps it at 0 instead of wrapping once the
  // value is full. With a limit of 10, 8 kept and 5 arriving, 2 are appended.
  size_t room = maxValueBytes_ - std::min(value_.size(), maxValueBytes_);
  value_.append(text.substr(0, room));
}

void SheetParser::endElement(std::string_view qualifiedName) {
  std::string_view name = localName(qualifiedName);
  if (name == "v") {
    inV_ = false;
  } else if (name == "t") {
    inIs_ = false;
  } else if (name == "c") {
    // The Cell views point into this parser's members, which is why they last only until cellEnded
    // returns.
    cellEnded({reference_, type_, style_, value_});
  } else if (name == "row") {
    rowEnded();
  }
}

std::optional<long> WorksheetParser::column(std::string_view reference) {
  std::optional<size_t> c = SheetParser::column(reference, kMaxColumns, true);
  // SheetParser::column returns kMaxColumns itself for XFE and beyond, so the >= check turns those
  // into nullopt.
  if (!c || *c >= static_cast<size_t>(kMaxColumns)) return std::nullopt;
  return static_cast<long>(*c);
}

void WorksheetParser::rowStarted(const char*) { currentRow.clear(); }

void WorksheetParser::cellEnded(const Cell& cell) {
  // A row has at most Excel's width of cells; a crafted one of millions is cut there.
  if (currentRow.size() >= static_cast<size_t>(kMaxColumns)) return;
  // The value is trimmed before it is read by type, so spaces around a shared-string index or a
  // number don't spoil it.
  std::string value(documents::trimWhitespace(cell.value));
  std::string text = XLSXParser::cellText(value, cell.type, cell.style, sharedStrings, format);
  // Only cells that yield text count against cellsLeft. Empty, error or unresolved cells are free.
  if (!text.empty()) {
    if (cellsLeft == 0) {
      throwWorkbookBudget("more than " + grouped(XLSXParser::kMaxTextCells) +
                          " cells with a value");
    }
    --cellsLeft;
  }
  std::optional<long> col = column(cell.reference);
  // Missing columns before the cell are filled with empty strings. With one cell kept and
  // reference "D5" (column 3), the row is resized to 3 and the cell lands at index 3. A reference
  // at or before the current end, or no reference, just appends.
  if (col && currentRow.size() < static_cast<size_t>(*col)) {
    currentRow.resize(static_cast<size_t>(*col));
  }
  currentRow.push_back(std::move(text));
}

void WorksheetParser::rowEnded() {
  // Trailing blank cells are dropped, so a row of only blanks ends up empty and is skipped.
  while (!currentRow.empty() && documents::trimWhitespace(currentRow.back()).empty()) {
    currentRow.pop_back();
  }
  if (currentRow.empty()) return;
  if (onRow)
    onRow(std::move(currentRow));
  else
    rows.push_back(std::move(currentRow));
  // Clearing after the move leaves the row in a known empty state for the next row.
  currentRow.clear();
}

namespace XLSXParser {

std::string cellText(std::string_view value, std::string_view type, long long style,
                     const std::vector<std::string>& sharedStrings, const CellFormat& format) {
  if (type == "s") {
    std::optional<long long> index = wholeNumber(value);
    // Only an index within the table resolves. A negative, non-numeric or too large index falls
    // through to the empty text.
    if (index && *index >= 0 && static_cast<unsigned long long>(*index) < sharedStrings.size()) {
      return sharedStrings[static_cast<size_t>(*index)];
    }
    // Never the index itself: a table tool would add indices up as if they were figures.
    return "";
  }
  if (type == "e") return "";
  if (type == "b") {
    if (value == "1") return "TRUE";
    if (value == "0") return "FALSE";
    return std::string(value);
  }
  // Untyped and "n" cells are numbers, shown through the cell format chosen by the style.
  if (type.empty() || type == "n") return format.text(value, style);
  // A text cell holding only "-", "--" or an em dash gives the empty text.
  if (isDashes(value)) return "";
  return std::string(value);
}

Workbook workbookOf(documents::ZipPackage* package, documents::UnpackBudget& budget) {
  Workbook book;
  {
    const std::string part = "xl/sharedStrings.xml";
    SharedStringsParser strings;
    documents::PartRead read =
        documents::streamPart(package, part, budget, strings, documents::OfficeFormat::xlsx);
    // A table of texts that is there but yields nothing would empty every text cell: the read
    // fails instead. Without the part, or past its first strings, the cells it can't give are
    // empty.
    if (strings.strings.empty() && package && package->contains(part) &&
        (read == documents::PartRead::failed || read == documents::PartRead::malformed)) {
      documents::throwUnreadablePart(documents::OfficeFormat::xlsx,
                                     part + ", which holds the workbook's text cells, is damaged");
    }
    book.sharedStrings = std::move(strings.strings);
  }
  std::optional<std::string> workbookXML, relsXML;
  if (package) {
    // The relationships are read only when workbook.xml is there, since they are useless without
    // it.
    workbookXML = package->read("xl/workbook.xml", budget);
    if (workbookXML) relsXML = package->read("xl/_rels/workbook.xml.rels", budget);
  }
  if (workbookXML && relsXML) {
    RelationshipsParser rels;
    documents::parsePart(*relsXML, "xl/_rels/workbook.xml.rels", rels,
                         documents::OfficeFormat::xlsx);
    WorkbookParser wb;
    documents::parsePart(*workbookXML, "xl/workbook.xml", wb, documents::OfficeFormat::xlsx);
    book.format.date1904 = wb.date1904;
    for (const WorkbookParser::Entry& entry : wb.sheets) {
      auto target = rels.targets.find(entry.relID);
      // A sheet whose relationship id has no target is skipped.
      if (target == rels.targets.end()) continue;
      const std::string& t = target->second;
      // A target starting with '/' is package-absolute and loses the slash. Others are taken
      // relative to xl/, so "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml".
      std::string file = !t.empty() && t.front() == '/' ? t.substr(1) : "xl/" + t;
      book.sheets.push_back({entry.name, std::move(file), entry.hidden});
    }
  }
  // Fallback when the sheet list gave nothing: every xl/worksheets/sheet*.xml entry, named Sheet1,
  // Sheet2 and so on in numeric order.
  if (book.sheets.empty()) {
    std::vector<std::string> files;
    if (package) {
      for (const std::string& name : package->entryNames()) {
        // Names that are empty or start with '-' are skipped.
        if (name.empty() || name.front() == '-' || name == "----") continue;
        if (name.rfind("xl/worksheets/sheet", 0) == 0 && name.size() >= 4 &&
            name.compare(name.size() - 4, 4, ".xml") == 0) {
          files.push_back(name);
        }
      }
    }
    // Sorting by the number puts sheet10 after sheet2. The stable sort keeps entry order for equal
    // numbers.
    std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      return digitsNumber(a) < digitsNumber(b);
    });
    for (size_t k = 0; k < files.size(); ++k) {
      book.sheets.push_back({"Sheet" + std::to_string(k + 1), files[k], false});
    }
    if (book.sheets.empty()) {
      throw DocumentParser::ParseError::parseFailure("No worksheets found in XLSX");
    }
  }
  // Without styles.xml, book.format.styles keeps its default.
  if (std::optional<std::string> styles =
          package ? package->read("xl/styles.xml", budget) : std::nullopt) {
    StylesParser parser;
    documents::parsePart(*styles, "xl/styles.xml", parser, documents::OfficeFormat::xlsx);
    book.format.styles = parser.kinds();
  }
  return book;
}

namespace {

// The workbook's text built in blocks and put together once: a string that doubles while it
// grows holds up to three times its final size at its last move, the blocks and the result
// together at most twice.
class TextBlocks {
 public:
  std::string& tail() {
    // A new block starts once the last one reaches kBlock (4 MiB). The reserve leaves an eighth of
    // headroom for the line that crosses that size.
    if (blocks_.empty() || blocks_.back().size() >= kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock + kBlock / 8);
    }
    return blocks_.back();
  }
  // Where the text ends now, to go back to.
  std::pair<size_t, size_t> mark() const {
    // The mark is the block count and the last block's length.
    return {blocks_.size(), blocks_.empty() ? 0 : blocks_.back().size()};
  }
  void rollback(std::pair<size_t, size_t> to) {
    // Drops the blocks added after the mark and cuts the marked block back to its length. A mark
    // taken with no blocks empties the text.
    blocks_.resize(to.first);
    if (!blocks_.empty()) blocks_.back().resize(to.second);
  }
  std::string take() {
    size_t total = 0;
    for (const std::string& b : blocks_) total += b.size();
    std::string out;
    out.reserve(total);
    for (std::string& b : blocks_) {
      out += b;
      // Each block's memory is freed as soon as it has been copied, which keeps the peak near
      // twice the text.
      std::string().swap(b);
    }
    blocks_.clear();
    return out;
  }

 private:
  static constexpr size_t kBlock = size_t{4} << 20;
  std::vector<std::string> blocks_;
};

std::string parsePackage(documents::ZipPackage* package) {
  // One unpack budget covers the workbook parts and every sheet.
  documents::UnpackBudget budget(documents::kWorkbookUnpackLimitMB);
  Workbook book = workbookOf(package, budget);
  book.format.everyStoredDigit = true;
  TextBlocks text;
  bool anySection = false;
  std::string line;
  // Each sheet's parser starts from what the earlier sheets left and hands its remainder back, so
  // the cell limit applies to the whole workbook.
  size_t cellsLeft = kMaxTextCells;  // shared by the sheets
  size_t textLeft = kMaxTextBytes;
  for (const Workbook::Sheet& sheet : book.sheets) {
    bool started = false;  // the section's title goes out with its first line
    WorksheetParser parser(book.sharedStrings, book.format);
    parser.cellsLeft = cellsLeft;
    parser.onRow = [&](std::vector<std::string>&& row) {
      line.clear();
      // A row that appendLine rejects produces no line and costs nothing.
      if (!CSVParser::appendLine(line, row, false)) return;
      // Cells padded out to a far column are text this read produces; they count as unpacked.
      if (!budget.take(line.size() + 1)) documents::throwUnpackLimit(sheet.file, budget.limitMB());
      if (line.size() + 1 > textLeft) {
        throwWorkbookBudget("more than " + std::to_string(kMaxTextBytes >> 20) + " MB of text");
      }
      textLeft -= line.size() + 1;
      std::string& out = text.tail();
      // The title is written with the first line, so a sheet without rows leaves no section.
      if (!started) {
        // Sections after the first are preceded by a blank line.
        if (anySection) out += "\n\n";
        out += "## ";
        out += sheet.name;
        if (sheet.hidden) out += " (hidden in the workbook)";
        started = anySection = true;
      }
      out.push_back('\n');
      out += line;
    };
    // A sheet that can't be read (a bad entry, corrupt data, a wrong checksum at its end) is
    // left out whole, with its title.
    auto before = text.mark();
    bool hadSection = anySection;
    // Only a failed read is rolled back. Other results keep the rows already produced.
    if (documents::streamPart(package, sheet.file, budget, parser, documents::OfficeFormat::xlsx) ==
        documents::PartRead::failed) {
      text.rollback(before);
      // Restoring anySection makes the next sheet's title follow the same rule as if the dropped
      // sheet had never started.
      anySection = hadSection;
    }
    cellsLeft = parser.cellsLeft;
  }
  return text.take();
}

}  // namespace

Workbook workbook(const std::string& path, std::optional<int> fileLimitMB) {
  auto package = documents::ZipPackage::openFile(path, fileLimitMB);
  // Each call gets a fresh unpack budget.
  documents::UnpackBudget budget(documents::kWorkbookUnpackLimitMB);
  return workbookOf(package.get(), budget);
}

std::string parse(const std::string& path) {
  return documents::readPackageFile(path, parsePackage);
}

std::string parseBytes(std::string_view bytes) {
  return documents::readPackageBytes(bytes, parsePackage);
}

void streamEntry(const std::string& name, const std::string& path, documents::XMLHandler& handler,
                 int limitMB, std::optional<int> fileLimitMB) {
  auto package = documents::ZipPackage::openFile(path, fileLimitMB);
  documents::UnpackBudget budget(limitMB);
  // A handler that stops the stream through keepGoing() counts as success here. Only a failed read
  // throws.
  if (documents::streamPart(package.get(), name, budget, handler, documents::OfficeFormat::xlsx) ==
      documents::PartRead::failed) {
    throw DocumentParser::ParseError::parseFailure("Failed to extract " + name);
  }
}

std::string extractEntry(const std::string& name, const std::string& path) {
  auto package = documents::ZipPackage::openFile(path);
  documents::UnpackBudget budget(documents::kWorkbookUnpackLimitMB);
  // A null package (not a zip archive) and a missing entry both end in the same failure.
  std::optional<std::string> bytes = package ? package->read(name, budget) : std::nullopt;
  if (!bytes) throw DocumentParser::ParseError::parseFailure("Failed to extract " + name);
  return std::move(*bytes);
}

}  // namespace XLSXParser
}  // namespace zelk
