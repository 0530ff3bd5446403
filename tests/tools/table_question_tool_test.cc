/*
 * Tests the table_question tool: argument checks and refusals, CSV and workbook layouts, compact
 * answer text, the layout cache and its key, hidden sensitive columns, cancellation with progress
 * reports, and memory use on oversized or malformed files. Most tests go through ask, which calls
 * MCPTools::tableQuestion and parses the returned JSON text into an object. The fixture clears the
 * process-wide layout cache before each test, so a layout cached by one test cannot answer
 * another. Files go into a per-test temporary folder, and preferences into an isolated home. The
 * last test runs the real program over standard input with JSON-RPC lines, then reads back the
 * ledger it wrote with SQLite.
 */
#include "tools/table_question_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "documents/zip_builder.h"
#include "json/json_value.h"
#include "session/session_driver.h"
#include "tables/table_reader.h"
#include "test_support.h"

namespace zelk {
namespace {

using testing::IsolatedHome;
using testing::ScopedEnv;
using testing::TempDir;

// Binary mode keeps the bytes exactly as given, which the UTF-16 and byte-count tests depend on;
// the stream is a temporary, so it is flushed and closed before the function returns.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// If the tool's text is not a JSON object, the EXPECT fails and an empty object is returned. The
// caller then sees "<key missing>" placeholders from str instead of crashing on a lookup.
JSONObject ask(const JSONObject& arguments) {
  std::string text = MCPTools::tableQuestion(arguments);
  JSONValue value = JSONValue::parse(text);
  EXPECT_TRUE(value.isObject()) << text;
  return value.isObject() ? *value.object() : JSONObject{};
}

// A missing or non-string member yields a readable placeholder such as "<status missing>", so a
// failing EXPECT_EQ shows which key was absent rather than dereferencing null.
std::string str(const JSONObject& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->second.string() ? *it->second.string() : "<" + key + " missing>";
}

// Precondition: json must parse to an object; the result of object() is dereferenced unchecked.
JSONObject question(const std::string& json) { return *JSONValue::parse(json).object(); }

// A plain table: Region, Amount; `rows` data rows.
std::string salesCSV(int rows) {
  // Even rows are South and odd rows North, and each amount is the row index plus .50. For
  // example, rows 0 and 1 give "South,0.50" and "North,1.50".
  std::string csv = "Region,Amount\n";
  for (int i = 0; i < rows; ++i) csv += (i % 2 ? "North," : "South,") + std::to_string(i) + ".50\n";
  return csv;
}

void setModified(const std::string& path, time_t seconds) {
  // The first timespec is the access time, left unchanged by UTIME_OMIT. The second sets the
  // modification time to whole seconds with zero nanoseconds, so the cache tests control the date
  // part of the layout key exactly.
  struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void writePrefs(const IsolatedHome& home, const std::string& json) {
  // Preferences are read from prefs.json under the isolated home's support folder; the folder may
  // not exist yet, so it is created first.
  std::filesystem::create_directories(home.supportDir());
  writeText(home.supportDir() + "/prefs.json", json);
}

std::string columnType(const JSONObject& layout, size_t i) {
  const JSONArray* columns = layout.at("columns").array();
  if (!columns || i >= columns->size()) return "<none>";
  return *columns->at(i).find("type")->string();
}

long peakRSSKiB() {
  struct rusage usage {};
  // ru_maxrss is the process's peak resident size so far, not its current size. A difference of
  // two readings therefore shows only growth past any earlier peak.
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class TableQuestionTool : public ::testing::Test {
 protected:
  // The layout cache is shared by the whole process. Clearing it here stops layouts cached by
  // earlier tests from answering this one.
  void SetUp() override { MCPTools::clearLayouts(); }
  IsolatedHome home_;
  TempDir dir_;
};

TEST_F(TableQuestionTool, RefusalsBeforeAndAroundTheFile) {
  std::string csv = dir_.file("sales.csv");
  writeText(csv, salesCSV(4));
  // A directory whose name ends in .csv checks that the tool refuses by what the path is, not by
  // its extension.
  std::filesystem::create_directories(dir_.file("folder.csv"));
  const std::string wrongFormat =
      "table_question reads CSV, TSV and Excel (.xlsx) files. For a table inside a PDF, Word or "
      "other document, use smart_select.";
  struct Case {
    std::string what;
    JSONObject arguments;
    std::string message;
  };
  // The PDF case also carries a question, and still gets the format message: the format is checked
  // before the question. None of these refusals carries a "rule" member, which only hidden-column
  // refusals have.
  std::vector<Case> cases = {
      {"no file_path", {}, "file_path is needed: a .csv, .tsv or .xlsx file"},
      {"file_path not a string",
       {{"file_path", 12}},
       "file_path is needed: a .csv, .tsv or .xlsx file"},
      {"an .xls file", {{"file_path", "/tmp/old.xls"}}, wrongFormat},
      {"a PDF with a question",
       {{"file_path", "/tmp/a.pdf"}, {"question", question("{}")}},
       wrongFormat},
      {"a question in words",
       {{"file_path", csv}, {"question", "count rows"}},
       "question should be an object with filters, group_by, measures, sort and limit"},
      {"a question that is JSON but no object",
       {{"file_path", csv}, {"question", "[1,2]"}},
       "question should be an object with filters, group_by, measures, sort and limit"},
      {"an unknown field",
       {{"file_path", csv}, {"question", question(R"({"filter": []})")}},
       "the question has no field \"filter\"; its fields are filters, group_by, measures, sort, "
       "limit, date_order, decimal"},
      {"a missing file",
       {{"file_path", "/nowhere/missing.csv"}},
       "zelk can't read a table at /nowhere/missing.csv. Give the full path to a CSV, TSV or Excel "
       "file, or its name as smart_select shows it with base_name."},
      {"a folder named like a table",
       {{"file_path", dir_.file("folder.csv")}},
       "zelk can't read a table at " + dir_.file("folder.csv") +
           ". Give the full path to a CSV, TSV or Excel file, or its name as smart_select shows it "
           "with base_name."},
  };
  for (const auto& c : cases) {
    JSONObject answer = ask(c.arguments);
    EXPECT_EQ(str(answer, "status"), "refused") << c.what;
    EXPECT_EQ(str(answer, "message"), c.message) << c.what;
    // Only refusals caused by a sensitive-data rule name that rule, so every case here must lack
    // it.
    EXPECT_EQ(answer.count("rule"), 0u) << c.what;
  }
}

TEST_F(TableQuestionTool, LayoutAndQuestionsOnACSV) {
  std::string csv = dir_.file("sales.csv");
  writeText(csv, salesCSV(1000));
  // file_path is trimmed of spaces and tabs; absent, null and non-object questions ask for the
  // layout.
  for (JSONValue q : {JSONValue(nullptr), JSONValue(3), JSONValue(true), JSONValue(JSONArray{})}) {
    // Leading and trailing spaces and tabs are trimmed from file_path. A non-string, non-object
    // question such as 3 or [] asks for the layout. A string that parses to an array is refused
    // instead, as the refusal test shows.
    JSONObject layout = ask({{"file_path", " \t" + csv + " "}, {"question", q}});
    EXPECT_EQ(str(layout, "status"), "layout");
    EXPECT_EQ(str(layout, "file"), "sales.csv");
    EXPECT_EQ(*layout.at("rows").number(), 1000);
    // A CSV has no sheets, so the layout has no "sheets" member at all.
    EXPECT_EQ(layout.count("sheets"), 0u);
  }
  JSONObject object =
      ask({{"file_path", csv}, {"question", question(R"({"measures": ["count"]})")}});
  EXPECT_EQ(str(object, "status"), "answer");
  EXPECT_EQ(object.at("columns").encode(), R"(["count"])");
  // Values in answer rows are strings even when numeric, as in [["1000"]] for 1000 data rows.
  EXPECT_EQ(object.at("rows").encode(), R"([["1000"]])");
  EXPECT_EQ(object.count("sheet"), 0u);
  // The JSON text of the same object gets the same answer; a "sheet" member of a CSV question is
  // dropped, not refused.
  JSONObject text =
      ask({{"file_path", csv}, {"question", R"({"measures": ["count"], "sheet": "Nope"})"}});
  // The question given as JSON text is parsed into the same object, and the CSV ignores its
  // "sheet" member.
  EXPECT_EQ(text.at("rows").encode(), object.at("rows").encode());
  EXPECT_EQ(str(text, "status"), "answer");
}

TEST_F(TableQuestionTool, AnswerTextIsCompactSortedWithPlainSlashes) {
  std::string csv = dir_.file("paths.csv");
  // One path has a forward slash and one a backslash, to check how each is escaped in the answer
  // text.
  writeText(csv, "Path,Size\na/b,1\nc\\d,2\n");
  std::string text = MCPTools::tableQuestion(ToolCall(
      {{"file_path", csv}, {"question", question(R"({"group_by": ["Path"], "sort": ["Path"]})")}}));
  // Each path forms its own group with a count of 1. The forward slash is written as is, not as
  // \/.
  EXPECT_NE(text.find(R"(["a/b","1"])"), std::string::npos) << text;
  // The backslash appears doubled, as JSON string escaping requires.
  EXPECT_NE(text.find(R"(["c\\d","1"])"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Keys are sorted, so "columns" comes before "rows" and "status" and opens the text; the text is
  // on a single line with no line feed.
  EXPECT_EQ(text.rfind(R"({"columns":)", 0), 0u) << text;
  // answerText leaves an existing backslash-slash pair escaped only by doubling the backslash, and
  // adds no escape before the slashes.
  EXPECT_EQ(MCPTools::answerText({{"a", "x/y\\/z"}}), R"({"a":"x/y\\/z"})");
  // A member whose number is infinite cannot be written as JSON and is dropped, leaving an empty
  // object.
  EXPECT_EQ(MCPTools::answerText({{"n", std::numeric_limits<double>::infinity()}}), "{}");
}

// A long read reports the rows it has read and stops when the call is cancelled; what it read
// before is not kept as the table's layout.
TEST_F(TableQuestionTool, LongReadReportsRowsAndStopsWhenCancelled) {
  // Five checkpoints' worth of rows, so a read that is not cancelled would report progress several
  // times.
  constexpr int kRows = 5 * static_cast<int>(TableReader::kCheckpointRows);
  std::string csv = dir_.file("long.csv");
  std::string body = "Item,Amount\n";
  for (int i = 0; i < kRows; ++i)
    body += "item " + std::to_string(i) + "," + std::to_string(i % 97) + "\n";
  writeText(csv, body);

  // The reporter cancels the call on its first report. The tool must then throw ToolCallCancelled,
  // having reported exactly one value equal to the checkpoint row count, with no total and the
  // message "Reading rows".
  auto cancelledAtFirstReport = [&](const JSONObject& arguments) {
    ToolCall call(arguments);
    std::vector<double> reported;
    call.setProgressReporter(
        [&](double progress, std::optional<double> total, const std::string& message) {
          reported.push_back(progress);
          EXPECT_FALSE(total.has_value());
          EXPECT_EQ(message, "Reading rows");
          call.cancel();
        });
    EXPECT_THROW(MCPTools::tableQuestion(call), ToolCallCancelled);
    EXPECT_EQ(reported, std::vector<double>{static_cast<double>(TableReader::kCheckpointRows)});
  };
  const JSONObject count{{"file_path", csv}, {"question", question(R"({"measures": ["count"]})")}};
  // Cancelled while the layout is read: the next call reads the whole table.
  cancelledAtFirstReport({{"file_path", csv}});
  // After a cancelled layout read nothing partial is cached, so this call reads all rows and
  // reports the full count.
  EXPECT_EQ(ask({{"file_path", csv}}).at("rows").encode(), std::to_string(kRows));
  // Cancelled while the question is answered (the layout now comes from the cache).
  cancelledAtFirstReport(count);
  // The count answer is [["N"]] with N the full row count, so the test looks for N inside the
  // encoded rows.
  EXPECT_NE(ask(count).at("rows").encode().find(std::to_string(kRows)), std::string::npos);
}

TEST_F(TableQuestionTool, PlainDropsNullMembersButKeepsNullElements) {
  JSONValue v = JSONValue::parse(R"({"a": null, "b": [1, null, {"c": null, "d": "x"}], "e": {}})");
  // Members whose value is null are removed at every depth, but null array elements stay in place,
  // and an empty object stays as {}.
  EXPECT_EQ(MCPTools::plain(v)->encode(), R"({"b":[1,null,{"d":"x"}],"e":{}})");
  // A bare null has no plain form and gives an empty optional rather than a JSON null.
  EXPECT_FALSE(MCPTools::plain(JSONValue(nullptr)).has_value());
  EXPECT_EQ(MCPTools::plain(JSONValue("s"))->encode(), R"("s")");
}

// Each sheet spec carries a name, the sheet's row XML and a third field. A "hidden" third field
// shows up in the tool's sheet list as hidden:true.
std::string writeWorkbook(const TempDir& dir, const std::string& name,
                          std::vector<testing::SheetSpec> sheets) {
  std::string path = dir.file(name);
  testing::writeZip(path, testing::xlsxPackage(testing::withSheets(std::move(sheets))));
  return path;
}

// Rows are numbered from 1 and every cell is an inline string without a column reference. The cell
// text is inserted without escaping, so it must not contain XML markup characters.
std::string rowsXML(const std::vector<std::vector<std::string>>& rows) {
  std::string xml;
  for (size_t r = 0; r < rows.size(); ++r) {
    xml += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (const auto& cell : rows[r]) xml += "<c t=\"inlineStr\"><is><t>" + cell + "</t></is></c>";
    xml += "</row>";
  }
  return xml;
}

TEST_F(TableQuestionTool, WorkbookSheets) {
  std::string book =
      writeWorkbook(dir_, "book.xlsx",
                    {{"Summary", rowsXML({{"Item", "Total"}, {"a", "1"}}), ""},
                     {"Data", rowsXML({{"Region", "Amount"}, {"North", "2"}, {"South", "3"}}), ""},
                     {"Notes", "", "hidden"}});
  // Two sheets have data, so the tool asks which sheet to use. The hidden, empty Notes sheet is
  // still listed with has_data false.
  JSONObject choose = ask({{"file_path", book}});
  EXPECT_EQ(str(choose, "status"), "choose_sheet");
  EXPECT_EQ(str(choose, "message"),
            "2 sheets have data. Call again with sheet set to one of them for its layout.");
  EXPECT_EQ(choose.at("sheets").encode(),
            R"([{"has_data":true,"name":"Summary"},{"has_data":true,"name":"Data"},)"
            R"({"has_data":false,"hidden":true,"name":"Notes"}])");
  EXPECT_EQ(str(choose, "file"), "book.xlsx");

  JSONObject count = question(R"({"measures": ["count"]})");
  // A question without a sheet on a workbook with several data sheets is refused, naming only the
  // sheets that have data.
  JSONObject refusedSheet = ask({{"file_path", book}, {"question", count}});
  EXPECT_EQ(str(refusedSheet, "message"),
            "2 sheets have data (\"Summary\", \"Data\"); ask again with sheet");
  // An unknown sheet name is refused, listing every sheet including the hidden, empty one.
  JSONObject none = ask({{"file_path", book}, {"sheet", "Nope"}});
  EXPECT_EQ(str(none, "message"),
            "there's no sheet named \"Nope\"; the sheets are \"Summary\", \"Data\", \"Notes\"");

  // Sheet names match regardless of case: "data" finds "Data", and the answer reports the
  // workbook's own spelling.
  JSONObject layout = ask({{"file_path", book}, {"sheet", "data"}});
  EXPECT_EQ(str(layout, "status"), "layout");
  EXPECT_EQ(str(layout, "sheet"), "Data");
  EXPECT_EQ(*layout.at("rows").number(), 2);
  EXPECT_EQ(layout.at("sheets").array()->size(), 3u);

  // The sheet may come inside the question, which then isn't refused for it.
  JSONObject inside = question(R"({"measures": ["count"], "sheet": "Summary"})");
  JSONObject answer = ask({{"file_path", book}, {"question", inside}});
  EXPECT_EQ(str(answer, "status"), "answer");
  EXPECT_EQ(str(answer, "sheet"), "Summary");
  EXPECT_EQ(answer.at("rows").encode(), R"([["1"]])");
  // The argument wins over the member.
  JSONObject both = ask({{"file_path", book}, {"sheet", "Data"}, {"question", inside}});
  EXPECT_EQ(both.at("rows").encode(), R"([["2"]])");
}

TEST_F(TableQuestionTool, TheOnlySheetWithDataIsReadWithoutAsking) {
  // Cover has no rows, so Numbers is the only sheet with data and is used without a sheet
  // argument; its sum is 1 + 2 + 4 = 7.
  std::string book = writeWorkbook(
      dir_, "second.xlsx",
      {{"Cover", "", ""}, {"Numbers", rowsXML({{"Amount"}, {"1"}, {"2"}, {"4"}}), ""}});
  JSONObject answer =
      ask({{"file_path", book},
           {"question", question(R"({"measures": [{"op": "sum", "column": "Amount"}]})")}});
  EXPECT_EQ(str(answer, "status"), "answer");
  EXPECT_EQ(str(answer, "sheet"), "Numbers");
  EXPECT_EQ(answer.at("rows").encode(), R"([["7"]])");
  // A workbook whose sheets are all empty is refused rather than given an empty layout.
  std::string empty = writeWorkbook(dir_, "empty.xlsx", {{"A", "", ""}, {"B", "", ""}});
  JSONObject refusal = ask({{"file_path", empty}});
  EXPECT_EQ(str(refusal, "message"), "no sheet in this workbook has data");
}

TEST_F(TableQuestionTool, HiddenColumnsCanOnlyBeCounted) {
  std::string csv = dir_.file("people.csv");
  std::string text = "Name,SSN,Amount\n";
  for (int i = 0; i < 50; ++i) {
    char ssn[48];
    // Values follow the SSN pattern, for example "120-11-2000" for i = 0; the 48-byte buffer is
    // far more than the eleven characters needed.
    std::snprintf(ssn, sizeof ssn, "%03d-%02d-%04d", 120 + i, 11 + i, 2000 + i);
    text += "P" + std::to_string(i) + "," + ssn + "," + std::to_string(i) + "\n";
  }
  writeText(csv, text);
  JSONObject layout = ask({{"file_path", csv}});
  const JSONValue& ssnColumn = layout.at("columns").array()->at(1);
  // The layout names the rule that hides the column and gives no example values for it.
  EXPECT_EQ(*ssnColumn.find("hidden_by_rule")->string(), "SSN");
  EXPECT_EQ(ssnColumn.find("examples"), nullptr);
  // The raw tool text is searched too, so the first value must not appear anywhere in it, not only
  // in the parsed columns.
  EXPECT_EQ(MCPTools::tableQuestion(ToolCall({{"file_path", csv}})).find("120-11-2000"),
            std::string::npos);

  JSONObject grouped =
      ask({{"file_path", csv}, {"question", question(R"({"group_by": ["SSN"]})")}});
  EXPECT_EQ(str(grouped, "status"), "refused");
  EXPECT_EQ(str(grouped, "message"),
            "SSN is hidden by your rules (SSN): it can be counted, never grouped by");
  // This refusal is caused by a rule, so it names the rule by its id, "ssn", while the message
  // uses the display name.
  EXPECT_EQ(str(grouped, "rule"), "ssn");
  JSONObject counted =
      ask({{"file_path", csv},
           {"question", question(R"({"measures": [{"op": "count", "column": "SSN"}]})")}});
  // Counting a hidden column is allowed and counts all 50 non-empty values.
  EXPECT_EQ(counted.at("rows").encode(), R"([["50"]])");

  // With the rule off, the same column is an ordinary one.
  writePrefs(home_, R"({"sensitiveRules": {"ssn": "off"}})");
  JSONObject open = ask({{"file_path", csv}});
  EXPECT_EQ(open.at("columns").array()->at(1).find("hidden_by_rule"), nullptr);
}

TEST_F(TableQuestionTool, LayoutCacheFollowsTheFileAndTheRules) {
  std::string csv = dir_.file("cache.csv");
  // Three numeric rows give a "number" column; the rewrite below keeps the same size (three
  // one-character rows) but uses letters.
  writeText(csv, "Amount\n1\n2\n3\n");
  setModified(csv, 1700000000);
  EXPECT_EQ(columnType(ask({{"file_path", csv}}), 0), "number");
  // Same size and date, new content: the cached layout answers.
  writeText(csv, "Amount\nx\ny\nz\n");
  setModified(csv, 1700000000);
  // Size and modification time are unchanged, so the cached layout still says "number" although
  // the file now holds letters.
  EXPECT_EQ(columnType(ask({{"file_path", csv}}), 0), "number");
  // Another redacted category makes a new key.
  writePrefs(home_, R"({"sensitiveRules": {"email": "redact"}})");
  // With email redaction on, the rules part of the key changes and the file is read again, now
  // giving "text".
  EXPECT_EQ(columnType(ask({{"file_path", csv}}), 0), "text");
  writePrefs(home_, "{}");
  // Back to the default rules, the key matches the entry cached first, so both entries are held at
  // once and the old "number" layout returns.
  EXPECT_EQ(columnType(ask({{"file_path", csv}}), 0), "number");
  // A new modification date makes a new key too.
  setModified(csv, 1700000001);
  EXPECT_EQ(columnType(ask({{"file_path", csv}}), 0), "text");
}

TEST_F(TableQuestionTool, NinthLayoutPushesOutTheFirst) {
  std::vector<std::string> files;
  // Each file gets the same content and date. File 0 is rewritten with letters right after its
  // layout is cached, so any later "number" for it can only come from the cache.
  for (int i = 0; i < 9; ++i) {
    files.push_back(dir_.file("t" + std::to_string(i) + ".csv"));
    writeText(files.back(), "Amount\n1\n2\n");
    setModified(files.back(), 1700000000);
    ask({{"file_path", files.back()}});
    if (i == 0) {
      writeText(files[0], "Amount\na\nb\n");
      setModified(files[0], 1700000000);
    }
    if (i == 7) {
      // After eight files, file 0's layout is still cached. Asking for it here is a cache hit.
      EXPECT_EQ(columnType(ask({{"file_path", files[0]}}), 0), "number");
    }
  }
  // The ninth file pushes out file 0 even though file 0 was hit just before. Entries therefore
  // leave in the order they were added, not by last use.
  EXPECT_EQ(columnType(ask({{"file_path", files[0]}}), 0), "text");
}

TEST_F(TableQuestionTool, LayoutKeyParts) {
  std::string csv = dir_.file("k.csv");
  writeText(csv, "A\n1\n");
  setModified(csv, 1700000000);
  std::filesystem::create_directories(dir_.file("x"));
  // The key joins five parts with the 0x1F separator: the normalized path (./ and x/.. removed),
  // the sheet, the modification time in seconds with a fraction, the size in bytes (4 for
  // "A\n1\n") and the comma-joined default rule ids.
  EXPECT_EQ(MCPTools::layoutKey(dir_.path() + "/./x/../k.csv", "S", SensitiveRules::defaults()),
            csv +
                "\x1FS\x1F"
                "1700000000.0\x1F"
                "4\x1F" +
                "ssn,ein,card,iban,routing,passport_mrz,ca_sin,nz_ird,uk_nino,au_tfn,passport,"
                "drivers_license,bank_account,dob");
  // A missing file gives time 0.0 and size -1. The first 27 characters cover the path, an empty
  // sheet, both of those parts and the first rule id.
  EXPECT_EQ(MCPTools::layoutKey("/nowhere/z.csv", "", SensitiveRules::defaults()).substr(0, 27),
            "/nowhere/z.csv\x1F\x1F"
            "0.0\x1F-1\x1Fssn,");
}

TEST_F(TableQuestionTool, TableBrief) {
  std::string csv = dir_.file("amounts.csv");
  writeText(csv, "Amount\n1\n2.5\n3\n");
  // The brief holds the source file, the row count and each column's name and type, but no
  // examples.
  JSONObject brief = MCPTools::tableBrief(csv, std::nullopt, 30);
  EXPECT_EQ(JSONValue(brief).encode(),
            JSONValue(JSONObject{{"source_file", csv},
                                 {"rows", 3},
                                 {"columns",
                                  JSONArray{JSONObject{{"name", "Amount"}, {"type", "number"}}}}})
                .encode());
  // A workbook over 50,000,000 bytes is not looked at (a sparse file holds no data).
  std::string big = dir_.file("big.xlsx");
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse file: it is larger than the limit but takes no disk space or write
  // time.
  ASSERT_EQ(ftruncate(fd, 60000000), 0);
  ::close(fd);
  EXPECT_EQ(JSONValue(MCPTools::tableBrief(big, std::nullopt, 30)).encode(),
            JSONValue(JSONObject{{"source_file", big}}).encode());
  // A format the tool doesn't read, or a file that doesn't exist, gives a brief with only
  // source_file.
  EXPECT_EQ(MCPTools::tableBrief("/tmp/report.pdf", std::nullopt, 30).size(), 1u);
  EXPECT_EQ(MCPTools::tableBrief("/nowhere/x.csv", std::nullopt, 30).size(), 1u);
  // Several sheets of data: their names.
  std::string book = writeWorkbook(
      dir_, "two.xlsx",
      {{"A", rowsXML({{"x", "y"}, {"1", "2"}}), ""}, {"B", rowsXML({{"x", "y"}, {"1", "2"}}), ""}});
  // With several data sheets the brief lists their names instead of a single sheet's columns.
  EXPECT_EQ(MCPTools::tableBrief(book, std::nullopt, 30).at("sheets").encode(), R"(["A","B"])");
}

TEST(TableQuestionToolSettings, MapTablesSetting) {
  // Among these inputs only the exact text "0" turns the setting off. An unset variable, "false",
  // an empty string and "00" all leave it on.
  EXPECT_TRUE(MCPTools::mapTablesSetting(nullptr));
  EXPECT_FALSE(MCPTools::mapTablesSetting("0"));
  EXPECT_TRUE(MCPTools::mapTablesSetting("false"));
  EXPECT_TRUE(MCPTools::mapTablesSetting(""));
  EXPECT_TRUE(MCPTools::mapTablesSetting("00"));
}

// Bad input: each gives an answer or a refusal in bounded memory.
TEST_F(TableQuestionTool, TwoGigabytesWithoutALineFeed) {
  std::string csv = dir_.file("long.csv");
  int fd = ::open(csv.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // The file holds five bytes of text followed by zero bytes up to two billion, with no line feed
  // anywhere.
  ASSERT_EQ(::write(fd, "12,ab", 5), 5);
  ASSERT_EQ(ftruncate(fd, 2000000000LL), 0);  // the rest is a hole of zero bytes
  ::close(fd);
  long before = peakRSSKiB();
  // The file's single line is counted as one row, and peak memory may grow by less than 64 MiB (64
  // * 1024 KiB) while answering.
  JSONObject answer =
      ask({{"file_path", csv}, {"question", question(R"({"measures": ["count"]})")}});
  EXPECT_EQ(str(answer, "status"), "answer");
  EXPECT_EQ(answer.at("rows").encode(), R"([["1"]])");
  EXPECT_LT(peakRSSKiB() - before, 64 * 1024);
}

TEST_F(TableQuestionTool, OddFiles) {
  std::string quotes = dir_.file("quotes.csv");
  // 3 << 20 is 3,145,728 double quotes: one quoted field that never closes. The tool must still
  // return a layout.
  writeText(quotes, std::string(3 << 20, '"'));
  JSONObject layout = ask({{"file_path", quotes}});
  EXPECT_EQ(str(layout, "status"), "layout");

  // UTF-16 little-endian, cut after the first byte of a character and after a lone high
  // surrogate: the whole rows before the cut are read.
  auto utf16 = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    // Little-endian UTF-16 for ASCII: the FF FE byte order mark, then each character followed by a
    // zero byte.
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  // The first tail is one byte, half of a character. The second is a lone high surrogate as the
  // existing comment describes. Both follow the complete rows 1 and 2.
  for (std::string tail : {std::string("3"), std::string("\x3D\xD8", 2)}) {
    std::string path = dir_.file("cut.csv");
    writeText(path, utf16("Amount\n1\n2\n") + tail);
    // The same path is rewritten on each pass; clearing the cache makes each pass read the file
    // itself.
    MCPTools::clearLayouts();
    JSONObject sum =
        ask({{"file_path", path},
             {"question", question(R"({"measures": [{"op": "sum", "column": "Amount"}]})")}});
    // Only the whole rows before the cut count: 1 + 2 = 3 from 2 rows read.
    EXPECT_EQ(sum.at("rows").encode(), R"([["3"]])");
    EXPECT_EQ(*sum.at("coverage").find("rows_read")->number(), 2);
  }

  std::string empty = dir_.file("empty.tsv");
  writeText(empty, "");
  // An empty file gives a layout with zero rows, not a refusal.
  JSONObject none = ask({{"file_path", empty}});
  EXPECT_EQ(str(none, "status"), "layout");
  EXPECT_EQ(*none.at("rows").number(), 0);
}

TEST_F(TableQuestionTool, BillionLaughsWorkbookIsRefusedInBoundedMemory) {
  auto entries = testing::xlsxPackage(testing::withSheets({{"Bomb", "", ""}}));
  std::string dtd = "<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
  std::string prev = "a";
  // Twelve entity levels each refer to the one before ten times. Fully expanding the last one,
  // used in the only cell, would give ten to the twelfth copies of the base text.
  for (int i = 0; i < 12; ++i) {
    std::string name = "a" + std::to_string(i);
    dtd += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&" + prev + ";";
    dtd += "\">";
    prev = name;
  }
  for (auto& e : entries)
    if (e.name == "xl/worksheets/sheet1.xml")
      e.data = "<?xml version=\"1.0\"?><!DOCTYPE worksheet [" + dtd +
               "]><worksheet><sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>&" + prev +
               ";</t></is></c></row></sheetData></worksheet>";
  std::string path = dir_.file("bomb.xlsx");
  testing::writeZip(path, entries);
  long before = peakRSSKiB();
  JSONObject refusal =
      ask({{"file_path", path}, {"question", question(R"({"measures": ["count"]})")}});
  // The expanded cell is not treated as data. The workbook is refused as having no sheet with
  // data, and peak memory grows by less than 64 MiB.
  EXPECT_EQ(str(refusal, "status"), "refused");
  EXPECT_EQ(str(refusal, "message"), "no sheet in this workbook has data");
  EXPECT_LT(peakRSSKiB() - before, 64 * 1024);
}

// The real program over standard input and output, with its ledger.
std::vector<std::vector<std::string>> ledgerRows(const std::string& path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // A failed open can still return a handle, so it is closed before returning. An empty result
  // then makes the caller's row-count ASSERT fail.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        // SQL NULL comes back as a null pointer and is recorded as the text "NULL", so COALESCE is
        // only needed where the query wants another word.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

std::string toolCall(int id, const JSONObject& arguments) {
  // One JSON-RPC 2.0 tools/call request for table_question. The id lets each response line be
  // matched to its request, and the trailing line feed ends the request on standard input.
  JSONObject params{{"name", "table_question"}, {"arguments", arguments}};
  return JSONValue(
             JSONObject{
                 {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}})
             .encode() +
         "\n";
}

// The answer text of a tools/call response line, and whether it was an error.
std::pair<std::string, bool> resultText(const std::string& line) {
  JSONValue response = JSONValue::parse(line);
  const JSONValue* result = response.find("result");
  // A line with no "result", such as a JSON-RPC error, is returned whole and counted as an error.
  if (!result) return {line, true};
  std::string text;
  // All content items' text is joined. A result lacking content, or an item lacking string text,
  // is dereferenced unchecked.
  for (const JSONValue& item : *result->find("content")->array())
    text += *item.find("text")->string();
  const JSONValue* isError = result->find("isError");
  // Only an isError member that is the boolean true marks an error; a missing or false one does
  // not.
  return {text, isError && isError->boolean() && *isError->boolean()};
}

TEST(TableQuestionSession, EndToEndWithLedgerEvents) {
  IsolatedHome home;
  TempDir dir;
  std::string ledger = dir.file("ledger/activity.sqlite");
  // The ledger path variable points the program's ledger into the temporary folder, so the events
  // read below come only from this run.
  ScopedEnv ledgerPath("ZELK_LEDGER_PATH", ledger);
  std::string csv = dir.file("people.csv");
  std::string text = "Region,SSN,Amount\n";
  // The SSN column holds values such as "210-45-6710" for i = 0. Amounts are i + .25, with odd
  // rows North and even rows South.
  for (int i = 0; i < 20; ++i)
    text += std::string(i % 2 ? "North" : "South") + ",2" + std::to_string(10 + i) + "-45-67" +
            std::to_string(10 + i) + "," + std::to_string(i) + ".25\n";
  writeText(csv, text);

  // Five calls: a layout, a grouped sum, a hidden-column refusal, a format refusal and a question
  // given in words. Each should produce one response line and one ledger event.
  std::string input =
      toolCall(1, {{"file_path", csv}}) +
      toolCall(2, {{"file_path", csv},
                   {"question", question(R"({"measures": [{"op": "sum", "column": "Amount"}],
                                             "group_by": ["Region"], "sort": ["Region"]})")}}) +
      toolCall(3, {{"file_path", csv}, {"question", question(R"({"group_by": ["SSN"]})")}}) +
      toolCall(4, {{"file_path", "/tmp/x.docx"}}) +
      toolCall(5, {{"file_path", csv}, {"question", "sum everything"}});
  auto result = testing::runProgram({ZELK_BINARY}, input);
  ASSERT_EQ(result.status, 0);
  auto lines = testing::splitLines(result.out);
  ASSERT_EQ(lines.size(), 5u) << result.out;

  auto [layoutText, layoutError] = resultText(lines[0]);
  EXPECT_FALSE(layoutError);
  // The answer text may carry more after the JSON object, so it is cut at the last closing brace
  // before parsing.
  JSONValue layout = JSONValue::parse(layoutText.substr(0, layoutText.find_last_of('}') + 1));
  EXPECT_EQ(*layout.find("status")->string(), "layout");
  EXPECT_EQ(*layout.find("columns")->array()->at(1).find("hidden_by_rule")->string(), "SSN");

  auto [answerText, answerError] = resultText(lines[1]);
  EXPECT_FALSE(answerError);
  // North takes the odd i from 1 to 19, summing to 100, plus 10 × 0.25, giving 102.5. South takes
  // the even i from 0 to 18, summing to 90, plus 2.5, giving 92.5.
  EXPECT_NE(answerText.find(R"("rows":[["North","102.5"],["South","92.5"]])"), std::string::npos)
      << answerText;

  auto [hiddenText, hiddenError] = resultText(lines[2]);
  // Refusals come back as normal results, not tool errors.
  EXPECT_FALSE(hiddenError);  // refusals are ordinary answers
  EXPECT_EQ(
      hiddenText,
      R"({"message":"SSN is hidden by your rules (SSN): it can be counted, never grouped by",)"
      R"("rule":"ssn","status":"refused"})");

  // Events are joined to their document row, if any, and ordered by time so index i is the i-th
  // call. A call with no document row, such as the .docx refusal, shows "none" for path and
  // format.
  auto events = ledgerRows(
      ledger,
      "SELECT e.kind, e.tool, e.actor, e.query_text, e.searched, e.total, e.match_quality, "
      "e.excerpt_tokens > 0, e.detail, COALESCE(d.path, 'none'), COALESCE(d.format, 'none') "
      "FROM events e LEFT JOIN documents d ON d.event_id = e.id ORDER BY e.ts");
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) {
    EXPECT_EQ(e[0], "table_question");
    EXPECT_EQ(e[1], "table_question");
    EXPECT_EQ(e[2], "ai_app");
    // Every event has a total of 1 and match quality "unknown", whatever its outcome.
    EXPECT_EQ(e[5], "1");
    EXPECT_EQ(e[6], "unknown");
  }
  EXPECT_EQ(events[0][3], "the table's layout");
  // Column 7 is whether excerpt tokens were counted. It is 0 for the layout, whose detail counts
  // columns and hidden columns, and 1 for the answered question.
  EXPECT_EQ(events[0][7], "0");
  EXPECT_EQ(events[0][8],
            R"({"columns":3,"hidden_columns":1,"rows_read":20,"sources":[],"use":"layout"})");
  EXPECT_EQ(events[0][9], csv);
  EXPECT_EQ(events[0][10], "CSV");
  EXPECT_EQ(events[1][3], "sum of Amount by Region");
  EXPECT_EQ(events[1][7], "1");
  EXPECT_EQ(events[1][8], R"({"groups":2,"result_rows":2,"rows_filtered_out":0,"rows_read":20,)"
                          R"("rows_skipped":0,"rows_used":20,"sources":[],"use":"question"})");
  EXPECT_EQ(events[2][8], R"({"reason":"hidden","rule":"ssn","sources":[],"use":"refused"})");
  EXPECT_EQ(events[3][8], R"({"reason":"format","sources":[],"use":"refused"})");
  // The format refusal is recorded as not searched and has no document row.
  EXPECT_EQ(events[3][4], "0");
  EXPECT_EQ(events[3][9], "none");
  // A question the tool can't parse is described in the ledger by a fixed phrase instead of its
  // text.
  EXPECT_EQ(events[4][3], "a question zelk couldn't read");
  EXPECT_EQ(events[4][8], R"({"reason":"invalid","sources":[],"use":"refused"})");
}

}  // namespace
}  // namespace zelk
