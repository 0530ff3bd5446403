// Number formats and the text of a number cell.
#include "documents/cell_format.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using Kind = CellFormat::Kind;

// The custom map adds kinds for ids it names but does not change a built-in one. Id 14 stays a
// date although the map gives it "0.00", while 164 and 165 take their kinds from their codes. Ids
// in neither place, like 200, are plain.
TEST(CellFormat, KindOfFormatIds) {
  std::map<int, std::string> custom = {{164, "yyyy-mm-dd;@"}, {14, "0.00"}, {165, "0.0"}};
  struct Case {
    int id;
    Kind kind;
  } cases[] = {{0, Kind::plain},   {9, Kind::percent},   {10, Kind::percent}, {14, Kind::date},
               {17, Kind::date},   {22, Kind::dateTime}, {18, Kind::time},    {21, Kind::time},
               {45, Kind::time},   {47, Kind::time},     {46, Kind::plain},   {164, Kind::date},
               {165, Kind::plain}, {200, Kind::plain}};
  for (const Case& c : cases) EXPECT_EQ(CellFormat::kind(c.id, custom), c.kind) << c.id;
}

// Only the first section counts, and quoted or backslash-escaped letters are skipped. A color tag
// such as [Red] adds nothing, while [h] counts as hours. A date needs a d or y. Date and time
// letters together make dateTime. An unclosed quote hides nothing, so its d still makes a date.
TEST(CellFormat, KindOfCustomCodes) {
  struct Case {
    const char* code;
    Kind kind;
  } cases[] = {
      {"yyyy-mm-dd;@", Kind::date},
      {"[h]:mm:ss", Kind::time},
      {"0.00%", Kind::percent},
      {"#,##0", Kind::plain},
      {"[Red]0.00", Kind::plain},
      {"dd/mm/yyyy hh:mm", Kind::dateTime},
      {"mm:ss", Kind::time},
      {"yyyy-mm-dd ss", Kind::dateTime},
      {"mmmm\" \"yyyy", Kind::date},
      {"[$-411]ggge\"\u5E74\"m\"\u6708\"d\"\u65E5\";@", Kind::date},
      {"\"days\" 0", Kind::plain},  // quoted letters don't count
      {"0\\d", Kind::plain},        // nor escaped ones
      {"_(* #,##0_);_(* (#,##0)", Kind::plain},
      {"0.0 \"%\"", Kind::plain},
      {"0;[Red]dd", Kind::plain},  // only the first section
      {"MMM", Kind::plain},        // month names alone carry no d or y
      {"General", Kind::plain},
      {"\"unterminated d", Kind::date},
      {"", Kind::plain},
  };
  for (const Case& c : cases) EXPECT_EQ(CellFormat::kindOfCode(c.code), c.kind) << c.code;
}

// In the 1900 system, serial 0 is 1899-12-31. Serial 60 is the 29 February 1900 that the system
// counts but the calendar lacks, so a date gives nullopt while a time is just midnight, and 61
// resumes at 1 March. In 1904 the year was a real leap year, and 42735 there is 44197 here, 1462
// days apart.
TEST(CellFormat, DateText) {
  struct Case {
    Kind kind;
    bool date1904;
    double x;
    std::optional<std::string> text;
  } cases[] = {
      {Kind::date, true, 0, "1904-01-01"},
      {Kind::date, false, 1, "1900-01-01"},
      {Kind::date, false, 59, "1900-02-28"},
      {Kind::date, false, 60, std::nullopt},
      {Kind::time, false, 60, "00:00"},
      {Kind::date, true, 60, "1904-03-01"},
      {Kind::date, false, 61, "1900-03-01"},
      {Kind::date, false, 0, "1899-12-31"},
      {Kind::dateTime, false, 45000.5, "2023-03-15 12:00"},
      {Kind::dateTime, false, 45000.000011574, "2023-03-15 00:00:01"},
      {Kind::time, false, 10.6320601851852, "15:10:10"},
      {Kind::date, false, 2958465, "9999-12-31"},
      {Kind::date, false, 2958466, std::nullopt},
      {Kind::date, false, -1, std::nullopt},
      {Kind::date, false, 44197, "2021-01-01"},
      {Kind::date, true, 42735, "2021-01-01"},
  };
  for (const Case& c : cases) {
    // 0.000011574 × 86400 rounds to 1 s, so seconds appear; 0.6320601851852 × 86400 = 54610 s =
    // 15:10:10. Serials below 0 or past 2958465 give nullopt.
    EXPECT_EQ(CellFormat::dateText(c.kind, c.date1904, c.x), c.text) << c.x;
  }
}

// At most fifteen significant digits, so float noise such as 0.30000000000000004 or
// 7.000000000000001 disappears. 1e-10 and 1e15 switch to exponent form.
TEST(CellFormat, Number) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {0.30000000000000004, "0.3"},
      {12.5, "12.5"},
      {100, "100"},
      {1.5e-5, "0.000015"},
      {1.23456789012345e-7, "0.000000123456789012345"},
      {1e-10, "1e-10"},
      {1e15, "1e+15"},
      {123456789012345.0, "123456789012345"},
      {-2.50, "-2.5"},
      {7.000000000000001, "7"},
      {0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(CellFormat::number(c.x), c.text) << c.x;
}

// Styles index the list: 0 plain, 1 percent, 2 date, 3 time. Percent scales by 100, so 0.125 gives
// 12.5%. Digit strings like 0042 come back as written, while the exponent form is cut to fifteen
// digits. Non-numbers pass through, and a lone hyphen or em dash becomes empty.
TEST(CellFormat, TextOfANumberCell) {
  CellFormat format{{Kind::plain, Kind::percent, Kind::date, Kind::time}, false};
  struct Case {
    const char* value;
    long long style;
    const char* text;
  } cases[] = {
      {"0.125", 1, "12.5%"},
      {"0.07", 1, "7%"},
      {"0.30000000000000004", 0, "0.3"},
      {"1234567890123456789", 0, "1234567890123456789"},
      {"1.23456789012345678E+3", 0, "1234.56789012346"},
      {"0042", 0, "0042"},
      {"60", 2, "60"},
      {"61", 2, "1900-03-01"},
      {"-5", 2, "-5"},  // outside the calendar: the plain number
      {"0.75", 3, "18:00"},
      {"abc", 1, "abc"},
      {"inf", 1, "inf"},
      {" 1", 1, " 1"},
      {"-", 1, ""},
      {"\u2014", 0, ""},
      {"2", 9, "2"},  // a style beyond the list is plain
      {"2", -1, "2"},
  };
  for (const Case& c : cases) EXPECT_EQ(format.text(c.value, c.style), c.text) << c.value;
}

}  // namespace
}  // namespace zelk
