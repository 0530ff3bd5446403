// Columns of prose read one after another, from word boxes laid out as poppler gives them; table
// rows and pages without columns are left to the physical layout.
#include "documents/internal/reading_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zelk {
namespace {

using documents::PlacedWord;

constexpr double kSize = 10;     // font size of the body text
constexpr double kPitch = 12;    // baseline to baseline
constexpr double kColumn = 200;  // width a column's lines wrap at

// One line of words from `left` on `baseline`: a character is half the font size wide and a
// space a quarter, boxes from the ascent to the descent as poppler gives them.
void place(std::vector<PlacedWord>& page, const std::string& text, double left, double baseline,
           double size = kSize) {
  std::istringstream in(text);
  std::string word;
  double x = left;
  while (in >> word) {
    double width = 0.5 * size * static_cast<double>(word.size());
    page.push_back({word, x, x + width, baseline - 0.9 * size, baseline + 0.2 * size, size});
    x += width + 0.25 * size;
  }
}

// The width `place` gives a line.
double placedWidth(const std::string& line) {
  size_t spaces = static_cast<size_t>(std::count(line.begin(), line.end(), ' '));
  return 0.5 * kSize * static_cast<double>(line.size() - spaces) +
         0.25 * kSize * static_cast<double>(spaces);
}

// The text wrapped into lines no wider than a column, as a word processor wraps it. A paragraph
// ends on a short row (a word is added until it does), so it doesn't run on into the next column.
std::vector<std::string> wrap(std::string text, double width = kColumn) {
  for (;;) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string word, line;
    while (in >> word) {
      std::string longer = line.empty() ? word : line + " " + word;
      if (!line.empty() && placedWidth(longer) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = longer;
      }
    }
    lines.push_back(line);
    if (placedWidth(line) < 0.6 * width) return lines;
    text += " Agreed.";
  }
}

// Lines down a column from `top`; returns the baseline after the last.
double column(std::vector<PlacedWord>& page, const std::vector<std::string>& lines, double left,
              double top) {
  for (const std::string& line : lines) {
    place(page, line, left, top);
    top += kPitch;
  }
  return top;
}

// Lines joined by spaces: the rows of a paragraph come back as one line.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : " ") + line;
  return out;
}

const std::string kLeft =
    "The council approved a budget of 4,250,000 for the coming year after a long debate about "
    "road repairs and the new library branch that opens in the spring of next year.";
const std::string kRight =
    "Residents asked for longer hours at the swimming pool and the council agreed to study the "
    "cost of staff before the summer season begins in the month of June.";

TEST(ReadingOrder, ColumnsAreReadOneAfterAnother) {
  std::vector<std::string> left = wrap(kLeft), right = wrap(kRight);
  std::vector<PlacedWord> page;
  place(page, "Town Council Meeting Minutes of the Fourteenth of March", 50, 60, 16);
  column(page, left, 50, 100);
  column(page, right, 50 + kColumn + 20, 100);
  double below = 100 + kPitch * static_cast<double>(std::max(left.size(), right.size())) + 30;
  place(page, "Signed by the clerk of the council on the fifteenth of March 2024 in the town hall",
        50, below);
  EXPECT_EQ(documents::readingOrderText(page),
            "Town Council Meeting Minutes of the Fourteenth of March\n\n" + joined(left) + "\n" +
                joined(right) +
                "\n\nSigned by the clerk of the council on the fifteenth of March 2024 in the "
                "town hall");
}

TEST(ReadingOrder, OffsetBaselinesAndALongerLeftColumn) {
  // The left column runs on below the right one, and the right one's lines sit half a line
  // lower, so no row of the page holds both columns.
  std::vector<std::string> left = wrap(kLeft + " " + kLeft), right = wrap(kRight);
  std::vector<PlacedWord> page;
  double end = column(page, left, 50, 100);
  column(page, right, 50 + kColumn + 20, 100 + kPitch / 2);
  // A heading under the columns, apart by a gap, comes after both of them.
  place(page, "Next meeting", 50, end + 24, 13);
  EXPECT_EQ(documents::readingOrderText(page),
            joined(left) + "\n" + joined(right) + "\n\nNext meeting");
}

TEST(ReadingOrder, AParagraphRunsOnFromTheFootOfOneColumnToTheHeadOfTheNext) {
  std::vector<std::string> rows = wrap(kLeft + " " + kRight);
  std::vector<std::string> left(rows.begin(), rows.begin() + 4),
      right(rows.begin() + 4, rows.end());
  std::vector<PlacedWord> page;
  column(page, left, 50, 100);
  column(page, right, 50 + kColumn + 20, 100);
  EXPECT_EQ(documents::readingOrderText(page), joined(rows));
}

TEST(ReadingOrder, ThreeColumns) {
  std::vector<std::string> a = wrap(kLeft, 140), b = wrap(kRight, 140), c = wrap(kLeft, 140);
  std::vector<PlacedWord> page;
  column(page, a, 40, 100);
  column(page, b, 40 + 155, 100);
  column(page, c, 40 + 310, 100);
  EXPECT_EQ(documents::readingOrderText(page), joined(a) + "\n" + joined(b) + "\n" + joined(c));
}

TEST(ReadingOrder, ADateAboveTheRightColumnStaysAbove) {
  std::vector<std::string> left = wrap(kLeft), right = wrap(kRight);
  std::vector<PlacedWord> page;
  place(page, "14 March 2024", 350, 70);
  column(page, left, 50, 100);
  column(page, right, 50 + kColumn + 20, 100);
  EXPECT_EQ(documents::readingOrderText(page),
            "14 March 2024\n\n" + joined(left) + "\n" + joined(right));
}

// Pages whose aligned gaps are a table's, not a gutter between prose: left as laid out.
TEST(ReadingOrder, TablesAreNoColumns) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<std::string, double>>> rows;  // cells and their left edges
  };
  const std::vector<Case> cases = {
      {"labels and amounts",
       {{{"Opening balance", 50}, {"1,200.00", 400}},
        {{"Deposit from employer", 50}, {"3,250.00", 400}},
        {{"Rent", 50}, {"-2,450.00", 400}},
        {{"Grocery store purchase", 50}, {"-86.12", 400}},
        {{"Closing balance", 50}, {"1,913.88", 400}},
        {{"Interest earned this month", 50}, {"0.75", 400}}}},
      {"two columns of label and amount pairs",
       {{{"Previous balance", 50}, {"$4,812.15", 180}, {"Credit limit", 300}, {"$12,000.00", 430}},
        {{"Payments", 50}, {"-$1,200.00", 180}, {"Available credit", 300}, {"$6,543.60", 430}},
        {{"Purchases", 50}, {"+$1,789.35", 180}, {"Cash access line", 300}, {"$3,000.00", 430}},
        {{"Fees charged", 50}, {"+$39.00", 180}, {"Minimum payment", 300}, {"$145.00", 430}},
        {{"New balance", 50}, {"$5,456.40", 180}, {"Days in cycle", 300}, {"30", 430}}}},
      {"descriptions with amounts in three columns",
       {{{"Office chairs for the new meeting room", 50},
         {"412.50", 330},
         {"2", 420},
         {"825.00", 480}},
        {{"Standing desk with a walnut top", 50}, {"610.00", 330}, {"1", 420}, {"610.00", 480}},
        {{"Monitor arms for the two desks", 50}, {"89.95", 330}, {"2", 420}, {"179.90", 480}},
        {{"Delivery and assembly of furniture", 50},
         {"120.00", 330},
         {"1", 420},
         {"120.00", 480}}}},
  };
  for (const Case& c : cases) {
    std::vector<PlacedWord> page;
    double baseline = 100;
    for (const auto& row : c.rows) {
      for (const auto& [text, left] : row) place(page, text, left, baseline);
      baseline += kPitch;
    }
    EXPECT_EQ(documents::readingOrderText(page), std::nullopt) << c.name;
  }
}

TEST(ReadingOrder, OneColumnIsLeftToThePhysicalLayout) {
  std::vector<PlacedWord> page;
  column(page, wrap(kLeft + " " + kRight, 450), 50, 100);
  EXPECT_EQ(documents::readingOrderText(page), std::nullopt);
  EXPECT_EQ(documents::readingOrderText({}), std::nullopt);
}

TEST(ReadingOrder, ScriptsInAColumnStayOnTheirLines) {
  std::vector<std::string> left = wrap(kLeft), right = wrap(kRight);
  std::vector<PlacedWord> page;
  column(page, left, 50, 100);
  column(page, right, 50 + kColumn + 20, 100);
  // A footnote mark raised after the last word of the left column's first line.
  size_t last = 0;
  while (page[last + 1].top == page[0].top) ++last;
  const PlacedWord host = page[last];
  page.push_back({"1", host.right, host.right + 3, host.top - 3, host.top + 3.5, 6});
  std::string expectedLeft = joined(left);
  // (the row ends in a figure, which the mark stays apart from)
  ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(left[0].back())));
  expectedLeft.insert(left[0].size(), " 1");
  EXPECT_EQ(documents::readingOrderText(page), expectedLeft + "\n" + joined(right));
}

TEST(ReadingOrder, ATableInAColumnKeepsItsRows) {
  std::vector<std::string> left = wrap(kLeft), right = wrap(kRight);
  std::vector<PlacedWord> page;
  double y = column(page, left, 50, 100);
  // Label and amount rows under the left column's prose, amounts at its right edge.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Road repairs", "1,200,000"}, {"Library branch", "2,650,000"}, {"Reserve", "400,000"}};
  for (const auto& [label, amount] : rows) {
    place(page, label, 50, y);
    place(page, amount, 50 + kColumn - 5 * static_cast<double>(amount.size()), y);
    y += kPitch;
  }
  column(page, right, 50 + kColumn + 20, 100);
  EXPECT_EQ(documents::readingOrderText(page),
            joined(left) +
                "\nRoad repairs  1,200,000\nLibrary branch  2,650,000\nReserve  400,000\n" +
                joined(right));
}

TEST(ReadingOrder, OnlyLayoutsWithAnAlignedWideGapMayHoldColumns) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"The council met     Residents asked\nto approve a        for longer hours\n"
       "budget of 4,250    at the pool and\n",
       true},
      // the right column alone on a row, half a line lower
      {"The council met     Residents asked\n                    for longer hours\n"
       "budget of 4,250    at the pool and\n",
       true},
      {"Opening balance            1,200.00\nRent                      -2,450.00\n", false},
      {"A paragraph of text that runs across the page\nwith single spaces only between words\n"
       "and nothing set apart\n",
       false},
      {"", false},
  };
  for (const auto& [layout, may] : cases) {
    EXPECT_EQ(documents::mayHoldColumns(layout), may) << layout;
  }
}

}  // namespace
}  // namespace zelk
