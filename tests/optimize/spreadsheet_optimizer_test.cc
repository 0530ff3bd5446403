/*
 * Checks the spreadsheet optimizer from the smallest step up. parseCSVLine splits and trims one
 * record, and records cuts text into records. optimizeSheet cleans a parsed table, and optimize
 * runs the whole path over text that may hold titled sections. Every cleaning call takes a Removed
 * by reference and adds its counts to it, and the tests read those counters to see what was
 * dropped.
 */
#include "optimize/spreadsheet_optimizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelk {
namespace {

using SpreadsheetOptimizer::Removed;
using SpreadsheetOptimizer::Rows;

// Splits CSV-ish lines on commas without quoting rules, for building fixtures.
Rows table(const std::vector<std::string>& lines) {
  Rows rows;
  // Fixtures go through parseCSVLine, the splitter tested below, so quoting and trimming apply to
  // them as well; rows may differ in width.
  for (const std::string& line : lines) rows.push_back(SpreadsheetOptimizer::parseCSVLine(line));
  return rows;
}

std::string sheet(const std::vector<std::string>& lines, Removed& removed) {
  return SpreadsheetOptimizer::optimizeSheet(table(lines), removed);
}

// A number keeps every digit as written: a shorter decimal would be another figure.
TEST(SpreadsheetOptimizer, KeepsEveryDigitOfNumbers) {
  const char* cells[] = {"3.14159265", "0.000123456", "2.5000001",  "0.30000000000000004",  "-0.0",
                         "1.00000",    ".123456",     "1.5e999999", "1.7452406437283512E-2"};
  for (const char* cell : cells) {
    Removed removed;
    // The cell is written as ', 3.14159265 ', so the expected 'a,3.14159265' shows that the spaces
    // around a cell go while every digit, sign, exponent and trailing zero stays; dropping those
    // spaces counts as no removal.
    EXPECT_EQ(sheet({"Name,Value", std::string("a, ") + cell + " "}, removed),
              std::string("Name,Value\na,") + cell)
        << cell;
    EXPECT_EQ(removed.total(), 0) << cell;
  }
}

TEST(SpreadsheetOptimizer, SplitsCellsWithQuotesAndTrims) {
  struct Case {
    std::string record;
    std::vector<std::string> cells;
  } cases[] = {
      {"a,\"b,c\",d", {"a", "b,c", "d"}},
      {"\"he said \"\"hi\"\"\"", {"he said \"hi\""}},
      {"", {""}},
      {" a , b ", {"a", "b"}},
      {"a,", {"a", ""}},
      {"x\"y\"z,w", {"xyz", "w"}},
      {"\"open,cell", {"open,cell"}},
      {"\xC2\xA0"
       "padded\xE3\x80\x80,\t2",
       {"padded", "2"}},
  };
  // An unclosed quote runs to the end of the record and keeps its comma, and quotes inside an
  // unquoted cell vanish ('x"y"z' gives 'xyz'). An empty record is one empty cell, and a trailing
  // comma adds an empty last cell.
  for (const Case& c : cases) {
    EXPECT_EQ(SpreadsheetOptimizer::parseCSVLine(c.record), c.cells) << c.record;
  }
}

TEST(SpreadsheetOptimizer, RecordsKeepQuotedLineBreaksTogether) {
  using V = std::vector<std::string>;
  // Records come back raw, quotes included, so a quoted line break stays inside one record. An
  // unclosed quote takes the rest of the text, and every newline starts a record even when nothing
  // follows it.
  EXPECT_EQ(SpreadsheetOptimizer::records("a\n\"b\nc\"\nd"), (V{"a", "\"b\nc\"", "d"}));
  EXPECT_EQ(SpreadsheetOptimizer::records("a\n\"b\nc"), (V{"a", "\"b\nc"}));
  EXPECT_EQ(SpreadsheetOptimizer::records(""), (V{""}));
  EXPECT_EQ(SpreadsheetOptimizer::records("a\n\nb\n"), (V{"a", "", "b", ""}));
}

// A row goes only when it holds nothing: blanks, placeholder marks and instruction text. Any
// figure keeps it, zeros too.
TEST(SpreadsheetOptimizer, DropsOnlyRowsWithoutContent) {
  struct Case {
    std::string row;
    bool kept;
  } cases[] = {
      {"-,--,,N/A", false}, {"-,--,n/a,TBD", false}, {"Do not delete,,,", false},
      {"0,-,,N/A", true},   {"0,0,0,0", true},       {"-,--,$0.00,TBD", true},
      {"-,Alice,,", true},  {"x,,5,", true},         {"B,N,0,0.00", true},
      {",,,Y", true},       {"Total,,,", true},      {"-,,,2023", true},
  };
  for (const Case& c : cases) {
    Removed removed;
    // The header and the row of text always survive, so the output has two newlines when the
    // tested row stays and one when it goes.
    std::string out = sheet({"First,Name,Last,Note", "Carol,Jones,7,note", c.row}, removed);
    EXPECT_EQ(removed.emptyRows, c.kept ? 0 : 1) << c.row;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.kept ? 2 : 1) << c.row;
  }
}

// Two identical purchases are two purchases.
TEST(SpreadsheetOptimizer, KeepsRepeatedRows) {
  Removed removed;
  // The third purchase differs only by spaces and equals the first two once trimmed; all three
  // stay, while '-,-,-' and ',,' are dropped.
  std::string out = sheet({"Date,Item,Amount", "2024-03-02,Coffee,4.50", "2024-03-02,Coffee,4.50",
                           " 2024-03-02 , Coffee , 4.50", "-,-,-", ",,", "2024-03-03,Bread,2.99"},
                          removed);
  EXPECT_EQ(out,
            "Date,Item,Amount\n2024-03-02,Coffee,4.50\n2024-03-02,Coffee,4.50\n"
            "2024-03-02,Coffee,4.50\n2024-03-03,Bread,2.99");
  EXPECT_EQ(removed.repeatedRows, 0);
  EXPECT_EQ(removed.emptyRows, 2);  // the blank row and the row of dashes
}

// A column goes only when none of its cells, header included, holds anything: one-character
// flags and small quantities are data, and a header over empty cells still names a column.
TEST(SpreadsheetOptimizer, DropsOnlyBlankColumns) {
  Removed removed;
  EXPECT_EQ(
      sheet({"Name,Paid,,Qty,Price", "Ann,Y,,1,2.50", "Bob,N, ,9,3.75", "Cy,Y,,3,1.00"}, removed),
      "Name,Paid,Qty,Price\nAnn,Y,1,2.50\nBob,N,9,3.75\nCy,Y,3,1.00");
  EXPECT_EQ(removed.emptyColumns, 1);
  // The Notes header keeps its column. Its empty cells are last in their rows and are left off, so
  // the rows shrink without a column being counted.
  Removed headerOnly;
  EXPECT_EQ(sheet({"Name,Amount,Notes", "Ann,2.50,", "Bob,3.75, "}, headerOnly),
            "Name,Amount,Notes\nAnn,2.50\nBob,3.75");
  EXPECT_EQ(headerOnly.emptyColumns, 0);
  // Neither a column of 0 and n/a nor a 2023 header over empty cells counts as blank; empty cells
  // that are not last stay as ',,'.
  Removed placeholders;
  EXPECT_EQ(sheet({"Name,Empty,2023,Amount", "Alice,0,,100", "Bob,n/a,,200"}, placeholders),
            "Name,Empty,2023,Amount\nAlice,0,,100\nBob,n/a,,200");
  EXPECT_EQ(placeholders.emptyColumns, 0);
  Removed blank;
  EXPECT_EQ(sheet({"Name, ,2023,Amount", "Alice,,,100", "Bob, ,,200"}, blank),
            "Name,2023,Amount\nAlice,,100\nBob,,200");
  EXPECT_EQ(blank.emptyColumns, 1);
}

TEST(SpreadsheetOptimizer, BlanksInstructionCellsInDataButNotInTheHeader) {
  Removed removed;
  // The header's instruction text stays, while Alice's identical cell is blanked and counted once
  // in notes. 3.14159265 is left whole, so decimals stays zero.
  std::string out = sheet({"Name,Do not delete,Amount", "Alice,Do not delete,100",
                           "Bob,fine,3.14159265", "Cy,Please enter 2024 figures,5"},
                          removed);
  // Instruction text that holds a figure stays.
  EXPECT_EQ(out,
            "Name,Do not delete,Amount\nAlice,,100\nBob,fine,3.14159265\nCy,Please enter 2024 "
            "figures,5");
  EXPECT_EQ(removed.notes, 1);
  EXPECT_EQ(removed.decimals, 0);
}

TEST(SpreadsheetOptimizer, SmallSheets) {
  Removed removed;
  EXPECT_EQ(sheet({",,", " , "}, removed), "");
  EXPECT_EQ(removed.emptyRows, 2);
  EXPECT_EQ(sheet({" only ,row,"}, removed), "only,row");
  // A header and nothing but template rows leaves nothing.
  EXPECT_EQ(sheet({"Name,Amount", "-,N/A"}, removed), "");
  EXPECT_EQ(sheet({"Name,Amount", "-,0"}, removed), "Name,Amount\n-,0");
  EXPECT_EQ(SpreadsheetOptimizer::optimizeSheet({}, removed), "");
}

TEST(SpreadsheetOptimizer, WorkbookSectionsLoseEmptySheetsWithTheirTitles) {
  Removed removed;
  std::string text =
      "## Sheet1\nName,Amount\nAlice,100\nBob,200\n\n## Empty\n,,\n,\n## Single\nonly,row\n";
  // Each title is followed by a blank line, and one blank line parts the sections. The Empty
  // section loses both rows, counted in emptyRows, and its title goes with them.
  EXPECT_EQ(SpreadsheetOptimizer::optimize(text, removed),
            "## Sheet1\n\nName,Amount\nAlice,100\nBob,200\n\n## Single\n\nonly,row");
  EXPECT_EQ(removed.emptyRows, 2);
}

TEST(SpreadsheetOptimizer, TextWithoutTitlesAndQuotedLineBreaks) {
  Removed removed;
  std::string text = "Name,Note\nAlice,\"first line\nsecond line\"\nBob,\"a, b\"";
  // The quoted line break becomes a space and its quotes go, but a cell holding a comma is written
  // quoted again so that it stays one cell.
  EXPECT_EQ(SpreadsheetOptimizer::optimize(text, removed),
            "Name,Note\nAlice,first line second line\nBob,\"a, b\"");
  EXPECT_EQ(SpreadsheetOptimizer::optimize("", removed), "");
  // Rows before the first title form a section of their own.
  EXPECT_EQ(SpreadsheetOptimizer::optimize("lead,row\n## S\nx,y", removed),
            "lead,row\n\n## S\n\nx,y");
}

TEST(SpreadsheetOptimizer, RemovedAddsUp) {
  // Removed holds five counts; += adds them pairwise and total sums them: 2+3+4+5+6 = 20.
  Removed a{1, 2, 3, 4, 5};
  a += Removed{1, 1, 1, 1, 1};
  EXPECT_EQ(a, (Removed{2, 3, 4, 5, 6}));
  EXPECT_EQ(a.total(), 20);
}

TEST(SpreadsheetOptimizer, SurvivesHostileCells) {
  Removed removed;
  std::string longCell(200000, '_');
  // A 200000-character cell is followed by an opening quote and 100000 more quote marks with none
  // closing; the test asks only that optimize returns and that the earlier figure survives.
  std::string text = "H1,H2\n" + longCell + ",1.5\n\"" + std::string(100000, '"') + "\n";
  std::string out = SpreadsheetOptimizer::optimize(text, removed);
  EXPECT_NE(out.find("1.5"), std::string::npos);
}

}  // namespace
}  // namespace zelk
