// The developer modes run as the program itself over small folders written here: their labels,
// rows and output files, the refusals, and that no temporary base or index outlives a run, even
// one killed half-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bounded_run.h"
#include "embedding/random_bert.h"
#include "json/json_value.h"
#include "test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// the stream iterator starts at its end.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the missing parent folders first, so nested paths such as docs/Taxes/return.md or
// dump/.keep can be written in one call. Binary mode keeps the text byte for byte, so the
// character counts asserted later match what was written.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Splits on newlines. getline drops each '\n', and a trailing newline adds no empty last line, so
// "a\nb\n" gives {"a", "b"}; a last line without a newline is still kept.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// rfind(head, 0) can only match at position 0, so this is a prefix test that keeps whole lines in
// their original order.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& head) {
  std::vector<std::string> found;
  for (const std::string& line : linesOf(text)) {
    if (line.rfind(head, 0) == 0) found.push_back(line);
  }
  return found;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A home with three documents: a folder named by one question, a tax return and a letter.
class DevModes : public ::testing::Test {
 protected:
  // Three files in two subfolders and at the top level. Each holds one fact the later checks look
  // for: 1,204.50 in the return, 42 and tomatoes in the plan, 7 percent in the letter.
  void SetUp() override {
    docs_ = home_.dir().file("docs");
    writeText(docs_ + "/Taxes/return.md",
              "# Tax return 2023\n\nThe refund for 2023 was 1,204.50 dollars, filed in April.\n");
    writeText(docs_ + "/Garden/plan.txt",
              "Garden plan\n\nPlant tomatoes in May. The budget for seeds is 42 dollars.\n");
    writeText(docs_ + "/letter.txt",
              "Salary letter\n\nI request a promotion and salary increase of 7 percent.\n");
  }

  // Puts the binary path in front as argv[0] and feeds it an empty standard input. The run is
  // bounded to 120 seconds, scaled by kSlowdown.
  testing::BoundedRun run(std::vector<std::string> args) {
    args.insert(args.begin(), ZELK_BINARY);
    return testing::runBounded(args, "", {.wallSeconds = 120 * testing::kSlowdown});
  }

  // Nothing of a run is left: no run folder, and neither the user's bases file nor an index.
  void expectNothingLeft() {
    // The dev-runs folder may exist but must be empty. bases.json must never appear, so a dev mode
    // may not touch the user's list of bases.
    std::string support = home_.supportDir();
    std::error_code ec;
    if (fs::exists(support + "/dev-runs")) {
      EXPECT_TRUE(fs::is_empty(support + "/dev-runs", ec)) << "a run folder was left";
    }
    EXPECT_FALSE(fs::exists(support + "/bases.json"));
    // A session's markers may live in the indexes folder; index files may not.
    if (fs::exists(support + "/indexes")) {
      for (const auto& entry : fs::directory_iterator(support + "/indexes")) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
      }
    }
  }

  // Resolves a name inside the isolated home, outside the documents folder, so inputs and outputs
  // written there are never indexed.
  std::string file(const std::string& name) const { return home_.dir().file(name); }

  IsolatedHome home_;
  std::string docs_;
};

TEST_F(DevModes, EvalWritesOneRowPerQuestionAndReportsWhatItUsed) {
  writeText(file("queries.json"), R"([
    {"query_id": "q1", "query_text": "what does the garden folder say about tomatoes"},
    {"query_id": "q2", "query_text": "tax refund 2023"},
    {"query_id": "q3", "query_text": "promotion salary increase"}])");
  // Arguments are the questions file, the folder to ingest and the rows file to write.
  auto result = run({"--eval", file("queries.json"), docs_, file("rows.json")});
  EXPECT_EQ(result.status, 0);
  // Standard output is exactly two lines. Only q1 names a folder (the garden), which gives "1 of
  // 3".
  EXPECT_EQ(result.out, "eval: wrote 3 rows -> " + file("rows.json") +
                            "\neval: named-folder questions: 1 of 3\n");
  // The labels are matched as substrings of standard error. "eval: ingesting " and the label after
  // it are split so that the folder path, which changes from run to run, can sit between them.
  for (const char* label :
       {"eval: starting subprocess floor judge ...\n", "eval: ingesting " /* folder */,
        " (real parsers -> chunk -> embed) ...\n",
        "eval: ranking with keywords alone (BM25 over stemmed words): the index holds no "
        "embeddings\n",
        "\neval: querying (real cross-doc embed-primary + RRF) ...\n"}) {
    EXPECT_TRUE(contains(result.err, label)) << label << "\n" << result.err;
  }
  // Progress lines are picked by their leading "q", the first letter of each query id. Exactly one
  // line per question is expected, in question order.
  auto progress = linesStartingWith(result.err, "q");
  ASSERT_EQ(progress.size(), 3u) << result.err;
  // No judge grades anything here, so every question's quality reads mq=unknown.
  EXPECT_EQ(progress[0].rfind("q1 mq=unknown exlen=", 0), 0u) << progress[0];
  EXPECT_TRUE(contains(progress[0], " folders=Garden")) << progress[0];
  // Only a question that names a folder gets a folders= field; the tax question names none.
  EXPECT_FALSE(contains(progress[1], "folders=")) << progress[1];

  // The first question's grounding object, as smart_select answers it.
  const std::string open = "--- grounding object (query 0) ---\n";
  // The grounding object is the JSON between the two marker lines. Its length is to - from -
  // open.size(), so the parse starts just past the opening marker.
  size_t from = result.err.find(open);
  size_t to = result.err.find("--- end grounding object ---\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  JSONValue grounding =
      JSONValue::parse(result.err.substr(from + open.size(), to - from - open.size()));
  EXPECT_EQ(*grounding.find("result")->string(), "ok");
  EXPECT_EQ(*grounding.find("excerpts")->array()->at(0).find("source_file")->string(),
            "Garden/plan.txt");

  // Rows come back in question order, so the expected pairs below line up with them by index.
  JSONValue rows = JSONValue::parse(readAll(file("rows.json")));
  const JSONArray& list = *rows.find("rows")->array();
  ASSERT_EQ(list.size(), 3u);
  const char* expected[][2] = {{"q1", "tomatoes"}, {"q2", "1,204.50"}, {"q3", "7 percent"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*list[i].find("query_id")->string(), expected[i][0]);
    EXPECT_TRUE(contains(*list[i].find("excerpt")->string(), expected[i][1]))
        << *list[i].find("excerpt")->string();
    // No judge runs here, so no question is graded.
    EXPECT_EQ(*list[i].find("match_quality")->string(), "unknown");
  }
  expectNothingLeft();
}

// The three builds of the index test: everything read, nothing read, the changed file alone.
TEST_F(DevModes, IndexTestRebuildsOnlyWhatChanged) {
  // The changed file is given as a name relative to the folder. The mode builds three times: from
  // scratch, unchanged, and after appending to letter.txt.
  auto result = run({"--index-test", docs_, "letter.txt"});
  EXPECT_EQ(result.status, 0);
  auto builds = linesStartingWith(result.out, "first build :");
  auto again = linesStartingWith(result.out, "no changes  :");
  auto changed = linesStartingWith(result.out, "one changed :");
  ASSERT_EQ(builds.size(), 1u) << result.out;
  ASSERT_EQ(again.size(), 1u) << result.out;
  ASSERT_EQ(changed.size(), 1u) << result.out;
  // Each file is one passage, so the index holds 3 files and 3 passages. Re-reading the changed
  // letter reuses the other 2 passages. With no model installed, 0 passages are embedded in every
  // build.
  EXPECT_TRUE(contains(builds[0],
                       "s, embedded 0 passages, index has 3 files / 3 passages (read "
                       "3 files, reused 0 passages)"))
      << builds[0];
  EXPECT_TRUE(contains(again[0],
                       "s, embedded 0 passages, index has 3 files / 3 passages (read "
                       "0 files, reused 3 passages)"))
      << again[0];
  EXPECT_TRUE(contains(changed[0],
                       "s, embedded 0 passages, index has 3 files / 3 passages (read "
                       "1 files, reused 2 passages)"))
      << changed[0];
  EXPECT_TRUE(contains(result.out, "ranking: keywords alone (BM25 over stemmed words)"));
  // Four probes after each build.
  auto probes = linesStartingWith(result.out, "  probe \"");
  // Four probes times three builds gives 12 lines. probes[3] is the fourth probe of the first
  // build.
  ASSERT_EQ(probes.size(), 12u) << result.out;
  EXPECT_EQ(probes[3], "  probe \"promotion and salary increase request\": letter.txt");
  // The appended line stays in the documents folder after the run, so the letter's text differs
  // from the one SetUp wrote.
  EXPECT_EQ(readAll(docs_ + "/letter.txt"),
            "Salary letter\n\nI request a promotion and salary increase of 7 percent.\n"
            "\nAppended line for the incremental test.\n");
  expectNothingLeft();
}

// With a model the builds embed: every passage, then none, then the changed file's.
TEST_F(DevModes, IndexTestWithAModelEmbedsOnlyTheChangedFile) {
  // The model and its vocabulary go under the support folder's models directory, where the run
  // looks for an installed model. Seed 3 makes the random weights the same on every run.
  std::string models = home_.supportDir() + "/models";
  fs::create_directories(models);
  auto model = testing::makeRandomBert(testing::RandomBertSpec{.vocab = 40, .seed = 3});
  ASSERT_TRUE(testing::writeRandomBert(model, models + "/model.safetensors"));
  // Four special tokens come first, then six plain words, one per line.
  std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
  for (const char* w : {"garden", "tax", "salary", "letter", "plan", "the"})
    vocab += w + std::string("\n");
  ASSERT_TRUE(testing::writeFile(models + "/vocab.txt", vocab));

  // Here the changed file is passed as an absolute path, unlike the relative name in the previous
  // case.
  auto result = run({"--index-test", docs_, docs_ + "/Garden/plan.txt"});
  EXPECT_EQ(result.status, 0);
  // Cuts the "embedded N passages" part of a build line, up to its comma. It returns "missing"
  // when the label is absent or repeated, so the comparison fails with a readable value.
  auto embedded = [&](const std::string& label) {
    auto found = linesStartingWith(result.out, label);
    if (found.size() != 1) return std::string("missing");
    size_t at = found[0].find("embedded ");
    return found[0].substr(at, found[0].find(',', at) - at);
  };
  // Three passages are embedded at first, none when nothing changed, and only the changed plan's
  // one passage after the edit.
  EXPECT_EQ(embedded("first build :"), "embedded 3 passages") << result.out;
  EXPECT_EQ(embedded("no changes  :"), "embedded 0 passages") << result.out;
  EXPECT_EQ(embedded("one changed :"), "embedded 1 passages") << result.out;
  EXPECT_TRUE(contains(result.out,
                       "ranking: embeddings (bge-small-en-v1.5) and BM25, fused by "
                       "reciprocal rank\n"))
      << result.out;
  expectNothingLeft();
}

// One JSON line per audited file, appended; the fields with their values, "seconds" aside.
TEST_F(DevModes, FidelityAuditAttributesLostNumbersToTheStepThatLostThem) {
  // Compact JSON is written from doubles: a 20-digit identifier comes back changed.
  writeText(file("big.json"), R"({"id": 12345678901234567891,   "rate": 1.5})");
  // The .keep file exists only so that writeText creates the dump folder. ZELK_AUDIT_DUMP, set for
  // this scope, is inherited by each child run.
  writeText(file("dump/.keep"), "");
  testing::ScopedEnv dump("ZELK_AUDIT_DUMP", file("dump"));
  std::string out = file("audit.jsonl");
  for (const std::string& audited :
       {file("big.json"), docs_ + "/Taxes/return.md", file("missing.txt")}) {
    // All three audits name the same output file, so it ends with one line per audit, in the order
    // of this loop.
    auto result = run({"--fidelity-audit", audited, out});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("fidelity-audit: " + audited + ": ", 0), 0u) << result.out;
  }
  auto lines = linesOf(readAll(out));
  ASSERT_EQ(lines.size(), 3u);
  // "seconds" is a timing and changes from run to run, so it is removed before comparing. Every
  // line must carry either an error or a numeric seconds field. Plain slashes keep paths
  // unescaped, so they compare directly with the file names.
  auto withoutSeconds = [](const std::string& line) {
    JSONValue value = JSONValue::parse(line);
    EXPECT_TRUE(value.find("error") || (value.find("seconds") && value.find("seconds")->number()))
        << line;
    value.object()->erase("seconds");
    return value.encode(JSONValue::Slashes::plain);
  };
  // chars 43 is the length of the JSON input. Of its 2 numbers, the 20-digit id does not survive
  // the trip through a double, so the json step is blamed for it.
  EXPECT_EQ(withoutSeconds(lines[0]),
            R"({"by_step":{"json":["12345678901234567891"]},"chars":43,)"
            R"("dropped":["12345678901234567891"],"file":")" +
                file("big.json") +
                R"(","format":"JSON","numbers_in":2,"tokens_in":10,"tokens_out":9})");
  // 77 characters and 3 numbers (2023 twice and 1,204.50). Nothing is dropped, so by_step is empty
  // and the token counts match.
  EXPECT_EQ(
      withoutSeconds(lines[1]),
      R"({"by_step":{},"chars":77,"dropped":[],"file":")" + docs_ +
          R"(/Taxes/return.md","format":"MD","numbers_in":3,"tokens_in":19,"tokens_out":19})");
  // A missing file gives an error line with the system's message and no counts.
  EXPECT_EQ(withoutSeconds(lines[2]), R"({"error":")" + file("missing.txt") +
                                          R"(: No such file or directory","file":")" +
                                          file("missing.txt") + R"("})");
  // The raw dump is the input verbatim. The optimized dump is the compact form, with the id
  // changed as noted above.
  EXPECT_EQ(readAll(file("dump/big.json.raw.txt")),
            R"({"id": 12345678901234567891,   "rate": 1.5})");
  EXPECT_EQ(readAll(file("dump/big.json.opt.txt")), R"({"id":12345678901234567168,"rate":1.5})");
}

// The brief's section between one header and the next.
std::string section(const std::string& text, const std::string& header) {
  // Returns "" when the header is absent. Otherwise the section runs from just past the header to
  // the next "\n===" or the end. Every header after the first starts with "\n===", so one section
  // stops at the next header.
  size_t from = text.find(header);
  if (from == std::string::npos) return "";
  from += header.size();
  size_t to = text.find("\n===", from);
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TEST_F(DevModes, PassageTestPrintsFourBriefsAndRemovesItsBase) {
  // Arguments are a base name, the folder and one query. The base "Notes" exists only for this
  // run.
  auto result = run({"--pdtest", "Notes", docs_, "what was the tax refund"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(contains(result.err, "pdtest: indexing " + docs_ + " ...\n")) << result.err;
  const std::string unscoped = "\n=== UNSCOPED smart_select(base, query) ===\n";
  const std::string scoped =
      "\n=== SCOPED smart_select(base, query, sections:[\"Taxes/return.md\"]) ===\n";
  const std::string unmatched =
      "\n=== SCOPED with an unmatched id (expect sections_ignored + fallback) ===\n";
  const std::string budgeted = "\n=== BUDGETED smart_select(base, query, token_budget: 400) ===\n";
  // The four headers must appear in this order. Because last starts at 0, the first header may not
  // sit at the very start of the output.
  size_t last = 0;
  for (const std::string& header : {unscoped, scoped, unmatched, budgeted}) {
    size_t at = result.out.find(header);
    ASSERT_NE(at, std::string::npos) << header << result.out;
    EXPECT_GT(at, last);
    last = at;
  }
  std::string first = section(result.out, unscoped);
  // The whole return is one 19-token excerpt within the default budget of 2000. Without a judge,
  // floor_unavailable is among the notices.
  EXPECT_TRUE(contains(first, "result: ok\nmatch_quality: medium\nexcerpts: 1\n")) << first;
  EXPECT_TRUE(contains(first, "coverage: searched 3, with hits 1, returned 19 of 2000 tokens\n"));
  EXPECT_TRUE(contains(first, "top: Taxes/return.md [] 19 tokens\n")) << first;
  EXPECT_TRUE(contains(first, "map: Taxes/return.md (sel=true, relevance ")) << first;
  EXPECT_TRUE(contains(first, "map: letter.txt (sel=false, relevance ")) << first;
  EXPECT_TRUE(contains(first, "notices: platform_budget_derived, floor_unavailable\n")) << first;
  // Scoping to Taxes/return.md narrows the search to one file.
  EXPECT_TRUE(contains(section(result.out, scoped), "coverage: searched 1, with hits 1"));
  EXPECT_TRUE(contains(section(result.out, scoped), "notices: sections_scoped"));
  // An id that matches no section is ignored, and the search falls back to all 3 files.
  EXPECT_TRUE(contains(section(result.out, unmatched), "notices: sections_ignored"));
  EXPECT_TRUE(contains(section(result.out, unmatched), "coverage: searched 3"));
  EXPECT_TRUE(contains(section(result.out, budgeted), " of 400 tokens\n"));
  EXPECT_TRUE(contains(result.out, "\npdtest: cleaned up base 'Notes'\n"));
  EXPECT_TRUE(contains(result.out, "ranking: keywords alone"));
  expectNothingLeft();
}

TEST_F(DevModes, FilesTestPrintsFourBriefsOverTheFolder) {
  // The first header has no leading newline, so it can open the output and section() still finds
  // it.
  auto result = run({"--filestest", docs_, "seeds budget"});
  EXPECT_EQ(result.status, 0);
  const std::string all = "=== file_paths (3 files) ===\n";
  const std::string scoped =
      "\n=== file_paths + sections:[\"plan.txt\"] (progressive disclosure) ===\n";
  const std::string budget = "\n=== file_paths + token_budget:300 ===\n";
  const std::string single = "\n=== file_path (single) ===\n";
  for (const std::string& header : {all, scoped, budget, single}) {
    EXPECT_TRUE(contains(result.out, header)) << header << result.out;
  }
  std::string first = section(result.out, all);
  EXPECT_TRUE(contains(first, "excerpts: 1\ncoverage: searched 3, with hits 1\n")) << first;
  // Only plan.txt mentions seeds and a budget, so one of the 3 files has hits.
  EXPECT_TRUE(contains(first, "top: plan.txt [Section 1 of 1] 71 bytes\n")) << first;
  EXPECT_TRUE(contains(section(result.out, single), "excerpts: 1\n"));
  EXPECT_TRUE(contains(result.out,
                       "ranking: keywords alone (BM25 over stemmed words): no "
                       "embedding model is installed\n"));
  expectNothingLeft();
}

TEST_F(DevModes, RecoveryTestWritesARowPerAnswerableQuestion) {
  // r2 cannot be answered, so it gets no row. r3 names a file the base does not hold. Together
  // that gives 2 rows.
  writeText(file("recovery.json"), R"([
    {"query_id": "r1", "query_text": "tax refund", "type": "lookup", "answerable": "yes",
     "gold": "1,204.50", "keyval": "refund", "filename": "Taxes/return.md"},
    {"query_id": "r2", "query_text": "moon landing", "type": "none", "answerable": "no",
     "gold": "", "keyval": "", "filename": ""},
    {"query_id": "r3", "query_text": "seeds budget", "type": "lookup", "answerable": "yes",
     "gold": "42", "keyval": "seeds", "filename": "Gone/missing.txt"}])");
  auto result =
      run({"--pdrecovery", "Recovery", docs_, file("recovery.json"), file("recovery-rows.json")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "pdrecovery: wrote 2 rows\n");
  EXPECT_TRUE(contains(result.err, "pdrecovery: indexing ...\n")) << result.err;
  // Only lines carrying " docRank=" count as progress, one per written row.
  std::vector<std::string> progress;
  for (const std::string& line : linesOf(result.err)) {
    if (contains(line, " docRank=")) progress.push_back(line);
  }
  ASSERT_EQ(progress.size(), 2u) << result.err;
  EXPECT_EQ(progress[0].rfind("pdrecovery: r1 docRank=", 0), 0u) << progress[0];
  EXPECT_TRUE(contains(progress[1], " docRank=-1 uLen=")) << progress[1];

  JSONValue rows = JSONValue::parse(readAll(file("recovery-rows.json")));
  const JSONArray& list = *rows.find("rows")->array();
  ASSERT_EQ(list.size(), 2u);
  const JSONValue& found = list[0];
  EXPECT_EQ(*found.find("query_id")->string(), "r1");
  EXPECT_EQ(*found.find("type")->string(), "lookup");
  EXPECT_EQ(*found.find("gold")->string(), "1,204.50");
  EXPECT_EQ(*found.find("keyval")->string(), "refund");
  EXPECT_EQ(*found.find("filename")->string(), "Taxes/return.md");
  // map_size is the 3 files in the base. The answer document's rank must fall among them.
  EXPECT_EQ(*found.find("map_size")->number(), 3);
  double rank = *found.find("answer_doc_map_rank")->number();
  EXPECT_GE(rank, 1);
  EXPECT_LE(rank, 3);
  // Every excerpt kind (unscoped, scoped, scoped large) must carry the gold value.
  for (const char* key : {"unscoped_excerpt", "scoped_excerpt", "scoped_big_excerpt"}) {
    EXPECT_TRUE(contains(*found.find(key)->string(), "1,204.50")) << key;
  }
  // A document the base doesn't hold is never in the map.
  EXPECT_EQ(*list[1].find("answer_doc_map_rank")->number(), -1);
  EXPECT_EQ(*list[1].find("query_id")->string(), "r3");
  expectNothingLeft();
}

// Each refusal is one line on standard error, and nothing is left behind.
TEST_F(DevModes, RefusalsSayWhyInOneLine) {
  // queries.json and recovery.json lack the recovery fields, so pdrecovery refuses them.
  // good-recovery.json has all the fields that pdrecovery accepts.
  writeText(file("queries.json"), R"([{"query_id": "q1", "query_text": "refund"}])");
  writeText(file("not-json.json"), "query_id, query_text\n");
  writeText(file("recovery.json"), R"([{"query_id": "r1", "query_text": "refund"}])");
  writeText(file("good-recovery.json"),
            R"([{"query_id": "r1", "query_text": "refund", "type": "t", "answerable": "yes",
                 "gold": "g", "keyval": "k", "filename": "letter.txt"}])");
  fs::create_directories(file("a-folder"));
  const std::string missing = file("no-such-folder");
  // The parent folder of this path does not exist, so it cannot be written.
  const std::string unwritable = file("no-such-folder/rows.json");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--eval", file("queries.json"), missing, file("rows.json")}, "eval: no folder " + missing},
      {{"--eval", file("missing.json"), docs_, file("rows.json")},
       "eval: could not read queries " + file("missing.json")},
      {{"--eval", file("not-json.json"), docs_, file("rows.json")},
       "eval: could not read queries " + file("not-json.json")},
      {{"--eval", file("queries.json"), docs_, unwritable},
       "eval: cannot write " + unwritable + ": its folder " + missing + " does not exist"},
      {{"--index-test", missing, "a.txt"}, "index-test: no folder " + missing},
      {{"--fidelity-audit", docs_ + "/letter.txt", file("a-folder")},
       "fidelity-audit: cannot write " + file("a-folder") + ": it is a folder"},
      {{"--pdtest", "Notes", missing, "refund"}, "pdtest: no folder " + missing},
      {{"--filestest", missing, "refund"}, "filestest: no folder " + missing},
      {{"--pdrecovery", "R", docs_, file("recovery.json"), file("out.json")},
       "pdrecovery: bad queries"},
      {{"--pdrecovery", "R", missing, file("queries.json"), file("out.json")},
       "pdrecovery: bad queries"},
      {{"--pdrecovery", "R", missing, file("good-recovery.json"), file("out.json")},
       "pdrecovery: no folder " + missing},
      {{"--pdrecovery", "R", docs_, file("good-recovery.json"), unwritable},
       "pdrecovery: cannot write " + unwritable + ": its folder " + missing + " does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.line);
    auto result = run(c.args);
    // A refusal still exits with 0. It prints nothing on standard output and exactly one line on
    // standard error.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.line + "\n");
  }
  // No refused eval creates its rows file.
  EXPECT_FALSE(fs::exists(file("rows.json")));
  expectNothingLeft();
}

// A run killed half-way leaves its folder; while it lives no other process sees its base, and
// the next start removes the folder.
TEST_F(DevModes, ARunKilledHalfWayIsCleanedAtTheNextStart) {
  // 2000 identical answerable questions keep the run busy long after its first progress line.
  std::string queries = "[";
  // Enough questions that the run is still going long after its first progress line.
  for (int i = 0; i < 2000; ++i) {
    queries += std::string(i ? "," : "") + R"({"query_id": "k)" + std::to_string(i) +
               R"(", "query_text": "tax refund", "type": "t", "answerable": "yes", "gold": "g",
                  "keyval": "k", "filename": "Taxes/return.md"})";
  }
  writeText(file("many.json"), queries + "]");
  int err[2];
  // O_CLOEXEC keeps both pipe ends out of the processes run later in this test. dup2 clears that
  // flag on the new descriptor, so the child's standard error survives execl.
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child's standard input and output go to /dev/null, and its standard error goes to the
  // pipe. _exit(127) leaves at once if execl fails, without running the forked copy's exit
  // handlers.
  if (child == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execl(ZELK_BINARY, ZELK_BINARY, "--pdrecovery", "__killed__", docs_.c_str(),
          file("many.json").c_str(), file("out.json").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Closing the parent's write end lets read return 0 once the child is gone, instead of blocking.
  close(err[1]);
  std::string written;
  char buffer[4096];
  // Reads until the first "docRank=" shows up, by which point the run has built its base. It stops
  // on end of file or error, and the check below then fails with what was read.
  while (!contains(written, "docRank=")) {
    ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    written.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_TRUE(contains(written, "docRank=")) << written;

  // While it runs: its folder holds its base, and a session of the user's sees no base at all.
  std::string runs = home_.supportDir() + "/dev-runs";
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(runs)) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  // The run folder's name starts with "run-<pid>-", tying it to the live child.
  EXPECT_EQ(folders[0].filename().string().rfind("run-" + std::to_string(child) + "-", 0), 0u);
  EXPECT_TRUE(contains(readAll(folders[0].string() + "/bases.json"), "__killed__"));
  // A separate process, started with one JSON-RPC list_bases call on standard input, must not list
  // the running base. Its start must also leave the live run's folder in place.
  auto listed =
      testing::runBounded({ZELK_BINARY}, R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                         R"("params":{"name":"list_bases","arguments":{}}})"
                                         "\n");
  EXPECT_TRUE(contains(listed.out, R"("id":1)")) << listed.out;
  EXPECT_FALSE(contains(listed.out, "__killed__")) << listed.out;
  EXPECT_TRUE(fs::exists(folders[0])) << "a live run's folder was removed";

  // SIGKILL gives the child no chance to clean up. waitpid reaps it so it is fully gone before the
  // next start.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(err[0]);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::exists(folders[0]));

  // A plain start with empty input exits 0 and removes the dead run's folder.
  auto next = testing::runBounded({ZELK_BINARY}, "");
  EXPECT_EQ(next.status, 0);
  EXPECT_FALSE(fs::exists(folders[0]));
  expectNothingLeft();
}

}  // namespace
}  // namespace zelk
