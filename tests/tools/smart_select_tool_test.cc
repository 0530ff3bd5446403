// smart_select through its handler over bases and files the tests build and index: the argument
// readings, every refusal, the routes and their notices, question shaping, the floor through a
// scripted judge, table hints, redaction, the ledger, and a golden answer.
#include "tools/smart_select_tool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "bases/base_manager.h"
#include "documents/pdf_fixtures.h"
#include "documents/release_fontconfig.h"
#include "documents/zip_builder.h"
#include "embedding/embedder.h"
#include "embedding/random_bert.h"
#include "floor/floor_judge.h"
#include "golden.h"
#include "index/base_indexer.h"
#include "indexing/index_builder.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "test_support.h"
#include "tools/mcp_tools.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// One home for the program: the bases directory, the ledger, the settings and the models are
// each found once per process.
const testing::TempDir& home() {
  // Allocated once and never freed: each variable must be in place before the first code that
  // reads it, so every fixture and ask() call home() first. TZ is UTC so any date in an answer
  // does not depend on the machine. empty-bundle is handed to the index builder as its bundle
  // folder.
  static testing::TempDir* dir = [] {
    auto* d = new testing::TempDir();
    setenv("HOME", d->path().c_str(), 1);
    setenv("XDG_DATA_HOME", (d->path() + "/data").c_str(), 1);
    setenv("ZELK_BASES_DIR", (d->path() + "/bases").c_str(), 1);
    setenv("ZELK_LEDGER_PATH", (d->path() + "/activity.sqlite").c_str(), 1);
    setenv("ZELK_PREFS_PATH", (d->path() + "/prefs.json").c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    fs::create_directories(d->path() + "/empty-bundle");
    return d;
  }();
  return *dir;
}

// Files go under files/ in the home and are written in binary, replacing any earlier text. The
// full path is returned for use as file_path.
std::string write(const std::string& relative, const std::string& text) {
  std::string path = home().path() + "/files/" + relative;
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Saves the base among the others (replacing one of the same id) and, unless told not to,
// indexes it now.
Base makeBase(const std::string& id, const std::string& name, const std::string& folder,
              bool index = true) {
  Base base;
  base.id = id;
  base.name = name;
  base.paths = {home().path() + "/files/" + folder};
  base.createdAt = 1760000000;
  fs::create_directories(base.paths[0]);
  BaseManager& manager = BaseManager::shared();
  // The manager is reloaded so the list written back holds every base saved so far. save writes
  // the whole list, so a base with the same id is left out and replaced.
  manager.reload();
  std::vector<Base> bases;
  for (const Base& b : manager.bases()) {
    if (b.id != id) bases.push_back(b);
  }
  bases.push_back(base);
  EXPECT_TRUE(manager.save(bases));
  // The old index is removed first, so a base rebuilt under the same id starts clean and a base
  // saved with index false has no index at all.
  BaseIndexer::shared().remove(id);
  if (index) {
    // The build gets the empty bundle and a searchBusy that always answers false. The two null
    // arguments are passed as they are.
    IndexBuilder::BuildOptions options;
    options.bundle = home().path() + "/empty-bundle";
    options.searchBusy = [] { return false; };
    IndexBuilder(BaseIndexer::shared()).index(base, nullptr, nullptr, options);
  }
  return base;
}

// Returns the message of any exception smartSelect throws, or "<no error>" when it returns, so
// refusals compare as strings.
std::string errorOf(const JSONObject& arguments) {
  try {
    MCPTools::smartSelect(arguments);
    return "<no error>";
  } catch (const std::exception& error) {
    return error.what();
  }
}

// Answer keeps the raw reply for exact and golden checks, and its parsed JSON for lookups. str
// returns a "<missing key>" marker when the key is absent or not a string, so a failed comparison
// shows what was missing.
struct Answer {
  std::string text;
  JSONValue value;
  std::string str(const std::string& key) const {
    const JSONValue* v = value.find(key);
    return v && v->isString() ? *v->string() : "<missing " + key + ">";
  }
  // codes lists notice codes in reply order. notice returns the message of the first notice with
  // the code, or "<no code>", which lets tests check that a notice is absent.
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    if (const JSONValue* list = value.find("notices")) {
      for (const JSONValue& n : *list->array()) out.push_back(*n.find("code")->string());
    }
    return out;
  }
  std::string notice(const std::string& code) const {
    if (const JSONValue* list = value.find("notices")) {
      for (const JSONValue& n : *list->array()) {
        if (*n.find("code")->string() == code) return *n.find("message")->string();
      }
    }
    return "<no " + code + ">";
  }
  // Collects one member from each object of an array. Nothing is checked, so each element must
  // hold that member as a string.
  std::vector<std::string> list(const std::string& key, const std::string& member) const {
    std::vector<std::string> out;
    if (const JSONValue* items = value.find(key)) {
      for (const JSONValue& e : *items->array()) out.push_back(*e.find(member)->string());
    }
    return out;
  }
};

// Makes sure the home is set before the call, then parses the reply, which must be JSON.
Answer ask(const JSONObject& arguments) {
  home();
  std::string text = MCPTools::smartSelect(arguments);
  return {text, JSONValue::parse(text)};
}

// Judges a passage by whether it holds every year the question names (or by a fixed verdict).
class ScriptedJudge : public FloorJudge {
 public:
  // A fixed verdict is given to every passage. Otherwise a passage is rejected only when the query
  // names 2019, 2020 or 2021 and the passage lacks that year. For example, "revenue 2020" against
  // "Revenue in 2019 was 5." gives none.
  explicit ScriptedJudge(std::optional<FloorVerdict> fixed = std::nullopt) : fixed_(fixed) {}
  FloorVerdict judge(const std::string& query, const std::string& passage) override {
    if (fixed_) return *fixed_;
    for (const char* year : {"2019", "2020", "2021"}) {
      if (query.find(year) != std::string::npos && passage.find(year) == std::string::npos)
        return FloorVerdict::none;
    }
    return FloorVerdict::answers;
  }

 private:
  std::optional<FloorVerdict> fixed_;
};

// The judge and the confirmer are process-wide, so both are cleared after each test.
class SmartSelectTool : public ::testing::Test {
 protected:
  void SetUp() override { home(); }
  void TearDown() override {
    FloorJudgeProvider::shared().setJudge(nullptr);
    FloorJudgeProvider::shared().setConfirmer(nullptr);
  }
};

// mapLimitArgument clamps to 1..500 and reads numbers given as strings. It falls back to 50 when
// the value is absent or not finite. integerArgument truncates toward zero (-2.7 gives -2) and
// returns nothing for an infinite value or a word.
TEST_F(SmartSelectTool, ReadsItsArguments) {
  using MCPTools::integerArgument;
  using MCPTools::mapLimitArgument;
  JSONValue word("maybe");
  JSONValue zero(0), huge(9999), text75("75"), fraction(-2.7), infinite(1e300);
  EXPECT_EQ(mapLimitArgument(&zero), 1);
  EXPECT_EQ(mapLimitArgument(&huge), 500);
  EXPECT_EQ(mapLimitArgument(&text75), 75);
  EXPECT_EQ(mapLimitArgument(nullptr), 50);
  EXPECT_EQ(mapLimitArgument(&infinite), 50);
  EXPECT_EQ(integerArgument(&fraction), -2);
  EXPECT_FALSE(integerArgument(&infinite));
  EXPECT_FALSE(integerArgument(&word));
}

// Empty's folder holds no files, and Big holds 201; neither is indexed. A query that is not a
// string counts as missing, file_paths with no strings counts as empty, and "empty" finds Empty
// without case. An unindexed base as large as Big is refused, while the small unindexed base in
// the next test is searched. The last case has one unsupported file and one missing, so nothing
// could be read.
TEST_F(SmartSelectTool, RefusesWithMessagesThatSayWhatToDo) {
  makeBase("A1111111-1111-4111-8111-111111111111", "Empty", "empty", false);
  for (int i = 0; i < 201; ++i) write("big/f" + std::to_string(i) + ".txt", "word");
  makeBase("A2222222-2222-4222-8222-222222222222", "Big", "big", false);
  struct Case {
    JSONObject arguments;
    std::string error;
  } cases[] = {
      {{}, "Missing required argument: query"},
      {{{"query", 5}}, "Missing required argument: query"},
      {{{"query", "q"}}, "Missing required argument: Provide file_path, file_paths, or base_name"},
      {{{"query", "q"}, {"file_paths", JSONArray{JSONValue(1), JSONValue(true)}}},
       "Missing required argument: file_paths (empty)"},
      {{{"query", "q"}, {"file_path", "/no/such/file.txt"}}, "File not found: /no/such/file.txt"},
      {{{"query", "q"}, {"base_name", "Nope"}},
       "No base named 'Nope'. Use list_bases to see them."},
      {{{"query", "q"}, {"base_name", "empty"}},
       "Failed to read file: Base 'empty' has no accessible files"},
      {{{"query", "q"}, {"base_name", "Big"}},
       "Failed to read file: Base 'Big' hasn't been indexed yet. Open zelk so it can index the "
       "base, then ask again."},
      {{{"query", "q"},
        {"file_paths", JSONArray{JSONValue(write("x/a.xyz", "a")), JSONValue("/no/b.txt")}}},
       "Failed to read file: No documents in 2 files could be read"},
  };
  // The failure message prints the arguments as JSON to name the case.
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(c.arguments), c.error) << JSONValue(c.arguments).encode();
}

TEST_F(SmartSelectTool, AnUnindexedBaseIsSearchedWordByWord) {
  write("loose/lease.txt", "The deposit is two months of rent.");
  write("loose/bank.txt", "Savings pay interest monthly.");
  write("loose/photo.xyz", "not a document");
  makeBase("A3333333-3333-4333-8333-333333333333", "Loose", "loose", false);
  // base_name wins over file_path.
  Answer a = ask({{"query", "deposit rent"}, {"base_name", "Loose"}, {"file_path", "/nowhere"}});
  // Only the two text files are searched, not photo.xyz, and only lease.txt holds the query words.
  // An unindexed base reports its quality as unknown.
  EXPECT_EQ(a.list("results", "source_file"), std::vector<std::string>{"lease.txt"});
  EXPECT_EQ(a.str("match_quality"), "unknown");
  // The percentage is rebuilt from the reply's own confidence, truncated toward zero, so the
  // summary is tied to that number rather than to a fixed value.
  EXPECT_EQ(
      a.str("summary"),
      "Searched 2 documents in Base 'Loose' (unindexed). 1 had relevant content for "
      "'deposit rent'. Confidence: " +
          std::to_string(static_cast<long long>(*a.value.find("confidence")->number() * 100)) +
          "%.");
}

TEST_F(SmartSelectTool, ABaseIndexedForTheFirstTimeSaysSo) {
  const std::string id = "A4444444-4444-4444-8444-444444444444";
  write("fresh/a.txt", "text");
  makeBase(id, "Fresh", "fresh", false);
  // The status records 3 of 8; 3/8 is 37.5%, shown as 37%. It is removed right after the call so
  // later tests do not see the base as indexing.
  BaseIndexer::shared().writeIndexingStatus(id, 3, 8);
  Answer a = ask({{"query", "anything"}, {"base_name", "Fresh"}});
  BaseIndexer::shared().removeIndexingStatus(id);
  // Compared byte for byte: key order, indentation and spacing are all part of the check.
  EXPECT_EQ(a.text,
            "{\n  \"excerpts\" : [],\n  \"match_quality\" : \"low\",\n  \"notices\" : [\n    {\n"
            "      \"code\" : \"index_in_progress\",\n      \"message\" : \"'Fresh' is still being "
            "indexed for the first time (37% done), so it can't be searched yet. Don't conclude "
            "the answer isn't in the user's documents; ask again when indexing finishes.\"\n    "
            "}\n  ],\n  \"result\" : \"index_in_progress\",\n  \"summary\" : \"'Fresh' is "
            "still being indexed (37% done). Ask again when it finishes.\"\n}");
}

class IndexedBase : public SmartSelectTool {
 protected:
  // The Home base is built and indexed once for every test of this fixture; the static flag keeps
  // it across tests, so no test may change its files. Budget v1 is dated 400 days back so that v2
  // is its newer version.
  static constexpr const char* kID = "B1111111-1111-4111-8111-111111111111";
  void SetUp() override {
    SmartSelectTool::SetUp();
    static bool built = false;
    if (built) return;
    built = true;
    write("home/lease.txt", "The deposit is two months of rent, returned at the end.");
    write("home/bank.txt", "Savings accounts pay interest monthly. Revenue in 2019 was 5.");
    write("home/report 2020.txt", "Revenue in 2020 was 7 thousand.");
    write("home/sales.csv", "Region,Amount\nNorth,10\nSouth,20\nNorth,5\n");
    write("home/ids.txt", "The tenant SSN is 123-45-6789 on the lease form.");
    std::string v1 = write("home/Budget v1.txt", "Budget plan for the garden, first version.");
    std::string v2 = write("home/Budget v2.txt", "Budget plan for the garden, second version.");
    fs::last_write_time(v1, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    makeBase(kID, "Home", "home");
  }
};

// The sections mix a real file, an unknown name and a number. The number is neither scoped nor
// named as ignored, and the lower-case "home" still finds Home.
TEST_F(IndexedBase, SectionsScopeTheSearchAndUnknownOnesAreNamed) {
  Answer a =
      ask({{"query", "deposit"},
           {"base_name", "home"},
           {"sections", JSONArray{JSONValue("lease.txt"), JSONValue("ghost.pdf"), JSONValue(3)}},
           {"token_budget", 300}});
  EXPECT_EQ(a.notice("sections_scoped"), "scoped to 1 requested document: lease.txt.");
  EXPECT_EQ(a.notice("sections_ignored"),
            "1 requested id matched no document and was ignored: ghost.pdf.");
  EXPECT_EQ(a.list("map", "source_file"), std::vector<std::string>{"lease.txt"});
  EXPECT_EQ(a.value.find("coverage")->find("budget_tokens")->number()[0], 300);
  // With a token_budget given, the notice is either absent or not the no-budget one.
  EXPECT_FALSE(a.notice("platform_budget_derived").starts_with("no token_budget"));

  Answer whole = ask({{"query", "deposit"}, {"base_name", "Home"}});
  EXPECT_EQ(whole.notice("platform_budget_derived"),
            "no token_budget supplied; zelk applied its default excerpt budget of 2000 tokens "
            "(coverage.budget_tokens).");
  // Without sections the map lists all seven files of Home.
  EXPECT_EQ(whole.list("map", "source_file").size(), 7u);
  // No judge is set, so the floor says it did not run.
  EXPECT_EQ(whole.notice("floor_unavailable").substr(0, 30), "the answerability floor did no");
}

TEST_F(IndexedBase, AQuestionOverSeveralYearsIsAskedOncePerYear) {
  // The scripted judge rejects a yearly passage without its year: bank.txt answers 2019 and
  // "report 2020.txt" answers 2020, while nothing holds 2021. The merged quality is still high,
  // since high wins the fold over the years.
  FloorJudgeProvider::shared().setJudge(std::make_shared<ScriptedJudge>());
  Answer a = ask({{"query", "revenue 2019 to 2021"}, {"base_name", "Home"}, {"token_budget", 300}});
  EXPECT_EQ(a.notice("answered_by_year"),
            "zelk asked this once per year (2019, 2020 and 2021) and checked each year on its own. "
            "Found for 2019 and 2020; nothing for 2021. Don't fill in a missing year from the "
            "other years: tell the user what wasn't found.");
  EXPECT_EQ(a.str("match_quality"), "high");
  std::set<std::string> files;
  for (const std::string& f : a.list("excerpts", "source_file")) files.insert(f);
  EXPECT_EQ(files, (std::set<std::string>{"bank.txt", "report 2020.txt"}));
}

// One question under three fixed verdicts: answers gives high, unclear gives low, none gives none.
// Each list is the notice codes in reply order, so their order is checked too.
TEST_F(IndexedBase, TheFloorGradesTheAnswer) {
  struct Case {
    FloorVerdict verdict;
    std::string quality;
    std::vector<std::string> codes;
  } cases[] = {
      {FloorVerdict::answers, "high", {"floor_applied", "high_verify_values", "tables"}},
      {FloorVerdict::unclear, "low", {"floor_applied", "tables"}},
      {FloorVerdict::none,
       "none",
       {"floor_applied", "try_rewording", "closest_documents", "tables"}},
  };
  for (const Case& c : cases) {
    // The judge is replaced on each pass and cleared by TearDown after the last.
    FloorJudgeProvider::shared().setJudge(std::make_shared<ScriptedJudge>(c.verdict));
    Answer a =
        ask({{"query", "deposit rent months"}, {"base_name", "Home"}, {"token_budget", 100}});
    EXPECT_EQ(a.str("match_quality"), c.quality);
    EXPECT_EQ(a.codes(), c.codes) << a.text;
  }
}

TEST_F(IndexedBase, AQuestionAboutWhichDocumentsExistListsThem) {
  // Archive is a second indexed base whose four names all match "acme invoice". The judge answers
  // none for every passage, so the answer has to rest on names.
  write("archive/acme invoice 1.txt", "a");
  write("archive/acme invoice 2.txt", "b");
  write("archive/acme invoice 3.txt", "c");
  write("archive/acme invoice 4.txt", "d");
  makeBase("B2222222-2222-4222-8222-222222222222", "Archive", "archive");
  FloorJudgeProvider::shared().setJudge(std::make_shared<ScriptedJudge>(FloorVerdict::none));
  Answer a = ask({{"query", "which files are about the budget"}, {"base_name", "Home"}});
  // Only the two Budget files hold "budget" in their names; they are listed in documents, and the
  // quality is low.
  EXPECT_EQ(a.list("documents", "source_file"),
            (std::vector<std::string>{"Budget v1.txt", "Budget v2.txt"}));
  EXPECT_EQ(a.str("match_quality"), "low");
  EXPECT_EQ(a.notice("documents_found"),
            "this asks which documents exist. No single passage answers that, but 2 files in this "
            "base match it by name; they're listed in documents. Read any with optimize_file, "
            "passing its name and this base as base_name.");
  // Asking Home about acme invoices points to Archive, naming three of its four files.
  Answer other = ask({{"query", "list the acme invoices"}, {"base_name", "Home"}});
  EXPECT_EQ(other.notice("other_base_matches"),
            "Archive has 4 files whose names match this question (acme invoice 1.txt; acme "
            "invoice 2.txt; acme invoice 3.txt). Try smart_select on Archive before telling the "
            "user it isn't in their documents or answering from this base alone.");
}

TEST_F(IndexedBase, ArithmeticOverASpreadsheetGetsItsColumns) {
  // The query names the CSV's own columns. tables lists sales.csv, and the notice tells the caller
  // to run table_question on that file and base.
  Answer a = ask({{"query", "total Amount per Region North South"}, {"base_name", "Home"}});
  ASSERT_EQ(a.list("tables", "source_file"), std::vector<std::string>{"sales.csv"}) << a.text;
  EXPECT_EQ(a.notice("table_question"),
            "this reads like arithmetic over a table (a total, average, count or ranking), and "
            "passages hold only some of its rows. table_question works it out exactly over every "
            "row of sales.csv on this computer. Its columns are in tables[], so call it straight "
            "away with file_path \"sales.csv\", base_name \"Home\" and a question using those "
            "column names.");
}

TEST_F(IndexedBase, OlderVersionsAreNamed) {
  Answer a = ask({{"query", "budget plan garden first version"}, {"base_name", "Home"}});
  // v2 counts as the newer version because SetUp moved v1's write time back. The date after "saved
  // " is left out of the check.
  EXPECT_NE(a.notice("versions_present")
                .find("Budget v1.txt has a newer version in this base, Budget v2.txt (saved "),
            std::string::npos)
      << a.text;
}

TEST_F(IndexedBase, HiddenValuesStayHidden) {
  // The SSN in ids.txt must not appear as written; an "[SSN" placeholder stands in its place and a
  // notice says values were hidden.
  Answer a = ask({{"query", "tenant SSN lease form"}, {"base_name", "Home"}});
  EXPECT_EQ(a.text.find("123-45-6789"), std::string::npos);
  EXPECT_NE(a.text.find("[SSN"), std::string::npos);
  EXPECT_EQ(a.notice("redacted_by_user").substr(0, 20), "Some values were hid");
}

TEST_F(IndexedBase, GoldenAnswer) {
  Answer a = ask({{"query", "interest on savings"},
                  {"base_name", "Home"},
                  {"token_budget", 50},
                  {"map_limit", 3}});
  // A budget of 50 tokens and a map limit of 3 keep the golden reply short. Any change in ranking,
  // wording or key order fails against the stored file.
  testing::expectGolden("smart_select/home_interest.json", a.text);
}

// Through the tool, without a model or a judge: the excerpts stop at the token budget and grow
// with it while relevant passages remain, for a base, a base scoped by sections and files; a
// question the base answers is graded "medium", one from another field "low".
TEST_F(SmartSelectTool, TheBudgetIsHonouredAndConfidenceSaysWhetherTheBaseAnswers) {
  // Twelve files of eight paragraphs, each paragraph full of the query words with other numbers,
  // plus one garden file on another subject.
  std::vector<std::string> files;
  for (int d = 0; d < 12; ++d) {
    std::string text;
    for (int p = 0; p < 8; ++p) {
      text += "The boiler service visit number " + std::to_string(d * 10 + p) +
              " checked the boiler pressure valve and the boiler flue; the service engineer "
              "logged a pressure of " +
              std::to_string(10 + p) + " bar after the boiler service.\n\n";
    }
    files.push_back(write("budget/visit" + std::to_string(d) + ".txt", text));
  }
  write("budget/garden.txt", "Plant tulips in autumn and water the roses weekly.\n");
  makeBase("D1111111-1111-4111-8111-111111111111", "Service", "budget");

  auto returned = [](const Answer& a) {
    // Reads coverage.returned_tokens, which must be present and a number.
    return *a.value.find("coverage")->find("returned_tokens")->number();
  };
  double previous = 0;
  for (int budget : {300, 2000, 8000}) {
    SCOPED_TRACE(budget);
    Answer a = ask(
        {{"query", "boiler service pressure"}, {"base_name", "Service"}, {"token_budget", budget}});
    const double got = returned(a);
    // The first passage is sent even when it alone is over the budget.
    if (a.list("excerpts", "text").size() > 1) {
      // Only checked when more than one excerpt came back.
      EXPECT_LE(got, budget);
    }
    EXPECT_GT(got, previous) << "a larger budget brings more of the relevant passages";
    // Twelve documents of boiler visits hold about 4,800 tokens: the two smaller budgets are
    // filled, the largest gets every relevant passage.
    if (budget < 8000) {
      EXPECT_GT(got, budget / 2) << "relevant passages remain";
    }
    // coverage echoes the budget asked for.
    EXPECT_EQ(*a.value.find("coverage")->find("budget_tokens")->number(), budget);
    // With no judge set, every budget is graded medium.
    EXPECT_EQ(a.str("match_quality"), "medium");
    previous = got;
  }
  Answer scoped = ask({{"query", "boiler service pressure"},
                       {"base_name", "Service"},
                       {"sections", JSONArray{"visit1.txt", "visit2.txt"}},
                       {"token_budget", 300}});
  EXPECT_EQ(scoped.list("excerpts", "text").size(), 1u) << "one passage, over the budget alone";
  // Each excerpt comes from one of the two named sections.
  for (const std::string& file : scoped.list("excerpts", "source_file")) {
    EXPECT_TRUE(file == "visit1.txt" || file == "visit2.txt") << file;
  }
  Answer offTopic = ask({{"query", "what is the airfoil lift coefficient at supersonic speed"},
                         {"base_name", "Service"}});
  // A question from another field gets low over the same base.
  EXPECT_EQ(offTopic.str("match_quality"), "low") << offTopic.text;

  // Files without a model: the keyword search keeps to the budget too.
  JSONArray list;
  // The twelve files are passed as file_paths, without a base. Keyword results carry their text
  // under "excerpt".
  for (const std::string& f : files) list.emplace_back(f);
  size_t previousCharacters = 0;
  for (int budget : {300, 2000}) {
    Answer a =
        ask({{"query", "boiler service pressure"}, {"file_paths", list}, {"token_budget", budget}});
    size_t characters = 0;
    const std::vector<std::string> excerpts = a.list("results", "excerpt");
    for (const std::string& excerpt : excerpts) characters += excerpt.size();
    if (excerpts.size() > 1) {
      // Four characters per token is the bound, checked only when more than one excerpt came back.
      EXPECT_LE(characters, size_t(budget) * 4) << budget;
    }
    // The larger budget must bring more characters.
    EXPECT_GT(characters, previousCharacters) << budget;
    previousCharacters = characters;
  }
}

// The detail of the last event in the ledger.
std::string lastLedgerDetail() {
  // Opens the ledger read-only at the path set in home() and returns the detail of the event with
  // the latest ts. Empty is returned if the database or the row is missing.
  sqlite3* db = nullptr;
  std::string detail;
  if (sqlite3_open_v2((home().path() + "/activity.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT detail FROM events ORDER BY ts DESC LIMIT 1", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    // sqlite3_finalize and sqlite3_close accept null pointers, so both run whether or not open and
    // prepare succeeded.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return detail;
}

// The index is as old as its last build: a file deleted since is never quoted, a file changed
// since is named as possibly out of date, and the ledger keeps both.
TEST_F(SmartSelectTool, DocumentsChangedOrDeletedSinceIndexingAreNamed) {
  // All three files share the sentence, so each is quoted before any change.
  const std::string sentence = "The boiler service is due in March and costs 90.\n";
  write("aging/kept.txt", sentence);
  std::string gone = write("aging/gone.txt", sentence + "The boiler service man is Bob.\n");
  std::string edited = write("aging/edited.txt", sentence);
  makeBase("C1111111-1111-4111-8111-111111111111", "Aging", "aging");
  Answer before = ask({{"query", "boiler service"}, {"base_name", "Aging"}});
  ASSERT_EQ(before.list("excerpts", "source_file").size(), 3u) << before.text;
  EXPECT_EQ(before.notice("documents_changed"), "<no documents_changed>");

  // Without reindexing, gone.txt is deleted and edited.txt grows by a line. The reply drops
  // gone.txt from excerpts and map, and still quotes edited.txt but names it as changed.
  fs::remove(gone);
  write("aging/edited.txt", sentence + "Moved to April.\n");
  Answer after = ask({{"query", "boiler service"}, {"base_name", "Aging"}});
  std::vector<std::string> quoted = after.list("excerpts", "source_file");
  std::sort(quoted.begin(), quoted.end());
  EXPECT_EQ(quoted, (std::vector<std::string>{"edited.txt", "kept.txt"}));
  std::vector<std::string> mapped = after.list("map", "source_file");
  EXPECT_EQ(std::count(mapped.begin(), mapped.end(), "gone.txt"), 0);
  EXPECT_EQ(after.notice("documents_removed"),
            "1 document(s) deleted since zelk read them, so their excerpts were left out: "
            "gone.txt.");
  EXPECT_EQ(after.notice("documents_changed"),
            "1 document(s) changed since zelk read them: edited.txt. Their excerpts may be out "
            "of date.");
  // The newest ledger event is the call just made, and its detail JSON lists both files.
  const std::string detail = lastLedgerDetail();
  EXPECT_NE(detail.find(R"("documents_removed":["gone.txt"])"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"("documents_changed":["edited.txt"])"), std::string::npos) << detail;

  // When every quoted file is gone nothing is sent and nothing claims confidence.
  fs::remove(edited);
  // All three indexed files are now gone.
  fs::remove(home().path() + "/files/aging/kept.txt");
  Answer none = ask({{"query", "boiler service"}, {"base_name", "Aging"}});
  EXPECT_TRUE(none.list("excerpts", "source_file").empty()) << none.text;
  // Nothing left to quote gives low quality.
  EXPECT_EQ(*none.value.find("match_quality")->string(), "low");
}

// Sixty notes against the default map limit of 50 leave 10 omitted.
TEST_F(SmartSelectTool, ABigBaseMapIsCut) {
  for (int i = 0; i < 60; ++i) {
    write("many/note" + std::to_string(i) + ".txt", "note number " + std::to_string(i));
  }
  makeBase("B3333333-3333-4333-8333-333333333333", "Many", "many");
  Answer a = ask({{"query", "note number 7"}, {"base_name", "Many"}});
  EXPECT_EQ(a.list("map", "source_file").size(), 50u);
  EXPECT_EQ(a.value.find("map_omitted")->number()[0], 10);
  EXPECT_EQ(a.notice("map_capped"),
            "this base has 60 documents, so map[] lists the 50 most relevant to the question. "
            "Find others by name or wording with find_text, name them in sections, or ask for "
            "more with map_limit (up to 500).");
  // The string "75" is read as the limit, and "yes" turns map_only on. 75 is above the 60
  // documents, so all are listed. map_only sends no excerpts, and its notice comes last.
  Answer more = ask({{"query", "note number 7"},
                     {"base_name", "Many"},
                     {"map_limit", "75"},
                     {"map_only", "yes"}});
  EXPECT_EQ(more.list("map", "source_file").size(), 60u);
  EXPECT_TRUE(more.list("excerpts", "text").empty());
  EXPECT_EQ(more.codes().back(), "map_only");
}

TEST_F(SmartSelectTool, FilesWithoutAModelFallBackToKeywords) {
  // Loose files with no model: the keyword search returns only a.txt for "boiler service".
  std::string a = write("plain/a.txt", "The boiler service is due in March.");
  std::string b = write("plain/b.md", "# Garden\nPlant tulips in autumn.");
  Answer many =
      ask({{"query", "boiler service"}, {"file_paths", JSONArray{JSONValue(a), JSONValue(b)}}});
  EXPECT_EQ(many.list("results", "source_file"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(many.str("summary").substr(0, 42), "Searched 2 documents in 2 files. 1 had rel");
  // A single file_path gives one excerpt and a summary worded differently from the list form.
  Answer one = ask({{"query", "tulips"}, {"file_path", b}});
  EXPECT_EQ(one.str("summary").substr(0, 61),
            "Extracted most relevant content for 'tulips' from b.md. Confi");
  EXPECT_NE(one.str("excerpt").find("tulips"), std::string::npos);
  // "~/" names the home folder, as in the whole-file tools.
  Answer tilde = ask({{"query", "tulips"}, {"file_path", "~/files/plain/b.md"}});
  // The summary is streamed on failure to show how the path was read.
  EXPECT_NE(tilde.str("excerpt").find("tulips"), std::string::npos) << tilde.str("summary");
  Answer tildes =
      ask({{"query", "boiler service"}, {"file_paths", JSONArray{"~/files/plain/a.txt"}}});
  EXPECT_EQ(tildes.list("results", "source_file"), std::vector<std::string>{"a.txt"});
}

// Files are read once per call, through the prepared cache: the keyword search takes the reads
// the on-the-fly search made, progress only grows, and a repeated call reads nothing again.
TEST_F(SmartSelectTool, FilesAreReadOnceAndFromThePreparedCacheWhenUnchanged) {
  const std::string first = "The boiler service is due in March.";
  std::string a = write("cached/a.txt", first);
  std::string b = write("cached/b.md", "# Garden\nPlant tulips in autumn.");
  const JSONObject arguments{{"query", "boiler service"},
                             {"file_paths", JSONArray{JSONValue(a), JSONValue(b)}}};
  std::vector<std::string> messages;
  std::vector<double> steps;
  // The progress callback records each step's fraction and message.
  ToolCall watched(arguments);
  watched.setProgressReporter([&](double done, std::optional<double>, const std::string& message) {
    messages.push_back(message);
    steps.push_back(done);
  });
  MCPTools::smartSelect(watched);
  // Sorted fractions show that progress never goes back.
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Read 2 files");
  // "Reading file 1 " appears once although both the on-the-fly and the keyword search use the
  // file.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Reading file 1 "); }),
            1);

  // Same size and date, other words: only a cached read still shows the first text.
  const auto saved = fs::last_write_time(a);
  // The new text has the same length, and the old write time is put back. Size and time both match
  // what was cached, so the cache keeps serving the first text.
  write("cached/a.txt", std::string(first.size(), 'x'));
  fs::last_write_time(a, saved);
  Answer again = ask(arguments);
  ASSERT_EQ(again.list("results", "excerpt").size(), 1u) << again.text;
  EXPECT_NE(again.list("results", "excerpt")[0].find("boiler service"), std::string::npos);
}

class WithModel : public SmartSelectTool {
 protected:
  // A random BERT model (vocab 40, seed 5) and a vocabulary are written into the models folder.
  // The shared embedder is reset before, so it loads them, and after, when they are deleted.
  void SetUp() override {
    SmartSelectTool::SetUp();
    Embedder::resetShared();
    std::string dir = platform::modelsDir();
    ASSERT_TRUE(platform::createDirectories(dir));
    auto model = testing::makeRandomBert(testing::RandomBertSpec{.vocab = 40, .seed = 5});
    ASSERT_TRUE(testing::writeRandomBert(model, dir + "/model.safetensors"));
    std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
    for (const char* w : {"boiler", "service", "garden", "tulips", "desk", "report", "the"}) {
      vocab += std::string(w) + "\n";
    }
    ASSERT_TRUE(testing::writeFile(dir + "/vocab.txt", vocab));
  }
  void TearDown() override {
    fs::remove_all(platform::modelsDir());
    Embedder::resetShared();
    SmartSelectTool::TearDown();
  }
};

TEST_F(WithModel, FilesOfEveryFormatAreSearchedOnTheFly) {
  // Eight paths: six readable formats, one unsupported extension and one file of only whitespace.
  // The docx, xlsx and pdf are written by the builders below.
  std::vector<std::string> paths = {
      write("mixed/a.txt", "The boiler service is due in March."),
      write("mixed/b.md", "# Garden\nPlant tulips in autumn."),
      write("mixed/c.csv", "Item,Cost\nDesk,120\nBoiler,900\n"),
      home().path() + "/files/mixed/d.docx",
      home().path() + "/files/mixed/e.xlsx",
      home().path() + "/files/mixed/f.pdf",
      write("mixed/g.xyz", "unsupported"),
      write("mixed/h.txt", "  \n\n "),
  };
  testing::writeZip(paths[3],
                    testing::docxPackage(testing::wordParagraph("The boiler report is due.")));
  testing::writeZip(
      paths[4],
      testing::xlsxPackage(testing::withSheets(
          {{"Data",
            R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Item</t></is></c><c r="B1" t="inlineStr"><is><t>Cost</t></is></c></row>)"
            R"(<row r="2"><c r="A2" t="inlineStr"><is><t>Boiler</t></is></c><c r="B2"><v>900</v></c></row>)",
            ""}})));
  ASSERT_TRUE(testing::PDFBuilder().textPage("Boiler service summary.").write(paths[5]));
  JSONArray list;
  for (const std::string& p : paths) list.emplace_back(p);
  Answer a = ask({{"query", "boiler service"}, {"file_paths", list}});
  EXPECT_EQ(a.str("result"), "ok") << a.text;
  // The map lists the six readable files in the order given.
  EXPECT_EQ(a.list("map", "source_file"),
            (std::vector<std::string>{"a.txt", "b.md", "c.csv", "d.docx", "e.xlsx", "f.pdf"}));
  // The two others are counted by reason, each with its file.
  EXPECT_EQ(a.notice("coverage_incomplete"),
            "2 files were not indexed and not searched (1 unsupported or missing file: g.xyz; 1 no "
            "extractable text: h.txt). a not-found result may be incomplete.");
  EXPECT_FALSE(a.list("excerpts", "source_file").empty());

  // The sections hold one real file and two unknown names, with a map limit of 1.
  Answer scoped =
      ask({{"query", "boiler"},
           {"file_paths", list},
           {"sections", JSONArray{JSONValue("c.csv"), JSONValue("zz.txt"), JSONValue("yy.txt")}},
           {"map_limit", 1}});
  EXPECT_EQ(scoped.list("map", "source_file"), std::vector<std::string>{"c.csv"});
  EXPECT_EQ(scoped.notice("sections_ignored"),
            "2 requested ids matched no file and were ignored: zz.txt, yy.txt.");
  // The scoping notice comes first in the list.
  EXPECT_EQ(scoped.codes().front(), "sections_scoped");

  // A single file_path searched on the fly maps just that file.
  Answer single = ask({{"query", "tulips"}, {"file_path", paths[1]}});
  EXPECT_EQ(single.list("map", "source_file"), std::vector<std::string>{"b.md"});
}

// Embedding passages on the fly is long work: it is reported, and a cancelled call stops there.
TEST_F(WithModel, EmbeddingIsReportedAndStopsWhenCancelled) {
  JSONArray list;
  // Three files of sixty short paragraphs give enough passages for embedding progress to be
  // reported.
  for (int i = 0; i < 3; ++i) {
    std::string text;
    for (int k = 0; k < 60; ++k) text += "The boiler service report " + std::to_string(k) + ".\n\n";
    list.emplace_back(write("many/" + std::to_string(i) + ".txt", text));
  }
  std::vector<std::string> messages;
  std::vector<double> steps;
  ToolCall watched(JSONObject{{"query", "boiler service"}, {"file_paths", list}});
  watched.setProgressReporter([&](double done, std::optional<double>, const std::string& message) {
    messages.push_back(message);
    steps.push_back(done);
  });
  EXPECT_EQ(JSONValue::parse(MCPTools::smartSelect(watched)).find("result")->encode(), R"("ok")");
  ASSERT_FALSE(messages.empty());
  // Reading and embedding are one scale: progress only grows.
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Embedded ") && m.ends_with(" passages");
  })) << messages.back();

  ToolCall cancelled(JSONObject{{"query", "boiler service"}, {"file_paths", list}});
  cancelled.setProgressReporter([&](double, std::optional<double>, const std::string& message) {
    // The callback cancels its own call at the first "Embedded" message. smartSelect then throws
    // ToolCallCancelled instead of returning.
    if (message.starts_with("Embedded ")) cancelled.cancel();
  });
  EXPECT_THROW(MCPTools::smartSelect(cancelled), ToolCallCancelled);
}

}  // namespace
}  // namespace zelk
