// Identifiers in tables hidden through the real program, as an AI app meets them: optimize_file
// and fuse_files on CSV, XLSX (a hidden sheet too) and JSON, optimize_text of a pasted table,
// and table_question's examples. The child runs under a time and address-space bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "documents/zip_builder.h"
#include "json/json_value.h"
#include "session/session_driver.h"
#include "test_support.h"

namespace zelk {
namespace {

using testing::IsolatedHome;

std::string write(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string jsonText(const std::string& text) { return JSONValue(text).encode(); }

std::string call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
         "}}\n";
}

// The first content text of each answer, in order of the calls.
std::vector<std::string> answers(const std::string& calls) {
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n" +
      calls;
  // Generous bounds: a hang or runaway memory fails the test instead of the machine.
  // (AddressSanitizer's shadow memory cannot live under an address-space bound.)
#if defined(__SANITIZE_ADDRESS__)
  auto result = testing::runProgram({"/usr/bin/timeout", "120", ZELK_BINARY}, input);
#else
  auto result = testing::runProgram(
      {"/usr/bin/timeout", "120", "/usr/bin/prlimit", "--as=4294967296", ZELK_BINARY}, input);
#endif
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> out;
  for (const std::string& line : testing::splitLines(result.out)) {
    JSONValue message = JSONValue::parse(line);
    const JSONValue* content =
        message.find("result") ? message.find("result")->find("content") : nullptr;
    if (!content || !content->array() || content->array()->empty()) continue;
    const JSONValue* text = content->array()->front().find("text");
    out.push_back(text && text->string() ? *text->string() : "");
  }
  return out;
}

std::string row(int number, const std::vector<std::string>& inlineCells) {
  std::string xml = "<row r=\"" + std::to_string(number) + "\">";
  char column = 'A';
  for (const std::string& cell : inlineCells) {
    xml += "<c r=\"" + std::string(1, column++) + std::to_string(number) +
           "\" t=\"inlineStr\"><is><t>" + cell + "</t></is></c>";
  }
  return xml + "</row>";
}

TEST(RedactionProgram, TableValuesAreHiddenByEveryTool) {
  IsolatedHome home;
  const std::string dir = home.dir().path() + "/docs/";
  std::string csv = write(dir + "accounts.csv",
                          "Account,Number,Balance\nChecking,4111111111111111,120.00\nSavings,"
                          "DE89370400440532013000,33.10\nOther,121000358,1.00\n");
  std::string json =
      write(dir + "people.json",
            R"([{"name":"Ann","dateOfBirth":"1982-03-14","number":"4012888888881881"},)"
            R"({"name":"Bob","birthDate":"1979-11-02","number":"5500 0000 0000 0004"}])");
  testing::WorkbookSpec book = testing::withSheets(
      {{"Visible", row(1, {"Item", "Total"}) + row(2, {"Rent", "900"}), ""},
       {"Cards", row(1, {"Holder", "Number"}) + row(2, {"Ann", "4111 1111 1111 1111"}), "hidden"}});
  std::string xlsx = home.dir().path() + "/docs/book.xlsx";
  testing::writeZip(xlsx, testing::xlsxPackage(book));

  std::vector<std::string> got = answers(
      call(1, "optimize_file", R"({"file_path":)" + jsonText(csv) + "}") +
      call(2, "optimize_file", R"({"file_path":)" + jsonText(json) + "}") +
      call(3, "optimize_file", R"({"file_path":)" + jsonText(xlsx) + "}") +
      call(4, "fuse_files", R"({"file_paths":[)" + jsonText(csv) + "," + jsonText(xlsx) + "]}") +
      call(5, "optimize_text",
           R"({"text":"Holder\tNumber\nAnn\t4111111111111111\nBob\t521.47.3398"})") +
      call(6, "table_question", R"({"file_path":)" + jsonText(csv) + "}"));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0],
            "Account,Number,Balance\nChecking,[CARD 1],120.00\nSavings,[IBAN 1],33.10\nOther,"
            "[ROUTING 1],1.00");
  EXPECT_EQ(got[1],
            "name,number,birthDate,dateOfBirth\nAnn,[CARD 2],,[DOB 1]\nBob,[CARD 3],[DOB 2]");
  // The same card, written in groups on a hidden sheet: the connection keeps one placeholder per
  // value across calls and files.
  const std::string bookText =
      "## Visible\n\nItem,Total\nRent,900\n\n## Cards (hidden in the workbook)\n\nHolder,"
      "Number\nAnn,[CARD 1]";
  EXPECT_EQ(got[2], bookText);
  EXPECT_EQ(
      got[3],
      "## [docs/accounts.csv] (CSV)\n\nAccount,Number,Balance\nChecking,[CARD 1],120.00\n"
      "Savings,[IBAN 1],33.10\nOther,[ROUTING 1],1.00\n\n---\n\n## [docs/book.xlsx] (XLSX)\n\n" +
          bookText);
  JSONValue text = JSONValue::parse(got[4]);
  EXPECT_EQ(*text.find("optimized_text")->string(), "Holder\tNumber\nAnn\t[CARD 1]\nBob\t[SSN 1]");
  // table_question shows no example of the card column.
  EXPECT_EQ(got[5].find("4111111111111111"), std::string::npos) << got[5];
  EXPECT_NE(got[5].find(R"("hidden_by_rule":"CARD")"), std::string::npos) << got[5];
}

}  // namespace
}  // namespace zelk
