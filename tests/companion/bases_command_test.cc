// `zelk bases`: adding, listing, renaming and removing bases in bases.json, and the check that
// explains a broken file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "companion/companion_driver.h"
#include "platform/uuid.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;
using testing::jsonOut;
using testing::readWhole;
using testing::runZelk;
using testing::writeFile;

// Each test gets an isolated home. folder() creates a folder under it and returns its path, and
// basesFile() is the bases.json the command reads and writes.
class BasesCommand : public ::testing::Test {
 protected:
  std::string folder(const std::string& name) {
    std::string path = home_.dir().file(name);
    fs::create_directories(path);
    return path;
  }
  std::string basesFile() const { return home_.supportDir() + "/bases.json"; }
  IsolatedHome home_;
};

TEST_F(BasesCommand, AddStoresAnAbsoluteFolderWithAFreshIdAndListShowsIt) {
  // Of the three files, the .txt and the nested .md count as documents; the .pages file is counted
  // neither as a document nor as skipped.
  writeFile(folder("Taxes") + "/w2.txt", "Box 1 wages 52,300.00");
  writeFile(folder("Taxes") + "/2024/return.md", "Refund 1,200");
  writeFile(folder("Taxes") + "/scan.pages", "x");

  // The path is given with ~ and is stored expanded to the absolute folder under the isolated
  // home.
  auto added = runZelk({"bases", "add", "Taxes 2024", "~/Taxes"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("Added base \"Taxes 2024\" (2 documents"), std::string::npos);

  JSONValue list = jsonOut(runZelk({"bases", "list", "--json"}));
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.array()->size(), 1u);
  const JSONValue& base = (*list.array())[0];
  EXPECT_EQ(*base.find("name")->string(), "Taxes 2024");
  EXPECT_EQ(base.find("paths")->encode(JSONValue::Slashes::plain),
            "[\"" + home_.dir().file("Taxes") + "\"]");
  std::string id = *base.find("id")->string();
  EXPECT_EQ(platform::canonicalUUID(id), id);  // upper case, as bases.json keeps ids
  // Twenty characters is the length of a UTC time like "2026-10-11T22:16:00Z".
  EXPECT_EQ(base.find("createdAt")->string()->size(), 20u);
  // A base that has just been added is not yet indexed.
  EXPECT_EQ(*base.find("indexed")->boolean(), false);
  EXPECT_EQ(*base.find("documents")->number(), 2);
  EXPECT_EQ(*base.find("skipped")->number(), 0);

  struct stat st {};
  ASSERT_EQ(::stat(basesFile().c_str(), &st), 0);
  // bases.json is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is written with a space on each side of the colon.
  EXPECT_NE(readWhole(basesFile()).find("\"createdAt\" : \"20"), std::string::npos);
}

TEST_F(BasesCommand, RefusalsSayWhatToDoAndChangeNothing) {
  folder("Docs");
  ASSERT_EQ(runZelk({"bases", "add", "Work", home_.dir().file("Docs")}).status, 0);
  const std::string before = readWhole(basesFile());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // State conflicts end with status 1 and usage mistakes with status 2. Each message goes to
  // stderr prefixed "zelk: ", and the names of bases are matched ignoring case.
  const Case cases[] = {
      {{"bases", "add", "WORK", home_.dir().file("Docs")},
       1,
       "zelk: there is already a base named \"Work\" (names are matched ignoring case); choose "
       "another name\n"},
      {{"bases", "add", "Other", home_.dir().file("missing")},
       1,
       "zelk: " + home_.dir().file("missing") +
           " does not exist; check the path (nothing was "
           "added)\n"},
      {{"bases", "add", "   ", home_.dir().file("Docs")},
       2,
       "zelk: a base needs a name that is not only spaces\n"},
      {{"bases", "add", "Only a name"},
       2,
       "zelk: usage: zelk bases add NAME PATH... (see zelk bases add --help)\n"},
      {{"bases", "rename", "Nope", "New"},
       1,
       "zelk: no base is named \"Nope\"; the bases are \"Work\"\n"},
      {{"bases", "remove", "Nope"}, 1, "zelk: no base is named \"Nope\"; the bases are \"Work\"\n"},
      {{"bases", "list", "--verbose"},
       2,
       "zelk: zelk bases list: unknown option --verbose (see zelk bases list --help)\n"},
      {{"bases", "frobnicate"},
       2,
       "zelk: zelk bases: no subcommand \"frobnicate\"; use list, add, rename, remove or check "
       "(see zelk bases --help)\n"},
      {{"bases"},
       2,
       "zelk: zelk bases: say which: list, add, rename, remove or check (see zelk bases --help)\n"},
      {{"nothing"}, 2, "zelk: no command \"nothing\" (see zelk --help)\n"},
  };
  for (const Case& c : cases) {
    auto run = runZelk(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[1];
    EXPECT_EQ(run.err, c.message);
    // No refusal changes a byte of bases.json.
    EXPECT_EQ(readWhole(basesFile()), before);
  }
}

TEST_F(BasesCommand, RenameKeepsTheIdAndMayChangeOnlyCase) {
  folder("A");
  folder("B");
  ASSERT_EQ(runZelk({"bases", "add", "Alpha", home_.dir().file("A")}).status, 0);
  ASSERT_EQ(runZelk({"bases", "add", "Beta", home_.dir().file("B")}).status, 0);
  std::string id =
      *(*jsonOut(runZelk({"bases", "list", "--json"})).array())[0].find("id")->string();

  // The old name is found ignoring case, and a new name that matches another base apart from case
  // is refused.
  auto clash = runZelk({"bases", "rename", "alpha", "BETA"});
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.err.find("already a base named \"Beta\""), std::string::npos);

  // A base may be renamed to its own name in other case, and the id stays the same across renames.
  ASSERT_EQ(runZelk({"bases", "rename", "alpha", "ALPHA"}).status, 0);
  auto renamed = runZelk({"bases", "rename", "ALPHA", "Gamma"});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "Renamed \"ALPHA\" to \"Gamma\".\n");
  JSONValue list = jsonOut(runZelk({"bases", "list", "--json"}));
  const JSONValue& first = (*list.array())[0];
  EXPECT_EQ(*first.find("name")->string(), "Gamma");
  EXPECT_EQ(*first.find("id")->string(), id);
}

TEST_F(BasesCommand, RemoveDeletesEveryIndexFileButNotTheDocuments) {
  std::string doc = writeFile(folder("Keep") + "/notes.txt", "Invoice total 310.00");
  ASSERT_EQ(runZelk({"bases", "add", "Keep", home_.dir().file("Keep")}).status, 0);
  // Two bases share one folder, so removing one must leave the other's index and the documents in
  // place.
  ASSERT_EQ(runZelk({"bases", "add", "Other", home_.dir().file("Keep")}).status, 0);
  ASSERT_EQ(runZelk({"index"}).status, 0);
  JSONValue list = jsonOut(runZelk({"bases", "list", "--json"}));
  std::string id = *(*list.array())[0].find("id")->string();
  std::string other = *(*list.array())[1].find("id")->string();
  const std::string indexes = home_.supportDir() + "/indexes/";
  ASSERT_TRUE(fs::exists(indexes + id + ".json"));
  ASSERT_TRUE(fs::exists(indexes + id + ".summary.json"));
  // What a build that died halfway leaves beside them.
  for (const char* leftover : {".vec", ".place", ".indexing", ".json.new", ".vec.new"}) {
    writeFile(indexes + id + leftover, "");
  }
  // The .indexing leftover holds progress with a pid, as a build that was still running would
  // leave it.
  writeFile(indexes + id + ".indexing", R"({"done":0,"total":0,"pid":999999999,"updated":0})");

  // The name is matched ignoring case, and every index file whose name begins with the id goes,
  // the leftovers included.
  auto removed = runZelk({"bases", "remove", "keep"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed base \"Keep\" and its index. Its documents are untouched.\n");
  for (const auto& entry : fs::directory_iterator(indexes)) {
    EXPECT_EQ(entry.path().filename().string().rfind(id, 0), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(fs::exists(indexes + other + ".json"));
  EXPECT_TRUE(fs::exists(doc));
  JSONValue after = jsonOut(runZelk({"bases", "list", "--json"}));
  ASSERT_EQ(after.array()->size(), 1u);
  EXPECT_EQ(*(*after.array())[0].find("name")->string(), "Other");
}

TEST_F(BasesCommand, ABrokenFileIsNeverOverwritten) {
  folder("Docs");
  // A trailing comma makes the file unreadable JSON.
  const std::string broken = "[\n  {\"id\": \"6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B\",}\n]\n";
  writeFile(basesFile(), broken);
  auto run = runZelk({"bases", "add", "Docs", home_.dir().file("Docs")});
  EXPECT_EQ(run.status, 1);
  // Column 48 is the comma: two spaces, the brace at 3, "id" at 4 to 7, the colon at 8, a space,
  // then the quoted 36-character id ending at 47.
  EXPECT_EQ(run.err, "zelk: " + basesFile() +
                         " can't be read, so it is left as it is: line 2, column 48: a comma "
                         "before '}' with nothing after it: JSON allows no trailing comma, remove "
                         "it (zelk bases check lists every problem)\n");
  EXPECT_EQ(readWhole(basesFile()), broken);
}

// ---- zelk bases check
// ----------------------------------------------------------------------------

TEST_F(BasesCommand, CheckPointsAtEachProblemWithItsLineAndColumn) {
  // Each case writes a broken bases.json; check exits with status 1 and prints the path followed
  // by one line per finding, marked "error" or "problem".
  struct Case {
    const char* what;
    std::string file;
    std::string report;  // the lines after the path
  };
  const std::string id1 = "6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
  const std::string docs = folder("Docs");
  // zelk-mcp treats this as the same id as id1, so check reports the two bases as sharing one.
  std::string lowerID1 = id1;  // the same id to zelk-mcp, which reads ids in any case
  for (char& c : lowerID1) c = char(std::tolower(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"trailing comma",
       "[\n  {\"id\": \"" + id1 +
           "\", \"name\": \"A\", \"paths\": [],\n   \"createdAt\": "
           "\"2026-10-11T22:16:00Z\"},\n]\n",
       "  error: line 3, column 40: a comma before ']' with nothing after it: JSON allows no "
       "trailing comma, remove it\n"},
      {"date without a time",
       "[{\"id\": \"" + id1 + "\", \"name\": \"A\", \"paths\": [\"" + docs +
           "\"],\n  \"createdAt\": \"2026-10-11\"}]",
       "  error: line 2, column 3: base 1 (\"A\"): \"createdAt\" \"2026-10-11\" is not a date "
       "with a time in UTC, like \"2026-10-11T22:16:00Z\" (write \"2026-10-11T00:00:00Z\")\n"},
      {"missing key and a bad id", "[\n {\"id\": \"42\", \"name\": \"A\", \"paths\": []}\n]",
       "  error: line 2, column 2: base 1 (\"A\"): has no \"createdAt\", which every base needs\n"
       "  error: line 2, column 3: base 1 (\"A\"): \"id\" \"42\" is not a UUID like "
       "6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B\n"},
      {"not a list", "{\"bases\": []}",
       "  error: line 1, column 1: the file holds an object, not a list of bases [ {...}, {...} "
       "]\n"},
      {"shared id and a name differing in case",
       "[{\"id\": \"" + id1 + "\", \"name\": \"Work\", \"paths\": [\"" + docs +
           "\"], \"createdAt\": \"2026-10-11T22:16:00Z\"},\n"
           " {\"id\": \"" +
           lowerID1 + "\", \"name\": \"work\", \"paths\": [\"" + docs +
           "\"], \"createdAt\": \"2026-10-11T22:16:00Z\"}]",
       "  error: line 2, column 3: base 2 (\"work\") has the same id as \"Work\": the two would "
       "serve each other's index; give one of them a new id\n"
       "  problem: line 2, column 49: base 2 (\"work\") has the name of base 1 apart from case: "
       "the tools always find base 1\n"},
  };
  for (const Case& c : cases) {
    writeFile(basesFile(), c.file);
    auto run = runZelk({"bases", "check"});
    EXPECT_EQ(run.status, 1) << c.what;
    std::string header = basesFile() + "\n";
    ASSERT_EQ(run.out.substr(0, header.size()), header) << c.what;
    std::string unreadable =
        "zelk-mcp can't read this file, so the AI apps see no bases at all until it is fixed.\n";
    std::string report = run.out.substr(header.size());
    // Only the cases that leave the file unreadable end with the line about the AI apps, so it is
    // cut off when present before the findings are compared.
    if (report.size() >= unreadable.size() &&
        report.compare(report.size() - unreadable.size(), unreadable.size(), unreadable) == 0) {
      report.resize(report.size() - unreadable.size());
    }
    EXPECT_EQ(report, c.report) << c.what;
  }
}

TEST_F(BasesCommand, CheckNamesUnexpandedAndMissingPathsAndSkippedTypes) {
  std::string docs = folder("Docs");
  writeFile(docs + "/a.txt", "x");
  writeFile(docs + "/b.doc", "x");
  writeFile(docs + "/c.DOC", "x");
  writeFile(docs + "/d.key", "x");
  // Files under node_modules are never looked at, so this .doc is missing from the count below.
  writeFile(docs + "/node_modules/e.doc", "x");  // never entered, so not counted
  writeFile(docs + "/sheet.gsheet", "{}");
  // Unlike add, check does not expand ~. The paths cover a ~ path, a real folder, a missing folder
  // and a relative path, each reported in the order it is listed.
  writeFile(basesFile(),
            "[{\"id\": \"6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B\", \"name\": \"A\", "
            "\"paths\": [\"~/Docs\", \"" +
                docs + "\", \"" + home_.dir().file("gone") +
                "\", \"rel/dir\"], "
                "\"createdAt\": \"2026-10-11T22:16:00Z\"}]");
  auto run = runZelk({"bases", "check"});
  EXPECT_EQ(run.status, 1);
  // Extensions are counted ignoring case (b.doc and c.DOC make ".doc 2"). The .gsheet gets a note
  // of its own after the path findings, and notes are printed alongside the problems.
  EXPECT_EQ(run.out,
            basesFile() + "\n" +
                "  problem: \"A\": the path \"~/Docs\" starts with ~, which is not expanded: write "
                "the whole path, like \"" +
                home_.dir().file("Docs") + "\"\n" + "  note: \"A\": 3 files in " + docs +
                " of types zelk does not read (.doc 2, .key 1)\n" + "  problem: \"A\": \"" +
                home_.dir().file("gone") + "\" does not exist (moved or deleted?)\n" +
                "  problem: \"A\": the path \"rel/dir\" is not absolute (it must start with /)\n" +
                "  note: \"A\": sheet.gsheet: a Google Sheet: it lives in Google's cloud, not as a "
                "file on this computer (in Google, choose File \xE2\x86\x92 Download to include "
                "it)\n");

  // A path may name a single file; with nothing wrong, check exits 0 and prints a one-line
  // summary.
  writeFile(basesFile(),
            "[{\"id\": \"6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B\", \"name\": \"A\", "
            "\"paths\": [\"" +
                docs +
                "/a.txt\"], "
                "\"createdAt\": \"2026-10-11T22:16:00Z\"}]");
  auto clean = runZelk({"bases", "check"});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(clean.out, basesFile() + "\n  1 base, no problems.\n");
}

}  // namespace
}  // namespace zelk
