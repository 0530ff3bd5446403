// list_bases and propose_base: the listing of bases with their index states, and every check of
// a proposal in its order, with the ledger events both write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "base_tools_support.h"
#include "indexing/index_builder.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "tools/list_bases_tool.h"
#include "tools/propose_base_tool.h"

namespace zelk {
namespace {

using testing::errorOf;
using testing::homeFile;
using testing::ledgerEvents;
using testing::makeBase;
using testing::saveIndex;
using testing::setBases;
using testing::toolHome;
using testing::writePrefs;

// Fixed base IDs in version-4 UUID form, reused across tests; setBases removes the index files of
// whatever bases are saved before writing new ones, so an index left under one of these IDs by an
// earlier test is cleared.
const std::string kA = "0A1B2C3D-0000-4000-8000-000000000001";
const std::string kB = "0A1B2C3D-0000-4000-8000-000000000002";
const std::string kC = "0A1B2C3D-0000-4000-8000-000000000003";

// Returns "<missing>" when the member is absent or not a string, so a failed lookup shows up as an
// unequal comparison instead of a null dereference; num does the same with -1.
std::string str(const JSONValue* v) { return v && v->string() ? *v->string() : "<missing>"; }
double num(const JSONValue* v) { return v && v->number() ? *v->number() : -1; }

// Calls the list_bases handler with no arguments and parses its text answer as one JSON value.
JSONValue list() { return JSONValue::parse(MCPTools::listBases(ToolCall(JSONObject{}))); }

// Sets the ledger's current client; every event recorded afterwards carries this name, and the
// tests below show that the kind decides whether a listing is recorded at all.
void setClient(const std::string& name, const std::string& kind = "mcp") {
  ActivityLedger::shared().setClient(ActivityLedger::Client{name, "1.0", kind});
}

// A folder of the home with the given files (name -> text).
std::string folder(const std::string& name, const std::map<std::string, std::string>& files) {
  // The folder is rebuilt from scratch on each call, because the file_count and document counts
  // asserted below depend on its exact contents.
  std::string path = toolHome().path() + "/files/" + name;
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  // homeFile takes a name relative to files/, so "taxes/a.txt" lands inside the folder just made.
  for (const auto& [file, text] : files) homeFile(name + "/" + file, text);
  return path;
}

// ---- list_bases ----

TEST(ListBases, WithoutBasesSaysSoAndStillRecordsTheListing) {
  // No bases at all: bases.json holds an empty list, and the indexes of the bases saved before are
  // removed.
  setBases({});
  setClient("list-none");
  JSONValue answer = list();
  EXPECT_EQ(num(answer.find("count")), 0);
  EXPECT_TRUE(answer.find("bases")->array()->empty());
  EXPECT_EQ(str(answer.find("summary")),
            "No Bases defined. Open zelk to create a Base \xE2\x80\x94 a named collection of "
            "documents for Smart Select.");
  // The ledger is shared by every test in the process, so earlier tests' events are here too;
  // back() is the newest because the query orders by timestamp, then rowid.
  auto events = ledgerEvents("list_bases");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "list");
  EXPECT_EQ(events.back().clientName, "list-none");
  // A listing records only how many bases it reported, here zero.
  EXPECT_EQ(events.back().detail.encode(), R"({"bases":0})");
}

TEST(ListBases, OneBaseHasNoPluralAndTheExtensionsListingsAreNotRecorded) {
  // One base with one file, for the singular wording "1 Base".
  setBases({makeBase(kA, "Taxes", {folder("taxes", {{"a.txt", "x"}})})});
  // A client of kind "extension": the test expects its listings to leave no event in the ledger.
  setClient("Chrome extension", "extension");
  // Counting before and after, rather than expecting an exact total, because the shared ledger
  // already holds other tests' events.
  size_t before = ledgerEvents("list_bases").size();
  EXPECT_EQ(str(list().find("summary")),
            "Found 1 Base: Taxes. Use smart_select with base_name to search across a collection.");
  EXPECT_EQ(ledgerEvents("list_bases").size(), before);
  // The same call from an "mcp-http" client is recorded, so the count grows by exactly one.
  setClient("over-http", "mcp-http");
  list();
  ASSERT_EQ(ledgerEvents("list_bases").size(), before + 1);
  EXPECT_EQ(ledgerEvents("list_bases").back().detail.encode(), R"({"bases":1})");
}

TEST(ListBases, DescribesEachBaseAndHowFarItsIndexHasGot) {
  // scan.pdf holds text that is not a PDF, so building the index fails on it and it is reported as
  // failed, not indexed.
  std::string built = folder("built", {{"lease.md", "# Lease\nRenews in May.\n"},
                                       {"fees.txt", "Fees are due monthly.\n"},
                                       {"scan.pdf", "not a pdf"}});
  std::string flat = folder("flat", {{"one.txt", "1"}, {"two.txt", "2"}, {"three.txt", "3"}});
  // The description has surrounding whitespace; the listing trims it to "Leases and fees.".
  Base indexed = makeBase(kA, "Client work", {built}, "  Leases and fees.\n");
  // Two paths, the folder and one file inside it: path_count is 2 but file_count is 3, because
  // one.txt, named twice, is counted once.
  Base waiting = makeBase(kB, "Receipts", {flat, flat + "/one.txt"});
  Base hand = makeBase(kC, "Hand made", {flat});
  setBases({indexed, waiting, hand});
  // The real indexer builds Client work's index; the assertions below rely on the index existing
  // once this call returns.
  IndexBuilder().index(indexed);
  // A document added after the build is neither indexed nor skipped.
  homeFile("built/later.txt", "Added later.\n");
  // Hand made: an index of one of the three, one skipped file, and a build running now.
  saveIndex(kC, {{"one.txt", {"1"}}},
            std::vector<SkippedFile>{
                {"two.txt", "online-only: it lives on this Mac's cloud drive", std::nullopt, {}}});
  // Marks a build of Hand made as running; the listing reports it as "indexing" with 40 of 120
  // passages done.
  BaseIndexer::shared().writeIndexingStatus(kC, 40, 120);

  JSONValue answer = list();
  // The bases come back in the order they were saved to bases.json.
  EXPECT_EQ(num(answer.find("count")), 3);
  EXPECT_EQ(str(answer.find("summary")),
            "Found 3 Bases: Client work, Receipts, Hand made. Use smart_select with base_name to "
            "search across a collection.");
  const JSONArray& bases = *answer.find("bases")->array();
  ASSERT_EQ(bases.size(), 3u);

  const JSONValue& a = bases[0];
  EXPECT_EQ(str(a.find("name")), "Client work");
  EXPECT_EQ(str(a.find("description")), "Leases and fees.");
  EXPECT_EQ(num(a.find("path_count")), 1);
  // Four files: lease.md, fees.txt, scan.pdf and later.txt, which was added after the build.
  EXPECT_EQ(num(a.find("file_count")), 4);
  EXPECT_EQ(a.find("indexed")->encode(), "true");
  // No indexing status was written for this base, so the member is left out rather than set to
  // null.
  EXPECT_EQ(a.find("indexing"), nullptr);
  // The counts add up to file_count: 2 indexed (lease.md, fees.txt) + 1 failed (scan.pdf) + 1 not
  // yet indexed (later.txt) = 4.
  EXPECT_EQ(num(a.find("documents_indexed")), 2);
  EXPECT_EQ(num(a.find("documents_failed")), 1);
  ASSERT_NE(a.find("failed_files"), nullptr);
  EXPECT_EQ(str(a.find("failed_files")->array()->at(0).find("file")), "scan.pdf");
  EXPECT_EQ(num(a.find("documents_not_yet_indexed")), 1);

  const JSONValue& b = bases[1];
  // A base without a description still has the member, as an empty string; str would give
  // "<missing>" if it were absent.
  EXPECT_EQ(str(b.find("description")), "");
  EXPECT_EQ(num(b.find("path_count")), 2);
  EXPECT_EQ(num(b.find("file_count")), 3);
  // Receipts has no index, so indexed is false and the four index counts are left out entirely,
  // not given as zero.
  EXPECT_EQ(b.find("indexed")->encode(), "false");
  for (const char* key :
       {"documents_indexed", "documents_failed", "failed_files", "documents_not_yet_indexed"}) {
    EXPECT_EQ(b.find(key), nullptr) << key;
  }

  const JSONValue& c = bases[2];
  // The hand-written index counts as indexed even while a build is reported as running.
  EXPECT_EQ(c.find("indexed")->encode(), "true");
  EXPECT_EQ(c.find("indexing")->encode(), R"({"passages_done":40,"passages_total":120})");
  // one.txt is indexed, two.txt is skipped and three.txt is in neither list: 1 + 1 + 1 covers the
  // folder's three files.
  EXPECT_EQ(num(c.find("documents_indexed")), 1);
  EXPECT_EQ(num(c.find("documents_failed")), 1);
  // The system's own wording says what this computer is.
  EXPECT_EQ(
      c.find("failed_files")->encode(),
      R"([{"file":"two.txt","reason":"online-only: it lives on this computer's cloud drive"}])");
  EXPECT_EQ(num(c.find("documents_not_yet_indexed")), 1);  // three.txt
  // Removes the running status written above, so that it does not reach later listings that reuse
  // kC.
  BaseIndexer::shared().removeIndexingStatus(kC);
}

TEST(ListBases, HidesIdentifiersInTheNamesOfSkippedFiles) {
  // A base with no paths; only its index matters here.
  setBases({makeBase(kA, "Taxes")});
  // An index with no entries and one skipped file whose name holds an identifier-shaped number.
  saveIndex(kA, {},
            std::vector<SkippedFile>{{"w2 536-22-4871.pdf", "unreadable", std::nullopt, {}}});
  JSONValue answer = list();
  std::string file =
      str(answer.find("bases")->array()->at(0).find("failed_files")->array()->at(0).find("file"));
  // The identifier in the file name is replaced by a numbered placeholder, and the rest of the
  // name is kept.
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(w2 \[SSN \d+\]\.pdf)"))) << file;
  // The answer's top-level "redactions" counts the values hidden across the whole listing.
  EXPECT_EQ(num(answer.find("redactions")->find("hidden")), 1);
}

// ---- propose_base ----

class ProposeBase : public ::testing::Test {
 protected:
  void SetUp() override {
    // Turns aiOrganizeBases back to its default (on), since one test in this fixture turns it off.
    writePrefs("{}");
    // Proposals may draw on documents already in a base, so each test starts with no bases and
    // adds any it needs.
    setBases({});
    // A client of its own per test: proposals and reads of other tests are other apps'.
    app_ = std::string("app-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setClient(app_);
  }
  // The prefs file is shared with every later test in the process, so it is reset on the way out
  // as well.
  void TearDown() override { writePrefs("{}"); }

  // Records that this app read the files.
  void read(const std::vector<std::string>& paths, const std::string& client = "") {
    // The read is recorded under another client only when one is named; either way app_ is made
    // current again before returning.
    if (!client.empty()) setClient(client);
    ActivityLedger::Event event;
    // An optimize_file event listing the paths; the tests below rely on propose_base counting such
    // an event's documents as read by the client that recorded it.
    event.kind = ActivityLedger::Kind::optimize;
    event.tool = "optimize_file";
    for (const std::string& p : paths) event.documents.push_back({p, "id", "TXT", 10, 5});
    ASSERT_TRUE(ActivityLedger::shared().record(event));
    setClient(app_);
  }
  std::string propose(const JSONObject& arguments) {
    // Returns the handler's error text, or "<no error>" when the proposal was accepted.
    return errorOf(MCPTools::proposeBase, arguments);
  }
  std::string app_;
};

TEST_F(ProposeBase, IsRefusedWhileTheSettingIsOffBeforeLookingAtArguments) {
  // With the setting off, the refusal comes before any argument check: an empty argument object
  // still gets the setting's message, not a missing-name error.
  writePrefs(R"({"aiOrganizeBases": false})");
  EXPECT_EQ(propose({}),
            "The user has turned off \"Let AI apps organize bases\" in zelk Settings, so bases "
            "can't be proposed.");
  writePrefs(R"({"aiOrganizeBases": "no"})");  // not a boolean: the default, on
  // The proposal got past the setting check, because now the missing name is what stops it.
  EXPECT_EQ(propose({}), "Missing required argument: name");
}

TEST_F(ProposeBase, ChecksNameThenPathsThenTheirNumber) {
  // 501 distinct paths plus a repeat of the first: 502 entries, 501 documents, still over the
  // limit of 500.
  std::vector<JSONValue> many;
  for (int i = 0; i < 501; ++i) many.push_back("/nowhere/f" + std::to_string(i) + ".txt");
  many.push_back("/nowhere/f0.txt");  // a duplicate counts once
  struct Case {
    JSONObject arguments;
    std::string message;
  } cases[] = {
      {{{"file_paths", JSONArray{"/x.txt"}}}, "Missing required argument: name"},
      {{{"name", " \n\t "}, {"file_paths", JSONArray{"/x.txt"}}},
       "Missing required argument: name"},
      {{{"name", 5}}, "Missing required argument: name"},
      {{{"name", "Q3"}}, "Missing required argument: file_paths"},
      {{{"name", "Q3"}, {"file_paths", "/x.txt"}}, "Missing required argument: file_paths"},
      {{{"name", "Q3"}, {"file_paths", JSONArray{3, true, ""}}},
       "Missing required argument: file_paths"},
      {{{"name", "Q3"}, {"file_paths", JSONArray(many)}},
       "A proposal can include at most 500 documents."},
  };
  // The trace shows at most the first 80 characters of the arguments, since the long case encodes
  // hundreds of paths.
  for (const Case& c : cases) {
    EXPECT_EQ(propose(c.arguments), c.message) << JSONValue(c.arguments).encode().substr(0, 80);
  }
  // Drops the repeated f0 and then f500, leaving f0 to f499.
  many.pop_back();
  many.pop_back();  // 500: past this check, refused as unread
  // None of these paths exist, yet the refusal is the unread one: the read check runs before any
  // check that the files still exist.
  EXPECT_EQ(propose({{"name", "Q3"}, {"file_paths", JSONArray(many)}}).substr(0, 28),
            "zelk can only propose docume");
}

TEST_F(ProposeBase, NamesTenUnreadFilesAndCountsTheRest) {
  std::vector<std::string> paths;
  JSONArray given;
  for (int i = 1; i <= 13; ++i) {
    // Thirteen real files, u1.txt to u13.txt, all proposed in that order.
    paths.push_back(homeFile("unread/u" + std::to_string(i) + ".txt", "x"));
    given.push_back(paths.back());
  }
  read({paths[12]});            // this app read the last one
  // A read by another client does not count for this app, so u1.txt stays unread.
  read({paths[0]}, "another");  // another app's reading doesn't count
  // Twelve files are unread (u1 to u12, since u13 was read): the first ten are named in the order
  // given and the other two are only counted.
  EXPECT_EQ(propose({{"name", "Q3"}, {"file_paths", given}}),
            "zelk can only propose documents you've already read through zelk or that are already "
            "in a base. Not read yet: u1.txt, u2.txt, u3.txt, u4.txt, u5.txt, u6.txt, u7.txt, "
            "u8.txt, u9.txt, u10.txt and 2 more. Read them with optimize_file first, or leave "
            "them out.");
}

TEST_F(ProposeBase, AcceptsDocumentsOfABaseAndReadOnesUnderAnyOfTheirNames) {
  // b.txt belongs to a base, so it may be proposed without having been read.
  std::string inBase = folder("based", {{"b.txt", "in a base"}});
  setBases({makeBase(kA, "Old", {inBase})});
  std::string real = homeFile("read/report.txt", "read");
  std::string link = toolHome().path() + "/files/link.txt";
  // Any link left by an earlier run is removed first, since creating a symlink fails when the path
  // already exists.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(real, link);
  // Only the real path is recorded as read; the symlink and the spelling with ".." are accepted
  // because they resolve to it.
  read({real});
  // Four entries name two documents: the link, the real path and the ".." spelling are one
  // canonical file, plus b.txt from the base, hence "documents": 2.
  std::string answer = MCPTools::proposeBase(ToolCall(JSONObject{
      {"name", "  Q3 Board \n"},
      {"description", " Board papers. "},
      {"reason", std::string(1000, 'r')},
      {"file_paths", JSONArray{link, real, toolHome().path() + "/files/read/../read/report.txt",
                               inBase + "/b.txt"}}}));
  JSONValue value = JSONValue::parse(answer);
  EXPECT_EQ(str(value.find("status")), "proposed");
  EXPECT_EQ(num(value.find("documents")), 2);
  // The proposal ID is an upper-case UUID with version digit 4 and variant 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(str(value.find("proposal_id")),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                          "[0-9A-F]{12}")));
  EXPECT_EQ(str(value.find("message")),
            "The user will see this proposal in zelk (Bases) and can approve, edit or decline it. "
            "The base isn't searchable until they approve; don't assume it exists yet.");

  auto events = ledgerEvents("propose_base");
  ASSERT_FALSE(events.empty());
  const auto& e = events.back();
  EXPECT_EQ(e.kind, "suggestion");
  EXPECT_EQ(e.clientName, app_);
  // The suggestion event has no document rows; the proposed paths are kept in its detail instead.
  EXPECT_EQ(e.documents, 0);
  EXPECT_EQ(str(e.detail.find("suggestion")), "propose_base");
  EXPECT_EQ(str(e.detail.find("proposal_id")), str(value.find("proposal_id")));
  EXPECT_EQ(str(e.detail.find("name")), "Q3 Board");
  EXPECT_EQ(str(e.detail.find("description")), "Board papers.");
  // The 1000-character reason is stored cut to its first 300 characters.
  EXPECT_EQ(str(e.detail.find("reason")), std::string(300, 'r'));
  // The stored paths are canonical and in first-seen order, report.txt before b.txt; both sides
  // use plain slashes so that JSON escaping of "/" cannot cause a mismatch.
  EXPECT_EQ(e.detail.find("paths")->encode(JSONValue::Slashes::plain),
            JSONValue(JSONArray{platform::canonicalPath(real),
                                platform::canonicalPath(inBase + "/b.txt")})
                .encode(JSONValue::Slashes::plain));
  // The ledger gives it back as waiting.
  auto pending = ActivityLedger::shared().pendingProposals(14);
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending.front().name, "Q3 Board");
}

TEST_F(ProposeBase, CutsTheReasonToThreeHundredCharactersNotBytes) {
  std::string real = homeFile("read/reason.txt", "x");
  read({real});
  std::string accented;  // "é" as e and a combining accent: one character, three bytes
  // 400 clusters make 1200 bytes, well over the limit whether it counts characters or bytes.
  for (int i = 0; i < 400; ++i) accented += "e\xCC\x81";
  // A description of only spaces counts as none, so the detail leaves it out.
  MCPTools::proposeBase(ToolCall(JSONObject{{"name", "R"},
                                            {"reason", accented},
                                            {"description", "  "},
                                            {"file_paths", JSONArray{real}}}));
  const auto e = ledgerEvents("propose_base").back();
  EXPECT_EQ(platform::graphemeCount(str(e.detail.find("reason"))), 300u);
  // 300 clusters of three bytes give 900 bytes, so the cut counted whole characters and split none
  // of them.
  EXPECT_EQ(str(e.detail.find("reason")).size(), 900u);
  EXPECT_EQ(e.detail.find("description"), nullptr);
}

TEST_F(ProposeBase, AFileReadUnderPrivateMayBeProposedWithoutIt) {
  std::string real = homeFile("twin/report.txt", "x");
  // The read is recorded under "/private" followed by the real path; proposing the path without
  // that prefix is still accepted.
  read({"/private" + real});
  EXPECT_EQ(propose({{"name", "T"}, {"file_paths", JSONArray{real}}}), "<no error>");
  EXPECT_EQ(MCPTools::privateTwin("/private/tmp/report.pdf"), "/tmp/report.pdf");
  EXPECT_EQ(MCPTools::privateTwin("/tmp/report.pdf"), "/private/tmp/report.pdf");
  // "/privateer" is not the "/private" component, so the prefix is added to it rather than
  // stripped from it.
  EXPECT_EQ(MCPTools::privateTwin("/privateer/x"), "/private/privateer/x");
}

TEST_F(ProposeBase, RefusesFilesThatNoLongerExist) {
  std::string kept = homeFile("gone/kept.txt", "x");
  std::string gone = homeFile("gone/gone.txt", "x");
  read({kept, gone});
  // The file is deleted after being read, so it passes the read check and fails only on existence;
  // the message names it by file name alone.
  std::filesystem::remove(gone);
  EXPECT_EQ(propose({{"name", "G"}, {"file_paths", JSONArray{kept, gone}}}),
            "These files no longer exist: gone.txt.");
}

TEST_F(ProposeBase, AllowsFiveWaitingProposalsPerAppAndRefusesTheSixth) {
  std::string real = homeFile("wait/a.txt", "x");
  read({real});
  // Another app's proposals don't count against this one.
  setClient("someone-else");
  // Five waiting proposals recorded directly under another client's name; they do not count
  // against this app's limit.
  ActivityLedger::Event other;
  other.kind = ActivityLedger::Kind::suggestion;
  other.tool = "propose_base";
  for (int i = 0; i < 5; ++i) {
    other.detail = {{"suggestion", "propose_base"}, {"proposal_id", "X" + std::to_string(i)}};
    ActivityLedger::shared().record(other);
  }
  setClient(app_);
  // This app's first five proposals are accepted, each as its own waiting proposal.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(propose({{"name", "W" + std::to_string(i)}, {"file_paths", JSONArray{real}}}),
              "<no error>")
        << i;
  }
  // The sixth is refused, because five are already waiting from this client.
  EXPECT_EQ(propose({{"name", "W5"}, {"file_paths", JSONArray{real}}}),
            "There are already 5 proposals waiting for the user. Let them review those first.");
}

}  // namespace
}  // namespace zelk
