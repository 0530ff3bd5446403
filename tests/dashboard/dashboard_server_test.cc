// The dashboard's server and API through real loopback sockets, as the page and a script reach
// them: the token traded for a cookie, the Host and Origin checks, and each route over a ledger,
// bases and settings made by the test in a home of its own.
#include "dashboard/dashboard_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "json/json_value.h"
#include "ledger/activity_ledger.h"
#include "test_support.h"
#include "transports/http_client.h"

namespace zelk::dashboard {
namespace {

using testing::HTTPResponse;
using testing::kToken;
using testing::Wire;

// Opened in binary, so bytes come back unchanged; a file that can't be opened gives an empty
// string.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent folders are made first so tests can write into folders that don't exist yet; an existing
// file is truncated.
void writeWhole(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own home, a ledger in that home's support folder, and a server on a free
// loopback port serving on a background thread.
class DashboardServerTest : public ::testing::Test {
 protected:
  // home_ is declared before ledger_, so it already exists when this initializer asks for its
  // support folder. The API is given the ledger's path and a pointer to this same ledger, so
  // events the tests record show up in its answers.
  DashboardServerTest() : ledger_(home_.supportDir() + "/activity.sqlite") {
    DashboardAPI::Options options;
    options.ledgerPath = home_.supportDir() + "/activity.sqlite";
    options.ledger = &ledger_;
    // The judge's own check lives above this layer; this one refuses what isn't loopback.
    options.endpointCheck = [](const std::string& url) -> std::optional<std::string> {
      if (url.rfind("http://127.0.0.1", 0) == 0) return std::nullopt;
      return "not this computer";
    };
    // Port 0 asks for any free port, and server_->port() reports the one chosen.
    server_ = std::make_unique<DashboardServer>(0, kToken, std::move(options));
    // listening_ is the negation of listen()'s result, and every test asserts it first, so a
    // failed listen stops the test before any request is sent.
    listening_ = !server_->listen();
    // The thread is started only when listening succeeded; the destructor calls stop before join
    // so that serve can return.
    if (listening_) thread_ = std::thread([this] { server_->serve(); });
  }
  ~DashboardServerTest() override {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // One request on a fresh connection; Host and the bearer token are the good ones unless given
  // (an empty value leaves the header out).
  HTTPResponse ask(const std::string& method, const std::string& path, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Each call opens its own connection, so no state carries over from one request to the next.
    Wire wire(server_->port());
    EXPECT_TRUE(wire.connected());
    // These are EXPECTs rather than ASSERTs because gtest's ASSERT can only be used in functions
    // returning void; a missing response comes back as a default HTTPResponse, which fails later
    // checks.
    EXPECT_TRUE(
        wire.send(testing::httpRequest(server_->port(), method, body, std::move(headers), path)));
    std::optional<HTTPResponse> response = wire.read();
    EXPECT_TRUE(response.has_value()) << method << " " << path;
    return response.value_or(HTTPResponse{});
  }
  // When the body has no string "error" member, the raw body is returned with a marker, so a
  // failing comparison shows what the server really sent.
  std::string error(const HTTPResponse& response) {
    JSONValue body = response.json();
    const JSONValue* message = body.find("error");
    return message && message->string() ? *message->string() : "(no error) " + response.body;
  }

  // An event by an AI app, as the tools record them.
  void recordCall(const std::string& app, const std::string& tool,
                  const std::vector<std::string>& paths, long long before, long long after,
                  const JSONObject& redactions = {}) {
    ActivityLedger::Event event;
    // The optimize kind and the aiApp actor make this event count as an AI app's call in the
    // insights.
    event.kind = ActivityLedger::Kind::optimize;
    event.actor = ActivityLedger::Actor::aiApp;
    event.tool = tool;
    for (const std::string& path : paths) {
      // Each path becomes a TXT document carrying the call's own before and after counts, while
      // the call-level tokensBefore and tokensAfter are set once below.
      event.documents.push_back({path, std::nullopt, std::string("TXT"), before, after});
    }
    event.tokensBefore = before;
    event.tokensAfter = after;
    // The redaction counts are stored under detail.redactions only when some are given.
    if (!redactions.empty()) event.detail["redactions"] = redactions;
    // The client name is the app name that insights group calls by.
    ASSERT_TRUE(ledger_.record(event, ActivityLedger::Client{app, "1", "mcp"}));
  }

  // A proposal as propose_base records it.
  void recordProposal(const std::string& id, const std::string& name,
                      const std::vector<std::string>& paths) {
    ActivityLedger::Event event;
    // A proposal is a suggestion event whose detail holds the proposal_id, name and paths; both
    // /api/proposals and the ledger's pendingProposals read these rows.
    event.kind = ActivityLedger::Kind::suggestion;
    event.actor = ActivityLedger::Actor::aiApp;
    event.tool = "propose_base";
    event.detail = JSONObject{{"suggestion", "propose_base"},
                              {"proposal_id", id},
                              {"name", name},
                              {"paths", JSONArray(paths.begin(), paths.end())}};
    ASSERT_TRUE(ledger_.record(event, ActivityLedger::Client{"claude-ai", "1", "mcp"}));
  }

  // Writes one file into a new folder under the home and returns the folder, ready to be used as a
  // base path.
  std::string folder(const std::string& name, const std::string& file, const std::string& text) {
    std::string dir = home_.dir().path() + "/" + name;
    writeWhole(dir + "/" + file, text);
    return dir;
  }

  // The base named `name` in /api/bases once `ready` holds for it (index builds run in the
  // background); fails the test when it doesn't within a generous bound.
  JSONValue baseWhen(const std::string& name, const std::function<bool(const JSONValue&)>& ready) {
    // The bound is 120 seconds because index builds run in the background.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    JSONValue last;
    while (std::chrono::steady_clock::now() < deadline) {
      JSONValue listed = ask("GET", "/api/bases").json();
      // Bases with other names are skipped; last keeps the named base's most recent state for the
      // failure message.
      for (const JSONValue& base : *listed.find("bases")->array()) {
        if (*base.find("name")->string() != name) continue;
        last = base;
        if (ready(base)) return base;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "base " << name << " never got there: " << last.encode();
    return last;
  }

  testing::IsolatedHome home_;
  ActivityLedger ledger_;
  std::unique_ptr<DashboardServer> server_;
  bool listening_ = false;
  std::thread thread_;
};

TEST_F(DashboardServerTest, TheTokenAddressSetsAPrivateCookieAndRedirectsWithoutTheToken) {
  ASSERT_TRUE(listening_);
  // The empty Authorization value removes the default bearer header, so the token in the query is
  // the only credential sent.
  HTTPResponse signIn =
      ask("GET", "/?token=" + kToken + "&section=sources", "", {{"Authorization", ""}});
  // A good token answers 303 to "/#" plus the section, so the token leaves the address bar, and it
  // sets an HttpOnly, SameSite=Strict cookie for the whole path.
  EXPECT_EQ(signIn.status, 303);
  EXPECT_EQ(signIn.header("location"), "/#sources");
  EXPECT_EQ(signIn.header("set-cookie"),
            "zelk_ui=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");

  // The cookie alone is enough for the page, and the page comes with headers that forbid framing,
  // sniffing and caching.
  HTTPResponse page = ask("GET", "/", "", {{"Authorization", ""}, {"Cookie", "zelk_ui=" + kToken}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(page.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  // The cookie is found among other cookies in the same header.
  EXPECT_EQ(ask("GET", "/app.js", "", {{"Authorization", ""}, {"Cookie", "a=b; zelk_ui=" + kToken}})
                .header("content-type"),
            "text/javascript; charset=utf-8");

  // A wrong token neither signs in nor sets anything.
  HTTPResponse wrong =
      ask("GET", "/?token=" + std::string(kToken.size(), 'x'), "", {{"Authorization", ""}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.header("set-cookie"), "");
}

TEST_F(DashboardServerTest, EveryRouteNeedsTheCookieOrTheBearerToken) {
  ASSERT_TRUE(listening_);
  const std::string other(kToken.size(), 'z');
  struct Case {
    std::string path, authorization, cookie;
    int status;
  };
  // Each route needs either the bearer token or the cookie. A wrong token in either place, or the
  // right token missing its first character, gets 401, and so do the chart and the page.
  const Case cases[] = {
      {"/api/insights", "", "", 401},
      {"/api/settings", "Bearer " + other, "", 401},
      {"/api/bases", "", "zelk_ui=" + other, 401},
      {"/api/proposals", "", "zelk_ui=" + kToken.substr(1), 401},
      {"/charts/calls-by-day.svg", "", "", 401},
      {"/", "", "", 401},
      {"/api/insights", "Bearer " + kToken, "", 200},
      {"/api/insights", "", "zelk_ui=" + kToken, 200},
  };
  for (const Case& c : cases) {
    // An Authorization entry is always given, and an empty one removes the default bearer, so only
    // this case's credentials reach the server.
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", c.authorization}};
    if (!c.cookie.empty()) headers.push_back({"Cookie", c.cookie});
    HTTPResponse response = ask("GET", c.path, "", headers);
    EXPECT_EQ(response.status, c.status) << c.path << " " << c.authorization << c.cookie;
  }
  // The 401 body tells the user both ways to authenticate.
  EXPECT_EQ(error(ask("GET", "/api/bases", "", {{"Authorization", ""}})),
            "This needs the dashboard's key: open the address zelk ui printed, or send "
            "Authorization: Bearer with its token.");
}

TEST_F(DashboardServerTest, OnlyLoopbackHostsWithThePortAreAnswered) {
  ASSERT_TRUE(listening_);
  const std::string port = std::to_string(server_->port());
  // otherPort always differs from the server's port: port minus 1, or 2 when the port is 1 (8080
  // gives 8079, 1 gives 2).
  const std::string otherPort = std::to_string(server_->port() == 1 ? 2 : server_->port() - 1);
  struct Case {
    std::string host;
    int status;
  };
  // The Host must be a loopback name with this server's exact port. A Host without a port, another
  // port, or a name that only starts with localhost is refused with 403.
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"[::1]:" + port, 200},
      {"evil.example:" + port, 403},
      {"127.0.0.1:" + otherPort, 403},
      {"127.0.0.1", 403},
      {"localhost.evil.example:" + port, 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask("GET", "/api/bases", "", {{"Host", c.host}}).status, c.status) << c.host;
  }
  HTTPResponse rebound = ask("GET", "/api/bases", "", {{"Host", "evil.example:" + port}});
  EXPECT_EQ(error(rebound), "This dashboard answers only at http://127.0.0.1:" + port +
                                "/; open the address zelk ui printed.");
}

TEST_F(DashboardServerTest, ChangesFromAnotherSiteAreRefusedAndChangeNothing) {
  ASSERT_TRUE(listening_);
  const std::string prefs = home_.supportDir() + "/prefs.json";
  const std::string body = R"({"placeholderStyle":"last4"})";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://localhost:" + std::to_string(server_->port())}}, 403},
      {{{"Origin", "http://" + host()}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask("PUT", "/api/settings", body, c.headers).status, c.status)
        << c.headers[0].first << ": " << c.headers[0].second;
    // After each refused PUT, prefs.json still doesn't exist, so a refusal writes nothing.
    EXPECT_FALSE(std::filesystem::exists(prefs));
  }
  // Adding a base is refused for a foreign Origin in the same way.
  EXPECT_EQ(ask("POST", "/api/bases", R"({"name":"X","paths":["/"]})",
                {{"Origin", "http://evil.example"}})
                .status,
            403);
  // The page's own origin, and a script with the token and no Origin at all, may write.
  EXPECT_EQ(ask("PUT", "/api/settings", body,
                {{"Origin", "http://" + host()}, {"Sec-Fetch-Site", "same-origin"}})
                .status,
            200);
  // This request has no Origin and no Sec-Fetch-Site, only the default bearer token, and it is
  // accepted.
  EXPECT_EQ(ask("PUT", "/api/settings", R"({"placeholderStyle":"labeled"})").status, 200);
}

TEST_F(DashboardServerTest, InsightsCountWhatEachAppReadByDayWithHiddenValuesByCategory) {
  ASSERT_TRUE(listening_);
  recordCall("claude-ai", "optimize_file", {"/docs/lease.pdf"}, 1200, 300,
             JSONObject{{"ssn", 2}, {"email", 1}});
  recordCall("claude-ai", "fuse_files", {"/docs/a.txt", "/docs/b.txt"}, 500, 200);
  recordCall("<b>cursor</b>", "optimize_file", {"/docs/x.csv"}, 40, 20,
             JSONObject{{"hidden_by_type", JSONObject{{"ssn", 1}}}});
  ActivityLedger::Event credit;  // a copy's read credited to its original: no call of its own
  credit.kind = ActivityLedger::Kind::use;
  credit.actor = ActivityLedger::Actor::aiApp;
  credit.documents.push_back({"/docs/original.pdf", std::nullopt, std::string("PDF"), 80, 40});
  // tokensBefore is left unset and tokensAfter is 40; the totals below show that neither this
  // event's tokens nor its document are counted.
  credit.tokensAfter = 40;
  ASSERT_TRUE(ledger_.record(credit, ActivityLedger::Client{"claude-ai", "1", "mcp"}));
  ActivityLedger::Event mine;  // the user's own action through the browser: not an AI app's call
  mine.kind = ActivityLedger::Kind::optimize;
  mine.actor = ActivityLedger::Actor::you;
  mine.tokensAfter = 999;
  ASSERT_TRUE(ledger_.record(mine));

  // days=3 gives three entries in by_day, ending with today.
  HTTPResponse response = ask("GET", "/api/insights?days=3");
  ASSERT_EQ(response.status, 200) << response.body;
  JSONValue data = response.json();
  // calls = 3 (the two use and you events are left out); tokens_read = 1200+500+40 = 1740;
  // tokens_sent = 300+200+20 = 520; documents = 1+2+1 = 4; hidden = 2+1+1 = 4.
  EXPECT_EQ(data.find("totals")->encode(),
            R"({"calls":3,"documents":4,"hidden":4,"tokens_read":1740,"tokens_sent":520})");
  EXPECT_EQ(data.find("by_day")->array()->size(), 3u);
  const JSONValue& today = data.find("by_day")->array()->back();
  EXPECT_EQ(*today.find("calls")->number(), 3);
  // The claude-ai totals are 1200+500 = 1700 read and 300+200 = 500 sent, so fuse_files' two
  // documents don't double its tokens; tokens are counted per call and documents per path.
  EXPECT_EQ(today.find("by_app")->find("claude-ai")->encode(),
            R"({"calls":2,"documents":3,"tokens_read":1700,"tokens_sent":500})");
  const JSONArray& apps = *data.find("by_app")->array();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(*apps[0].find("app")->string(), "claude-ai");  // most calls first
  // Both shapes of redaction detail are counted: the flat counts give ssn 2 and email 1, the
  // nested hidden_by_type gives ssn 1, so ssn totals 3.
  EXPECT_EQ(data.find("hidden_by_category")->encode(), R"({"email":1,"ssn":3})");
  // The newest call comes first, and its app name is returned as recorded, markup characters
  // included.
  const JSONValue& newest = (*data.find("latest")->array())[0];
  EXPECT_EQ(*newest.find("app")->string(), "<b>cursor</b>");
  EXPECT_EQ(newest.find("documents")->encode(JSONValue::Slashes::plain), R"(["/docs/x.csv"])");
  EXPECT_EQ(*data.find("ledger_found")->boolean(), true);

  // days must be a whole number from 1 to 90; 0, 91, a word and an empty value each get 400.
  for (const char* bad : {"0", "91", "seven", ""}) {
    HTTPResponse refused = ask("GET", std::string("/api/insights?days=") + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(error(refused),
              "days is a whole number from 1 to 90; ask again with, for example, ?days=7.");
  }
}

TEST_F(DashboardServerTest, WithoutALedgerInsightsAreEmptyAndSaySo) {
  ASSERT_TRUE(listening_);
  // With nothing recorded, ledger_found is false, and without days the period is 7 days.
  JSONValue data = ask("GET", "/api/insights").json();
  EXPECT_EQ(*data.find("ledger_found")->boolean(), false);
  EXPECT_EQ(*data.find("totals")->find("calls")->number(), 0);
  EXPECT_EQ(data.find("by_day")->array()->size(), 7u);
  EXPECT_NE(ask("GET", "/charts/calls-by-day.svg").body.find("Nothing recorded in these days"),
            std::string::npos);
}

TEST_F(DashboardServerTest, ChartsAreSVGWithABarPerAppAndEscapedNames) {
  ASSERT_TRUE(listening_);
  recordCall("claude-ai", "optimize_file", {"/docs/a.txt"}, 100, 50);
  recordCall("A&B <script>", "optimize_file", {"/docs/b.txt"}, 100, 70);
  HTTPResponse byDay = ask("GET", "/charts/tokens-by-day.svg?days=7");
  ASSERT_EQ(byDay.status, 200);
  EXPECT_EQ(byDay.header("content-type"), "image/svg+xml");
  size_t bars = 0;
  // Counts the bar elements by searching again from one past each match.
  for (size_t at = byDay.body.find("class=\"bar\""); at != std::string::npos;
       at = byDay.body.find("class=\"bar\"", at + 1)) {
    ++bars;
  }
  // Two apps called today, so today's stack has two bars.
  EXPECT_EQ(bars, 2u);  // today's stack: one bar per app
  // App names are escaped as XML text, so the raw "<script>" never appears in the SVG.
  EXPECT_NE(byDay.body.find("A&amp;B &lt;script&gt;"), std::string::npos);
  EXPECT_EQ(byDay.body.find("<script>"), std::string::npos);
  EXPECT_NE(ask("GET", "/charts/calls-by-app.svg").body.find("Calls by AI app"), std::string::npos);
  HTTPResponse unknown = ask("GET", "/charts/moods-by-day.svg");
  EXPECT_EQ(unknown.status, 404);
  // The 404 message spells out the valid chart names: calls, documents or tokens, by day or by
  // app.
  EXPECT_EQ(error(unknown),
            "No chart moods-by-day.svg; the charts are {calls|documents|tokens}-by-{day|app}.svg.");
}

TEST_F(DashboardServerTest, ApprovingAProposalMakesItsBaseAndIndexesItDecliningSettlesIt) {
  ASSERT_TRUE(listening_);
  std::string dir = folder("Taxes", "w2.txt", "Wages 52,000 and withholding 6,100.\n");
  recordProposal("0A1B2C3D-0000-4000-8000-000000000001", "Taxes 2025", {dir});
  // Both proposals point at the same folder; the second is only ever declined.
  recordProposal("0A1B2C3D-0000-4000-8000-000000000002", "Recipes", {dir});
  JSONValue waiting = ask("GET", "/api/proposals").json();
  ASSERT_EQ(waiting.find("proposals")->array()->size(), 2u);
  EXPECT_EQ(*(*waiting.find("proposals")->array())[0].find("client")->string(), "claude-ai");

  HTTPResponse approved =
      ask("POST", "/api/proposals/0A1B2C3D-0000-4000-8000-000000000001/approve", "{}");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(*approved.json().find("base")->string(), "Taxes 2025");
  // bases.json holds the new base as soon as approve returns, while the index is built in the
  // background.
  EXPECT_NE(readWhole(home_.supportDir() + "/bases.json").find("\"Taxes 2025\""),
            std::string::npos);
  // The base is ready once its last build reports "finished".
  JSONValue base = baseWhen("Taxes 2025", [](const JSONValue& b) {
    const JSONValue* last = b.find("last_build");
    return last && last->string() && *last->string() == "finished";
  });
  EXPECT_EQ(*base.find("documents_indexed")->number(), 1);

  EXPECT_EQ(ask("POST", "/api/proposals/0A1B2C3D-0000-4000-8000-000000000002/decline", "").status,
            200);
  EXPECT_EQ(ask("GET", "/api/proposals").json().find("proposals")->encode(), "[]");
  // zelk-mcp reads the same decision rows: nothing waits any more.
  EXPECT_TRUE(ledger_.pendingProposals(14).empty());
  // Declining an answered proposal again gets 404, with a message saying it may already have been
  // answered.
  HTTPResponse again =
      ask("POST", "/api/proposals/0A1B2C3D-0000-4000-8000-000000000002/decline", "");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error(again),
            "No proposal waiting has the id 0A1B2C3D-0000-4000-8000-000000000002; it may have "
            "been answered already. Reload the page to see those waiting.");
}

TEST_F(DashboardServerTest, BasesAreAddedRenamedReindexedAndRemovedAsZelkDoes) {
  ASSERT_TRUE(listening_);
  std::string dir = folder("Notes", "plan.md", "# Plan\nShip the dashboard.\n");
  writeWhole(dir + "/old.gdoc", "{}");
  HTTPResponse added =
      ask("POST", "/api/bases",
          JSONValue(JSONObject{{"name", "Notes"}, {"paths", JSONArray{dir}}}).encode());
  // Adding a base answers 201, and its id is used for the rename, reindex, stop and delete below.
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = *added.json().find("id")->string();

  HTTPResponse taken =
      ask("POST", "/api/bases",
          JSONValue(JSONObject{{"name", "notes"}, {"paths", JSONArray{dir}}}).encode());
  // "notes" clashes with "Notes" because names are compared ignoring case; the clash is 409.
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(error(taken),
            "there is already a base named \"Notes\" (names are matched ignoring case); choose "
            "another name");
  HTTPResponse missing =
      ask("POST", "/api/bases", R"({"name":"Gone","paths":["/no/such/folder"]})");
  // A path that doesn't exist refuses the whole add.
  EXPECT_EQ(error(missing), "/no/such/folder does not exist; check the path (nothing was added)");

  // The base is listed before any index exists: plan.md counts as its 1 document, and indexed is
  // false.
  JSONValue listed = baseWhen("Notes", [](const JSONValue&) { return true; });
  EXPECT_EQ(*listed.find("documents")->number(), 1);
  EXPECT_EQ(*listed.find("indexed")->boolean(), false);
  // The position of "a Google Doc" equals the length of the prefix [{"file":"old.gdoc","reason":",
  // so skipped is a list whose first entry is old.gdoc, with a reason that starts with that text.
  EXPECT_EQ(listed.find("skipped")->encode(JSONValue::Slashes::plain).find("a Google Doc"),
            std::string("[{\"file\":\"old.gdoc\",\"reason\":\"").size());

  // The new name has spaces around it; the base is found below as "Work notes", so rename trims
  // them.
  EXPECT_EQ(ask("POST", "/api/bases/" + id + "/rename", R"({"name":"  Work notes "})").status, 200);
  // 202 means the reindex was accepted and runs in the background.
  EXPECT_EQ(ask("POST", "/api/bases/" + id + "/reindex", "").status, 202);
  // Ready once indexed is true and the indexing member is gone.
  JSONValue indexed = baseWhen("Work notes", [](const JSONValue& b) {
    return *b.find("indexed")->boolean() && !b.find("indexing");
  });
  EXPECT_EQ(*indexed.find("documents_indexed")->number(), 1);
  EXPECT_EQ(*indexed.find("skipped_count")->number(), 1);
  // Stop answers 409 when no build is running.
  EXPECT_EQ(ask("POST", "/api/bases/" + id + "/stop", "").status, 409);  // nothing runs

  EXPECT_EQ(ask("DELETE", "/api/bases/" + id).status, 200);
  EXPECT_EQ(ask("GET", "/api/bases").json().find("bases")->encode(), "[]");
  // Deleting an id that no longer exists answers 404.
  EXPECT_EQ(ask("DELETE", "/api/bases/" + id).status, 404);
}

TEST_F(DashboardServerTest, SettingsAreCheckedWrittenPrivatelyAndKeepMembersTheyDontKnow) {
  ASSERT_TRUE(listening_);
  const std::string prefs = home_.supportDir() + "/prefs.json";
  writeWhole(prefs, R"({"someFutureKey": [1, 2], "judgeModel": "m"})");
  struct Case {
    std::string body;
    std::string error;
  };
  // Each refused body gets 400 and its message plus a common suffix; the last case shows that one
  // bad member refuses the whole change, the good one included.
  const Case refused[] = {
      {R"({"darkMode": true})",
       "no setting is called \"darkMode\"; the settings are placeholderStyle, sensitiveRules, "
       "reviewBeforeCopying, highAccuracyFloor, aiOrganizeBases, extensionDevIDs, judgeEndpoint, "
       "judgeModel"},
      {R"({"aiOrganizeBases": "yes"})", "aiOrganizeBases is true or false"},
      {R"({"placeholderStyle": "stars"})", "placeholderStyle is labeled or last4, not \"stars\""},
      {R"({"sensitiveRules": {"shoe_size": "redact"}})",
       "no category is called \"shoe_size\"; the categories are ssn, ein, card, iban, routing, "
       "passport_mrz, ca_sin, nz_ird, uk_nino, au_tfn, passport, drivers_license, bank_account, "
       "dob, name, address, phone, email"},
      {R"({"sensitiveRules": {"ssn": "hide"}})", "the action for ssn is redact, flag or off"},
      {R"({"extensionDevIDs": ["a", 3]})", "extensionDevIDs is a list of texts"},
      {R"({"judgeEndpoint": "http://192.168.1.20:8080"})", "not this computer"},
      // One bad member refuses the whole change, the good one included.
      {R"({"placeholderStyle": "last4", "highAccuracyFloor": 1})",
       "highAccuracyFloor is true or false"},
  };
  for (const Case& c : refused) {
    HTTPResponse response = ask("PUT", "/api/settings", c.body);
    EXPECT_EQ(response.status, 400) << c.body;
    EXPECT_EQ(error(response), c.error + ". Nothing was changed; correct it and save again.");
  }
  // The file is unchanged byte for byte, spacing included.
  EXPECT_EQ(readWhole(prefs), R"({"someFutureKey": [1, 2], "judgeModel": "m"})");

  // A null value removes judgeModel from the file.
  HTTPResponse saved = ask("PUT", "/api/settings",
                           R"({"sensitiveRules": {"email": "redact"}, "placeholderStyle": "last4",)"
                           R"( "judgeModel": null})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The file is rewritten compactly, with members in sorted order and a trailing newline; the
  // unknown someFutureKey is kept.
  EXPECT_EQ(
      readWhole(prefs),
      R"({"placeholderStyle":"last4","sensitiveRules":{"email":"redact"},"someFutureKey":[1,2]})"
      "\n");
  struct stat st {};
  ASSERT_EQ(::stat(prefs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  JSONValue shown = saved.json();
  EXPECT_EQ(*shown.find("values")->find("placeholderStyle")->string(), "last4");
  // Each category entry carries its current action and its default; email now redacts, and its
  // default is off.
  for (const JSONValue& c : *shown.find("categories")->array()) {
    if (*c.find("category")->string() == "email") {
      EXPECT_EQ(*c.find("action")->string(), "redact");
      EXPECT_EQ(*c.find("default")->string(), "off");
    }
  }
  // The body must be a JSON object: an array, or text that doesn't parse, gets 400.
  EXPECT_EQ(ask("PUT", "/api/settings", "[]").status, 400);
  EXPECT_EQ(ask("PUT", "/api/settings", "{not json").status, 400);
}

TEST_F(DashboardServerTest, OversizedAndMalformedRequestsAreAnsweredAndClosed) {
  ASSERT_TRUE(listening_);
  Wire big(server_->port());
  // A declared length of 2000000 with only "{" sent is answered with 413 at once, without waiting
  // for a body that never comes.
  ASSERT_TRUE(big.send("PUT /api/settings HTTP/1.1\r\nHost: " + host() +
                       "\r\nAuthorization: Bearer " + kToken +
                       "\r\nContent-Length: 2000000\r\n\r\n{"));
  std::optional<HTTPResponse> tooLarge = big.read();
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->status, 413);

  Wire chunked(server_->port());
  // This request carries no token, yet it is still answered with 411 for its chunked body, and
  // then the connection is closed.
  ASSERT_TRUE(chunked.send("POST /api/bases HTTP/1.1\r\nHost: " + host() +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::optional<HTTPResponse> refused = chunked.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 411);
  EXPECT_TRUE(chunked.closedWithin(std::chrono::seconds(5)));
  // Unknown methods on a known path get 405, and unknown paths get 404.
  EXPECT_EQ(ask("PATCH", "/api/settings", "{}").status, 405);
  EXPECT_EQ(ask("GET", "/api/nothing").status, 404);
}

// Strangers holding more connections than the dashboard keeps cost the person nothing: the
// oldest silent ones give way, and a request sent before the crowd came is still answered.
TEST_F(DashboardServerTest, SilentConnectionsPastTheLimitGiveWayToThePersonsRequests) {
  ASSERT_TRUE(listening_);
  Wire early(server_->port());
  // This request is sent before the crowd connects, so it must still be answered when the crowd is
  // past the limit.
  ASSERT_TRUE(early.send(testing::httpRequest(server_->port(), "GET", "", {}, "/api/settings")));
  std::vector<std::unique_ptr<Wire>> crowd;
  // 16 more silent connections than kMaxConnections are opened, and each must be accepted.
  for (size_t i = 0; i < DashboardServer::kMaxConnections + 16; ++i) {
    crowd.push_back(std::make_unique<Wire>(server_->port()));
    ASSERT_TRUE(crowd.back()->connected()) << i;
  }
  std::optional<HTTPResponse> first = early.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // A new request made after the crowd is answered too.
  EXPECT_EQ(ask("GET", "/api/settings").status, 200);
  // The oldest silent connection is the one the server closes.
  EXPECT_TRUE(crowd.front()->closedWithin(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace zelk::dashboard
