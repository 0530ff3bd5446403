// One table of identifiers, each named only by a JSON key or a column header, through every tool
// that can show a document: what the whole-file tools hide, the base tools hide too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base_tools_support.h"
#include "indexing/index_builder.h"
#include "tools/file_tools.h"
#include "tools/find_text_tool.h"
#include "tools/smart_select_tool.h"
#include "tools/table_question_tool.h"

namespace zelk {
namespace {

// Id handed to makeBase for the one base; every tool call below names that base as "Hidden"
// instead of by this id.
const std::string kBase = "3B6F2C1D-4E5A-4B7C-9D8E-0F1A2B3C4D5E";

// One table row: a value that no answer may contain, the file it sits in, and the word that must
// open a placeholder such as "[DOB " in answers that cover that file.
struct Hidden {
  std::string file;   // under files/hidden/
  std::string value;  // must never come back
  std::string label;  // the placeholder's word
};

// Built once on first call and shared by all tests. The dates come under two different JSON keys
// and in two formats, and the accounts under two different column headers, so each naming of an
// identifier is covered.
const std::vector<Hidden>& cases() {
  static const std::vector<Hidden> list = {
      {"people.json", "1982-03-14", "DOB"},        {"people.json", "14 March 1982", "DOB"},
      {"people.json", "1990-07-01", "DOB"},        {"accounts.csv", "123456789012", "ACCOUNT"},
      {"accounts.csv", "987654321098", "ACCOUNT"}, {"ledger.csv", "223456789012", "ACCOUNT"},
  };
  return list;
}

class HiddenEverywhere : public ::testing::Test {
 protected:
  // Runs once before the suite. The files are written first, then a base is made over their
  // folder, registered and indexed, so the search tools query an index that already holds all
  // three files.
  static void SetUpTestSuite() {
    testing::homeFile("hidden/people.json",
                      R"([{"name": "Ann Lee", "dateOfBirth": "1982-03-14", "city": "Springfield"},
 {"name": "Bob Roy", "birth_date": "14 March 1982", "city": "Shelbyville"},
 {"name": "Cy Dee", "dateOfBirth": "1990-07-01", "city": "Ogdenville"}])");
    testing::homeFile("hidden/accounts.csv",
                      "Name,Checking account,Amount\nAnn Lee,123456789012,100.00\n"
                      "Bob Roy,987654321098,250.00\n");
    // A ledger's "Account" column: numbers are accounts, an amount stays a figure.
    testing::homeFile("hidden/ledger.csv",
                      "Payee,Account,Paid\nHarbor Rent,223456789012,1200.50\nHarbor Water,"
                      "Utilities,45.10\n");
    Base base = testing::makeBase(kBase, "Hidden", {testing::toolHome().path() + "/files/hidden"});
    testing::setBases({base});
    IndexBuilder().index(base);
  }

  // Absolute path of a file written in SetUpTestSuite, as the file tools take it in file_path.
  static std::string path(const std::string& file) {
    return testing::toolHome().path() + "/files/hidden/" + file;
  }

  // Every value of the table is absent from the answer; the answer shows placeholders.
  static void expectHidden(const std::string& tool, const std::string& answer,
                           const std::vector<std::string>& files) {
    // Only rows whose file is in the answer are checked, so a single-file answer is not required
    // to show placeholders for the other files.
    for (const Hidden& h : cases()) {
      if (std::find(files.begin(), files.end(), h.file) == files.end()) continue;
      EXPECT_EQ(answer.find(h.value), std::string::npos) << tool << ": " << h.value << "\n"
                                                         << answer;
      // Only the opening "[LABEL " of a placeholder is fixed; what follows the space is not
      // checked.
      EXPECT_NE(answer.find("[" + h.label + " "), std::string::npos) << tool << "\n" << answer;
    }
  }
};

TEST_F(HiddenEverywhere, WholeFileTools) {
  // Each file goes through optimize_file alone, and fuse_files then gets all three, so both
  // single-file and whole-base answers are checked.
  for (const std::string file : {"people.json", "accounts.csv", "ledger.csv"}) {
    expectHidden("optimize_file", MCPTools::optimizeFile(ToolCall({{"file_path", path(file)}})),
                 {file});
  }
  expectHidden("fuse_files", MCPTools::fuseFiles(ToolCall(JSONObject{{"base_name", "Hidden"}})),
               {"people.json", "accounts.csv", "ledger.csv"});
  // The amount in the ledger's Account column is a figure and stays.
  EXPECT_NE(MCPTools::optimizeFile(ToolCall({{"file_path", path("ledger.csv")}})).find("1200.50"),
            std::string::npos);
}

TEST_F(HiddenEverywhere, SmartSelectOverTheBase) {
  // Each query aims at rows holding hidden values, and each answer is checked against every row of
  // the table, not only the rows of the file asked about.
  for (const std::string query :
       {"date of birth of Ann Lee and Bob Roy", "checking account of Bob Roy", "Harbor Rent"}) {
    std::string answer =
        MCPTools::smartSelect(ToolCall({{"base_name", "Hidden"}, {"query", query}}));
    for (const Hidden& h : cases()) {
      EXPECT_EQ(answer.find(h.value), std::string::npos) << query << ": " << h.value;
    }
  }
  // Only the DOB placeholder is asserted here; for smartSelect, account placeholders are checked
  // only through the absence of the values.
  std::string answer = MCPTools::smartSelect(
      ToolCall({{"base_name", "Hidden"}, {"query", "date of birth of Ann Lee and Bob Roy"}}));
  EXPECT_NE(answer.find("[DOB "), std::string::npos) << answer;
}

TEST_F(HiddenEverywhere, FindTextOverTheBase) {
  for (const Hidden& h : cases()) {
    // Both the full value and the value minus its last character are searched, for example
    // "1982-03-14" and "1982-03-1". Each must give zero total_matches, so a prefix cannot reveal a
    // hidden value either.
    for (const std::string& guess : {h.value, h.value.substr(0, h.value.size() - 1)}) {
      JSONValue answer = JSONValue::parse(
          MCPTools::findText(ToolCall({{"base_name", "Hidden"}, {"text", guess}})));
      const JSONValue* total = answer.find("total_matches");
      // ASSERT ends this test before the number is dereferenced when total_matches is missing or
      // not a number.
      ASSERT_TRUE(total && total->number()) << guess;
      EXPECT_EQ(*total->number(), 0) << guess;
    }
  }
  // Searching by the names lands on the rows beside the hidden values, and the returned text must
  // still lack all of them.
  std::string shown = MCPTools::findText(
      ToolCall({{"base_name", "Hidden"}, {"any_of", JSONArray{"Ann Lee", "Bob Roy", "Harbor"}}}));
  for (const Hidden& h : cases()) EXPECT_EQ(shown.find(h.value), std::string::npos) << h.value;
}

TEST_F(HiddenEverywhere, TableQuestionCountsButNeverShowsTheAccounts) {
  // Grouping by a hidden column makes the tool state that the column is hidden instead of listing
  // one group per account.
  std::string answer = MCPTools::tableQuestion(
      ToolCall({{"file_path", path("accounts.csv")},
                {"question", JSONValue::parse(R"({"group_by": ["Checking account"]})")}}));
  EXPECT_NE(answer.find("Checking account is hidden by your rules"), std::string::npos) << answer;
  for (const Hidden& h : cases()) EXPECT_EQ(answer.find(h.value), std::string::npos) << h.value;
}

}  // namespace
}  // namespace zelk
