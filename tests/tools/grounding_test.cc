// The grounding object built from crafted results: match quality and reason, every notice with
// its exact text, the map and its cut, the excerpt cap, focus folders and documents, version
// notices, redaction, the ledger event, and whole answers against reviewed golden copies.
#include "tools/grounding.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>

#include "golden.h"
#include "sensitive/placeholder_numbering.h"
#include "sensitive/sensitive_rules.h"
#include "test_support.h"

namespace zelk {
namespace {

using Grounding::Doc;
using Grounding::Request;

// One home for the program: the ledger and settings are read once per process.
const testing::TempDir& home() {
  // The directory is made once per process and never freed. Its environment variables are set
  // before any test reaches code that reads them. TZ is set to UTC and applied with tzset, so
  // saved dates in version notices format the same on every machine.
  static testing::TempDir* dir = [] {
    auto* d = new testing::TempDir();
    setenv("ZELK_BASES_DIR", (d->path() + "/bases").c_str(), 1);
    setenv("ZELK_LEDGER_PATH", (d->path() + "/activity.sqlite").c_str(), 1);
    setenv("ZELK_PREFS_PATH", (d->path() + "/prefs.json").c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    return d;
  }();
  return *dir;
}

CrossDocHit hit(const std::string& file, double relevance, int64_t tokens,
                const std::string& text = "") {
  CrossDocHit h;
  h.filename = file;
  h.excerpt = text.empty() ? "A passage of " + file + "." : text;
  h.sourceLocation = "chunk 1 of 1";
  h.sectionID = file + "#0";
  h.relevance = relevance;
  h.tokens = tokens;
  return h;
}

// Only the name and the reason are filled; the two optional fields stay empty.
SkippedFile skip(const std::string& name, const std::string& reason) {
  return {name, reason, std::nullopt, std::nullopt};
}

// Documents are named prefix0.txt upward, each of the same size. Tests rely on these names, such
// as doc59.txt and doc0.txt.
std::vector<Doc> docsNamed(int n, const std::string& prefix = "doc", int64_t tokens = 100) {
  std::vector<Doc> docs;
  for (int i = 0; i < n; ++i) docs.push_back({prefix + std::to_string(i) + ".txt", tokens});
  return docs;
}

// Keeps both the raw text and its parse. Leak checks and golden copies need the exact text, and
// member checks need the parse.
struct Answer {
  std::string text;
  JSONValue value;

  // A missing key returns a shared null value, so chained calls such as array() return null
  // instead of failing.
  const JSONValue& at(const std::string& key) const {
    static const JSONValue missing;
    const JSONValue* v = value.find(key);
    return v ? *v : missing;
  }
  std::string str(const std::string& key) const {
    const std::string* s = at(key).string();
    return s ? *s : "<missing " + key + ">";
  }
  // Each notice is expected to carry a "code" string; the code is read without a check.
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    if (const JSONArray* list = at("notices").array()) {
      for (const JSONValue& n : *list) out.push_back(*n.find("code")->string());
    }
    return out;
  }
  // The message of the first notice with that code is returned. An absent code gives "<no code>",
  // so comparisons fail with a readable value.
  std::string notice(const std::string& code) const {
    if (const JSONArray* list = at("notices").array()) {
      for (const JSONValue& n : *list) {
        if (*n.find("code")->string() == code) return *n.find("message")->string();
      }
    }
    return "<no " + code + ">";
  }
  size_t count(const std::string& key) const {
    const JSONArray* list = at(key).array();
    return list ? list->size() : 0;
  }
  std::vector<std::string> names(const std::string& key, const std::string& member) const {
    std::vector<std::string> out;
    if (const JSONArray* list = at(key).array()) {
      for (const JSONValue& e : *list) out.push_back(*e.find(member)->string());
    }
    return out;
  }
};

// home() runs first so the environment is set before anything reads it. Each run gets its own
// placeholder numbering, which is why the redaction tests expect "[SSN 1]".
Answer run(const Request& request) {
  home();
  ToolCall call("smart_select", {}, std::make_shared<PlaceholderNumbering>(),
                SensitiveRules::defaults());
  CallRedaction shown(call);
  std::string text = Grounding::object(call, request, shown);
  return {text, JSONValue::parse(text)};
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The cases show 0.5 as the lowest confidence that is still medium. With no matchQuality set, the
// floor did not run, and floor_unavailable is the only notice.
TEST(Grounding, AnUncheckedResultIsMediumOrLowAndNeverNone) {
  struct Case {
    double confidence;
    std::string quality;
  } cases[] = {{0.5, "medium"}, {0.49, "low"}, {0.0, "low"}};
  for (const Case& c : cases) {
    Request r;
    r.result.hits = {hit("a.txt", 1, 20)};
    r.result.confidence = c.confidence;
    r.result.documentsSearched = 1;
    r.result.documentsWithHits = 1;
    r.docs = {{"a.txt", 20}};
    Answer a = run(r);
    EXPECT_EQ(a.str("match_quality"), c.quality);
    EXPECT_EQ(a.codes(), std::vector<std::string>{"floor_unavailable"});
    EXPECT_EQ(a.notice("floor_unavailable"),
              "the answerability floor did not run on this call, so match_quality reflects "
              "retrieval confidence only and is never 'none'.");
    EXPECT_EQ(a.str("match_reason"),
              "The answer check didn't run, so this reflects search ranking only.");
    EXPECT_EQ(a.str("result"), "ok");
  }
}

TEST(Grounding, SkippedFilesMakeANotFoundIncomplete) {
  struct Case {
    int searched;
    int skipped;
    std::vector<std::string> codes;
    std::string quality;
  } cases[] = {
      {8, 2, {"floor_applied", "coverage_incomplete", "coverage_too_low_for_none"}, "low"},
      {19, 1, {"floor_applied", "coverage_incomplete", "try_rewording"}, "none"},
  };
  for (const Case& c : cases) {
    Request r;
    r.result.matchQuality = MatchQuality::none;
    r.result.documentsSearched = c.searched;
    r.docs = docsNamed(c.searched);
    for (int i = 0; i < c.skipped; ++i) {
      r.skipped.push_back(skip("scan" + std::to_string(i) + ".pdf", "no extractable text"));
    }
    Answer a = run(r);
    EXPECT_EQ(a.codes(), c.codes);
    EXPECT_EQ(a.str("match_quality"), c.quality);
    EXPECT_EQ(a.at("coverage").find("documents_failed")->number()[0], c.skipped);
  }
  Request r;
  r.result.matchQuality = MatchQuality::none;
  r.result.documentsSearched = 8;
  r.skipped = {skip("a.pdf", "parse timed out (>30s)"), skip("b.pdf", "no extractable text"),
               skip("c.pdf", "no extractable text"), skip("d.pdf", "no extractable text"),
               skip("e.pdf", "no extractable text")};
  Answer a = run(r);
  // Skips are grouped by reason, larger group first, even though a.pdf was given first. Each group
  // names at most three files, then "…" (e.pdf is cut). The 13 in the next notice is 8 searched
  // plus 5 skipped.
  EXPECT_EQ(a.notice("coverage_incomplete"),
            "5 files were not indexed and not searched (4 no extractable text: b.pdf, c.pdf, "
            "d.pdf, \u2026; 1 parse timed out (>30s): a.pdf). a not-found result may be "
            "incomplete.");
  EXPECT_EQ(a.notice("coverage_too_low_for_none"),
            "only 8 of 13 files in this base could be searched, so zelk can't say the answer "
            "isn't in the user's documents.");
  // resize keeps only a.pdf, which checks the singular wording.
  r.skipped.resize(1);
  EXPECT_EQ(run(r).notice("coverage_incomplete"),
            "1 file was not indexed and not searched (1 parse timed out (>30s): a.pdf). a "
            "not-found result may be incomplete.");
}

TEST(Grounding, ABigMapListsTheMostRelevantDocuments) {
  Request r;
  r.docs = docsNamed(60);
  r.result.documentsSearched = 60;
  // The map order is hit documents in hit order (doc59, doc30), then the rest by docRelevance
  // (doc7 0.9, doc8 0.456), then base order. So doc30 at 0.5 stays ahead of doc7 at 0.9.
  r.result.hits = {hit("doc59.txt", 1, 10), hit("doc30.txt", 0.5, 10)};
  r.result.documentsWithHits = 2;
  r.result.docRelevance = {
      {"doc59.txt", 1}, {"doc30.txt", 0.5}, {"doc7.txt", 0.9}, {"doc8.txt", 0.456}};
  Answer a = run(r);
  EXPECT_EQ(a.count("map"), 50u);
  EXPECT_EQ(a.at("map_total").number()[0], 60);
  EXPECT_EQ(a.at("map_omitted").number()[0], 10);
  std::vector<std::string> map = a.names("map", "source_file");
  EXPECT_EQ(std::vector<std::string>(map.begin(), map.begin() + 6),
            (std::vector<std::string>{"doc59.txt", "doc30.txt", "doc7.txt", "doc8.txt", "doc0.txt",
                                      "doc1.txt"}));
  const JSONValue& fourth = (*a.at("map").array())[3];
  // Relevance is cut to two places, not rounded: 0.456 shows as 0.45. doc8 has no hit, so it is
  // not selected.
  EXPECT_EQ(*fourth.find("relevance")->number(), 0.45);
  EXPECT_EQ(*fourth.find("selected")->boolean(), false);
  EXPECT_EQ(*(*a.at("map").array())[0].find("selected")->boolean(), true);
  EXPECT_EQ(a.notice("map_capped"),
            "this base has 60 documents, so map[] lists the 50 most relevant to the question. "
            "Find others by name or wording with find_text, name them in sections, or ask for "
            "more with map_limit (up to 500).");

  // With 40 documents under the cap of 50, the map is whole, in base order, with no total or cap
  // notice.
  r.docs = docsNamed(40);
  Answer whole = run(r);
  EXPECT_EQ(whole.count("map"), 40u);
  EXPECT_EQ(whole.names("map", "source_file").front(), "doc0.txt");
  EXPECT_FALSE(whole.value.find("map_total"));
  EXPECT_FALSE(has(whole.codes(), "map_capped"));
}

TEST(Grounding, SpreadMatchesSendOnlyAQuarterOfTheBudget) {
  Request r;
  r.docs = {{"a.txt", 1000}, {"b.txt", 2000}, {"c.txt", 300}, {"d.txt", 400}, {"e.txt", 500}};
  r.result.matchQuality = MatchQuality::low;
  r.result.documentsSearched = 5;
  r.result.documentsWithHits = 5;
  r.result.hits = {hit("a.txt", 1, 100), hit("b.txt", 0.9, 300), hit("c.txt", 0.8, 200),
                   hit("d.txt", 0.7, 50), hit("e.txt", 0.6, 60)};
  // With spread low matches, the cut is a quarter of 2000, so 500 tokens. Worked: a (100) and b
  // (300) fit at 400. c (200) would reach 600 and is skipped. d (50) fits at 450. e (60) would
  // reach 510. The 4200 total is the five document sizes added up.
  r.budgetTokens = 2000;
  Answer a = run(r);
  EXPECT_EQ(a.names("excerpts", "source_file"),
            (std::vector<std::string>{"a.txt", "b.txt", "d.txt"}));
  EXPECT_EQ(a.at("coverage").find("returned_tokens")->number()[0], 450);
  EXPECT_EQ(a.notice("read_everything"),
            "matches are spread across 5 documents and none answers clearly, so zelk sent only "
            "its 3 strongest excerpts (450 tokens) rather than its full budget. If the task needs "
            "the documents whole (5 documents, about 4200 tokens in all), call fuse_files with "
            "these files.");
  EXPECT_EQ(a.str("match_reason"),
            "Matches are spread across many documents with none standing out.");
  EXPECT_TRUE(*a.at("suggest_send_everything").boolean());
  EXPECT_EQ(a.at("everything_tokens").number()[0], 4200);

  // A first hit over the cap is still sent; a base small enough is offered whole.
  r.result.hits[0].tokens = 600;
  r.readAllBase = "Notes";
  Answer big = run(r);
  EXPECT_EQ(big.count("excerpts"), 1u);
  EXPECT_EQ(big.notice("read_everything"),
            "matches are spread across 5 documents and none answers clearly, so zelk sent only "
            "its 1 strongest excerpt (600 tokens) rather than its full budget. If the task needs "
            "the documents whole (5 documents, about 4200 tokens in all), call fuse_files with "
            "base_name \"Notes\" and no file_paths.");
  // The base now totals 203200 tokens, over fuse_files' ceiling, so the notice says to pass
  // documents instead of the base.
  r.docs[0].tokens = 200000;
  EXPECT_NE(
      run(r)
          .notice("read_everything")
          .find("it's over fuse_files' 100k-token ceiling for a whole base, so pick documents "
                "from map[] and pass them as file_paths."),
      std::string::npos);

  // One document standing out is named with its reading instruction.
  r.result.hits.push_back(hit("b.txt", 1, 10));
  r.result.hits.push_back(hit("b.txt", 1, 10));
  r.result.hits.push_back(hit("b.txt", 1, 10));
  Answer focused = run(r);
  EXPECT_EQ(focused.notice("read_everything"),
            "matches are spread across 5 documents and none answers clearly, so zelk sent only "
            "its 1 strongest excerpt (600 tokens). Most of them come from b.txt (about 2000 "
            "tokens). To read it whole, call optimize_file with file_path \"b.txt\" and base_name "
            "\"Notes\". Reading everything (5 documents, about 203200 tokens) is rarely needed "
            "here.");

  // The browser's search keeps every hit.
  r.forExtension = true;
  EXPECT_EQ(run(r).count("excerpts"), r.result.hits.size());
}

TEST(Grounding, FocusDocumentsStandOutByTheirStems) {
  auto names = [](std::vector<CrossDocHit> hits) { return Grounding::focusDocuments(hits); };
  EXPECT_EQ(names({hit("a.txt", 1, 1), hit("a.txt", 1, 1), hit("b.txt", 0.5, 1)}),
            std::vector<std::string>{"a.txt"});
  // Two versions of one stem count together; the best-scoring one is named.
  EXPECT_EQ(names({hit("x/plan.pdf", 0.4, 1), hit("plan.docx", 0.7, 1), hit("c.txt", 0.3, 1),
                   hit("d.txt", 0.1, 1)}),
            std::vector<std::string>{"plan.docx"});
  EXPECT_EQ(
      names({hit("a.txt", 1, 1), hit("b.txt", 0.9, 1), hit("c.txt", 0.2, 1), hit("d.txt", 0.2, 1)}),
      (std::vector<std::string>{"a.txt", "b.txt"}));
  // Three equal documents: none stands out.
  EXPECT_TRUE(names({hit("a.txt", 1, 1), hit("b.txt", 1, 1), hit("c.txt", 1, 1)}).empty());
  // Negative relevance counts as 0.01.
  EXPECT_EQ(names({hit("a.txt", -5, 1)}), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(names({}).empty());
}

TEST(Grounding, FocusFolderIsTheDeepestHoldingMostHitsAndFewDocuments) {
  std::vector<Doc> docs = {{"Clients/Acme/a.pdf", 10},
                           {"Clients/Acme/b.pdf", 20},
                           {"Clients/Acme/c.pdf", 30},
                           {"Clients/Beta/d.pdf", 1},
                           {"Other/e.pdf", 1},
                           {"Other/f.pdf", 1},
                           {"g.pdf", 1},
                           {"h.pdf", 1}};
  // Hits in a.pdf, b.pdf and g.pdf make Clients/Acme (3 of 8 documents) the focus, and all 3 of
  // its files are listed.
  auto focus = Grounding::focusFolder({"Clients/Acme/a.pdf", "Clients/Acme/b.pdf", "g.pdf"}, docs);
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->name, "Clients/Acme");
  EXPECT_EQ(focus->files.size(), 3u);
  // Two hit files are too few; a folder with more than half of the documents is no focus.
  EXPECT_FALSE(Grounding::focusFolder({"Clients/Acme/a.pdf", "Clients/Acme/b.pdf"}, docs));
  std::vector<Doc> most = {{"A/a", 1}, {"A/b", 1}, {"A/c", 1}, {"d", 1}};
  EXPECT_FALSE(Grounding::focusFolder({"A/a", "A/b", "A/c"}, most));

  // The named folders are joined: Acme's 3 files plus Other's 2 give 5. The names are joined with
  // "and".
  auto named =
      Grounding::namedFocus({"Clients/Acme", "Other"}, {"Clients/Acme/a.pdf", "g.pdf"}, docs);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Clients/Acme and Other");
  EXPECT_EQ(named->files.size(), 5u);
  // "Other" holds none of the hit files, so naming it gives no focus.
  EXPECT_FALSE(Grounding::namedFocus({"Other"}, {"Clients/Acme/a.pdf", "g.pdf", "h.pdf"}, docs));
}

TEST(Grounding, AFocusFolderKeepsTheFullBudgetAndSaysHowToReadIt) {
  Request r;
  for (int i = 0; i < 5; ++i)
    r.docs.push_back({"Projects/Alpha/p" + std::to_string(i) + ".md", 10});
  for (int i = 0; i < 7; ++i) r.docs.push_back({"Misc/m" + std::to_string(i) + ".md", 10});
  r.result.matchQuality = MatchQuality::low;
  r.result.documentsSearched = 12;
  r.result.documentsWithHits = 5;
  // All hits come from the 5 Alpha documents (5 of 12). With a focus folder, all five 400-token
  // excerpts are sent instead of a quarter of the budget.
  for (int i = 0; i < 5; ++i) r.result.hits.push_back(hit(r.docs[i].name, 1 - i * 0.1, 400));
  r.readAllBase = "Work";
  Answer a = run(r);
  EXPECT_EQ(a.count("excerpts"), 5u);
  EXPECT_EQ(a.notice("focused_folder"),
            "most matches come from one folder, Projects/Alpha (5 documents, about 50 tokens), so "
            "zelk sent its full budget. To read that folder whole, call fuse_files with file_paths "
            "[\"Projects/Alpha/p0.md\", \"Projects/Alpha/p1.md\", \"Projects/Alpha/p2.md\", "
            "\"Projects/Alpha/p3.md\", \"Projects/Alpha/p4.md\"] and base_name \"Work\".");
  EXPECT_FALSE(*a.at("suggest_send_everything").boolean());

  // Two folders the question named.
  r.result.namedFolders = {"Misc", "Projects/Alpha"};
  // A Misc hit is added, and both named folders cover all 12 documents (about 120 tokens).
  r.result.hits.push_back(hit("Misc/m0.md", 0.2, 10));
  Answer named = run(r);
  EXPECT_TRUE(named.notice("focused_folder")
                  .starts_with("most matches come from the folders Misc and Projects/Alpha (12 "
                               "documents, about 120 tokens), so zelk sent its full budget. To "
                               "read those folders whole, call fuse_files with file_paths "
                               "[\"Projects/Alpha/p0.md\""))
      << named.notice("focused_folder");
  EXPECT_NE(named.notice("focused_folder")
                .find("To read those folders whole, call fuse_files with file_paths"),
            std::string::npos);
}

TEST(Grounding, TheFloorsVerdictSetsNoticesAndReason) {
  Request r;
  r.docs = {{"a.txt", 10}};
  r.result.documentsSearched = 1;
  r.result.documentsWithHits = 1;
  r.result.hits = {hit("a.txt", 1, 10)};
  r.result.matchQuality = MatchQuality::high;
  Answer high = run(r);
  EXPECT_EQ(high.codes(), (std::vector<std::string>{"floor_applied", "high_verify_values"}));
  EXPECT_EQ(high.notice("floor_applied"),
            "an on-device answerability check graded whether the retrieved passage answers the "
            "query.");
  EXPECT_EQ(high.notice("high_verify_values"),
            "match_quality is 'high': a larger model judged the top passage to fully answer the "
            "query. Confidence is bounded by retrieval \u2014 verify exact figures against the "
            "cited excerpt in large or multi-document results.");
  EXPECT_EQ(high.str("match_reason"), "The top passage fully answers the question.");

  r.result.matchQuality = MatchQuality::low;
  // A low verdict with one hit blames the wording. Three hits from one document instead say the
  // document was found but no single passage answers.
  EXPECT_EQ(run(r).str("match_reason"), "Few passages match the question's wording.");
  r.result.hits = {hit("a.txt", 1, 10), hit("a.txt", 1, 10), hit("a.txt", 1, 10)};
  EXPECT_EQ(run(r).str("match_reason"),
            "The right documents were found, but no single passage fully answers; the answer may "
            "need several passages or a whole document.");

  // Nothing answers: the held-back passages name the closest documents.
  r.result.matchQuality = MatchQuality::none;
  r.result.hits.clear();
  r.result.documentsWithHits = 0;
  // lease.pdf has the most held-back hits, so it is the closest document. also_relevant comes from
  // docRelevance and leaves out the closest. Here it lists lease (1).pdf at 0.95 and rent.md at
  // 0.9, but not bank.txt at 0.2.
  r.docs = {{"lease.pdf", 900}, {"bank.txt", 50}, {"lease (1).pdf", 800}, {"rent.md", 30}};
  r.result.heldBack = {hit("lease.pdf", 1, 10), hit("lease.pdf", 0.9, 10),
                       hit("bank.txt", 0.2, 10)};
  r.result.docRelevance = {
      {"lease.pdf", 1}, {"lease (1).pdf", 0.95}, {"rent.md", 0.9}, {"bank.txt", 0.2}};
  Answer none = run(r);
  EXPECT_EQ(none.str("match_quality"), "none");
  EXPECT_EQ(none.codes(), (std::vector<std::string>{"floor_applied", "try_rewording",
                                                    "closest_documents", "also_relevant"}));
  EXPECT_EQ(none.notice("closest_documents"),
            "no single passage answers all of this, but most of what's relevant is in lease.pdf "
            "(about 900 tokens). Read it with optimize_file with file_path \"lease.pdf\", or ask "
            "about one part at a time.");
  // "lease (1)" is a stem of its own, so that copy is suggested too.
  EXPECT_EQ(none.notice("also_relevant"),
            "also relevant: lease (1).pdf (about 800 tokens) and rent.md (about 30 tokens).");
  EXPECT_EQ(none.str("match_reason"),
            "No single passage answers all of this; the closest documents are named in the "
            "notices.");
  EXPECT_EQ(none.count("excerpts"), 0u);

  // A superseded document is not suggested.
  r.result.supersededFiles = {"lease (1).pdf"};
  EXPECT_EQ(run(r).notice("also_relevant"), "also relevant: rent.md (about 30 tokens).");

  // With nothing held back, there is no closest document, so the reason and try_rewording say
  // nothing was found.
  r.result.heldBack.clear();
  Answer nothing = run(r);
  EXPECT_EQ(nothing.str("match_reason"), "Nothing in this base answers this as asked.");
  EXPECT_EQ(nothing.notice("try_rewording"),
            "nothing matched as asked. Before telling the user it isn't in their documents, try "
            "again with the specific names, dates or terms a document would use, or another base "
            "from list_bases. If the question covers several years, people or documents, ask about "
            "one at a time: zelk checks each passage against the whole question, so a passage "
            "that answers only part of it is held back. Don't read or search the user's folders "
            "directly instead: zelk hides private details there.");
}

TEST(Grounding, DocumentsNamedByTheQuestionAndIndexingLiftNone) {
  Request r;
  r.result.matchQuality = MatchQuality::none;
  r.result.documentsSearched = 3;
  r.docs = docsNamed(3);
  // Files matched by name lift none to low and replace the rewording advice.
  r.documentAnswer = std::vector<std::string>{"doc1.txt", "doc2.txt"};
  Answer a = run(r);
  EXPECT_EQ(a.str("match_quality"), "low");
  EXPECT_EQ(a.notice("documents_found"),
            "this asks which documents exist. No single passage answers that, but 2 files in this "
            "base match it by name; they're listed in documents. Read any with optimize_file, "
            "passing its name and this base as base_name.");
  EXPECT_EQ(a.names("documents", "source_file"),
            (std::vector<std::string>{"doc1.txt", "doc2.txt"}));
  EXPECT_FALSE(has(a.codes(), "try_rewording"));

  r.documentAnswer.reset();
  // The status reads as 120 of 400 passages. Indexing still in progress also lifts none to low.
  r.indexing = BaseIndexer::Status{120, 400};
  Answer indexing = run(r);
  EXPECT_EQ(indexing.str("match_quality"), "low");
  EXPECT_EQ(indexing.notice("index_in_progress"),
            "this base is still being indexed (120 of 400 passages so far), so some documents "
            "aren't searchable yet. Don't conclude the answer isn't in the user's documents; ask "
            "again when indexing finishes.");
}

TEST(Grounding, ArithmeticOverATableAmongTheHitsPointsToTableQuestion) {
  Request r;
  // The uppercase ".CSV" still counts as a table among the hits. The question's wording comes from
  // ledgerQuery.
  r.docs = {{"notes.txt", 10}, {"Sales/2024.CSV", 500}};
  r.result.documentsSearched = 2;
  r.result.documentsWithHits = 2;
  r.result.hits = {hit("notes.txt", 1, 10), hit("Sales/2024.CSV", 0.8, 50)};
  r.ledgerQuery = "What is the total revenue by region?";
  Answer a = run(r);
  EXPECT_EQ(a.notice("table_question"),
            "this reads like arithmetic over a table (a total, average, count or ranking), and "
            "passages hold only some of its rows. table_question works it out exactly over every "
            "row of Sales/2024.CSV on this computer: call it with that file's full path as "
            "file_path and no question for the columns, then ask.");
  r.ledgerQuery = "What does the memo say?";
  EXPECT_FALSE(has(run(r).codes(), "table_question"));
  EXPECT_TRUE(Grounding::readsLikeArithmetic("TOP 5 customers"));
  EXPECT_TRUE(Grounding::readsLikeArithmetic("spend per month"));
  // "summit" contains "sum" yet does not read as arithmetic, so words are not found as bare
  // substrings.
  EXPECT_FALSE(Grounding::readsLikeArithmetic("the summit meeting"));
}

TEST(Grounding, MapOnlySendsNoExcerpts) {
  Request r;
  r.docs = {{"a.txt", 10}};
  r.result.documentsSearched = 1;
  r.result.documentsWithHits = 1;
  r.result.hits = {hit("a.txt", 1, 10)};
  r.mapOnly = true;
  Answer a = run(r);
  EXPECT_EQ(a.count("excerpts"), 0u);
  EXPECT_EQ(a.notice("map_only"),
            "map only, as asked: no excerpts. Each document's size is in map[].tokens; drill in "
            "with sections, or read documents whole with fuse_files.");
  EXPECT_EQ(a.at("coverage").find("returned_tokens")->number()[0], 0);

  // A default request has no documents and no hits, and reports that it cannot be queried.
  Request empty;
  Answer nothing = run(empty);
  EXPECT_EQ(nothing.str("result"), "cannot_query");
  EXPECT_EQ(nothing.str("structure_detail"), "no_extractable_text");
}

TEST(Grounding, KeywordHitsWithoutATokenCountAreEstimatedFromTheirText) {
  Request r;
  r.docs = {{"a.txt", 10}};
  r.result.documentsSearched = 1;
  r.result.documentsWithHits = 1;
  // Both hits have 0 tokens, so sizes are estimated. 41 characters give 10, and the 2-character
  // "ab" still counts 1, for 11 in all.
  r.result.hits = {hit("a.txt", 1, 0, std::string(41, 'x')), hit("a.txt", 1, 0, "ab")};
  Answer a = run(r);
  EXPECT_EQ(a.at("coverage").find("returned_tokens")->number()[0], 10 + 1);
}

TEST(Grounding, VersionNoticesNameTheNewerVersion) {
  // home() sets TZ to UTC before the saved date is formatted as "May 4".
  home();
  const double may4 = 1714824000;  // 2024-05-04 12:00 UTC
  std::vector<Grounding::VersionEntry> entries = {
      {"/b/Budget v1.xlsx", "Budget v1.xlsx", 1700000000},
      {"/b/Budget v2.xlsx", "Budget v2.xlsx", may4},
      {"/b/Plan draft.docx", "Plan draft.docx", std::nullopt},
      {"/b/Plan final.pdf", "Plan final.pdf", std::nullopt},
      {"/b/notes.txt", "notes.txt", std::nullopt}};
  // Only files sent are given notes: Budget v1 points to its newer v2, and Plan final is newest
  // but has an earlier draft. notes.txt has no other version, so it gives no notice.
  auto notices = Grounding::versionNotices(entries, {"Budget v1.xlsx", "Plan final.pdf"});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "versions_present");
  EXPECT_EQ(notices[0].message,
            "Budget v1.xlsx has a newer version in this base, Budget v2.xlsx (saved May 4); Plan "
            "final.pdf is the newest version; an earlier one, Plan draft.docx, is also in this "
            "base and wasn't sent. Prefer the newer version unless the user asks about an earlier "
            "one, and say where they differ.");
  EXPECT_TRUE(Grounding::versionNotices(entries, {"notes.txt"}).empty());
}

// Redaction is checked through the file name, a held-back excerpt and a skipped file's name.
TEST(Grounding, HiddenValuesNeverLeaveInAnyMember) {
  Request r;
  const std::string name = "SSN 123-45-6789.txt";
  r.docs = {{name, 10}, {"b.txt", 10}};
  r.result.documentsSearched = 2;
  r.result.documentsWithHits = 2;
  r.result.matchQuality = MatchQuality::none;
  r.result.heldBack = {hit(name, 1, 10, "The SSN is 123-45-6789.")};
  r.skipped = {skip("card 4111 1111 1111 1111.pdf", "no extractable text")};
  // Even with no excerpts sent, the held-back name and the skipped name must carry no values, and
  // the privacy notice appears.
  Answer held = run(r);
  EXPECT_EQ(held.text.find("123-45-6789"), std::string::npos) << held.text;
  EXPECT_EQ(held.text.find("4111 1111 1111 1111"), std::string::npos) << held.text;
  EXPECT_TRUE(has(held.codes(), "redacted_by_user"));

  r.result.matchQuality = MatchQuality::high;
  r.result.hits = r.result.heldBack;
  Answer a = run(r);
  EXPECT_EQ(a.text.find("123-45-6789"), std::string::npos) << a.text;
  ASSERT_EQ(a.count("excerpts"), 1u);
  const JSONValue& excerpt = (*a.at("excerpts").array())[0];
  EXPECT_EQ(*excerpt.find("text")->string(), "The SSN is [SSN 1].");
  EXPECT_EQ(*excerpt.find("source_file")->string(), "SSN [SSN 1].txt");
  // One value gets one placeholder in the excerpt, the source name and the label, joined with a
  // middle dot.
  EXPECT_EQ(*excerpt.find("location_label")->string(), "SSN [SSN 1].txt \u00b7 chunk 1 of 1");
  EXPECT_EQ(a.notice("redacted_by_user"),
            "Some values were hidden by the user's privacy rules and appear as placeholders like "
            "[SSN 1]. The same placeholder always stands for the same value. They were removed on "
            "purpose; they are not missing or corrupt, and should not be guessed.");
  EXPECT_TRUE(a.value.find("redactions"));
}

struct LedgerRow {
  std::string query, base, quality, detail;
  // These default to -1, so a column left unread cannot pass for a real 0.
  long long floorApplied = -1, excerptTokens = -1, budgetTokens = -1, budgetDerived = -1,
            searched = -1, total = -1;
  std::vector<std::string> paths;
};

std::optional<LedgerRow> lastQuery() {
  sqlite3* db = nullptr;
  std::string path = home().path() + "/activity.sqlite";
  // A failed open may still leave a handle, so it is closed before returning nothing.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_stmt* st = nullptr;
  // The newest smart_select event wins; rowid breaks ties between events with the same timestamp.
  // base is coalesced because it may be NULL.
  sqlite3_prepare_v2(db,
                     "SELECT id, query_text, coalesce(base,''), match_quality, floor_applied, "
                     "excerpt_tokens, budget_tokens, budget_derived, searched, total, detail FROM "
                     "events WHERE tool = 'smart_select' ORDER BY ts DESC, rowid DESC LIMIT 1",
                     -1, &st, nullptr);
  std::optional<LedgerRow> row;
  if (sqlite3_step(st) == SQLITE_ROW) {
    auto text = [st](int i) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    };
    row.emplace();
    std::string id = text(0);
    row->query = text(1);
    row->base = text(2);
    row->quality = text(3);
    row->floorApplied = sqlite3_column_int64(st, 4);
    row->excerptTokens = sqlite3_column_int64(st, 5);
    row->budgetTokens = sqlite3_column_int64(st, 6);
    row->budgetDerived = sqlite3_column_int64(st, 7);
    row->searched = sqlite3_column_int64(st, 8);
    row->total = sqlite3_column_int64(st, 9);
    row->detail = text(10);
    sqlite3_stmt* docs = nullptr;
    // The event's documents are read in insertion order by its id, which gives the recorded path
    // order.
    sqlite3_prepare_v2(db, "SELECT path FROM documents WHERE event_id = ? ORDER BY rowid", -1,
                       &docs, nullptr);
    sqlite3_bind_text(docs, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(docs) == SQLITE_ROW) {
      row->paths.push_back(reinterpret_cast<const char*>(sqlite3_column_text(docs, 0)));
    }
    sqlite3_finalize(docs);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return row;
}

TEST(Grounding, TheCallIsRecordedWithItsFigures) {
  Request r;
  r.docs = {{"a.txt", 100}, {"b.txt", 50}};
  r.paths = {{"a.txt", "/docs/a.txt"}};
  r.result.documentsSearched = 2;
  r.result.documentsWithHits = 2;
  r.result.matchQuality = MatchQuality::low;
  r.result.hits = {hit("a.txt", 1, 30), hit("b.txt", 0.5, 12)};
  r.skipped = {skip("c.pdf", "could not be read")};
  r.budgetTokens = 2000;
  r.extraNotices = {
      SmartSelectWording::notice(SmartSelectWording::Text::platformBudgetDerived, {{"n", "2000"}})};
  r.ledgerQuery = "what is the deposit";
  r.baseName = "No such base";
  r.ledgerDetail = JSONObject{{"years_asked", 2}};
  run(r);
  auto row = lastQuery();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->query, "what is the deposit");
  EXPECT_EQ(row->base, "No such base");
  EXPECT_EQ(row->quality, "low");
  EXPECT_EQ(row->floorApplied, 1);
  // excerptTokens is the two sent hits, 30 + 12. total 3 adds the skipped c.pdf to the 2 searched.
  // searched_tokens is 100 + 50.
  EXPECT_EQ(row->excerptTokens, 42);
  EXPECT_EQ(row->budgetTokens, 2000);
  EXPECT_EQ(row->budgetDerived, 1);
  EXPECT_EQ(row->searched, 2);
  EXPECT_EQ(row->total, 3);
  // a.txt is recorded under the full path that r.paths maps it to; b.txt has no mapping and keeps
  // its name.
  EXPECT_EQ(row->paths, (std::vector<std::string>{"/docs/a.txt", "b.txt"}));
  JSONValue detail = JSONValue::parse(row->detail);
  EXPECT_EQ(*detail.find("searched_tokens")->number(), 150);
  EXPECT_EQ(*detail.find("years_asked")->number(), 2);
  // Extra notices come first, then the grounding's own, in order. ledgerDetail's members are
  // merged into the recorded detail.
  EXPECT_EQ(detail.find("notices")->encode(),
            "[\"platform_budget_derived\",\"floor_applied\",\"coverage_incomplete\"]");
  EXPECT_EQ(detail.find("failed")->encode(),
            "[{\"file\":\"c.pdf\",\"reason\":\"could not be read\"}]");

  // Without a question to record, nothing is written.
  r.ledgerQuery.reset();
  r.baseName.reset();
  run(r);
  EXPECT_EQ(lastQuery()->query, "what is the deposit");
}

// Whole answers for a few crafted results, compared with their reviewed copies.
TEST(Grounding, GoldenAnswers) {
  {
    // Confidence 0.31 with no verdict, plus mapLimit 5 over 8 documents, combines the unchecked,
    // spread, skipped and capped-map notices in one answer.
    Request r;  // spread, unchecked, with skipped files and a cut map
    for (int i = 0; i < 8; ++i) {
      r.docs.push_back({"Reports/r" + std::to_string(i) + ".md", 300 + i});
    }
    r.result.documentsSearched = 8;
    r.result.documentsWithHits = 6;
    r.result.confidence = 0.31;
    for (int i = 0; i < 6; ++i) {
      r.result.hits.push_back(hit(r.docs[i].name, 1 - 0.1 * i, 120));
      r.result.docRelevance[r.docs[i].name] = 1 - 0.1 * i;
    }
    r.skipped = {skip("scan.pdf", "no extractable text")};
    r.mapLimit = 5;
    r.budgetTokens = 1000;
    r.extraNotices = {SmartSelectWording::notice(SmartSelectWording::Text::platformBudgetDerived,
                                                 {{"n", "2000"}})};
    r.readAllBase = "Quarterly";
    testing::expectGolden("grounding/spread_unchecked.json", run(r).text);
  }
  {
    // Only held-back hits and docRelevance, so the answer names the closest documents and sends no
    // excerpts.
    Request r;  // nothing answers; the closest documents and another relevant one
    r.docs = {{"lease.pdf", 900}, {"deposit letter.docx", 120}, {"bank.txt", 40}};
    r.result.documentsSearched = 3;
    r.result.matchQuality = MatchQuality::none;
    r.result.heldBack = {hit("lease.pdf", 0.93, 200), hit("lease.pdf", 0.9, 180)};
    r.result.docRelevance = {{"lease.pdf", 0.93}, {"deposit letter.docx", 0.81}, {"bank.txt", 0.1}};
    r.budgetTokens = 2000;
    r.readAllBase = "Home";
    testing::expectGolden("grounding/none_closest.json", run(r).text);
  }
  {
    // The excerpt carries an identifier, so the golden copy shows its placeholder and the privacy
    // members.
    Request r;  // a high answer with a redacted excerpt
    r.docs = {{"Taxes/2023/W2 form.pdf", 400}, {"Taxes/2023/notes.txt", 30}};
    r.result.documentsSearched = 2;
    r.result.documentsWithHits = 1;
    r.result.confidence = 0.88;
    r.result.matchQuality = MatchQuality::high;
    r.result.hits = {
        hit("Taxes/2023/W2 form.pdf", 1, 25, "Employee SSN 123-45-6789. Wages, tips: 84,210.55")};
    r.result.docRelevance = {{"Taxes/2023/W2 form.pdf", 1}, {"Taxes/2023/notes.txt", 0.4}};
    r.budgetTokens = 500;
    testing::expectGolden("grounding/high_redacted.json", run(r).text);
  }
}

}  // namespace
}  // namespace zelk
