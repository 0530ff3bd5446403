/*
 * Exercises the XLSX table reader through packages written into a temporary folder. Each test
 * builds a workbook from a WorkbookSpec, or edits the generated zip entries directly, then opens
 * it with openTableReader and collects the (row number, cells) pairs that readRows passes to its
 * callback. The expectations pin down several behaviours: row numbering across gaps, column
 * placement by cell reference, how typed and styled cells render as text, and stopping when the
 * callback returns false. They also cover sheet listing through TableLayout, the errors for broken
 * or entity-declaring packages, and the limits on references and field size. The last test checks
 * the column-letter parser on its own.
 */
#include "tables/xlsx_table_workbook.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "documents/document_parser.h"
#include "documents/zip_builder.h"
#include "tables/table_layout.h"
#include "test_support.h"

namespace zelk {
namespace {

using testing::SheetSpec;
using testing::TempDir;
using testing::WorkbookSpec;
using Rows = std::vector<std::pair<int64_t, std::vector<std::string>>>;

// Turns the spec into package entries and zips them inside the temporary folder, returning the
// full path so the test can open it.
std::string writeBook(const TempDir& dir, const std::string& name, const WorkbookSpec& spec) {
  std::string path = dir.file(name);
  testing::writeZip(path, testing::xlsxPackage(spec));
  return path;
}

// The callback always returns true, so every row is collected. A null sheet leaves the choice of
// sheet to readRows.
Rows readAll(TableReader& reader, const TableReader::Sheet* sheet = nullptr) {
  Rows rows;
  reader.readRows(sheet, [&](int64_t n, const std::vector<std::string>& cells) {
    rows.emplace_back(n, cells);
    return true;
  });
  return rows;
}

Rows readBook(const std::string& path) {
  auto reader = openTableReader(path);
  return readAll(*reader);
}

// ru_maxrss is the peak resident size of the process so far and never goes down, so the difference
// between two readings bounds the growth between them.
long peakRSSKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(XLSXTableWorkbook, SkippedRowsAndColumnsKeepTheirPlaces) {
  TempDir dir;
  std::string path = writeBook(
      dir, "gaps.xlsx",
      testing::withSheets({{"Data",
                            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c>"
                            "<c r=\"B1\" t=\"inlineStr\"><is><t>Amount</t></is></c></row>"
                            "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"C2\"><v> 3 </v></c>"
                            "<c r=\"D2\" t=\"inlineStr\"><is><t></t></is></c></row>"
                            "<row r=\"5\"><c r=\"B5\"><v>2</v></c></row>"
                            "<row><c><v>7</v></c></row>",
                            ""}}));
  // Rows 3 and 4 are absent from the XML but are still yielded, as empty rows, so numbering stays
  // consecutive. The row without an r attribute follows row 5 as row 6, and its unreferenced cell
  // lands in column A. In row 2, B is filled with an empty string, " 3 " is trimmed, and the empty
  // D2 at the end is dropped.
  Rows expected = {{1, {"Name", "Amount"}}, {2, {"1", "", "3"}}, {3, {}}, {4, {}},
                   {5, {"", "2"}},          {6, {"7"}}};
  EXPECT_EQ(readBook(path), expected);
}

TEST(XLSXTableWorkbook, CellsRenderAsThePersonSeesThem) {
  TempDir dir;
  WorkbookSpec spec = testing::withSheets(
      {{"S",
        "<row r=\"1\"><c t=\"s\"><v>1</v></c><c t=\"b\"><v>1</v></c><c t=\"e\"><v>#DIV/0!</v></c>"
        "<c s=\"1\"><v>45000</v></c><c s=\"2\"><v>0.125</v></c><c><v>0.30000000000000004</v></c>"
        "<c t=\"str\"><v>\u2014</v></c><c t=\"s\"><v>9</v></c></row>",
        ""}});
  // Shared strings are indexed from 0, so the t="s" cell with value 1 renders "one".
  spec.sharedStrings = {"zero", "one"};
  // Style index to number format id: s="1" uses format 14, so serial 45000 renders as 2023-03-15;
  // s="2" uses format 10, so 0.125 renders as 12.5%. The boolean 1 becomes TRUE and the error cell
  // renders empty.
  spec.cellXfs = {0, 14, 10};
  std::string path = writeBook(dir, "formats.xlsx", spec);
  // The index 9 is past the shared strings: an empty cell, so the row ends at 0.3.
  Rows expected = {{1, {"one", "TRUE", "", "2023-03-15", "12.5%", "0.3"}}};
  EXPECT_EQ(readBook(path), expected);
}

TEST(XLSXTableWorkbook, PrefixedElementsAndUntrimmedNewlines) {
  TempDir dir;
  auto entries = testing::xlsxPackage(testing::withSheets({{"S", "", ""}}));
  for (auto& e : entries) {
    if (e.name != "xl/worksheets/sheet1.xml") continue;
    // Swaps in a sheet whose elements all carry an x: prefix, so the reader must match elements by
    // local name. B1 still lands in the second column, and the tabs around "a b" are trimmed.
    e.data =
        "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<x:sheetData><x:row r=\"1\"><x:c r=\"B1\" t=\"inlineStr\"><x:is><x:t>\ta b\t</x:t>"
        "</x:is></x:c></x:row></x:sheetData></x:worksheet>";
  }
  std::string path = dir.file("prefixed.xlsx");
  testing::writeZip(path, entries);
  Rows expected = {{1, {"", "a b"}}};
  EXPECT_EQ(readBook(path), expected);
}

TEST(XLSXTableWorkbook, StopsAtTheFirstFalse) {
  TempDir dir;
  std::string rows;
  for (int r = 1; r <= 50; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c><v>" + std::to_string(r) + "</v></c></row>";
  std::string path = writeBook(dir, "many.xlsx", testing::withSheets({{"S", rows, ""}}));
  auto reader = openTableReader(path);
  int calls = 0;
  // The callback returns false on its first call, so no second row may be delivered.
  reader->readRows(nullptr, [&](int64_t, const std::vector<std::string>&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);

  // A gap of skipped rows stops too.
  std::string gap = writeBook(
      dir, "gap.xlsx", testing::withSheets({{"S", "<row r=\"900000\"><c><v>1</v></c></row>", ""}}));
  auto gapReader = openTableReader(gap);
  calls = 0;
  // The only row is 900000, so the reader first yields empty gap rows. The callback returns true
  // on calls 1 and 2 and false on call 3, so the gap filling must also honour the return value
  // instead of emitting all 899999 empty rows.
  gapReader->readRows(nullptr,
                      [&](int64_t, const std::vector<std::string>&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

TEST(XLSXTableWorkbook, SheetsInWorkbookOrderWithHiddenFlagAndData) {
  TempDir dir;
  std::string path = writeBook(
      dir, "sheets.xlsx",
      testing::withSheets({{"Summary", "<row r=\"1\"><c><v>1</v></c></row>", ""},
                           {"Blank", "<row r=\"1\"><c t=\"str\"><v>n/a</v></c></row>", ""},
                           {"Secret", "<row r=\"2\"><c><v>5</v></c></row>", "veryHidden"}}));
  auto reader = openTableReader(path);
  ASSERT_TRUE(reader->hasWorkbook());
  // Sheets are listed in workbook order, and veryHidden counts as hidden. The sheet named Blank is
  // expected to report no data even though it holds one text cell.
  auto infos = TableLayout::sheets(*reader);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].name, "Summary");
  EXPECT_TRUE(infos[0].hasData);
  EXPECT_FALSE(infos[0].hidden);
  EXPECT_EQ(infos[1].name, "Blank");
  EXPECT_FALSE(infos[1].hasData);
  EXPECT_EQ(infos[2].name, "Secret");
  EXPECT_TRUE(infos[2].hidden);
  EXPECT_TRUE(infos[2].hasData);
  Rows expected = {{1, {}}, {2, {"5"}}};
  // Reads the third sheet by pointer; its only row is 2, so an empty row 1 comes first.
  EXPECT_EQ(readAll(*reader, &reader->sheets()[2]), expected);
}

// A name with pattern characters is read in place: no clear-text copy is made.
TEST(XLSXTableWorkbook, PatternCharactersAreReadInPlace) {
  TempDir dir;
  std::string path =
      writeBook(dir, "report [draft]*?.xlsx",
                testing::withSheets({{"S", "<row r=\"1\"><c><v>42</v></c></row>", ""}}));
  auto reader = openTableReader(path);
  // The name contains [ ] * and ?, yet both safeURL and url must equal the path as written.
  EXPECT_EQ(reader->safeURL(), std::filesystem::path(path));
  EXPECT_EQ(reader->url(), std::filesystem::path(path));
  Rows expected = {{1, {"42"}}};
  EXPECT_EQ(readAll(*reader), expected);
}

TEST(XLSXTableWorkbook, BrokenPackagesFailToOpen) {
  TempDir dir;
  std::string notZip = dir.file("plain.xlsx");
  {
    FILE* f = std::fopen(notZip.c_str(), "w");
    std::fputs("Date,Amount\n", f);
    std::fclose(f);
  }
  try {
    // The file is plain text, not a zip, so opening must throw ParseError with the no-worksheets
    // detail.
    openTableReader(notZip);
    FAIL() << "opened a file that is no package";
  } catch (const DocumentParser::ParseError& e) {
    EXPECT_EQ(e.detail(), "No worksheets found in XLSX");
  }
  // A listed sheet whose entry is missing fails when rows are asked, and counts as empty.
  auto entries = testing::xlsxPackage(testing::withSheets({{"S", "<row r=\"1\"/>", ""}}));
  // The workbook still lists sheet1, but its entry is removed. Opening succeeds, reading rows
  // throws, and TableLayout::sheets reports hasData false instead of throwing.
  std::erase_if(entries, [](const auto& e) { return e.name == "xl/worksheets/sheet1.xml"; });
  std::string missing = dir.file("missing.xlsx");
  testing::writeZip(missing, entries);
  auto reader = openTableReader(missing);
  EXPECT_THROW(readAll(*reader), DocumentParser::ParseError);
  EXPECT_FALSE(TableLayout::sheets(*reader)[0].hasData);
}

TEST(XLSXTableWorkbook, HostileReferencesStayBounded) {
  TempDir dir;
  // A column far past the last one, a row number far past the last row, and a huge value.
  std::string huge(3 << 20, 'x');
  std::string path = writeBook(
      dir, "hostile.xlsx",
      testing::withSheets({{"S",
                            "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"ZZZZZZ1\"><v>2</v></c>"
                            "<c r=\"B1\"><v>3</v></c></row>"
                            "<row r=\"4000000000\"><c t=\"str\"><v>" +
                                huge + "</v></c></row>",
                            ""}}));
  Rows rows = readBook(path);
  ASSERT_EQ(rows.size(), 2u);
  // Only A1 survives in row 1. The out-of-range ZZZZZZ1 is dropped, and so is the B1 that follows
  // it.
  EXPECT_EQ(rows[0], (std::pair<int64_t, std::vector<std::string>>{1, {"1"}}));
  // Row number 4000000000 comes back as 2, the next row after 1.
  EXPECT_EQ(rows[1].first, 2);
  ASSERT_EQ(rows[1].second.size(), 1u);
  // The 3 MiB value is cut to exactly kMaxFieldBytes.
  EXPECT_EQ(rows[1].second[0].size(), TableReader::kMaxFieldBytes);
}

TEST(XLSXTableWorkbook, BillionLaughsSheetFailsInBoundedMemory) {
  TempDir dir;
  auto entries = testing::xlsxPackage(testing::withSheets({{"Bomb", "", ""}}));
  std::string dtd = "<!ENTITY lol \"lololololololololololol\">";
  // Each entity lolN holds ten references to the one before it, so lol12 would expand to 10^12
  // copies of the base text. The reader must refuse the DOCTYPE instead of expanding it.
  for (int i = 1; i <= 12; ++i) {
    std::string prev = i == 1 ? "lol" : "lol" + std::to_string(i - 1);
    dtd += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&" + prev + ";";
    dtd += "\">";
  }
  for (auto& e : entries) {
    if (e.name != "xl/worksheets/sheet1.xml") continue;
    e.data = "<?xml version=\"1.0\"?><!DOCTYPE worksheet [" + dtd +
             "]><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
             "<sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>&lol12;</t></is></c></row>"
             "</sheetData></worksheet>";
  }
  std::string path = dir.file("bomb.xlsx");
  testing::writeZip(path, entries);
  long before = peakRSSKiB();
  auto reader = openTableReader(path);
  try {
    readAll(*reader);
    FAIL() << "read a sheet that declares entities";
  } catch (const DocumentParser::ParseError& e) {
    EXPECT_EQ(e.detail(),
              "Could not read XLSX: xl/worksheets/sheet1.xml declares XML entities, which zelk "
              "does not expand for safety. Save the workbook again from Excel or LibreOffice and "
              "share that copy.");
  }
  // TableLayout::sheets hits the same refusal and reports the sheet as having no data rather than
  // throwing.
  EXPECT_FALSE(TableLayout::sheets(*reader)[0].hasData);
  // The readings are in KiB, so the bound 64 * 1024 allows at most 64 MiB of growth while the
  // package is opened and read.
  EXPECT_LT(peakRSSKiB() - before, 64 * 1024);
}

// A shared-string index past the table, or without one, is an empty cell: a sum over the column
// must not add indices up.
TEST(XLSXTableWorkbook, UnresolvedSharedStringsAreEmptyCells) {
  TempDir dir;
  std::string rows =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>5</v></c>"
      "<c r=\"C1\"><v>7</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\" t=\"s\"><v>5</v></c></row>";
  WorkbookSpec spec = testing::withSheets({{"S", rows, ""}});
  spec.sharedStrings = {"Label", "Second"};
  // B1 and B2 point at index 5, past the two strings, so they are empty. B2 is also the last cell
  // of row 2, so it is dropped, while C1's plain 7 stays.
  Rows expected = {{1, {"Label", "", "7"}}, {2, {"Second"}}};
  EXPECT_EQ(readBook(writeBook(dir, "short.xlsx", spec)), expected);
  spec.sharedStrings.clear();
  Rows withoutStrings = {{1, {"", "", "7"}}, {2, {}}};
  // With no shared-string table, every t="s" cell is empty, so row 2 has no cells at all.
  EXPECT_EQ(readBook(writeBook(dir, "none.xlsx", spec)), withoutStrings);
}

// An inline string is read by its "is" element, with or without the type attribute, as the
// whole-workbook text reads it: both go through one sheet parser.
TEST(XLSXTableWorkbook, InlineStringsReadLikeTheTextReader) {
  TempDir dir;
  std::string rows =
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>typed</t></is></c>"
      "<c r=\"B1\"><is><t>untyped</t></is></c><c r=\"C1\"><v> 4 </v></c></row>";
  std::string path = writeBook(dir, "inline.xlsx", testing::withSheets({{"S", rows, ""}}));
  Rows expected = {{1, {"typed", "untyped", "4"}}};
  EXPECT_EQ(readBook(path), expected);
  // The whole-workbook text gives a "## " line with the sheet name, then each row joined by
  // commas. The trimmed " 4 " shows the text path reads cells the same way.
  EXPECT_EQ(XLSXParser::parse(path), "## S\ntyped,untyped,4");
}

TEST(SheetRows, ColumnLetters) {
  struct Case {
    const char* reference;
    std::optional<size_t> column;
  } cases[] = {{"A1", 0},
               {"Z9", 25},
               {"AA3", 26},
               {"XFD1", 16383},
               {"a1", std::nullopt},
               {"12", std::nullopt},
               {"", std::nullopt},
               {"XFE1", TableReader::kMaxRowFields}};
  // Letters map base-26 from A = 0, so AA is 26 and XFD is 16383. XFE, one past XFD, maps to
  // kMaxRowFields. Lowercase letters, a reference with no letters, and an empty reference all give
  // nullopt.
  for (const auto& c : cases) EXPECT_EQ(SheetRows::column(c.reference), c.column) << c.reference;
}

}  // namespace
}  // namespace zelk
