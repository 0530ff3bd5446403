// The plain-text, CSV, JSON and HTML readers.
#include <gtest/gtest.h>

#include <fstream>

#include "documents/csv_parser.h"
#include "documents/document_parser.h"
#include "documents/html_readers.h"
#include "documents/json_readers.h"
#include "documents/read_error.h"
#include "documents/text_parser.h"
#include "json/json_value.h"
#include "test_support.h"

namespace zelk {
namespace {

using testing::TempDir;

// The ofstream temporary is flushed and closed at the end of its statement, so the file is
// complete before its path is returned.
std::string writeFile(const TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(TextParser, ReturnsTextUnchangedAndDecodesLatin1) {
  TempDir dir;
  // Leading and trailing spaces, tabs and CR LF all come back exactly as written.
  EXPECT_EQ(TextParser::parse(writeFile(dir, "a.txt", "  a\r\n\tb  ")), "  a\r\n\tb  ");
  // The byte 0xE9 is not valid UTF-8, so it is read as Latin-1 and returned as U+00E9 in UTF-8.
  EXPECT_EQ(TextParser::parse(writeFile(dir, "l.txt", "caf\xE9")), "caf\u00E9");
  try {
    TextParser::parse(dir.file("missing.txt"));
    FAIL();
  } catch (const DocumentParser::ParseError& e) {
    // The doubled phrase is expected: ParseError's message carries its own "Could not read file: "
    // prefix in front of the inner message.
    EXPECT_STREQ(e.what(), "Could not read file: Could not read file");
  }
}

TEST(CSVParser, DropsTheByteOrderMarkOnly) {
  TempDir dir;
  // Only the byte order mark is removed; quotes and the quoted comma pass through as written.
  EXPECT_EQ(CSVParser::parse(writeFile(dir, "a.csv", "\xEF\xBB\xBF\"a\",b\n1,\"2,3\"\n")),
            "\"a\",b\n1,\"2,3\"\n");
  // An upper-case .CSV extension still counts as CSV, and semicolons are not treated as
  // separators.
  EXPECT_EQ(CSVParser::parse(writeFile(dir, "b.CSV", "x;y\n")), "x;y\n");
}

TEST(CSVParser, ConvertsTSVByExtension) {
  TempDir dir;
  // The .TSV match ignores case, and the last row "q\tr" gets no newline added.
  EXPECT_EQ(CSVParser::parse(writeFile(dir, "a.TSV", "x\t\"a,b\"\t\t\nq\tr")), "x,\"a,b\"\nq,r");
}

TEST(CSVParser, TSVToCSV) {
  struct Case {
    const char* tsv;
    const char* csv;
  } cases[] = {
      {"x\t\"a,b\"\t\t", "x,\"a,b\""},                   // unquoted, re-quoted, trailing empties go
      {"a\tb\n\nc\td", "a,b\nc,d"},                      // a blank line in the middle is dropped
      {"a\tb\r\nc\td\r\n", "a,b\nc,d"},                  // CR LF is one break
      {"a\rb\u2028c\u0085d\fe\vf", "a\nb\nc\nd\ne\nf"},  // every line break
      {"\"say \"\"hi\"\"\"\tx", "\"say \"\"hi\"\"\",x"},
      {" a \t b\t", "a,b"},       // cells are trimmed
      {"\t\t", ""},               // only empties
      {"\"\"\t\"", ",\"\"\"\""},  // "" unquotes to empty; a lone quote stays
      {"a\t\tb", "a,,b"},         // inner empty fields stay
  };
  for (const Case& c : cases) EXPECT_EQ(CSVParser::csvFromTSV(c.tsv), c.csv) << c.tsv;
}

TEST(CSVParser, RowsToCSV) {
  // Cells with a comma, a quote or a newline are quoted. Rows of empty or blank cells are dropped,
  // as are trailing empty cells, and the output has no final newline.
  EXPECT_EQ(CSVParser::rowsToCSV({{"a", "b,c", "say \"x\"", "line\nbreak"},
                                  {"", "", ""},
                                  {" ", "\t"},
                                  {"1", "", "2", "", ""}}),
            "a,\"b,c\",\"say \"\"x\"\"\",\"line\nbreak\"\n1,,2");
  EXPECT_EQ(CSVParser::rowsToCSV({}), "");
}

TEST(JSONLeadingValue, Split) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> split;
  } cases[] = {
      {"{\"a\":1}\nlog line\n", std::make_pair("{\"a\":1}", "log line")},
      {"\xEF\xBB\xBF  [1,[2]] tail", std::make_pair("[1,[2]]", "tail")},
      {"{\"a\":\"}\\\"{\"} x", std::make_pair("{\"a\":\"}\\\"{\"}", "x")},
      {"{\"a\":1}", std::nullopt},  // no trailer: a plain value
      {"{\"a\":1}  \n ", std::nullopt},
      {"{\"a\": } x", std::nullopt},  // the leading value is not JSON
      {"{\"a\":1 x", std::nullopt},   // never closes
      {"x {\"a\":1}", std::nullopt},
      {"42 x", std::nullopt},
      {"[1} x", std::nullopt},  // brackets end the value but it doesn't parse
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = JSONLeadingValue::split(c.text);
    // Compare presence first so the value checks below run only when both sides have one.
    ASSERT_EQ(got.has_value(), c.split.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->json, c.split->first);
      EXPECT_EQ(got->trailer, c.split->second);
    }
  }
}

TEST(JSONReaders, ValueWithTrailerIsReturnedWhole) {
  TempDir dir;
  std::string text = "{\"rows\": [1, 2]}\nexported by tool 1.0\n";
  std::string path = writeFile(dir, "a.json", text);
  // The trailer does not cut the result: both readers return the file's full text.
  EXPECT_EQ(MCPTools::parseJSON(path), text);
  EXPECT_EQ(JSONDocumentParser::parse(path), text);
}

TEST(JSONReaders, FragmentsAreJSON) {
  TempDir dir;
  std::string path = writeFile(dir, "n.json", "42");
  EXPECT_EQ(MCPTools::parseJSON(path), "42");
  EXPECT_EQ(JSONDocumentParser::parse(path), "42");
}

TEST(JSONReaders, CutOffObjectFails) {
  TempDir dir;
  std::string path = writeFile(dir, "cut.json", "{\"a\": [1, 2");
  // On the tools path the parser's own JSONParseError escapes; the document path wraps it in
  // ParseError.
  EXPECT_THROW(MCPTools::parseJSON(path), JSONParseError);
  try {
    JSONDocumentParser::parse(path);
    FAIL();
  } catch (const DocumentParser::ParseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not read file: Invalid JSON: ", 0), 0u);
  }
}

TEST(JSONReaders, NotUTF8OnTheToolsPath) {
  TempDir dir;
  std::string path = writeFile(dir, "l.json", "\"caf\xE9\"");
  try {
    MCPTools::parseJSON(path);
    FAIL();
  } catch (const ReadError& e) {
    // The tools path reports invalid UTF-8 through ReadError, with its own message.
    EXPECT_STREQ(e.what(), "Failed to read file: Could not read JSON file");
  }
  EXPECT_THROW(JSONDocumentParser::parse(path), DocumentParser::ParseError);
}

TEST(JSONReaders, MissingFileIsTheFileSystemsError) {
  TempDir dir;
  // A missing file raises std::system_error on both paths, not either reader's own error type.
  EXPECT_THROW(MCPTools::parseJSON(dir.file("none.json")), std::system_error);
  EXPECT_THROW(JSONDocumentParser::parse(dir.file("none.json")), std::system_error);
}

TEST(JSONReaders, DeepNestingNeitherOverflowsNorFails) {
  TempDir dir;
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 100000 nested levels parse without overflowing the stack, and the same length shows the text
  // came back unchanged.
  EXPECT_EQ(MCPTools::parseJSON(writeFile(dir, "deep.json", deep)).size(), deep.size());
  std::string open = std::string(100000, '[') + " trailing";
  // An unclosed value followed by trailing text still fails, rather than being split off as a
  // leading value.
  EXPECT_THROW(MCPTools::parseJSON(writeFile(dir, "open.json", open)), JSONParseError);
}

TEST(HTMLReaders, ScriptOnlyPage) {
  TempDir dir;
  std::string path = writeFile(dir, "app.html", "<body><script>app()</script></body>");
  // The tools path returns empty text for a script-only page, while the document path below
  // refuses it.
  EXPECT_EQ(MCPTools::parseHTML(path), "");
  try {
    HTMLDocumentParser::parse(path);
    FAIL();
  } catch (const DocumentParser::ParseError& e) {
    EXPECT_STREQ(e.what(),
                 "Could not read file: No readable text found \u2014 file may be a "
                 "JavaScript-rendered app");
  }
  try {
    MCPTools::parseHTML(dir.file("none.html"));
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "Failed to read file: Could not read HTML file");
  }
}

}  // namespace
}  // namespace zelk
