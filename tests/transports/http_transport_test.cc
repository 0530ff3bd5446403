// The HTTP transport through real loopback sockets: the checks in their order, sessions, batches,
// the size limits, persistent connections and the exit statuses of the --http mode.
#include "transports/http_transport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "bounded_run.h"
#include "ledger/activity_ledger.h"
#include "platform/uuid.h"
#include "transports/http_client.h"

namespace zelk {
namespace {

using testing::httpRequest;
using testing::HTTPResponse;
using testing::kToken;
using testing::ServedTransport;
using testing::Wire;

// A ping with id 7; every answer to it echoes that id, so an expected body such as
// {"jsonrpc":"2.0","id":7,"result":{}} shows which request was answered.
const std::string kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

std::string callOptimizeText(int id, const std::string& text) {
  // The text is pasted into the JSON string as it is, not escaped, so callers pass only text
  // without quotes, backslashes or control characters.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"optimize_text","arguments":{"text":")" + text +
         R"("}}})";
}

// The first content item's text of a tools/call answer.
std::string firstText(const HTTPResponse& response) {
  // Each missing step gives "" rather than a crash: an error answer with no result, a content that
  // is not a non-empty array, or a first item whose text is not a string. The callers' find()
  // checks then simply fail.
  JSONValue value = response.json();
  const JSONValue* result = value.find("result");
  if (!result) return "";
  const JSONValue* content = result->find("content");
  if (!content || !content->isArray() || content->array()->empty()) return "";
  const JSONValue* text = content->array()->front().find("text");
  return text && text->isString() ? *text->string() : "";
}

// Covers equal strings, a difference in the last byte only, a string against its own one-byte
// extension, and two empty strings, which count as equal.
TEST(HTTPTransport, TokenComparisonIsByteExact) {
  EXPECT_TRUE(HTTPTransport::equal(kToken, kToken));
  std::string last = kToken;
  // Only the final byte changes, so a comparison that stopped before the end, or one that compared
  // only a prefix, would wrongly report a match.
  last.back() = 'V';
  EXPECT_FALSE(HTTPTransport::equal(kToken, last));
  EXPECT_FALSE(HTTPTransport::equal(kToken, kToken + "x"));
  EXPECT_FALSE(HTTPTransport::equal("", "a"));
  EXPECT_TRUE(HTTPTransport::equal("", ""));
}

// Codes that have a table entry get their standard phrase; 418 has none and falls back to the
// generic "Error".
TEST(HTTPTransport, ReasonPhrases) {
  EXPECT_STREQ(HTTPTransport::phrase(431), "Request Header Fields Too Large");
  EXPECT_STREQ(HTTPTransport::phrase(411), "Length Required");
  EXPECT_STREQ(HTTPTransport::phrase(303), "See Other");
  EXPECT_STREQ(HTTPTransport::phrase(500), "Internal Server Error");
  EXPECT_STREQ(HTTPTransport::phrase(418), "Error");
}

TEST(HTTPTransport, InitializeOpensASessionAndNegotiatesTheVersion) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  // A version the server supports, "2025-03-26", is echoed back; an unknown one, "1999-01-01", is
  // answered with the server's own "2025-06-18".
  for (const char* asked : {"2025-03-26", "1999-01-01"}) {
    auto response = served.exchange(
        "POST", std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)") +
                    R"("protocolVersion":")" + asked + R"("}})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("content-type"), "application/json");
    std::string id = response->header("mcp-session-id");
    // canonicalUUID returns its input unchanged only when the id is already in canonical form.
    EXPECT_EQ(platform::canonicalUUID(id), id);  // a fresh upper-case UUID
    JSONValue answer = response->json();
    const JSONValue* version = answer.find("result")->find("protocolVersion");
    EXPECT_EQ(*version->string(), std::string(asked) == "2025-03-26" ? "2025-03-26" : "2025-06-18");
  }
  // Two initializes in a row must yield two different session ids.
  EXPECT_NE(served.initialize(), served.initialize());
}

// The checks answer in their order: path, Origin, Host, token, method.
TEST(HTTPTransport, ChecksAnswerInTheirOrder) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  const std::string port = std::to_string(served.port());
  std::string wrongLast = kToken;
  // The last byte becomes whichever of 'U' and 'V' it is not, so wrongLast differs from kToken in
  // exactly that byte, whatever kToken ends with.
  wrongLast.back() = wrongLast.back() == 'U' ? 'V' : 'U';
  // Each case passes every check before one and fails that one, so its status shows which check
  // runs first. For example, "path before origin" carries a foreign Origin on a wrong path and
  // still gets 404, and "token before method" uses GET with a bad token and gets 401, not 405.
  struct Case {
    const char* what;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"path with a slash", "POST", "/mcp/", {}, 404, R"({"error":"not found; use \/mcp"})"},
      {"other path", "POST", "/", {}, 404, R"({"error":"not found; use \/mcp"})"},
      {"path before origin",
       "GET",
       "/x",
       {{"Origin", "http://evil.example"}},
       404,
       R"({"error":"not found; use \/mcp"})"},
      {"loopback origin",
       "POST",
       "/mcp",
       {{"Origin", "http://127.0.0.1:" + port}},
       403,
       R"({"error":"requests from web pages are not accepted"})"},
      {"null origin",
       "POST",
       "/mcp",
       {{"Origin", "null"}},
       403,
       R"({"error":"requests from web pages are not accepted"})"},
      {"origin before host",
       "POST",
       "/mcp",
       {{"Origin", "x"}, {"Host", "evil.example"}},
       403,
       R"({"error":"requests from web pages are not accepted"})"},
      {"host without port",
       "POST",
       "/mcp",
       {{"Host", "127.0.0.1"}},
       403,
       R"({"error":"unexpected Host"})"},
      {"capital host",
       "POST",
       "/mcp",
       {{"Host", "LOCALHOST:" + port}},
       403,
       R"({"error":"unexpected Host"})"},
      {"rebinding name",
       "POST",
       "/mcp",
       {{"Host", "evil.example:" + port}},
       403,
       R"({"error":"unexpected Host"})"},
      {"wildcard dns",
       "POST",
       "/mcp",
       {{"Host", "127.0.0.1.nip.io:" + port}},
       403,
       R"({"error":"unexpected Host"})"},
      {"other port",
       "POST",
       "/mcp",
       {{"Host", "127.0.0.1:" + std::to_string(served.port() + 1)}},
       403,
       R"({"error":"unexpected Host"})"},
      {"host before token",
       "POST",
       "/mcp",
       {{"Host", "::1"}, {"Authorization", ""}},
       403,
       R"({"error":"unexpected Host"})"},
      {"last character",
       "POST",
       "/mcp",
       {{"Authorization", "Bearer " + wrongLast}},
       401,
       R"({"error":"missing or wrong token"})"},
      {"other scheme",
       "POST",
       "/mcp",
       {{"Authorization", "Basic " + kToken}},
       401,
       R"({"error":"missing or wrong token"})"},
      {"lower-case scheme",
       "POST",
       "/mcp",
       {{"Authorization", "bearer " + kToken}},
       401,
       R"({"error":"missing or wrong token"})"},
      {"longer token",
       "POST",
       "/mcp",
       {{"Authorization", "Bearer " + kToken + "0"}},
       401,
       R"({"error":"missing or wrong token"})"},
      {"token before method",
       "GET",
       "/mcp",
       {{"Authorization", "Bearer x"}},
       401,
       R"({"error":"missing or wrong token"})"},
      {"get", "GET", "/mcp", {}, 405, ""},
      {"lower-case post", "post", "/mcp", {}, 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh connection, so one case's refusal cannot affect the next.
    Wire wire(served.port());
    // A header given with an empty value is left out.
    std::string bytes = httpRequest(served.port(), c.method, "", c.headers, c.path);
    // "host before token" relies on the empty Authorization value to send no Authorization header
    // at all, and still gets 403 from the Host check.
    ASSERT_TRUE(wire.send(bytes));
    auto response = wire.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    // A 405 has no body and no Content-Type, and its head lists the two methods the endpoint
    // takes.
    if (c.status == 405) {
      EXPECT_EQ(response->head,
                "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                "Allow: POST, DELETE");
    }
    // The connection stays open after a refusal of a well-formed request.
    ASSERT_TRUE(wire.send(httpRequest(served.port(), "POST", kPing, {}, "/nowhere")));
    // The follow-up goes to /nowhere because the path check comes first, so it gets 404 no matter
    // which headers the earlier case used.
    auto next = wire.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 404);
  }
}

TEST(HTTPTransport, HostsNamingTheLoopbackAndThePortAreAccepted) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  const std::string port = std::to_string(served.port());
  // The bracketed "[::1]:port" is accepted, while a bare "::1" is refused in the previous test.
  // The query in "/mcp?x=1" does not fail the path check.
  for (std::string host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port}) {
    auto response = served.exchange("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
                                    {{"Host", host}}, "/mcp?x=1");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << host;
  }
}

// Items that need no answer (an empty batch, a notification, a tools/call without an id) get 202
// with an empty body. A missing session gives 400 and an unknown one gives 404. "no method" gets
// Invalid request although it has no session, so request validation precedes the session check.
// "empty batch without session" gets 400, so the session check precedes the empty-batch shortcut.
TEST(HTTPTransport, SessionRules) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  ASSERT_FALSE(session.empty());
  std::string other = served.initialize();
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> session;
    int status;
    std::string answer;
  } cases[] = {
      {"empty batch", "[]", session, 202, ""},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session, 202,
       ""},
      {"tools/call without id",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"optimize_text","arguments":{"text":"x"}}})",
       session, 202, ""},
      {"empty batch without session", "[]", std::nullopt, 400,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Missing Mcp-Session-Id"}})"},
      {"ping without session", kPing, std::nullopt, 400,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Missing Mcp-Session-Id"}})"},
      {"unknown session", kPing, std::string("4C0A5E2B-0000-4000-8000-000000000000"), 404,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Unknown session; initialize again"}})"},
      {"ping", kPing, session, 200, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"ping in a batch", "[" + kPing + "]", other, 200,
       R"([{"jsonrpc":"2.0","id":7,"result":{}}])"},
      {"not json", "{", session, 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"},
      {"scalar", "42", session, 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"},
      {"empty body", "", session, 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"},
      {"item not a request", "[" + kPing + ",3]", session, 400,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}})"},
      {"no method", R"({"jsonrpc":"2.0","id":1})", std::nullopt, 400,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})", session, 200,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: resources\/list"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.session) headers.emplace_back("Mcp-Session-Id", *c.session);
    auto response = served.exchange("POST", c.body, headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.answer);
    // Only an initialize answer sets a session id; none of these requests is one.
    EXPECT_EQ(response->header("mcp-session-id"), "");
    // A response with no body carries no Content-Type either.
    if (c.answer.empty()) {
      EXPECT_EQ(response->header("content-type"), "");
    }
  }
}

TEST(HTTPTransport, BatchWithInitializeMakesOneSession) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  // The request's own Mcp-Session-Id is disregarded because the batch contains an initialize. One
  // session is made for the whole batch.
  auto response = served.exchange("POST",
                                  R"([{"jsonrpc":"2.0","id":1,"method":"initialize"},)"
                                  R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                                  R"({"jsonrpc":"2.0","id":2,"method":"tools/list"}])",
                                  {{"Mcp-Session-Id", "ignored"}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  std::string session = response->header("mcp-session-id");
  // 36 characters, the length of a hyphenated UUID.
  ASSERT_EQ(session.size(), 36u);
  JSONValue answers = response->json();
  ASSERT_TRUE(answers.isArray());
  // Only the two items with ids are answered; the notification in between gets no entry.
  ASSERT_EQ(answers.array()->size(), 2u);
  EXPECT_EQ(*answers.array()->at(0).find("id"), JSONValue(1));
  // tools/list reports eight tools.
  EXPECT_EQ(answers.array()->at(1).find("result")->find("tools")->array()->size(), 8u);
  // The session made inside the batch serves later requests on its own.
  auto ping = served.exchange("POST", kPing, {{"Mcp-Session-Id", session}});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

TEST(HTTPTransport, DeleteEndsTheSession) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  auto deleted = served.exchange("DELETE", "", {{"Mcp-Session-Id", session}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  // DELETE answers with an empty 200 and no Content-Type.
  EXPECT_EQ(deleted->head, "HTTP/1.1 200 OK\r\nContent-Length: 0");
  auto after = served.exchange("POST", kPing, {{"Mcp-Session-Id", session}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
  EXPECT_EQ(
      after->body,
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Unknown session; initialize again"}})");
  // Unknown or missing ids are no error.
  EXPECT_EQ(served.exchange("DELETE", "", {{"Mcp-Session-Id", session}})->status, 200);
  // A DELETE with no Mcp-Session-Id header at all also gets 200.
  EXPECT_EQ(served.exchange("DELETE", "")->status, 200);
}

// A session unused for the idle limit ends; one in use outlives it.
TEST(HTTPTransport, IdleSessionsExpire) {
  HTTPTransport::Limits limits;
  // The timeout is scaled by kSlowdown so that slower test runs keep the same proportions.
  limits.sessionIdleTimeout = std::chrono::milliseconds(500 * testing::kSlowdown);
  ServedTransport served(limits);
  ASSERT_TRUE(served.listening());
  std::string idle = served.initialize();
  std::string used = served.initialize();
  auto start = std::chrono::steady_clock::now();
  // used is pinged every fifth of the limit for three limits, so it is never idle for more than
  // about a fifth of the limit, while idle stays untouched for three times the limit.
  while (std::chrono::steady_clock::now() - start < 3 * limits.sessionIdleTimeout) {
    auto ping = served.exchange("POST", kPing, {{"Mcp-Session-Id", used}});
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->status, 200);
    std::this_thread::sleep_for(limits.sessionIdleTimeout / 5);
  }
  // Both a plain ping and a tool call on the expired session get 404, so expiry is not special to
  // one method.
  for (const std::string& body : {kPing, callOptimizeText(3, "x")}) {
    auto expired = served.exchange("POST", body, {{"Mcp-Session-Id", idle}});
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 404);
    EXPECT_EQ(
        expired->body,
        R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Unknown session; initialize again"}})");
  }
}

// At the limit, a new session ends the one unused the longest.
TEST(HTTPTransport, NewSessionPastTheLimitEndsTheLeastRecentlyUsed) {
  HTTPTransport::Limits limits;
  limits.maxSessions = 3;
  ServedTransport served(limits);
  ASSERT_TRUE(served.listening());
  // The arguments given to initialize become each session's client name.
  std::string a = served.initialize("a"), b = served.initialize("b"), c = served.initialize("c");
  auto status = [&](const std::string& session) {
    auto response = served.exchange("POST", kPing, {{"Mcp-Session-Id", session}});
    return response ? response->status : 0;
  };
  // Pinging a makes it the most recently used, which leaves b, not a, as the oldest when d is
  // created. d then ends b, while a, c and d all keep answering.
  EXPECT_EQ(status(a), 200);
  std::string d = served.initialize("d");
  EXPECT_EQ(status(b), 404);
  EXPECT_EQ(status(a), 200);
  EXPECT_EQ(status(c), 200);
  EXPECT_EQ(status(d), 200);
}

// One value keeps one placeholder within a session; another session numbers from 1 again.
TEST(HTTPTransport, SessionsNumberHiddenValuesIndependently) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  std::string a = served.initialize("app-a");
  std::string b = served.initialize("app-b");
  auto redact = [&](const std::string& session, const std::string& text) {
    auto response =
        served.exchange("POST", callOptimizeText(3, text), {{"Mcp-Session-Id", session}});
    return response ? firstText(*response) : std::string();
  };
  // In session a, the first SSN becomes [SSN 1] and a different SSN becomes [SSN 2]. Session b
  // gets that same second value as [SSN 1] because its numbering starts fresh.
  EXPECT_NE(redact(a, "SSN 219-09-9999 on file.").find("[SSN 1]"), std::string::npos);
  EXPECT_NE(redact(a, "Other SSN 078-05-1120 here.").find("[SSN 2]"), std::string::npos);
  EXPECT_NE(redact(b, "Other SSN 078-05-1120 here.").find("[SSN 1]"), std::string::npos);
  // Both earlier values reappear in a and keep the numbers a gave them.
  std::string again = redact(a, "Again 219-09-9999 and 078-05-1120.");
  EXPECT_NE(again.find("[SSN 1] and [SSN 2]"), std::string::npos) << again;
}

// Every event of a session carries that session's client, with kind "mcp-http".
TEST(HTTPTransport, LedgerRecordsEachSessionsClient) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  std::string a = served.initialize("ledger-a");
  std::string b = served.initialize("ledger-b");
  // Calls go a, b, a; with the error from b added below, ORDER BY ts expects rows in that same
  // order.
  for (const auto& session : {a, b, a}) {
    auto response = served.exchange("POST", callOptimizeText(5, "Total 1,250.00 due."),
                                    {{"Mcp-Session-Id", session}});
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200);
  }
  // An error is recorded for the session's client too.
  served.exchange(
      "POST",
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"optimize_text","arguments":{}}})",
      {{"Mcp-Session-Id", b}});
  sqlite3* db = nullptr;
  // The process's one ledger: made under the home of the first test that used it.
  const std::string& path = ActivityLedger::shared().url();
  // The ledger is opened read-only, so the test only observes rows the server wrote.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT kind, client_name, client_version, client_kind FROM events "
                               "WHERE client_name IN ('ledger-a', 'ledger-b') ORDER BY ts",
                               -1, &statement, nullptr),
            SQLITE_OK);
  std::vector<std::string> rows;
  // Each row becomes "kind client_name client_version client_kind", with a NULL column shown as
  // the word NULL.
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < 4; ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      row += (i ? " " : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "optimize ledger-a 2.1 mcp-http", "optimize ledger-b 2.1 mcp-http",
                      "optimize ledger-a 2.1 mcp-http", "tool_error ledger-b 2.1 mcp-http"}));
}

TEST(HTTPTransport, LargestBodyIsServedAndOneMoreByteIsRefused) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  const std::string front = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")";
  const std::string back = R"("}})";
  // The padding length is chosen so that front, padding and back together come to exactly 67108864
  // bytes (64 MiB), the largest body served.
  std::string body = front + std::string(67108864 - front.size() - back.size(), 'p') + back;
  ASSERT_EQ(body.size(), 67108864u);
  Wire wire(served.port());
  ASSERT_TRUE(wire.send(httpRequest(served.port(), "POST", body, {{"Mcp-Session-Id", session}})));
  // Sending and parsing a 64 MiB body can take a while, so this read allows 60 seconds instead of
  // the default.
  auto response = wire.read(std::chrono::seconds(60));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"jsonrpc":"2.0","id":9,"result":{}})");

  // Only a head is sent. The Content-Length one byte over the limit is refused from the head
  // alone, before any body arrives, on the same connection that just served the largest body.
  ASSERT_TRUE(wire.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) +
                        "\r\nContent-Length: 67108865\r\n\r\n"));
  auto refused = wire.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->head,
            "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 17\r\nContent-Type: text/plain\r\n"
            "Connection: close");
  EXPECT_EQ(refused->body, "request too large");
  EXPECT_TRUE(wire.closedWithin(std::chrono::seconds(5)));
}

TEST(HTTPTransport, MalformedRequestsAreAnsweredAndTheConnectionClosed) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  struct Case {
    std::string bytes;
    int status;
    std::string body;
  } cases[] = {
      {std::string(65537, 'G'), 431, "headers too large"},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 411,
       "send a Content-Length"},
      {"BREW\r\n\r\n", 400, "bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Wire wire(served.port());
    ASSERT_TRUE(wire.send(c.bytes));
    auto response = wire.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(wire.closedWithin(std::chrono::seconds(5)));
  }
}

TEST(HTTPTransport, RequestInPiecesIsAnsweredOnceComplete) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  std::string bytes = httpRequest(served.port(), "POST", kPing, {{"Mcp-Session-Id", session}});
  Wire wire(served.port());
  // Splits inside the terminator and inside the body, sent apart so that they arrive apart.
  size_t head = bytes.find("\r\n\r\n");
  // The pieces are the first 10 bytes; bytes up to the first CRLF of the terminator; 5 bytes
  // holding the second CRLF and 3 body bytes; and the rest of the body.
  std::vector<std::string> pieces = {bytes.substr(0, 10), bytes.substr(10, head + 2 - 10),
                                     bytes.substr(head + 2, 5), bytes.substr(head + 7)};
  for (size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_TRUE(wire.send(pieces[i]));
    if (i + 1 < pieces.size()) {
      // A 100 ms read must return nothing after every incomplete piece, so the server waits for
      // the head terminator and then for the full Content-Length.
      EXPECT_FALSE(wire.read(std::chrono::milliseconds(100))) << "answered after piece " << i;
    }
  }
  auto response = wire.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

TEST(HTTPTransport, ConnectionsPersistAndPipelinedRequestsAreAnsweredInOrder) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  Wire wire(served.port());
  std::string bytes;
  // Three requests with ids 0, 1 and 2 go out in one send, so the server must split them itself.
  // The answers must come back in id order with no Connection header.
  for (int i = 0; i < 3; ++i) {
    bytes += httpRequest(served.port(), "POST",
                         R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})",
                         {{"Mcp-Session-Id", session}});
  }
  ASSERT_TRUE(wire.send(bytes));
  for (int i = 0; i < 3; ++i) {
    auto response = wire.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})");
    EXPECT_EQ(response->header("connection"), "");
  }
  // A peer that finishes sending after its request still gets the answer, then the end.
  ASSERT_TRUE(wire.send(httpRequest(served.port(), "POST", kPing, {{"Mcp-Session-Id", session}})));
  // Closing only the write side marks the end of input. The request already sent is still
  // answered, and only then is the connection closed.
  shutdown(wire.fd(), SHUT_WR);
  auto last = wire.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_TRUE(wire.closedWithin(std::chrono::seconds(5)));
}

// The --http mode of the program: the start-up failures and their exit statuses.
TEST(HTTPMode, ExitStatusesOfStartUp) {
  // A fresh home directory, so files made here do not touch the user's own.
  testing::IsolatedHome home;
  std::string token = home.dir().file("token");
  std::string shortToken = home.dir().file("short");
  std::ofstream(token) << kToken << "\n";
  // 31 characters, one short of the 32 that the token-file rules require.
  std::ofstream(shortToken) << "0123456789012345678901234567890\n";  // 31 characters
  // Mode 0600 keeps both files from being refused as open to other users, so the failures below
  // come from the content or the path alone.
  chmod(token.c_str(), 0600);
  chmod(shortToken.c_str(), 0600);

  auto missing =
      testing::runBounded({ZELK_BINARY, "--http", "0", "--token-file", home.dir().file("none")}, "",
                          testing::Bounds{20});
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("zelk http: missing or short token file: "), std::string::npos);
  auto tooShort = testing::runBounded({ZELK_BINARY, "--http", "0", "--token-file", shortToken}, "",
                                      testing::Bounds{20});
  EXPECT_EQ(tooShort.status, 3);
  EXPECT_NE(tooShort.err.find("zelk http: missing or short token file: "), std::string::npos);

  // A port another socket holds: EADDRINUSE, status 4, the system's description of the error.
  ServedTransport holder;
  ASSERT_TRUE(holder.listening());
  // holder already listens on this port, so the program fails to bind and exits with status 4.
  auto taken = testing::runBounded(
      {ZELK_BINARY, "--http", std::to_string(holder.port()), "--token-file", token}, "",
      testing::Bounds{20});
  EXPECT_EQ(taken.status, 4);
  EXPECT_NE(taken.err.find(std::string("zelk http: ") + std::strerror(EADDRINUSE) + "\n"),
            std::string::npos)
      << taken.err;
  // The listener itself takes the port: a second transport on it fails with EADDRINUSE.
  HTTPTransport second(holder.port(), kToken, {});
  // socketMade shows that the socket itself was created and the failure came after, when binding
  // the taken port.
  auto failure = second.listen();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->socketMade);
  EXPECT_EQ(failure->error, EADDRINUSE);
}

}  // namespace
}  // namespace zelk
