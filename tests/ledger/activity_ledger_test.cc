/*
 * Exercises ActivityLedger, a SQLite store of tool activity, by recording events and reading the
 * file back through an independent connection (Inspector) to check schema, columns, detail JSON
 * and derived rows. The groups build on each other: copy-use tests record a watch run first so
 * that a later read of its copy credits the original; proposal tests write suggestion rows by hand
 * and ask pendingProposals which remain open; failure tests point the ledger at unusable paths or
 * hold its write lock to check logging, retries and pauses. The last groups spawn LEDGER_WRITER
 * and ZELK_BINARY against one file named by ZELK_LEDGER_PATH.
 */
#include "ledger/activity_ledger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "bounded_run.h"
#include "platform/atomic_file.h"
#include "platform/iso_date.h"
#include "platform/notifier.h"
#include "test_support.h"

extern char** environ;

namespace zelk {
namespace {

using testing::IsolatedHome;
using testing::ScopedEnv;
using testing::TempDir;
using Kind = ActivityLedger::Kind;
using Actor = ActivityLedger::Actor;

// A second connection onto a ledger database, for looking at what was stored. Opens at its
// first use, so that it can be made before the ledger creates the file.
class Inspector {
 public:
  // Only the path is stored here; ok() makes the connection, so an Inspector can exist before the
  // ledger creates the file and keeps retrying on later calls until opening works.
  explicit Inspector(std::string path) : path_(std::move(path)) {}
  ~Inspector() { sqlite3_close_v2(db_); }
  bool ok() {
    if (db_) return true;
    // Opening without SQLITE_OPEN_CREATE makes a missing file a failure rather than an empty
    // database made in the ledger's place; sqlite3_open_v2 can leave a handle even when it fails,
    // hence the close before db_ is reset to null.
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return false;
    }
    // Waits up to ten seconds on a lock held by a ledger writer instead of failing at once with
    // SQLITE_BUSY, which the multi-process tests depend on.
    sqlite3_busy_timeout(db_, 10000);
    return true;
  }

  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    // Every column is read through sqlite3_column_text, so numbers come back in SQLite's text form
    // and callers compare plain strings.
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (!ok() || sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "query failed: " << sql << ": " << (db_ ? sqlite3_errmsg(db_) : "no db");
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const unsigned char* t = sqlite3_column_text(stmt, c);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }
  // sqlite3_exec runs each statement in the string in turn, which lets tests insert several rows
  // in one call; errors become test failures rather than return values.
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (!ok()) {
      ADD_FAILURE() << "cannot open " << path_;
      return;
    }
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << "exec failed: " << sql << ": " << (error ? error : "");
    }
    sqlite3_free(error);
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// Makes a single-quoted SQL literal by doubling each quote inside it, so O'Brien becomes
// 'O''Brien'; no other character needs escaping inside an SQL string literal.
std::string sqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'";
    out += c;
  }
  return out + "'";
}

// Tags the event with the optimize_file tool; documents default to none so tests pass only the
// files a case is about.
ActivityLedger::Event optimizeEvent(Actor actor, std::vector<ActivityLedger::Document> docs = {}) {
  ActivityLedger::Event event;
  event.kind = Kind::optimize;
  event.actor = actor;
  event.tool = "optimize_file";
  event.documents = std::move(docs);
  return event;
}

// The name, version and kind triple that tests set as the ledger's client before recording AI-app
// events.
ActivityLedger::Client claude() { return {"claude-ai", "0.7.1", "mcp"}; }

// Counts in-process notifications for the life of the object.
class NotificationCounter {
 public:
  // The observer is registered here and removed in the destructor, so the captured this never
  // outlives the counter; a counter made after some records counts only later ones.
  NotificationCounter()
      : token_(platform::Notifier::observe(ActivityLedger::didRecord,
                                           [this](const std::string&) { ++count_; })) {}
  ~NotificationCounter() { platform::Notifier::removeObserver(token_); }
  int count() const { return count_; }

 private:
  int token_;
  std::atomic<int> count_{0};
};

class LedgerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh IsolatedHome, and the ledger/ folder under it does not exist yet.
  std::string path() const { return home_.dir().file("ledger/activity.sqlite"); }
  IsolatedHome home_;
};

// ---- Schema and columns ------------------------------------------------------------------------

TEST_F(LedgerTest, FirstEventCreatesFolderAndSchema) {
  // None of these folders exist, so the first record must create every level. The id is an
  // upper-case version-4 UUID: the third group starts with 4 and the fourth with 8, 9, A or B.
  std::string deep = home_.dir().file("not/yet/there/ledger.sqlite");
  ActivityLedger ledger(deep);
  std::optional<std::string> id = ledger.record(optimizeEvent(Actor::aiApp));
  ASSERT_TRUE(id);
  EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                           "[0-9A-F]{12}"));

  Inspector db(deep);
  ASSERT_TRUE(db.ok());
  using Rows = std::vector<std::vector<std::string>>;
  // Exactly four tables and six named indexes; SQLite's own autoindexes for unique or primary-key
  // constraints are filtered out because SQLite names them itself.
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (Rows{{"documents"}, {"events"}, {"meta"}, {"totals"}}));
  EXPECT_EQ(db.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT "
                    "LIKE 'sqlite_autoindex%' ORDER BY name"),
            (Rows{{"documents_doc", "documents"},
                  {"documents_event", "documents"},
                  {"documents_path", "documents"},
                  {"events_client_ts", "events"},
                  {"events_kind_ts", "events"},
                  {"events_ts", "events"}}));
  EXPECT_EQ(db.value("SELECT value FROM meta WHERE key = 'schema_version'"), "1");
  // The ledger switches the file to write-ahead logging, which lets a reader such as Inspector
  // work while a ledger connection writes.
  EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");

  std::string columns;
  for (const auto& row : db.rows("PRAGMA table_info(events)")) {
    columns += row[1] + ":" + row[2] + (row[3] == "1" ? "!" : "") + " ";
  }
  EXPECT_EQ(columns,
            "id:TEXT ts:REAL! actor:TEXT! client_name:TEXT client_version:TEXT client_kind:TEXT "
            "kind:TEXT! tool:TEXT earned:INTEGER! tokens_before:INTEGER tokens_after:INTEGER "
            "numbers_in:INTEGER numbers_dropped:INTEGER ocr_pages:INTEGER query_text:TEXT "
            "base:TEXT match_quality:TEXT floor_applied:INTEGER excerpt_tokens:INTEGER "
            "budget_tokens:INTEGER budget_derived:INTEGER searched:INTEGER total:INTEGER "
            "detail:TEXT! ");
  // One recorded event leaves totals empty, so record itself does not fill that table.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM totals"), "0");
}

TEST_F(LedgerTest, SchemaScriptRunsAgainOnAnExistingDatabase) {
  {
    // The schema script runs again when a second ledger opens the file; it must keep existing rows
    // and leave a single schema_version row.
    ActivityLedger first(path());
    ASSERT_TRUE(first.record(optimizeEvent(Actor::aiApp)));
  }
  ActivityLedger second(path());
  ASSERT_TRUE(second.record(optimizeEvent(Actor::aiApp)));
  Inspector db(path());
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events"), "2");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM meta WHERE key = 'schema_version'"), "1");
}

TEST_F(LedgerTest, HistoryStartKeepsTheFirstEventsTime) {
  ActivityLedger ledger(path());
  // before is read ahead of the call, so history_start must be no earlier than it and must equal
  // the first event's ts exactly.
  double before = platform::now();
  ASSERT_TRUE(ledger.record(optimizeEvent(Actor::aiApp)));
  Inspector db(path());
  std::string first = db.value("SELECT value FROM meta WHERE key = 'history_start'");
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9]+(\\.[0-9]+)?"));
  EXPECT_GE(std::stod(first), before);
  EXPECT_EQ(db.value("SELECT ts = CAST(" + sqlText(first) + " AS REAL) FROM events"), "1");

  // The pause makes the second ts strictly larger, so an unchanged history_start proves it is
  // written only once.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ledger.record(optimizeEvent(Actor::you)));
  EXPECT_EQ(db.value("SELECT value FROM meta WHERE key = 'history_start'"), first);
  EXPECT_GT(std::stod(db.value("SELECT MAX(ts) FROM events")), std::stod(first));
}

TEST_F(LedgerTest, EarnedAndClientColumnsFollowKindAndActor) {
  struct Case {
    Kind kind;
    Actor actor;
    const char* earned;
    bool client;
  };
  // earned depends on kind and actor together: optimize and fuse earn only for the AI app, insert
  // earns for the user, use earns, and the other kinds here never do. Client columns are filled
  // only for ai_app events, and tool stays NULL because these events set none.
  const Case cases[] = {
      {Kind::optimize, Actor::aiApp, "1", true},
      {Kind::optimize, Actor::you, "0", false},
      {Kind::fuse, Actor::aiApp, "1", true},
      {Kind::fuse, Actor::zelk, "0", false},
      {Kind::insert, Actor::you, "1", false},
      {Kind::use, Actor::aiApp, "1", true},
      {Kind::query, Actor::aiApp, "0", true},
      {Kind::tableQuestion, Actor::aiApp, "0", true},
      {Kind::indexRun, Actor::zelk, "0", false},
      {Kind::sensitivityOverride, Actor::you, "0", false},
      {Kind::toolError, Actor::aiApp, "0", true},
  };
  ActivityLedger ledger(path());
  ledger.setClient(claude());
  Inspector db(path());
  for (const Case& c : cases) {
    ActivityLedger::Event event;
    event.kind = c.kind;
    event.actor = c.actor;
    std::optional<std::string> id = ledger.record(event);
    ASSERT_TRUE(id);
    auto row = db.rows(
        "SELECT kind, actor, earned, client_name, client_version, client_kind, tool "
        "FROM events WHERE id = " +
        sqlText(*id));
    ASSERT_EQ(row.size(), 1u);
    std::string label = ActivityLedger::toString(c.kind) + "/" + ActivityLedger::toString(c.actor);
    EXPECT_EQ(row[0][0], ActivityLedger::toString(c.kind)) << label;
    EXPECT_EQ(row[0][1], ActivityLedger::toString(c.actor)) << label;
    EXPECT_EQ(row[0][2], c.earned) << label;
    std::vector<std::string> client(row[0].begin() + 3, row[0].begin() + 6);
    if (c.client) {
      EXPECT_EQ(client, (std::vector<std::string>{"claude-ai", "0.7.1", "mcp"})) << label;
    } else {
      EXPECT_EQ(client, (std::vector<std::string>{"NULL", "NULL", "NULL"})) << label;
    }
    EXPECT_EQ(row[0][6], "NULL") << label;
  }

  // Without a client, even the AI app's events carry none; a client without version has NULL.
  ledger.setClient(std::nullopt);
  auto id = ledger.record(optimizeEvent(Actor::aiApp));
  EXPECT_EQ(db.rows("SELECT client_name, client_version, client_kind, earned FROM events WHERE id "
                    "= " +
                    sqlText(*id)),
            (std::vector<std::vector<std::string>>{{"NULL", "NULL", "NULL", "1"}}));
  ledger.setClient(ActivityLedger::Client{"unknown", std::nullopt, "mcp"});
  id = ledger.record(optimizeEvent(Actor::aiApp));
  EXPECT_EQ(db.rows("SELECT client_name, client_version, client_kind FROM events WHERE id = " +
                    sqlText(*id)),
            (std::vector<std::vector<std::string>>{{"unknown", "NULL", "mcp"}}));
}

TEST_F(LedgerTest, StoresCountsQueryColumnsAndDocumentsInOrder) {
  ActivityLedger ledger(path());
  ActivityLedger::Event event;
  event.kind = Kind::query;
  event.actor = Actor::aiApp;
  event.tool = "smart_select";
  event.tokensBefore = 5000;
  event.tokensAfter = 800;
  event.numbersIn = 42;
  // numbers_dropped stores how many numbers were dropped, 3 here, not the numbers themselves.
  event.numbersDropped = std::vector<std::string>{"3.5", "12", "2024"};
  event.ocrPages = 2;
  ActivityLedger::Query q;
  q.text = "what did we pay in 2024?";
  q.base = "Taxes";
  q.matchQuality = "strong";
  q.floorApplied = true;
  q.excerptTokens = 700;
  q.budgetTokens = 2000;
  q.budgetDerived = false;
  q.searched = 12;
  q.total = 14;
  event.query = q;
  // Documents are stored in the given order, one row each; a document with every field empty still
  // gets a row of NULLs.
  event.documents = {{"/b/one.pdf", "aaaa", "PDF", 100, 50},
                     {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                     {"/b/three.csv", "cccc", "CSV", 7, std::nullopt}};
  auto id = ledger.record(event);
  ASSERT_TRUE(id);

  Inspector db(path());
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(db.rows("SELECT tool, tokens_before, tokens_after, numbers_in, numbers_dropped, "
                    "ocr_pages, query_text, base, match_quality, floor_applied, excerpt_tokens, "
                    "budget_tokens, budget_derived, searched, total FROM events"),
            (Rows{{"smart_select", "5000", "800", "42", "3", "2", "what did we pay in 2024?",
                   "Taxes", "strong", "1", "700", "2000", "0", "12", "14"}}));
  EXPECT_EQ(db.rows("SELECT event_id = " + sqlText(*id) +
                    ", path, doc_id, format, tokens_before, "
                    "tokens_after FROM documents ORDER BY rowid"),
            (Rows{{"1", "/b/one.pdf", "aaaa", "PDF", "100", "50"},
                  {"1", "NULL", "NULL", "NULL", "NULL", "NULL"},
                  {"1", "/b/three.csv", "cccc", "CSV", "7", "NULL"}}));

  // Without a query or counts every one of those columns is NULL.
  ASSERT_TRUE(ledger.record(optimizeEvent(Actor::aiApp)));
  EXPECT_EQ(db.rows("SELECT tool, tokens_before, numbers_dropped, query_text, base, "
                    "floor_applied, total FROM events WHERE kind = 'optimize'"),
            (Rows{{"optimize_file", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
  // An empty dropped list stores 0, which differs from the NULL of an unset list, and clearing
  // base stores NULL while the other query columns stay.
  event.query->base.reset();
  event.numbersDropped = std::vector<std::string>{};
  auto second = ledger.record(event);
  EXPECT_EQ(db.rows("SELECT base, numbers_dropped FROM events WHERE id = " + sqlText(*second)),
            (Rows{{"NULL", "0"}}));
}

TEST_F(LedgerTest, DetailIsSortedJsonWithNoticesSourcesAndFailed) {
  struct Case {
    const char* name;
    std::function<void(ActivityLedger::Event&)> fill;
    const char* stored;
  };
  // A query's text and match quality go to columns, so the query cases change detail only through
  // sources and failed.
  ActivityLedger::Query query;
  query.text = "q";
  query.matchQuality = "none";
  // detail is written with sorted keys and escaped slashes; notices become a "notices" array, a
  // query adds "sources" (empty when none) and adds "failed" only when there are failed sources. A
  // detail that cannot be encoded is stored as "{}" while the event itself is still recorded.
  const Case cases[] = {
      {"empty", [](ActivityLedger::Event&) {}, "{}"},
      {"own detail sorted, slashes escaped",
       [](ActivityLedger::Event& e) {
         e.detail = {
             {"zeta", 1}, {"alpha", "a/b"}, {"mid", JSONObject{{"y", true}, {"x", nullptr}}}};
       },
       R"({"alpha":"a\/b","mid":{"x":null,"y":true},"zeta":1})"},
      {"notices",
       [](ActivityLedger::Event& e) {
         e.notices = {"coverage_incomplete", "stale_index"};
         e.detail = {{"page", 2}};
       },
       R"({"notices":["coverage_incomplete","stale_index"],"page":2})"},
      {"query without failed sources",
       [&](ActivityLedger::Event& e) {
         e.query = query;
         e.query->sources = {JSONObject{{"path", "/d/a.pdf"}, {"chunks", 3}}};
       },
       R"({"sources":[{"chunks":3,"path":"\/d\/a.pdf"}]})"},
      {"query with failed sources",
       [&](ActivityLedger::Event& e) {
         e.query = query;
         e.query->failed = {JSONObject{{"path", "/d/b.pdf"}, {"reason", "online_only"}}};
         e.notices = {"n"};
       },
       R"({"failed":[{"path":"\/d\/b.pdf","reason":"online_only"}],"notices":["n"],"sources":[]})"},
      {"cannot be written",
       [](ActivityLedger::Event& e) {
         e.detail = {{"bad", std::numeric_limits<double>::infinity()}};
       },
       "{}"},
  };
  ActivityLedger ledger(path());
  Inspector db(path());
  for (const Case& c : cases) {
    ActivityLedger::Event event = optimizeEvent(Actor::aiApp);
    c.fill(event);
    auto id = ledger.record(event);
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(db.value("SELECT detail FROM events WHERE id = " + sqlText(*id)), c.stored) << c.name;
  }
}

// ---- Copy uses ---------------------------------------------------------------------------------

class CopyUseTest : public LedgerTest {
 protected:
  // A watch run that made `copy` from `original` (1200 tokens before, 300 after).
  std::string watchRun(ActivityLedger& ledger, const std::string& copy,
                       const std::string& original) {
    // The run is by zelk, names the copy in detail's copy_path and lists the original as its only
    // document; an empty string means the record failed.
    ActivityLedger::Event run;
    run.kind = Kind::watchRun;
    run.actor = Actor::zelk;
    run.detail = {{"copy_path", copy}};
    run.documents = {{original, "d0c1d0c1d0c1d0c1", "PDF", 1200, 300}};
    return ledger.record(run).value_or("");
  }
};

TEST_F(CopyUseTest, ReadingACopyCreditsTheOriginalInTheSameTransaction) {
  ActivityLedger ledger(path());
  ledger.setClient(claude());
  std::string runID =
      watchRun(ledger, "/Users/a/Notes/Report_zelk.txt", "/Users/a/Docs/Report.pdf");
  ASSERT_FALSE(runID.empty());
  // The counter starts after the watch run, so it sees only the optimize; one notification covers
  // the optimize and the use event derived from it.
  NotificationCounter notified;
  auto id = ledger.record(optimizeEvent(
      Actor::aiApp, {{"/Users/a/Notes/Report_zelk.txt", "feedfeedfeedfeed", "TXT", 320, 310}}));
  ASSERT_TRUE(id);
  EXPECT_EQ(notified.count(), 1);

  Inspector db(path());
  using Rows = std::vector<std::vector<std::string>>;
  // The optimize has no token counts of its own, while the use takes 1200 and 300 from the watch
  // run's document; both carry the client and both earn.
  EXPECT_EQ(db.rows("SELECT kind, earned, client_name, tokens_before, tokens_after FROM events "
                    "WHERE kind IN ('optimize','use') ORDER BY kind"),
            (Rows{{"optimize", "1", "claude-ai", "NULL", "NULL"},
                  {"use", "1", "claude-ai", "1200", "300"}}));
  // The use names the watch run it came from in detail's copy_of, has no tool and no query text,
  // and its only document is the original with the doc id, format and counts the watch run
  // recorded.
  EXPECT_EQ(db.rows("SELECT e.actor, e.tool, e.detail, e.query_text, d.path, d.doc_id, d.format, "
                    "d.tokens_before, d.tokens_after FROM events e JOIN documents d ON "
                    "d.event_id = e.id WHERE e.kind = 'use'"),
            (Rows{{"ai_app", "NULL", R"({"copy_of":")" + runID + R"("})", "NULL",
                   "/Users/a/Docs/Report.pdf", "d0c1d0c1d0c1d0c1", "PDF", "1200", "300"}}));
}

TEST_F(CopyUseTest, OnlyTheAIAppsOptimizeAndFuseOfACopyCount) {
  ActivityLedger ledger(path());
  ledger.setClient(claude());
  ASSERT_FALSE(watchRun(ledger, "/n/A_zelk.txt", "/d/A.pdf").empty());
  // A query, the user's optimize, an unrelated copy name and a path that only begins with the
  // copy's path must all leave no use row, so matching is on the exact path.
  ActivityLedger::Document copy{"/n/A_zelk.txt", std::nullopt, "TXT", 10, 10};
  ActivityLedger::Event query;
  query.kind = Kind::query;
  query.actor = Actor::aiApp;
  query.documents = {copy};
  ASSERT_TRUE(ledger.record(query));
  ASSERT_TRUE(ledger.record(optimizeEvent(Actor::you, {copy})));
  ASSERT_TRUE(ledger.record(optimizeEvent(Actor::aiApp, {{"/n/B_zelk.txt", {}, {}, {}, {}}})));
  ASSERT_TRUE(ledger.record(optimizeEvent(Actor::aiApp, {{"/n/A_zelk.txt.bak", {}, {}, {}, {}}})));
  Inspector db(path());
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events WHERE kind = 'use'"), "0");

  // A fuse by the AI app credits the original even when the copy is its second document.
  ActivityLedger::Event fuse =
      optimizeEvent(Actor::aiApp, {{"/x/plain.txt", {}, {}, {}, {}}, copy});
  fuse.kind = Kind::fuse;
  ASSERT_TRUE(ledger.record(fuse));
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events WHERE kind = 'use'"), "1");
}

TEST_F(CopyUseTest, TheNewestWatchRunOfACopyIsCredited) {
  ActivityLedger ledger(path());
  ledger.setClient(claude());
  ASSERT_FALSE(watchRun(ledger, "/n/R_zelk.txt", "/d/old.pdf").empty());
  // The pause gives the two runs different timestamps, so "newest" is well defined and the use
  // must point at the second run's original.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string newest = watchRun(ledger, "/n/R_zelk.txt", "/d/new.pdf");
  ASSERT_TRUE(ledger.record(optimizeEvent(Actor::aiApp, {{"/n/R_zelk.txt", {}, {}, {}, {}}})));
  Inspector db(path());
  EXPECT_EQ(db.rows("SELECT d.path, e.detail FROM events e JOIN documents d ON d.event_id = e.id "
                    "WHERE e.kind = 'use'"),
            (std::vector<std::vector<std::string>>{
                {"/d/new.pdf", R"({"copy_of":")" + newest + R"("})"}}));
}

TEST_F(CopyUseTest, WatchRunRowsFromTheAppAreReadAsTheyAre) {
  ActivityLedger ledger(path());
  ledger.setClient(claude());
  // Calling pendingProposals here is only a way to create the schema before the raw inserts.
  ASSERT_TRUE(ledger.pendingProposals(1).empty());  // creates the schema
  Inspector db(path());
  // As the app may write them: real token counts, no format, and a detail that isn't JSON.
  db.exec(
      "INSERT INTO events(id, ts, actor, kind, detail) VALUES('W1', 1, 'zelk', 'watch_run', "
      "'{\"copy_path\":\"/n/Real_zelk.txt\"}');"
      "INSERT INTO documents(event_id, path, doc_id, tokens_before, tokens_after) "
      "VALUES('W1', '/d/Real.docx', NULL, 99.9, NULL);"
      "INSERT INTO events(id, ts, actor, kind, detail) VALUES('W2', 2, 'zelk', 'watch_run', "
      "'not json');"
      "INSERT INTO documents(event_id, path) VALUES('W2', '/d/Other.docx');");
  ::testing::internal::CaptureStderr();
  // W2's detail is not JSON, and its presence makes the whole lookup fail, so this first read
  // credits nothing, not even the well-formed W1, though the optimize event is stored.
  auto id = ledger.record(optimizeEvent(Actor::aiApp, {{"/n/Real_zelk.txt", {}, {}, {}, {}}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zelk ledger: query failed: malformed JSON\n");
  // A malformed detail from another writer may stop the lookup, but never the event itself.
  ASSERT_TRUE(id);
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events WHERE id = " + sqlText(*id)), "1");

  // With W2 gone the lookup succeeds: 99.9 is stored as 99, the NULL after-count as 0, and the
  // missing doc id and format stay NULL.
  db.exec("DELETE FROM documents WHERE event_id = 'W2'; DELETE FROM events WHERE id = 'W2';");
  ASSERT_TRUE(ledger.record(optimizeEvent(Actor::aiApp, {{"/n/Real_zelk.txt", {}, {}, {}, {}}})));
  EXPECT_EQ(db.rows("SELECT e.tokens_before, e.tokens_after, e.detail, d.path, d.doc_id, d.format "
                    "FROM events e JOIN documents d ON d.event_id = e.id WHERE e.kind = 'use'"),
            (std::vector<std::vector<std::string>>{
                {"99", "0", R"({"copy_of":"W1"})", "/d/Real.docx", "NULL", "NULL"}}));
}

TEST_F(CopyUseTest, AFailedInsertLeavesNothingOfTheEvent) {
  ActivityLedger ledger(path());
  ledger.setClient(claude());
  ASSERT_FALSE(watchRun(ledger, "/n/T_zelk.txt", "/d/T.pdf").empty());
  Inspector db(path());
  struct Case {
    const char* name;
    const char* trigger;
  };
  // Each trigger aborts a different insert of the same record: the use event, the use event's
  // document, or the optimize event's second document. In every case the optimize, its documents
  // and the use disappear together, the call returns no id, logs the trigger's message and posts
  // nothing.
  const Case cases[] = {
      {"copy-use event",
       "CREATE TEMP TRIGGER no_use BEFORE INSERT ON main.events WHEN "
       "NEW.kind = 'use' BEGIN SELECT RAISE(ABORT, 'no use'); END;"},
      {"copy-use document",
       "CREATE TEMP TRIGGER no_use BEFORE INSERT ON main.documents WHEN "
       "NEW.path = '/d/T.pdf' BEGIN SELECT RAISE(ABORT, 'no use'); END;"},
      {"second document",
       "CREATE TEMP TRIGGER no_use BEFORE INSERT ON main.documents WHEN "
       "NEW.path = '/n/second.txt' BEGIN SELECT RAISE(ABORT, 'no use'); END;"},
  };
  for (const Case& c : cases) {
    // Triggers are per connection; this one makes the ledger's own connection see it.
    std::string trigger = c.trigger;
    // Removing "TEMP " and "main." turns the temporary trigger into an ordinary one stored in the
    // file.
    trigger.replace(trigger.find("TEMP "), 5, "");
    trigger.replace(trigger.find("main."), 5, "");
    db.exec(trigger);
    NotificationCounter notified;
    ::testing::internal::CaptureStderr();
    auto id = ledger.record(optimizeEvent(
        Actor::aiApp, {{"/n/T_zelk.txt", {}, {}, {}, {}}, {"/n/second.txt", {}, {}, {}, {}}}));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(id) << c.name;
    EXPECT_EQ(notified.count(), 0) << c.name;
    EXPECT_EQ(err, "zelk ledger: insert failed: no use\n") << c.name;
    // The single event and single document left are the watch run's.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM events"), "1") << c.name;
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM documents"), "1") << c.name;
    db.exec("DROP TRIGGER no_use");
  }
  // The connection is usable again afterwards.
  EXPECT_TRUE(ledger.record(optimizeEvent(Actor::aiApp, {{"/n/T_zelk.txt", {}, {}, {}, {}}})));
  // Three events: the watch run, the optimize that succeeded and its use.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events"), "3");
}

// ---- Questions from the history ----------------------------------------------------------------

TEST_F(LedgerTest, QuotesInsidePathsAndClientNames) {
  // Both kinds of quote appear in paths and in the client name, and must pass through storage and
  // lookups intact.
  const std::string copy = "/Users/a/O'Brien's Notes/it''s \"final\"_zelk.txt";
  const std::string original = "/Users/a/O'Brien's Docs/Report.pdf";
  const std::string client = "Bob's \"AI\" app";
  ActivityLedger ledger(path());
  ledger.setClient(ActivityLedger::Client{client, "1", "mcp"});

  ActivityLedger::Event run;
  run.kind = Kind::watchRun;
  run.actor = Actor::zelk;
  run.detail = {{"copy_path", copy}};
  run.documents = {{original, {}, "PDF", 10, 5}};
  ASSERT_TRUE(ledger.record(run));
  ASSERT_TRUE(ledger.record(optimizeEvent(Actor::aiApp, {{copy, {}, {}, {}, {}}})));

  Inspector db(path());
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events WHERE kind = 'use' AND client_name = " +
                     sqlText(client)),
            "1");
  // Only the copy the app read is returned; the original appears in the use event's document yet
  // is not counted as read by the client.
  EXPECT_EQ(ledger.readByClient(client, {copy, original, "/not/read.txt"}),
            (std::set<std::string>{copy}));
  // The name must match exactly, and a name shaped like an SQL condition matches nothing.
  EXPECT_TRUE(ledger.readByClient("Bob", {copy}).empty());
  EXPECT_TRUE(ledger.readByClient("x' OR '1'='1", {copy, original}).empty());
}

TEST_F(LedgerTest, ReadByClientCountsOnlyTheAppsReads) {
  ActivityLedger ledger(path());
  ledger.setClient(claude());
  auto record = [&](Kind kind, Actor actor, const std::string& file) {
    ActivityLedger::Event event;
    event.kind = kind;
    event.actor = actor;
    event.documents = {{file, {}, {}, {}, {}}};
    ASSERT_TRUE(ledger.record(event));
  };
  record(Kind::optimize, Actor::aiApp, "/a/optimized.txt");
  record(Kind::fuse, Actor::aiApp, "/a/fused.txt");
  record(Kind::query, Actor::aiApp, "/a/queried.txt");
  record(Kind::query, Actor::aiApp, "/a/queried.txt");
  record(Kind::tableQuestion, Actor::aiApp, "/a/table.csv");
  record(Kind::optimize, Actor::you, "/a/by-user.txt");
  ledger.setClient(ActivityLedger::Client{"cursor", std::nullopt, "mcp"});
  record(Kind::optimize, Actor::aiApp, "/a/other-app.txt");

  std::vector<std::string> all = {"/a/optimized.txt", "/a/fused.txt",   "/a/queried.txt",
                                  "/a/table.csv",     "/a/by-user.txt", "/a/other-app.txt",
                                  "/a/never.txt"};
  // Optimize, fuse and query reads count for a client; a table question, the user's optimize and
  // another client's read do not, and a file queried twice appears once.
  EXPECT_EQ(ledger.readByClient("claude-ai", all),
            (std::set<std::string>{"/a/optimized.txt", "/a/fused.txt", "/a/queried.txt"}));
  EXPECT_EQ(ledger.readByClient("cursor", all), (std::set<std::string>{"/a/other-app.txt"}));
  EXPECT_TRUE(ledger.readByClient("claude-ai", {}).empty());

  // A long list is answered in full.
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("/many/" + std::to_string(i));
  many.push_back("/a/fused.txt");
  EXPECT_EQ(ledger.readByClient("claude-ai", many), (std::set<std::string>{"/a/fused.txt"}));
}

class ProposalTest : public LedgerTest {
 protected:
  // The first pendingProposals creates the database and only then is the Inspector placed, since
  // it cannot open a missing file; ledger_ can use path() at member initialisation because the
  // base's home_ is built first.
  void SetUp() override {
    ASSERT_TRUE(ledger_.pendingProposals(14).empty());  // creates the schema
    db_.emplace(path());
  }
  // A suggestion row `daysAgo` days old, as this program or the desktop app writes it.
  void suggestion(const std::string& id, double daysAgo, const std::string& detail,
                  const char* client = "claude-ai") {
    // ts is now minus daysAgo times 86400 seconds, written as decimal text; the decision rows in
    // these tests pass a null client, stored as NULL.
    db_->exec("INSERT INTO events(id, ts, actor, client_name, kind, detail) VALUES(" + sqlText(id) +
              ", " + std::to_string(platform::now() - daysAgo * 86400) + ", 'ai_app', " +
              (client ? sqlText(client) : "NULL") + ", 'suggestion', " + sqlText(detail) + ")");
  }
  std::vector<std::string> pendingIDs(double days = 14) {
    std::vector<std::string> ids;
    for (const auto& p : ledger_.pendingProposals(days)) ids.push_back(p.id);
    return ids;
  }
  ActivityLedger ledger_{path()};
  std::optional<Inspector> db_;
};

TEST_F(ProposalTest, ADecisionOrTheWindowHidesAProposal) {
  suggestion("e1", 3, R"({"suggestion":"propose_base","proposal_id":"P1","name":"Taxes"})");
  suggestion("e2", 1, R"({"proposal_id":"P1","outcome":"approved"})", nullptr);
  suggestion("e3", 20, R"({"suggestion":"propose_base","proposal_id":"P2","name":"Old"})");
  // P1 has a later decision, so it is hidden at any window; P2 is twenty days old, outside 14 days
  // but inside 30.
  EXPECT_TRUE(ledger_.pendingProposals(14).empty());
  EXPECT_EQ(pendingIDs(30), (std::vector<std::string>{"P2"}));
}

TEST_F(ProposalTest, OnlyALaterDecisionCounts) {
  // This decision is older than the proposal, so P1 stays pending; results come newest first, P3
  // at two days before P1 at three.
  suggestion("e1", 5, R"({"proposal_id":"P1","outcome":null})", nullptr);
  suggestion("e2", 3, R"({"suggestion":"propose_base","proposal_id":"P1","name":"Again"})");
  suggestion("e3", 2, R"({"suggestion":"propose_base","proposal_id":"P3","name":"Newer"})");
  EXPECT_EQ(pendingIDs(), (std::vector<std::string>{"P3", "P1"}));
}

TEST_F(ProposalTest, ProposalFieldsAndRowsThatAreNotProposals) {
  double before = platform::now();
  suggestion("e1", 1,
             R"({"suggestion":"propose_base","proposal_id":"P1","name":"Client work",)"
             R"("description":"Contracts","paths":["/w/a","/w/b"],"reason":"asked"})");
  // One number among P2's paths drops the whole list, not just that entry; its missing name
  // becomes "" while missing description and reason stay empty. Rows of another suggestion type,
  // with a numeric proposal_id, non-JSON detail or a non-object detail are skipped.
  suggestion("e2", 2, R"({"suggestion":"propose_base","proposal_id":"P2","paths":["/w/a",3]})",
             nullptr);
  suggestion("e3", 1.5, R"({"suggestion":"other","proposal_id":"P9"})");
  suggestion("e4", 1.5, R"({"suggestion":"propose_base","proposal_id":7})");
  suggestion("e5", 1.5, "not json");
  suggestion("e6", 1.5, R"(["suggestion"])");
  auto pending = ledger_.pendingProposals(14);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, "P1");
  EXPECT_NEAR(pending[0].at, before - 86400, 5);
  EXPECT_EQ(pending[0].client, "claude-ai");
  EXPECT_EQ(pending[0].name, "Client work");
  EXPECT_EQ(pending[0].description, "Contracts");
  EXPECT_EQ(pending[0].paths, (std::vector<std::string>{"/w/a", "/w/b"}));
  EXPECT_EQ(pending[0].reason, "asked");
  EXPECT_EQ(pending[1].id, "P2");
  EXPECT_EQ(pending[1].client, std::nullopt);
  EXPECT_EQ(pending[1].name, "");
  EXPECT_EQ(pending[1].description, std::nullopt);
  EXPECT_TRUE(pending[1].paths.empty());
  EXPECT_EQ(pending[1].reason, std::nullopt);
}

TEST_F(ProposalTest, ASuggestionRecordedHereIsPending) {
  ActivityLedger::Event event;
  event.kind = Kind::suggestion;
  event.actor = Actor::aiApp;
  event.tool = "propose_base";
  event.detail = {{"suggestion", "propose_base"}, {"proposal_id", "P7"}, {"name", "Receipts"}};
  ledger_.setClient(claude());
  // A suggestion made through record is found like a hand-written row, with its client and the
  // current time.
  ASSERT_TRUE(ledger_.record(event));
  auto pending = ledger_.pendingProposals(14);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].name, "Receipts");
  EXPECT_EQ(pending[0].client, "claude-ai");
  EXPECT_NEAR(pending[0].at, platform::now(), 5);
}

// ---- Errors, ids, names ------------------------------------------------------------------------

TEST_F(LedgerTest, EventsReadBackOldestFirstWithTheirDocumentsAndDetail) {
  // actor is left unset on these events and reads back as ai_app; three optimizes with two
  // documents each, then one index run by zelk.
  ActivityLedger ledger(path());
  ledger.setClient(ActivityLedger::Client{"claude-ai", "1", "mcp"});
  for (int i = 0; i < 3; ++i) {
    ActivityLedger::Event event;
    event.kind = Kind::optimize;
    event.tool = "optimize_file";
    event.tokensBefore = 100 + i;
    event.tokensAfter = 10 + i;
    event.documents = {{"/d/" + std::to_string(i) + "a.pdf", std::nullopt, "PDF", 1, 1},
                       {"/d/" + std::to_string(i) + "b.txt", std::nullopt, "TXT", 1, 1}};
    event.detail["redactions"] = JSONObject{{"ssn", i}};
    ASSERT_TRUE(ledger.record(event));
  }
  ActivityLedger::Event byZelk;
  byZelk.kind = Kind::indexRun;
  byZelk.actor = Actor::zelk;
  ASSERT_TRUE(ledger.record(byZelk));

  // Events come oldest first, each with its document paths in stored order and detail as an
  // object.
  std::vector<ActivityLedger::StoredEvent> all = ledger.events(0, 100);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].tool, "optimize_file");
  EXPECT_EQ(all[0].clientName, "claude-ai");
  EXPECT_EQ(all[0].actor, "ai_app");
  EXPECT_EQ(all[0].tokensBefore, 100);
  EXPECT_EQ(all[0].paths, (std::vector<std::string>{"/d/0a.pdf", "/d/0b.txt"}));
  EXPECT_EQ(JSONValue(all[2].detail).encode(), R"({"redactions":{"ssn":2}})");
  EXPECT_EQ(all[3].kind, "index_run");
  EXPECT_EQ(all[3].clientName, std::nullopt);
  EXPECT_TRUE(all[3].paths.empty());

  // The newest when there are more than the limit, still oldest first; none before `since`.
  std::vector<ActivityLedger::StoredEvent> last = ledger.events(0, 2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].paths, (std::vector<std::string>{"/d/2a.pdf", "/d/2b.txt"}));
  EXPECT_EQ(last[1].kind, "index_run");
  EXPECT_TRUE(ledger.events(platform::now() + 60, 100).empty());
}

TEST_F(LedgerTest, RecordErrorKeepsTheFirst500Characters) {
  ActivityLedger ledger(path());
  ledger.setClient(claude());
  auto repeat = [](const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string message;
    std::string stored;
  };
  // A 501-character message loses one character; in the last case the kept text is a, CR LF and b,
  // three characters, then 497 x's to make 500.
  const Case cases[] = {
      {"File not found: /x/y.pdf", "File not found: /x/y.pdf"},
      {std::string(500, 'x'), std::string(500, 'x')},
      {std::string(501, 'x'), std::string(500, 'x')},
      // e + combining acute accent is one character of three bytes.
      {repeat("e\xCC\x81", 600), repeat("e\xCC\x81", 500)},
      // CR LF is one character.
      {"a\r\nb" + std::string(700, 'x'), "a\r\nb" + std::string(497, 'x')},
  };
  Inspector db(path());
  for (const Case& c : cases) {
    // Each error is an ai_app tool_error with the tool name and client, never earning, and its
    // detail holds the message alone.
    auto id = ledger.recordError("optimize_file", c.message);
    ASSERT_TRUE(id);
    EXPECT_EQ(db.rows("SELECT kind, actor, tool, client_name, earned FROM events WHERE id = " +
                      sqlText(*id)),
              (std::vector<std::vector<std::string>>{
                  {"tool_error", "ai_app", "optimize_file", "claude-ai", "0"}}));
    JSONValue detail =
        JSONValue::parse(db.value("SELECT detail FROM events WHERE id = " + sqlText(*id)));
    ASSERT_TRUE(detail.isObject());
    EXPECT_EQ(detail.object()->size(), 1u);
    ASSERT_TRUE(detail.find("message") && detail.find("message")->isString());
    EXPECT_EQ(*detail.find("message")->string(), c.stored);
  }
  // The oldest error's stored detail escapes slashes like any other detail.
  EXPECT_EQ(db.value("SELECT detail FROM events ORDER BY ts LIMIT 1"),
            R"({"message":"File not found: \/x\/y.pdf"})");
}

TEST(ActivityLedgerNames, DocIDIsTheFirst8BytesOfTheSha256) {
  // docID is sixteen lowercase hex digits, the first eight bytes of the SHA-256 of the text; the
  // bytes are hashed as given, without Unicode normalization.
  EXPECT_EQ(ActivityLedger::docID("hello"), "2cf24dba5fb0a30e");
  EXPECT_EQ(ActivityLedger::docID(""), "e3b0c44298fc1c14");
  EXPECT_EQ(ActivityLedger::docID("h\xC3\xA9llo"), ActivityLedger::docID("h\xC3\xA9llo"));
  EXPECT_NE(ActivityLedger::docID("h\xC3\xA9llo"), ActivityLedger::docID("he\xCC\x81llo"));
}

TEST(ActivityLedgerNames, RawValuesOfKindsAndActors) {
  const std::pair<Kind, const char*> kinds[] = {
      {Kind::optimize, "optimize"},
      {Kind::fuse, "fuse"},
      {Kind::query, "query"},
      {Kind::insert, "insert"},
      {Kind::use, "use"},
      {Kind::baseChange, "base_change"},
      {Kind::suggestion, "suggestion"},
      {Kind::review, "review"},
      {Kind::watchRun, "watch_run"},
      {Kind::skip, "skip"},
      {Kind::toolError, "tool_error"},
      {Kind::sensitivityOverride, "sensitivity_override"},
      {Kind::list, "list"},
      {Kind::indexRun, "index_run"},
      {Kind::tableQuestion, "table_question"},
  };
  // toString and kindFromString must be inverses over all fifteen kinds in snake_case, while
  // camelCase names are rejected.
  for (const auto& [kind, raw] : kinds) {
    EXPECT_EQ(ActivityLedger::toString(kind), raw);
    EXPECT_EQ(ActivityLedger::kindFromString(raw), kind);
  }
  EXPECT_EQ(ActivityLedger::toString(Actor::aiApp), "ai_app");
  EXPECT_EQ(ActivityLedger::toString(Actor::you), "you");
  EXPECT_EQ(ActivityLedger::toString(Actor::zelk), "zelk");
  EXPECT_EQ(ActivityLedger::actorFromString("you"), Actor::you);
  EXPECT_EQ(ActivityLedger::kindFromString("baseChange"), std::nullopt);
  EXPECT_EQ(ActivityLedger::actorFromString("aiApp"), std::nullopt);
}

TEST_F(LedgerTest, DefaultPathFollowsTheEnvironment) {
  // Without ZELK_LEDGER_PATH the ledger sits in the home's support folder; defaultPath reads the
  // variable again at each call.
  EXPECT_EQ(ActivityLedger::defaultPath(), home_.supportDir() + "/activity.sqlite");
  ScopedEnv ledger("ZELK_LEDGER_PATH", home_.dir().file("elsewhere/x.sqlite"));
  EXPECT_EQ(ActivityLedger::defaultPath(), home_.dir().file("elsewhere/x.sqlite"));
}

TEST_F(LedgerTest, SharedInstanceUsesZelkLedgerPath) {
  ScopedEnv env("ZELK_LEDGER_PATH", home_.dir().file("env/shared.sqlite"));
  // shared() returns the same object each time and fixes its path at first use, so a run where an
  // earlier test made it skips the check.
  ActivityLedger& shared = ActivityLedger::shared();
  EXPECT_EQ(&shared, &ActivityLedger::shared());
  if (shared.url() != home_.dir().file("env/shared.sqlite")) {
    GTEST_SKIP() << "the shared ledger was made earlier in this process";
  }
  ASSERT_TRUE(shared.recordError("unknown", "Unknown tool"));
  Inspector db(shared.url());
  EXPECT_EQ(db.value("SELECT detail FROM events"), R"({"message":"Unknown tool"})");
}

// ---- Notifications -----------------------------------------------------------------------------

// Binds the system-wide notification socket, as the desktop app would.
class SystemListener {
 public:
  SystemListener() {
    std::string path = platform::Notifier::systemSocketPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The socket is non-blocking, so received() drains the datagrams already there and stops once
    // recv reports none left; a failed bind leaves ok() false.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SystemListener() {
    if (fd_ >= 0) close(fd_);
    // The socket file is removed so that the next listener can bind the same path.
    unlink(platform::Notifier::systemSocketPath().c_str());
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> received() {
    std::vector<std::string> names;
    char buf[512];
    ssize_t n;
    // Each datagram is one notification name; at most 512 bytes of it are kept.
    while ((n = recv(fd_, buf, sizeof(buf), 0)) > 0)
      names.emplace_back(buf, static_cast<size_t>(n));
    return names;
  }

 private:
  int fd_ = -1;
};

TEST_F(LedgerTest, EveryStoredEventPostsBothNotifications) {
  SystemListener listener;
  ASSERT_TRUE(listener.ok());
  ActivityLedger ledger(path());
  NotificationCounter notified;
  ASSERT_TRUE(ledger.record(optimizeEvent(Actor::aiApp)));
  ASSERT_TRUE(ledger.recordError("find_text", "Missing required argument: base_name"));
  // recordError stores an event too, so two calls give two in-process callbacks and two datagrams
  // with the same name.
  EXPECT_EQ(notified.count(), 2);
  EXPECT_EQ(listener.received(), (std::vector<std::string>{"app.zelk.desktop.ledger-changed",
                                                           "app.zelk.desktop.ledger-changed"}));
}

// ---- A database that can't be used -------------------------------------------------------------

TEST_F(LedgerTest, UnusableDatabaseGivesNothingAndSaysWhy) {
  auto repeat = [](const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  std::string dir = home_.dir().path();
  ASSERT_TRUE(platform::writeFileAtomically(dir + "/plain-file", "x"));
  // garbage.sqlite exists but is not a database, while the other two paths can never be files: one
  // is a folder and one lies under a plain file.
  ASSERT_TRUE(platform::writeFileAtomically(dir + "/garbage.sqlite",
                                            std::string(8192, 'G') + "not a database"));
  std::filesystem::create_directories(dir + "/a-folder.sqlite");
  struct Case {
    std::string path;
    std::string log;
  };
  const Case cases[] = {
      {dir + "/a-folder.sqlite", "zelk ledger: could not open " + dir + "/a-folder.sqlite\n"},
      {dir + "/plain-file/under/ledger.sqlite",
       "zelk ledger: could not open " + dir + "/plain-file/under/ledger.sqlite\n"},
      // The two pragmas are only logged; the schema script then gives up.
      {dir + "/garbage.sqlite", repeat("zelk ledger: exec failed: file is not a database\n", 3)},
  };
  SystemListener listener;
  ASSERT_TRUE(listener.ok());
  // Each case fails at the first record with its own log text; later calls also return nothing and
  // log, and no notification goes out in-process or on the socket.
  for (const Case& c : cases) {
    ActivityLedger ledger(c.path);
    ledger.setClient(claude());
    NotificationCounter notified;
    ::testing::internal::CaptureStderr();
    auto id = ledger.record(optimizeEvent(Actor::aiApp, {{"/a.txt", {}, {}, {}, {}}}));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(id) << c.path;
    EXPECT_EQ(err, c.log) << c.path;

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ledger.recordError("optimize_file", "boom"));
    EXPECT_TRUE(ledger.readByClient("claude-ai", {"/a.txt"}).empty());
    EXPECT_TRUE(ledger.pendingProposals(14).empty());
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("zelk ledger: ")) << c.path;
    EXPECT_EQ(notified.count(), 0) << c.path;
  }
  EXPECT_TRUE(listener.received().empty());
}

TEST_F(LedgerTest, OpeningIsTriedAgainAtTheNextUse) {
  std::string blocked = home_.dir().file("later.sqlite");
  // A folder at the ledger path blocks opening; once it is removed the next record opens and
  // writes, so a failed open is not remembered.
  std::filesystem::create_directories(blocked);
  ActivityLedger ledger(blocked);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ledger.record(optimizeEvent(Actor::aiApp)));
  ::testing::internal::GetCapturedStderr();
  std::filesystem::remove(blocked);
  EXPECT_TRUE(ledger.record(optimizeEvent(Actor::aiApp)));
  Inspector db(blocked);
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events"), "1");
}

// ---- Several processes -------------------------------------------------------------------------

// Starts a program with stdout and stderr sent to files; returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outFile,
            const std::string& errFile, const std::string& inFile = "/dev/null") {
  // stdin comes from inFile, and stdout and stderr go to files created or truncated with mode
  // 0600; the actions can be destroyed right after spawning because the child has already applied
  // them.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = testing::spawnProgram(argv, actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A signalled child gives 128 plus the signal number, so SIGKILL reads as 137; -1 means waitpid
  // failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(LedgerTest, EightProcessesWritingAtOnceLoseNothing) {
  constexpr int kProcesses = 8;
  constexpr int kEvents = 200;
  ScopedEnv env("ZELK_LEDGER_PATH", path());
  std::string go = home_.dir().file("go");
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    std::string n = std::to_string(i);
    // Each writer gets its event count and the go file's path; the go file is written only after
    // all eight have been started.
    pid_t pid = spawn({LEDGER_WRITER, std::to_string(kEvents), go}, home_.dir().file("out" + n),
                      home_.dir().file("err" + n));
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  ASSERT_TRUE(platform::writeFileAtomically(go, ""));
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_EQ(waitExit(pids[i]), 0) << "writer " << i;
    std::string err = readFile(home_.dir().file("err" + std::to_string(i)));
    size_t locked = 0;
    for (size_t at = err.find("database is locked"); at != std::string::npos;
         at = err.find("database is locked", at + 1)) {
      ++locked;
    }
    // A "database is locked" message means a writer gave up on a lock instead of waiting; any
    // stderr at all fails the next check, which shows its first 300 characters.
    EXPECT_EQ(locked, 0u) << "writer " << i;
    EXPECT_EQ(err.substr(0, 300), "") << "writer " << i;
  }

  Inspector db(path());
  EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
  // 8 writers of 200 events make 1600 events with two documents each, 3200 rows; each writer has
  // its own client name, so there are eight names with 200 events apiece.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events"), "1600");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM documents"), "3200");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events e WHERE (SELECT COUNT(*) FROM documents d "
                     "WHERE d.event_id = e.id) != 2"),
            "0");
  EXPECT_EQ(db.value("SELECT COUNT(DISTINCT client_name) FROM events"), "8");
  EXPECT_EQ(db.value("SELECT MIN(c) || ' ' || MAX(c) FROM (SELECT COUNT(*) AS c FROM events "
                     "GROUP BY client_name)"),
            "200 200");
  // Within one process the events are stored in call order.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events a JOIN events b ON a.client_name = "
                     "b.client_name AND json_extract(a.detail, '$.n') < json_extract(b.detail, "
                     "'$.n') AND a.ts > b.ts"),
            "0");
}

TEST_F(LedgerTest, AWriterKilledMidRunLeavesASoundDatabase) {
  ScopedEnv env("ZELK_LEDGER_PATH", path());
  long long previous = 0;
  for (int round = 0; round < 3; ++round) {
    pid_t pid = spawn({LEDGER_WRITER, "0"}, "/dev/null", home_.dir().file("err"));
    ASSERT_GT(pid, 0);
    // The target grows by 50, then 87, then 124 events, so each kill lands during new writes to a
    // file that already holds data.
    long long target = previous + 50 + 37 * round;
    long long seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (seen < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // The writer may not have made the file or the events table yet, so both are checked before
      // counting.
      if (!std::filesystem::exists(path())) continue;
      Inspector probe(path());
      if (probe.ok()) {
        auto rows = probe.rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'events'");
        if (!rows.empty() && rows[0][0] == "1") {
          seen = std::stoll(probe.value("SELECT COUNT(*) FROM events"));
        }
      }
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(waitExit(pid), 128 + SIGKILL);
    ASSERT_GE(seen, target) << "the writer made too little progress";

    Inspector db(path());
    ASSERT_TRUE(db.ok());
    // After SIGKILL the file must pass integrity_check, have no document without its event and no
    // event without both documents, so each record was all or nothing.
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok") << "round " << round;
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM documents WHERE event_id NOT IN (SELECT id FROM "
                       "events)"),
              "0");
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM events e WHERE (SELECT COUNT(*) FROM documents d "
                       "WHERE d.event_id = e.id) != 2"),
              "0");
    long long count = std::stoll(db.value("SELECT COUNT(*) FROM events"));
    // Every row seen committed before the kill must survive it.
    EXPECT_GE(count, seen);
    previous = count;
  }
  // A new ledger must still write after the last kill.
  ActivityLedger after(path());
  EXPECT_TRUE(after.record(optimizeEvent(Actor::aiApp)));
}

// ---- Through the program -----------------------------------------------------------------------

struct SessionResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The input file becomes the program's stdin, so the session ends at end of input; status stays -1
// if the program could not be started.
SessionResult runSession(const TempDir& dir, const std::string& input) {
  std::string in = dir.file("session-in"), out = dir.file("session-out"),
              err = dir.file("session-err");
  EXPECT_TRUE(platform::writeFileAtomically(in, input));
  pid_t pid = spawn({ZELK_BINARY}, out, err, in);
  SessionResult result;
  if (pid <= 0) return result;
  result.status = waitExit(pid);
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

// Initialize names the client, then a call names a tool that does not exist and another calls
// optimize_file with no arguments, so both tool calls end in errors.
constexpr const char* kSession =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("clientInfo":{"name":"claude-ai","version":"0.9.2"}}})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"no_such_tool"}})"
    "\n"
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"optimize_file"}})"
    "\n";

// The responses of a session, by line.
std::vector<JSONValue> responses(const std::string& out) {
  // Each stdout line must be one JSON value; a line that is not JSON makes parse throw and the
  // test fail.
  std::vector<JSONValue> values;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) values.push_back(JSONValue::parse(line));
  return values;
}

// The first content text of a tool result and its isError flag.
std::pair<std::string, bool> toolResult(const JSONValue& response) {
  // Sentinel strings mark a missing result, a malformed shape or missing text, so a mismatch shows
  // which part was wrong.
  const JSONValue* result = response.find("result");
  if (!result) return {"<no result>", false};
  const JSONValue* content = result->find("content");
  const JSONValue* isError = result->find("isError");
  if (!content || !content->isArray() || content->array()->empty() || !isError ||
      !isError->isBool()) {
    return {"<malformed>", false};
  }
  const JSONValue* text = (*content->array())[0].find("text");
  return {text && text->isString() ? *text->string() : "<no text>", *isError->boolean()};
}

TEST_F(LedgerTest, TheSessionRecordsItsClientAndToolErrors) {
  ScopedEnv env("ZELK_LEDGER_PATH", path());
  SessionResult run = runSession(home_.dir(), kSession);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<JSONValue> answers = responses(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out;
  EXPECT_EQ(toolResult(answers[1]),
            std::make_pair(std::string("Unknown tool: no_such_tool"), true));
  auto [message, failed] = toolResult(answers[2]);
  ASSERT_TRUE(failed) << message;  // optimize_file without a path always fails

  Inspector db(path());
  using Rows = std::vector<std::vector<std::string>>;
  // The unknown tool is recorded under the tool "unknown" with a message that leaves out its name,
  // while the optimize_file error stores exactly the text returned to the client; name and version
  // come from initialize.
  EXPECT_EQ(db.rows("SELECT kind, actor, tool, client_name, client_version, client_kind, detail "
                    "FROM events ORDER BY ts, rowid"),
            (Rows{{"tool_error", "ai_app", "unknown", "claude-ai", "0.9.2", "mcp",
                   R"({"message":"Unknown tool"})"},
                  {"tool_error", "ai_app", "optimize_file", "claude-ai", "0.9.2", "mcp",
                   JSONValue(JSONObject{{"message", message}}).encode()}}));
}

TEST_F(LedgerTest, TheSessionRecordsAnUnnamedClientAsUnknown) {
  ScopedEnv env("ZELK_LEDGER_PATH", path());
  SessionResult run = runSession(
      home_.dir(),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"version":"2"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope","arguments":3}})"
      "\n");
  ASSERT_EQ(run.status, 0) << run.err;
  Inspector db(path());
  // With no name in clientInfo the client is recorded as "unknown", and the version it gave is not
  // kept.
  EXPECT_EQ(db.rows("SELECT client_name, client_version, client_kind, tool FROM events"),
            (std::vector<std::vector<std::string>>{{"unknown", "NULL", "mcp", "unknown"}}));
}

TEST_F(LedgerTest, TheToolCallAnswersNormallyWithoutALedger) {
  std::string blocked = home_.dir().file("blocked.sqlite");
  std::filesystem::create_directories(blocked);
  ScopedEnv env("ZELK_LEDGER_PATH", blocked);
  SessionResult run = runSession(home_.dir(), kSession);
  // The ledger path is a folder, so every record fails: the session still answers all three calls,
  // logs one line per failed event and leaves the folder in place.
  EXPECT_EQ(run.status, 0);
  std::vector<JSONValue> answers = responses(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out;
  EXPECT_EQ(toolResult(answers[1]),
            std::make_pair(std::string("Unknown tool: no_such_tool"), true));
  EXPECT_TRUE(toolResult(answers[2]).second);
  // One line for each of the two failed events, and nothing else from the ledger.
  std::string line = "zelk ledger: could not open " + blocked + "\n";
  EXPECT_EQ(run.err.find(line) != std::string::npos, true) << run.err;
  size_t ledgerLines = 0;
  for (size_t at = run.err.find("zelk ledger: "); at != std::string::npos;
       at = run.err.find("zelk ledger: ", at + 1)) {
    ++ledgerLines;
  }
  EXPECT_EQ(ledgerLines, 2u) << run.err;
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
}

// ---- A locked database -------------------------------------------------------------------------

// Holds the database's write lock from a connection of its own, as another process in the middle
// of a long transaction would.
class LockHolder {
 public:
  // BEGIN IMMEDIATE takes the write lock at once and keeps it until release commits; under WAL
  // other connections can still read but not write.
  explicit LockHolder(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
      return;
    }
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    EXPECT_TRUE(held_) << sqlite3_errmsg(db_);
  }
  ~LockHolder() {
    release();
    sqlite3_close_v2(db_);
  }
  void release() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keeps only the ledger's own lines, those starting with "zelk ledger: ".
std::vector<std::string> ledgerLines(const std::string& err) {
  std::vector<std::string> lines;
  std::stringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("zelk ledger: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The wait that the ledger's lock message reports; the timing checks allow a margin around it.
constexpr double kBusyTimeoutSeconds = 3;

TEST_F(LedgerTest, ALockCostsOneWaitThenTheLedgerIsTriedAgainAfterThePause) {
  using namespace std::chrono_literals;
  // The second argument sets the pause after a lock timeout to 1.5 seconds.
  ActivityLedger ledger(path(), 1500ms);
  ASSERT_TRUE(ledger.record(optimizeEvent(Actor::aiApp)));
  const std::string pauseLine =
      "zelk ledger: database is locked after waiting 3 seconds; events are not recorded for the "
      "next 1.5 seconds";

  auto lock = std::make_unique<LockHolder>(path());
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  // Five failed records produce a single log line, and readByClient during the pause also returns
  // empty without waiting.
  for (int call = 0; call < 5; ++call) EXPECT_FALSE(ledger.record(optimizeEvent(Actor::aiApp)));
  EXPECT_TRUE(ledger.readByClient("claude-ai", {"/a.txt"}).empty());
  double spent = secondsSince(start);
  EXPECT_THAT(ledgerLines(::testing::internal::GetCapturedStderr()),
              ::testing::ElementsAre(pauseLine));
  EXPECT_GE(spent, kBusyTimeoutSeconds * 0.6);  // the first call did wait for the lock
  EXPECT_LT(spent, kBusyTimeoutSeconds * 3);    // and the others did not (5 waits would be 15 s)

  // After the pause the ledger is tried again; a lock still held is waited for once more.
  std::this_thread::sleep_for(1600ms);
  ::testing::internal::CaptureStderr();
  // After the pause the next call tries again, waits out the lock still held, logs again and
  // starts a new pause.
  EXPECT_FALSE(ledger.record(optimizeEvent(Actor::aiApp)));
  EXPECT_THAT(ledgerLines(::testing::internal::GetCapturedStderr()),
              ::testing::ElementsAre(pauseLine));

  lock.reset();
  EXPECT_FALSE(ledger.record(optimizeEvent(Actor::aiApp)));  // still within the second pause
  std::this_thread::sleep_for(1600ms);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ledger.record(optimizeEvent(Actor::aiApp)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  Inspector db(path());
  // Two events: the one before the lock and the last one.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events"), "2");
}

TEST_F(LedgerTest, ALockedLedgerCostsTheProgramOneWaitAcrossItsToolCalls) {
  ScopedEnv env("ZELK_LEDGER_PATH", path());
  {
    ActivityLedger earlier(path());
    ASSERT_TRUE(earlier.record(optimizeEvent(Actor::aiApp)));
  }
  // Five optimize_text calls follow initialize; each must be answered normally while the ledger
  // cannot write.
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("clientInfo":{"name":"claude-ai","version":"0.9.2"}}})"
      "\n";
  constexpr int kCalls = 5;
  for (int id = 2; id < 2 + kCalls; ++id) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"optimize_text","arguments":{"text":)"
             R"("Paid 12.50 on 2024-03-01."}}})"
             "\n";
  }

  LockHolder lock(path());
  // The lock is held for the whole run, which is limited to 60 seconds of wall time and 1 GiB of
  // address space.
  auto run = testing::runBounded(
      {ZELK_BINARY}, input,
      {.wallSeconds = 60, .addressSpaceBytes = rlim_t(1) << 30, .umask = std::nullopt});
  lock.release();
  ASSERT_FALSE(run.timedOut) << run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<JSONValue> answers = responses(run.out);
  ASSERT_EQ(answers.size(), size_t(1 + kCalls)) << run.out;
  for (int i = 1; i <= kCalls; ++i) {
    auto [text, failed] = toolResult(answers[i]);
    EXPECT_FALSE(failed) << text;
    EXPECT_THAT(text, ::testing::HasSubstr("Paid 12.50 on 2024-03-01.")) << i;
  }
  EXPECT_LT(run.seconds, kBusyTimeoutSeconds * 3) << "5 waits would take 15 s";
  // Without a pause argument the program's ledger pauses for 30 seconds, long enough that all five
  // calls cost a single wait and a single log line.
  EXPECT_THAT(ledgerLines(run.err),
              ::testing::ElementsAre("zelk ledger: database is locked after waiting 3 seconds; "
                                     "events are not recorded for the next 30 seconds"));
  Inspector db(path());
  // Only the event recorded before the lock is in the file.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM events"), "1");
}

}  // namespace
}  // namespace zelk
