/*
 * Exercises the JSON-RPC server that reads one request per line and writes one answer per line.
 * Some tests drive whole sessions over pipes; others call handle and the static helpers directly.
 * The tests cover line handling, the immediate-answer shortcut, protocol version choice, server
 * info and icons, and client naming from a process tree. They also cover tool-call parameter
 * checks and the marker files and search-gate holds that tool calls and initialize leave behind.
 * Tests that touch files first build an IsolatedHome, so prefs, markers and support files land in
 * a scratch location and each test starts without prefs or a helper.
 */
#include "session/mcp_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "floor/floor_judge.h"
#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "search_gate/search_gate.h"
#include "session/icons.h"
#include "session/session_driver.h"
#include "session/tool_calls.h"
#include "settings/zelk_shared.h"
#include "test_support.h"

namespace zelk {
namespace {

using testing::IsolatedHome;
using testing::runSession;

// Parses one output line, for tests that need a field of an answer rather than its exact bytes.
JSONValue parseLine(const std::string& line) { return JSONValue::parse(line); }

// Copies a whole fixture file from the source tree into a string; a file that fails to open copies
// nothing, so the result is empty.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/tests/fixtures/session/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The answer every unparseable line gets; it carries no id, since none could be read from the
// line.
const char* kParseError = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})";

// Each case feeds its input to a fresh session and lists the exact lines the server must write.
// Blank lines are skipped silently, but a line of only spaces is a parse error, and a request
// without the jsonrpc member counts as unparseable. A message without a usable id gets no answer:
// no id at all, an explicit null id, or a tools/call notification. initialized gets no answer even
// when it carries an id. A trailing carriage return is tolerated, an unknown method gets -32601
// with its slash escaped, and a last line without a newline is still answered.
TEST(MCPServer, LineHandlingTable) {
  IsolatedHome home;
  struct Case {
    std::string input;
    std::vector<std::string> output;
  };
  const Case cases[] = {
      {"\n\n", {}},
      {"   \n", {kParseError}},
      {"{not json}\n", {kParseError}},
      {R"({"id":1,"method":"ping"})"
       "\n",
       {kParseError}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n",
       {}},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
       "\n",
       {}},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_bases"}})"
       "\n",
       {}},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
       "\r\n",
       {R"({"jsonrpc":"2.0","id":3,"result":{}})"}},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: resources\/list"}})"}},
      {R"({"jsonrpc":"2.0","id":"s","method":"initialized"})"
       "\n",
       {}},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping"})", {R"({"jsonrpc":"2.0","id":5,"result":{}})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(runSession(c.input), c.output) << c.input;
}

// The static immediateAnswer must produce byte for byte what the full handle path encodes, for
// ping and tools/list under a number, an escaped string and a fractional id. The server is built
// once before both passes while the prefs file changes between them, so handle must pick up the
// aiOrganizeBases pref on each call, not once at construction.
TEST(MCPServer, ImmediateAnswersAreTheBytesOfTheQueuedPath) {
  IsolatedHome home;
  // Keeps the prefs file written below inside the isolated home.
  testing::ScopedEnv prefs("ZELK_PREFS_PATH", home.dir().path() + "/prefs.json");
  MCPServer server;
  for (bool organize : {true, false}) {
    ASSERT_TRUE(platform::writeFileAtomically(
        platform::prefsPath(),
        std::string(R"({"aiOrganizeBases":)") + (organize ? "true" : "false") + "}"));
    for (const char* line : {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                             R"({"jsonrpc":"2.0","id":"a\/b","method":"tools/list"})",
                             R"({"jsonrpc":"2.0","id":2.5,"method":"tools/list"})"}) {
      std::optional<JSONRPCRequest> request = JSONRPCRequest::decode(line);
      ASSERT_TRUE(request);
      std::optional<std::string> immediate = MCPServer::immediateAnswer(*request);
      ASSERT_TRUE(immediate) << line;
      EXPECT_EQ(*immediate, server.handle(*request)->encode()) << line;
    }
    std::string listed = *MCPServer::immediateAnswer(
        *JSONRPCRequest::decode(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"));
    // propose_base appears in the tool listing exactly when aiOrganizeBases is true.
    EXPECT_EQ(listed.find("propose_base") != std::string::npos, organize);
  }
  // Everything else, and a ping without an id, goes the queued way.
  for (const char* line : {R"({"jsonrpc":"2.0","method":"ping"})",
                           R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})",
                           R"({"jsonrpc":"2.0","id":5,"method":"initialize"})"}) {
    // A ping without an id, a tools/call and initialize all yield nothing here, which leaves them
    // to the queued handle path.
    EXPECT_FALSE(MCPServer::immediateAnswer(*JSONRPCRequest::decode(line))) << line;
  }
}

// A lone 0xFF byte is not valid UTF-8, so the echoed string id keeps the a and carries the three
// bytes of the replacement character in the bad byte's place.
TEST(MCPServer, InvalidUtf8BecomesReplacementCharacter) {
  IsolatedHome home;
  auto lines = runSession("{\"jsonrpc\":\"2.0\",\"id\":\"a\xFF\",\"method\":\"ping\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*parseLine(lines[0]).find("id")->string(), "a\xEF\xBF\xBD");
}

// The first line is kMaxLineBytes characters plus two quotes, two bytes past the limit. It gets a
// single parse error and the rest of it is dropped up to its newline, so the ping after it is
// still read as its own line and answered.
TEST(MCPServer, OverlongLineIsAnsweredWithParseErrorAndSkipped) {
  IsolatedHome home;
  std::string input = "\"" + std::string(MCPServer::kMaxLineBytes, 'x') + "\"\n" +
                      R"({"jsonrpc":"2.0","id":9,"method":"ping"})"
                      "\n";
  auto lines = runSession(input);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kParseError);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":9,"result":{}})");
}

// Without negotiation the server names its one fixed protocol version even when the client asks
// for a newer one, advertises only the tools capability, and sends the instructions text kept in
// the fixture file.
TEST(MCPServer, InitializeOnStdioAlwaysAnswers20241105) {
  IsolatedHome home;
  auto lines = runSession(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"claude-ai","version":"1"}}})"
      "\n");
  ASSERT_EQ(lines.size(), 1u);
  JSONValue result = *parseLine(lines[0]).find("result");
  EXPECT_EQ(*result.find("protocolVersion")->string(), "2024-11-05");
  EXPECT_EQ(result.find("capabilities")->encode(), R"({"tools":{}})");
  EXPECT_EQ(*result.find("instructions")->string(), readFixture("instructions.txt"));
  const JSONValue& info = *result.find("serverInfo");
  EXPECT_EQ(*info.find("name")->string(), "zelk");
  EXPECT_EQ(*info.find("title")->string(), "zelk");
  EXPECT_EQ(*info.find("version")->string(), "1.0.0");
  // Only the scheme of the website link is pinned.
  EXPECT_EQ(info.find("websiteUrl")->string()->rfind("https://", 0), 0u);
  // Two icons are listed; their bytes are checked in IconsAreEmbeddedRgbaPngsOfTheirSizes.
  EXPECT_EQ(info.find("icons")->array()->size(), 2u);
}

// With negotiation on, a requested version the server supports is echoed back. An unknown version,
// a non-string one or none at all falls back to the newest version in this table. One server
// answers every case, so each initialize is decided by its own params alone.
TEST(MCPServer, NegotiatedVersions) {
  IsolatedHome home;
  MCPServer server(/*negotiateVersion=*/true);
  const std::map<std::string, std::string> cases = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":5})", "2025-06-18"},
      {R"({})", "2025-06-18"},
  };
  for (const auto& [params, expected] : cases) {
    JSONRPCRequest request{"2.0", JSONValue(1), "initialize", JSONValue::parse(params)};
    auto response = server.handle(request);
    ASSERT_TRUE(response && response->result);
    EXPECT_EQ(*response->result->find("protocolVersion")->string(), expected) << params;
  }
}

// Checks each icon against the PNG header. Bytes 1 to 3 of the signature read PNG, the IHDR chunk
// stores width and height as big-endian 32-bit values at offsets 16 and 20, and bit depth and
// colour type sit at 24 and 25. The src must be a data URI carrying exactly these bytes in base64.
TEST(MCPServer, IconsAreEmbeddedRgbaPngsOfTheirSizes) {
  JSONValue info = MCPServer::serverInfo();
  const JSONArray& icons = *info.find("icons")->array();
  const std::pair<std::string_view, unsigned> expected[] = {{icons::png32(), 32},
                                                            {icons::png192(), 192}};
  for (size_t i = 0; i < 2; ++i) {
    std::string_view png = expected[i].first;
    unsigned size = expected[i].second;
    // The signature plus the IHDR chunk span 33 bytes, so this bound keeps every read below in
    // range.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Assembles four bytes most significant first; casting each char through uint8_t stops a
    // signed char from sign-extending into the high bits.
    auto be32 = [&](size_t at) {
      return (unsigned(uint8_t(png[at])) << 24) | (unsigned(uint8_t(png[at + 1])) << 16) |
             (unsigned(uint8_t(png[at + 2])) << 8) | unsigned(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), size);
    EXPECT_EQ(be32(20), size);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // RGBA
    std::string sizes = std::to_string(size) + "x" + std::to_string(size);
    // sizes is a one-element array holding the size as width x height, such as 32x32 for the first
    // icon.
    EXPECT_EQ(icons[i].find("sizes")->encode(), "[\"" + sizes + "\"]");
    EXPECT_EQ(*icons[i].find("mimeType")->string(), "image/png");
    EXPECT_EQ(*icons[i].find("src")->string(),
              "data:image/png;base64," + platform::base64Encode(png));
  }
}

// clientName may replace the name a client reports with one derived from an ancestor's executable
// path. It walks up from the given pid through parentOf and exeOf, which here read from maps
// instead of the real process table. From 100 the walk reaches 50, 40 and 30 but not 20, and the
// nearest ancestor whose path matches decides. Which reported names an executable can replace
// differs by executable: the bundle at 40 renames rmcp but not copilot-cli, while the one at 30
// renames copilot-cli but not rmcp.
TEST(MCPServer, ClientNameFromAncestorExecutables) {
  // A process tree: 100 (us) <- 50 <- 40 <- 30 <- 20.
  std::map<pid_t, pid_t> parents = {{100, 50}, {50, 40}, {40, 30}, {30, 20}};
  std::map<pid_t, std::string> exes;
  auto parentOf = [&](pid_t p) -> std::optional<pid_t> {
    auto it = parents.find(p);
    return it == parents.end() ? std::nullopt : std::optional<pid_t>(it->second);
  };
  auto exeOf = [&](pid_t p) -> std::optional<std::string> {
    auto it = exes.find(p);
    return it == exes.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto name = [&](const std::string& reported) {
    return MCPServer::clientName(reported, parentOf, exeOf, 100);
  };
  exes[40] = "/Applications/Windsurf.app/Contents/MacOS/Windsurf";
  EXPECT_EQ(name("rmcp"), "windsurf");
  EXPECT_EQ(name("claude-ai"), "claude-ai");
  EXPECT_EQ(name("copilot-cli"), "copilot-cli");
  exes[50] = "/opt/Devin.app/devin";  // the nearer ancestor wins
  EXPECT_EQ(name("rmcp"), "devin-desktop");
  exes.clear();
  exes[20] = "/Applications/Windsurf.app/x";  // four steps up: beyond the walk
  EXPECT_EQ(name("rmcp"), "rmcp");
  exes[30] = "/Applications/Visual Studio Code.app/Contents/MacOS/Electron";
  EXPECT_EQ(name("copilot-cli"), "vscode");
  // The bundle at 30 is within reach yet leaves rmcp as reported, because it only pairs with
  // copilot-cli.
  EXPECT_EQ(name("rmcp"), "rmcp");
}

// Params must be an object whose name is a string. Missing params, an array, a numeric name or a
// missing name each give the -32602 protocol error. A well-formed call to an unknown tool is
// instead a normal result flagged isError. Arguments that are not an object do not stop
// list_bases, which still runs and reports the empty home's lack of bases.
TEST(MCPServer, ToolsCallParamsChecks) {
  IsolatedHome home;
  MCPServer server;
  auto call = [&](const std::string& params) {
    std::optional<JSONValue> p;
    if (!params.empty()) p = JSONValue::parse(params);
    // Encodes the whole answer so each case compares full bytes, id included.
    return *server.handle(JSONRPCRequest{"2.0", JSONValue(1), "tools/call", p})->encode();
  };
  const std::string invalid =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}})";
  EXPECT_EQ(call(""), invalid);
  EXPECT_EQ(call(R"([1])"), invalid);
  EXPECT_EQ(call(R"({"name":5})"), invalid);
  EXPECT_EQ(call(R"({"arguments":{}})"), invalid);
  EXPECT_EQ(
      call(R"({"name":"nope"})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Unknown tool: nope","type":"text"}],"isError":true}})");
  EXPECT_EQ(
      call(R"({"name":"list_bases","arguments":"a string"})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\n  \"bases\" : [],\n  \"count\" : 0,\n  \"summary\" : \"No Bases defined. Open zelk to create a Base )"
      "\xE2\x80\x94"
      R"( a named collection of documents for Smart Select.\"\n}","type":"text"}],"isError":false}})");
}

// A find_text call without arguments still passes through the tool-call bookkeeping. Afterwards
// the shared marker file is gone, no call counts as running and the search gate has no holds. The
// gate's marker for this process, named by its pid, starts with ended.
TEST(MCPServer, ToolCallTakesAndReleasesTheMarkers) {
  IsolatedHome home;
  MCPServer server;
  server.handle(JSONRPCRequest{"2.0", JSONValue(1), "tools/call",
                               JSONValue::parse(R"({"name":"find_text"})")});
  struct stat st {};
  EXPECT_NE(stat(ToolCalls::markerPath().c_str(), &st), 0);  // removed again
  EXPECT_EQ(ToolCalls::running(), 0);
  EXPECT_EQ(SearchGate::holds(), 0);
  auto marker = platform::readFile(SearchGate::markerDirectory() + "/" + std::to_string(getpid()));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->rfind("ended ", 0), 0u);
}

// The marker is an empty file that exists while the running count is above zero. Two begins and
// one end keep it, and the second end removes it. A third end must not push the count to minus
// one: the began after it recreates the marker, which would not happen if the count had only
// climbed back to zero.
TEST(ToolCalls, MarkerExistsWhileAnyCallRuns) {
  IsolatedHome home;
  struct stat st {};
  ToolCalls::began();
  EXPECT_EQ(stat(ToolCalls::markerPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ToolCalls::began();
  ToolCalls::ended();
  EXPECT_EQ(stat(ToolCalls::markerPath().c_str(), &st), 0);
  ToolCalls::ended();
  EXPECT_NE(stat(ToolCalls::markerPath().c_str(), &st), 0);
  ToolCalls::ended();  // never below zero
  EXPECT_EQ(ToolCalls::running(), 0);
  ToolCalls::began();
  EXPECT_EQ(stat(ToolCalls::markerPath().c_str(), &st), 0);
  ToolCalls::ended();
}

// A helper that starts but never serves: the installation runs for its start wait, then gives up.
TEST(MCPServer, InitializeHoldsTheSearchGateWhileTheJudgeWarmsUp) {
  IsolatedHome home;
  // The fake helper is written beside the running test binary under the name zelk.
  const std::string helper =
      platform::parentPath(platform::executablePath(getpid()).value_or("")) + "/zelk";
  // Deletes the helper when the test leaves, including after a failed ASSERT returns early. It
  // holds only a reference, and helper, declared first, is destroyed after it.
  struct Remove {
    const std::string& path;
    ~Remove() { std::remove(path.c_str()); }
  } remove{helper};
  ASSERT_TRUE(platform::writeFileAtomically(helper, "#!/bin/sh\nexec sleep 5\n"));
  // Owner-only permissions that include execute, so the helper can be started.
  ASSERT_EQ(chmod(helper.c_str(), 0700), 0);
  // zelk is started only with a judge endpoint to serve with.
  ASSERT_TRUE(platform::createDirectories(ZelkShared::supportDir()));
  ASSERT_TRUE(platform::writeFileAtomically(ZelkShared::supportDir() + "/prefs.json",
                                            R"({"judgeEndpoint":"http://127.0.0.1:9"})"));
  SharedFloorJudge::Setup setup;
  // A 1.5 second start wait makes the give-up come well inside the 20 second poll below.
  setup.judgeStartWait = std::chrono::milliseconds(1500);
  SharedFloorJudge::setSetupForTesting(setup);
  SharedFloorJudge::installInBackground();
  // The installation must already be under way when initialize runs; the next test shows that
  // without one, initialize takes no hold.
  ASSERT_TRUE(SharedFloorJudge::installing());

  MCPServer server;
  server.handle(JSONRPCRequest{"2.0", JSONValue(1), "initialize", std::nullopt});
  // Exactly one hold is taken by this initialize.
  EXPECT_EQ(SearchGate::holds(), 1);
  EXPECT_TRUE(SearchGate::busy());
  // Released when the installation gives up, not two minutes later.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (SearchGate::holds() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(SearchGate::holds(), 0);
  EXPECT_FALSE(SharedFloorJudge::installing());
}

// Without a helper nothing warms up, so indexers are not held back.
TEST(MCPServer, InitializeLeavesTheSearchGateWithoutAJudgeOnItsWay) {
  IsolatedHome home;
  // Confirms no installation is left over from the previous test before relying on its absence.
  ASSERT_FALSE(SharedFloorJudge::installing());
  MCPServer server;
  server.handle(JSONRPCRequest{"2.0", JSONValue(1), "initialize", std::nullopt});
  EXPECT_EQ(SearchGate::holds(), 0);
  EXPECT_FALSE(SearchGate::busy());
}

}  // namespace
}  // namespace zelk
