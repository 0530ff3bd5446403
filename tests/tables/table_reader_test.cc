// The streaming table reader over delimited files: encodings, the delimiter vote, the quote state
// machine, line numbers, stopping, hostile input and the external CSV suites.
#include "tables/table_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "json/json_value.h"
#include "test_support.h"

namespace zelk {
namespace {

using Rows = std::vector<std::pair<int64_t, std::vector<std::string>>>;
using Cells = std::vector<std::vector<std::string>>;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Rows readAll(const std::string& path, size_t stopAfter = SIZE_MAX) {
  Rows rows;
  TableReader reader(path);
  reader.readRows(nullptr, [&](int64_t number, const std::vector<std::string>& cells) {
    rows.emplace_back(number, cells);
    return rows.size() < stopAfter;
  });
  return rows;
}

Cells cellsOf(const Rows& rows) {
  Cells out;
  for (const auto& r : rows) out.push_back(r.second);
  return out;
}

Rows readBytes(const std::string& bytes, const std::string& name = "t.csv") {
  testing::TempDir dir;
  writeFile(dir.file(name), bytes);
  return readAll(dir.file(name));
}

std::string utf16(const std::string& ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    if (bigEndian)
      out += '\0', out += c;
    else
      out += c, out += '\0';
  }
  return out;
}

TEST(TableReader, FieldStateMachine) {
  struct Case {
    const char* name;
    std::string in;
    Rows out;
  } cases[] = {
      {"plain rows", "a,b\n1,2\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"last row without line feed", "a,b\n1,2", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"doubled quotes", "\"ha \"\"ha\"\" ha\",x\n", {{1, {"ha \"ha\" ha", "x"}}}},
      {"quote inside unquoted field", "ab\"c,d\"\n", {{1, {"ab\"c", "d\""}}}},
      {"quote after leading space", " \"x\",y\n", {{1, {" \"x\"", "y"}}}},
      {"text after closing quote", "\"ab\"cd,e\n", {{1, {"abcd", "e"}}}},
      {"quoted line feed skips a line number",
       "a,b\n\"x\ny\",2\n3,4\n",
       {{1, {"a", "b"}}, {2, {"x\ny", "2"}}, {4, {"3", "4"}}}},
      {"blank line is an empty row", "a\n\nb\n", {{1, {"a"}}, {2, {}}, {3, {"b"}}}},
      {"quoted empty field alone is an empty row", "\"\"\nb\n", {{1, {}}, {2, {"b"}}}},
      {"empty fields are kept", ",,\n", {{1, {"", "", ""}}}},
      {"CRLF line ends", "a,b\r\n1,2\r\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"carriage return in quotes kept", "\"a\r\nb\",c\r\n", {{1, {"a\r\nb", "c"}}}},
      {"delimiter in quotes", "\"a,b\",c\n", {{1, {"a,b", "c"}}}},
      {"a lone quote", "\"", {}},
      {"unterminated quote runs to the end", "a,\"b\nc", {{1, {"a", "b\nc"}}}},
      {"doubled quote at start", "\"\"\"a\"\"\",b\n", {{1, {"\"a\"", "b"}}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(readBytes(c.in), c.out) << c.name;
}

TEST(TableReader, ByteOrderMarks) {
  const std::string text = "name,amount\ncafé,12\n";
  Rows plain = readBytes(text);
  EXPECT_EQ(readBytes("\xEF\xBB\xBF" + text), plain);
  // UTF-16 with marks, written from the same text.
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (char c : std::string("name,amount\ncaf")) le += c, le += '\0', be += '\0', be += c;
  le += "\xE9";
  le += '\0';
  be += '\0';
  be += "\xE9";
  for (char c : std::string(",12\n")) le += c, le += '\0', be += '\0', be += c;
  EXPECT_EQ(readBytes(le), plain);
  EXPECT_EQ(readBytes(be), plain);
}

TEST(TableReader, Utf16ChunkBoundaryInsideCharacter) {
  // A surrogate pair (U+1F600) straddles the first 1 MiB chunk boundary: short lines of x up to
  // it, so that the last one ends in the split character.
  std::string le = "\xFF\xFE";
  std::string lastCell;
  size_t lines = 0;
  while (le.size() < TableReader::kChunkSize - 2) {
    if (lastCell.size() == 99) {
      le += "\n";
      lastCell.clear();
      ++lines;
    } else {
      le += "x";
      lastCell += "x";
    }
    le += '\0';
  }
  ASSERT_EQ(le.size(), TableReader::kChunkSize - 2);
  le += std::string("\x3D\xD8\x00\xDE", 4);  // D83D DE00, little-endian
  lastCell += "\xF0\x9F\x98\x80";
  for (char c : std::string(",z\n")) le += c, le += '\0';
  Rows rows = readBytes(le);
  ASSERT_EQ(rows.size(), lines + 1);
  EXPECT_EQ(rows.back(), (std::pair<int64_t, std::vector<std::string>>{
                             static_cast<int64_t>(lines + 1), {lastCell, "z"}}));
}

TEST(TableReader, Utf16CutInTheMiddleOfACharacter) {
  // The file ends after the high half of a surrogate pair: the rows before it are whole and the
  // half character is dropped.
  std::string cut = utf16("a,b\n1,x", false) + "\x3D\xD8";
  EXPECT_EQ(readBytes(cut), (Rows{{1, {"a", "b"}}, {2, {"1", "x"}}}));
  // Ending on an odd byte.
  std::string odd = utf16("a,b\n1,x", true) + std::string(1, '\0');
  EXPECT_EQ(readBytes(odd), (Rows{{1, {"a", "b"}}, {2, {"1", "x"}}}));
  // An unpaired low surrogate is one replacement character, not a lost chunk.
  std::string lone = utf16("a,", false) + std::string(
                                              "\0\xDC"
                                              "b\0\n\0",
                                              6);
  EXPECT_EQ(readBytes(lone), (Rows{{1,
                                    {"a",
                                     "\xEF\xBF\xBD"
                                     "b"}}}));
}

TEST(TableReader, FieldsFallBackToWindows1252) {
  Rows rows = readBytes("caf\xE9,na\xC3\xAFve,\x80uro\n");
  EXPECT_EQ(rows[0].second, (std::vector<std::string>{"café", "naïve", "€uro"}));
  // 0x81 is undefined in Windows-1252 and not UTF-8: the field becomes empty.
  EXPECT_EQ(readBytes("a\x81,b\n")[0].second, (std::vector<std::string>{"", "b"}));
}

TEST(TableReader, DelimiterVote) {
  struct Case {
    const char* name;
    std::string sample;
    const char* extension;
    char out;
  } cases[] = {
      {"semicolons with commas inside fields", "a;b;c\n1,5;2;x,y\n3;4,5;z\n", "csv", ';'},
      {"no candidate at all", "abc\ndef\n", "csv", ','},
      {"empty sample", "", "csv", ','},
      {"TSV in capitals whatever it holds", "a,b,c\n1,2,3\n", "TSV", '\t'},
      {"tabs", "a\tb\n1\t2\n", "txt", '\t'},
      {"pipes", "a|b|c\n1|2|3\n", "csv", '|'},
      {"a tie keeps the earlier candidate", "a,b;c\n", "csv", ','},
      {"agreement beats frequency", "a;b\n1;2\nx,y,z,w,v\n", "csv", ';'},
      {"empty lines are not counted", "a;b\n\n\n\n1;2\n", "csv", ';'},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TableReader::delimiter(c.sample, c.extension), c.out) << c.name;
  // The vote looks at 60 lines only: commas agree on 60 lines, semicolons on 70 later ones.
  std::string sample;
  for (int i = 0; i < 60; ++i) sample += "a,b\n";
  for (int i = 0; i < 70; ++i) sample += "a;b\n";
  EXPECT_EQ(TableReader::delimiter(sample, "csv"), ',');
  // A file named .tsv reads with tabs.
  EXPECT_EQ(cellsOf(readBytes("a,b\tc\n", "T.TSV")), (Cells{{"a,b", "c"}}));
}

TEST(TableReader, StopsWhenTheCallbackSaysSo) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += std::to_string(i) + ",x\n";
  testing::TempDir dir;
  writeFile(dir.file("t.csv"), text);
  Rows rows = readAll(dir.file("t.csv"), 1);
  EXPECT_EQ(rows, (Rows{{1, {"0", "x"}}}));
}

TEST(TableReader, MissingFileIsTheFileSystemsError) {
  testing::TempDir dir;
  try {
    readAll(dir.file("absent.csv"));
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(TableReader, WorkbookWithoutReaderIsUnreadable) {
  try {
    TableReader reader("/tmp/book.xlsx");
    FAIL() << "no error";
  } catch (const TableReader::ReadError& e) {
    EXPECT_EQ(e.kind, TableReader::ReadError::Kind::unreadable);
  }
}

// A stand-in for the workbook reader, to show rows flow through the seam.
class FakeWorkbook : public TableWorkbook {
 public:
  explicit FakeWorkbook(std::vector<TableReader::Sheet> sheets) : sheets_(std::move(sheets)) {}
  std::vector<TableReader::Sheet> sheets() const override { return sheets_; }
  void streamSheet(const TableReader::Sheet& sheet, const TableReader::RowCallback& row) override {
    for (int64_t i = 1; i <= 3; ++i)
      if (!row(i, {sheet.name, std::to_string(i)})) return;
  }

 private:
  std::vector<TableReader::Sheet> sheets_;
};

TEST(TableReader, WorkbookSheetsStreamThroughTheWorkbookReader) {
  TableReader reader("/tmp/book.xlsx",
                     std::make_unique<FakeWorkbook>(std::vector<TableReader::Sheet>{
                         {"First", false, "xl/worksheets/sheet1.xml"},
                         {"Second", true, "xl/worksheets/sheet2.xml"}}));
  ASSERT_EQ(reader.sheets().size(), 2u);
  EXPECT_TRUE(reader.sheets()[1].hidden);
  Cells rows;
  auto collect = [&](int64_t, const std::vector<std::string>& cells) {
    rows.push_back(cells);
    return rows.size() < 2;
  };
  reader.readRows(nullptr, collect);
  EXPECT_EQ(rows, (Cells{{"First", "1"}, {"First", "2"}}));
  rows.clear();
  reader.readRows(&reader.sheets()[1], collect);
  EXPECT_EQ(rows, (Cells{{"Second", "1"}, {"Second", "2"}}));

  TableReader empty("/tmp/book.xlsx",
                    std::make_unique<FakeWorkbook>(std::vector<TableReader::Sheet>{}));
  EXPECT_THROW(empty.readRows(nullptr, collect), TableReader::ReadError);
}

TEST(TableReader, FileOfOnlyQuotes) {
  // Quotes pair up into literal quotes inside one endless quoted field, which stays capped.
  Rows rows = readBytes(std::string(3 * 1024 * 1024 + 1, '"'));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].second.size(), 1u);
  EXPECT_TRUE(rows[0].second[0] == std::string(TableReader::kMaxFieldBytes, '"'));
  EXPECT_EQ(readBytes("\"\"\"\"\n\"\"\n"), (Rows{{1, {"\""}}, {2, {}}}));
}

TEST(TableReader, RowTextIsCappedWithoutShiftingCells) {
  // 200 fields of 100 KiB: the row keeps the fields that fit in 16 MiB and drops the rest, also
  // the short ones after them, so no cell lands in another column.
  std::string line;
  for (int i = 0; i < 200; ++i) line += std::string(100 * 1024, 'x') + ",";
  line += "tail\nnext\n";
  Rows rows = readBytes(line);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second.size(), TableReader::kMaxRowBytes / (100 * 1024));
  EXPECT_EQ(rows[0].second.back().size(), 100u * 1024);
  EXPECT_EQ(rows[1], (std::pair<int64_t, std::vector<std::string>>{2, {"next"}}));
}

long peakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(TableReader, VeryLongLineWithoutLineFeedStaysBounded) {
  // 256 MB (64 MB under the sanitizers) in one line: one field without delimiters, then fields
  // of 99 bytes each. Neither is held whole.
  const size_t total = (kSanitized ? 64u : 256u) * 1024 * 1024;
  testing::TempDir dir;
  const std::string plainPath = dir.file("plain.csv"), fieldsPath = dir.file("fields.csv");
  {
    std::string block(1 << 20, 'x');
    std::FILE* plain = std::fopen(plainPath.c_str(), "wb");
    ASSERT_NE(plain, nullptr);
    for (size_t n = 0; n < total; n += block.size())
      std::fwrite(block.data(), 1, block.size(), plain);
    std::fclose(plain);
    for (size_t i = 99; i < block.size(); i += 100) block[i] = ',';
    std::FILE* fields = std::fopen(fieldsPath.c_str(), "wb");
    ASSERT_NE(fields, nullptr);
    for (size_t n = 0; n < total; n += block.size())
      std::fwrite(block.data(), 1, block.size(), fields);
    std::fclose(fields);
  }
  long before = peakRssKb();
  Rows plain = readAll(plainPath);
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(plain[0].second.size(), 1u);
  EXPECT_EQ(plain[0].second[0].size(), TableReader::kMaxFieldBytes);

  size_t cells = 0, firstSize = 0;
  TableReader reader(fieldsPath);
  int rows = 0;
  reader.readRows(nullptr, [&](int64_t number, const std::vector<std::string>& row) {
    ++rows;
    EXPECT_EQ(number, 1);
    cells = row.size();
    firstSize = row.empty() ? 0 : row[0].size();
    return true;
  });
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(cells, TableReader::kMaxRowFields);
  EXPECT_EQ(firstSize, 99u);
  if (!kSanitized && before > 0) {
    long grown = peakRssKb() - before;
    EXPECT_LT(grown, 64 * 1024) << "peak RSS grew by " << grown << " KiB";
  }
}

// --- External suites ---

const std::string kCsvDir = std::string(ZELK_TESTDATA_DIR) + "/csv";

TEST(TableReaderSuites, CsvSpectrumRowsMatch) {
  const std::string dir = kCsvDir + "/csv-spectrum";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/csvs")) {
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    ++files;
    Cells rows = cellsOf(readAll(entry.path().string()));
    JSONValue expected = JSONValue::parse(readFile(dir + "/json/" + name + ".json"));
    ASSERT_TRUE(expected.isArray());
    const JSONArray& objects = *expected.array();
    ASSERT_FALSE(rows.empty());
    const std::vector<std::string>& header = rows[0];
    ASSERT_EQ(rows.size(), objects.size() + 1);
    for (size_t i = 0; i < objects.size(); ++i) {
      const JSONObject& want = *objects[i].object();
      ASSERT_EQ(rows[i + 1].size(), header.size()) << "row " << i + 1;
      ASSERT_EQ(want.size(), header.size());
      for (size_t k = 0; k < header.size(); ++k) {
        auto it = want.find(header[k]);
        ASSERT_NE(it, want.end()) << header[k];
        EXPECT_EQ(rows[i + 1][k], *it->second.string()) << "row " << i + 1 << " " << header[k];
      }
    }
  }
  EXPECT_EQ(files, 11);
}

TEST(TableReaderSuites, ExtraExpectedRowsMatch) {
  JSONValue all = JSONValue::parse(readFile(kCsvDir + "/EXTRA-EXPECTED.json"));
  // Where the reader deliberately reads otherwise; each is pinned below.
  const std::set<std::string> differ = {
      // UTF-16 without a byte-order mark is not recognised: it reads as bytes.
      "csv-jl/test/testfiles/test_utf16.csv", "csv-jl/test/testfiles/test_utf16_le.csv",
      "csv-jl/test/testfiles/test_utf16_be.csv",
      // Rows end at line feeds only; a lone carriage return is dropped outside quotes.
      "csv-jl/test/testfiles/test_mac_line_endings.csv",
      "csv-parser/test/fixtures/bench/mac-newlines.csv"};
  int matched = 0;
  for (const auto& [key, entry] : *all.object()) {
    if (key == "_note") continue;
    std::string path = key;
    if (path.rfind("csv-parser-js/", 0) == 0) path = "csv-parser/" + path.substr(14);
    if (differ.count(path)) continue;
    SCOPED_TRACE(path);
    Cells want;
    for (const JSONValue& row : *entry.object()->at("rows").array()) {
      std::vector<std::string> cells;
      for (const JSONValue& cell : *row.array()) cells.push_back(*cell.string());
      want.push_back(cells);
    }
    EXPECT_EQ(cellsOf(readAll(kCsvDir + "/" + path)), want);
    ++matched;
  }
  EXPECT_EQ(matched, 15);
}

TEST(TableReaderSuites, DeliberateDifferencesArePinned) {
  const std::string jl = kCsvDir + "/csv-jl/test/testfiles/";
  // Carriage returns alone end no row: the whole file is one row, the dropped CRs joining the
  // last cell of each line to the first of the next; a quote that then follows a letter is a
  // literal quote, so the quoted carriage return is dropped too.
  EXPECT_EQ(cellsOf(readAll(jl + "test_mac_line_endings.csv")),
            (Cells{{"col1", "col2", "col31", "2", "34", "5", "67", "8", "9"}}));
  EXPECT_EQ(cellsOf(readAll(kCsvDir + "/csv-parser/test/fixtures/bench/mac-newlines.csv")),
            (Cells{{"a", "b", "c1", "2", "3\"Once upona time\"", "5", "6"}}));
  // UTF-16 without a mark reads as bytes: the same number of rows and cells, with NUL bytes.
  for (const char* name : {"test_utf16.csv", "test_utf16_le.csv"}) {
    Cells rows = cellsOf(readAll(jl + name));
    ASSERT_GE(rows.size(), 4u) << name;
    EXPECT_EQ(rows[0][0], std::string("c\0o\0l\0"
                                      "1\0",
                                      8))
        << name;
  }
  Cells be = cellsOf(readAll(jl + "test_utf16_be.csv"));
  ASSERT_FALSE(be.empty());
  EXPECT_EQ(be[0][0], std::string("\0c\0o\0l\0"
                                  "1\0",
                                  9));
}

TEST(TableReaderSuites, EveryOtherFileStreams) {
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kCsvDir)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (path.find("/csv-spectrum/") != std::string::npos) continue;
    SCOPED_TRACE(path);
    size_t rows = 0;
    int64_t last = 0;
    EXPECT_NO_THROW({
      TableReader reader(entry.path());
      reader.readRows(nullptr, [&](int64_t number, const std::vector<std::string>&) {
        EXPECT_GT(number, last);
        last = number;
        ++rows;
        return true;
      });
    });
    if (entry.file_size() > 0 && readFile(path).find_first_not_of("\r\n") != std::string::npos) {
      EXPECT_GT(rows, 0u);
    }
    ++files;
  }
  EXPECT_GT(files, 100);
}

}  // namespace
}  // namespace zelk
