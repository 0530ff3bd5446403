// The native-messaging host driven as a browser drives it, through real pipes: the origin check,
// the framing, every request type with its errors, held results, large replies in parts, the
// ledger's events and client, and opening the desktop app.
#include "browser/native_host.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "host_process.h"
#include "indexing/index_builder.h"
#include "platform/base64.h"
#include "platform/lazy_module.h"
#include "tools/base_tools_support.h"

namespace zelk {
namespace {

using testing::HostProcess;
using testing::makeBase;
using testing::setBases;
using testing::toolHome;
using testing::writePrefs;

// The origin the host accepts with no settings at all; the first test shows that only this exact
// form passes, with its trailing slash and in lower case.
const std::string kOrigin = "chrome-extension://kfjbnalpcgehmdoikfjbnalpcgehmdoi/";
// Base ids handed to makeBase: kLeases for the single base that hello counts and for the lease
// base in the query test, kRecipes for the other base there.
const std::string kLeases = "0A1B2C3D-0000-4000-8000-0000000000B1";
const std::string kRecipes = "0A1B2C3D-0000-4000-8000-0000000000B2";

// Gives "<missing>" when the key is absent or not a string, so a failed expectation prints the
// absence instead of dereferencing an empty optional.
std::string str(const JSONObject& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->second.isString() ? *it->second.string() : "<missing>";
}
// Gives -1 when the key is absent or not a number, so a failed comparison shows the absence rather
// than crashing.
double num(const JSONObject& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->second.isNumber() ? *it->second.number() : -1;
}

// The file travels base64-encoded in "data"; the default site is what the override and insert
// events are checked against in the later tests.
JSONObject optimizeRequest(const std::string& name, const std::string& content,
                           const std::string& site = "https://www.chat.example.com/c/1") {
  return JSONObject{{"type", "optimize"},
                    {"name", name},
                    {"data", platform::base64Encode(content)},
                    {"site", site}};
}

// One ledger row joined with its documents; the optional members are nullopt where the column is
// SQL NULL, so tests can expect a member to be absent; documents is the count of attached rows,
// while docID and format come from a single attached row.
struct Event {
  std::string kind;
  std::optional<std::string> tool, client, docID, format;
  JSONValue detail;
  int documents = 0;
};

// The ledger's events of a kind, oldest first.
std::vector<Event> events(const std::string& kind) {
  std::vector<Event> out;
  sqlite3* db = nullptr;
  std::string path = toolHome().path() + "/activity.sqlite";
  // A ledger that was never written can't be opened read-only, and the caller then gets no events;
  // sqlite3_close still runs because SQLite may hand back a handle even when the open fails.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  // Three scalar subqueries per event give the document count plus the doc_id and format of one
  // attached row; ordering by ts and then rowid keeps events written in the same instant in insert
  // order, which the tests rely on when they take back() and size() - 2.
  sqlite3_prepare_v2(db,
                     "SELECT kind, tool, client_name, detail, "
                     "(SELECT COUNT(*) FROM documents d WHERE d.event_id = e.id), "
                     "(SELECT doc_id FROM documents d WHERE d.event_id = e.id), "
                     "(SELECT format FROM documents d WHERE d.event_id = e.id) "
                     "FROM events e WHERE kind = ? ORDER BY ts, rowid",
                     -1, &st, nullptr);
  // SQLITE_TRANSIENT makes SQLite copy the kind string before the statement runs.
  sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
  auto text = [&](int column) -> std::optional<std::string> {
    if (sqlite3_column_type(st, column) == SQLITE_NULL) return std::nullopt;
    return reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    Event e;
    e.kind = text(0).value_or("");
    e.tool = text(1);
    e.client = text(2);
    // A NULL detail is parsed as an empty object, so detail.find works on every row.
    e.detail = JSONValue::parse(text(3).value_or("{}"));
    e.documents = sqlite3_column_int(st, 4);
    e.docID = text(5);
    e.format = text(6);
    out.push_back(std::move(e));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Each test starts from empty prefs, so extensionDevIDs written by one test never widen the origin
// check in the next.
class NativeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    toolHome();
    writePrefs("{}");
  }
};

// The origin check compares whole strings. The missing trailing slash, upper case and another
// scheme are refused, and an id listed in the prefs is allowed like the built-in one.
TEST_F(NativeHostTest, AllowsTheBuiltInAndTheSettingsIdentifiersExactly) {
  writePrefs(R"({"extensionDevIDs": ["abcdefghijklmnopabcdefghijklmnop"]})");
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {kOrigin, true},
      {"chrome-extension://kfjbnalpcgehmdoikfjbnalpcgehmdoi", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", true},
      {"chrome-extension://KFJBNALPCGEHMDOIKFJBNALPCGEHMDOI/", false},
      {"moz-extension://kfjbnalpcgehmdoikfjbnalpcgehmdoi/", false},
  };
  // The check runs in-process and reads the prefs written just above.
  for (const Case& c : cases) EXPECT_EQ(NativeHost::allowed(c.origin), c.allowed) << c.origin;
}

// The refusal comes as one error reply before any request is read, and the process ends with
// status 1.
TEST_F(NativeHostTest, AnOriginNotAllowedIsRefusedWithStatusOne) {
  HostProcess host({"chrome-extension://ffffffffffffffffffffffffffffffff/"});
  JSONObject reply = host.receive();
  EXPECT_EQ(str(reply, "type"), "error");
  EXPECT_EQ(str(reply, "message"), "This extension isn't allowed to use zelk for Mac.");
  EXPECT_EQ(host.exitStatus(), 1);
}

TEST_F(NativeHostTest, RepliesEchoTheIdAndWhatIsNoRequestIsUnknown) {
  // One base is configured so that hello reports bases as 1.
  setBases({makeBase(kLeases, "Leases", {toolHome().path() + "/files"})});
  // Arguments after the origin are passed but have no effect.
  HostProcess host({kOrigin, "ignored-argument"});
  JSONObject hello = host.ask({{"type", "hello"}, {"id", 7}, {"extension_version", "2.1"}});
  EXPECT_EQ(num(hello, "id"), 7);
  EXPECT_EQ(str(hello, "type"), "hello");
  EXPECT_EQ(str(hello, "app"), "zelk for Mac");
  EXPECT_EQ(str(hello, "version"), "1.0");
  EXPECT_EQ(num(hello, "bases"), 1);
  EXPECT_TRUE(*hello.at("review_before").boolean());

  // With no id in the request, the reply carries no id member at all, not even a null one.
  JSONObject noId = host.ask({{"type", "hello"}});
  EXPECT_EQ(noId.count("id"), 0u);
  // An unknown type, text that isn't JSON, an array and a bare number all get the same error, and
  // the host keeps reading after each one.
  const std::vector<std::string> notRequests = {
      JSONValue(JSONObject{{"type", "fly"}, {"id", "x"}}).encode(), "not json", "[1,2]", "42"};
  for (const std::string& bytes : notRequests) {
    // Sending pre-framed bytes skips JSON encoding, so malformed bodies reach the host as they
    // stand.
    host.sendRaw(testing::framedMessage(bytes));
    JSONObject reply = host.receive();
    EXPECT_EQ(str(reply, "type"), "error") << bytes;
    EXPECT_EQ(str(reply, "message"), "Unknown request.") << bytes;
  }
  // A length of 0 ends the host like the end of input.
  host.sendRaw(std::string(4, '\0'));
  EXPECT_EQ(host.exitStatus(), 0);
}

TEST_F(NativeHostTest, LargeRepliesAreCutIntoPartsThatNeverSplitACharacter) {
  NativeHost host(kOrigin);
  auto replyOfBytes = [](size_t bytes, const std::string& unit) {
    // {"id":3,"text":"..."} is 18 bytes around the text.
    std::string text;
    while (text.size() + unit.size() <= bytes - 18) text += unit;
    text += std::string(bytes - 18 - text.size(), 'a');
    JSONObject reply{{"id", 3}, {"text", text}};
    EXPECT_EQ(JSONValue(reply).encode().size(), bytes);
    return reply;
  };
  // A 2,000,000-byte reply becomes five parts: four of 450,000 bytes of data and one of 200,000.
  // Each part carries type "part", the reply's id, a 1-based part number and the total "of".
  std::vector<std::string> parts = host.messagesFor(replyOfBytes(2000000, "a"));
  ASSERT_EQ(parts.size(), 5u);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    JSONValue part = JSONValue::parse(parts[i]);
    EXPECT_EQ(*part.find("type")->string(), "part");
    EXPECT_EQ(*part.find("id")->number(), 3);
    EXPECT_EQ(*part.find("part")->number(), static_cast<double>(i + 1));
    EXPECT_EQ(*part.find("of")->number(), 5);
    EXPECT_EQ(part.find("data")->string()->size(), i < 4 ? 450000u : 200000u);
    joined += *part.find("data")->string();
  }
  // Joining the data of every part in order gives back the exact encoding of the whole reply.
  EXPECT_EQ(joined, JSONValue(replyOfBytes(2000000, "a")).encode());
  // At 900,000 bytes the reply still goes as one message, so cutting begins somewhere above that
  // size; the 1,000,000-byte reply below makes three parts.
  EXPECT_EQ(host.messagesFor(replyOfBytes(900000, "a")).size(), 1u);
  // A reply without an id has parts with a null one.
  JSONObject anonymous = replyOfBytes(1000000, "a");
  anonymous.erase("id");
  std::vector<std::string> anonymousParts = host.messagesFor(anonymous);
  ASSERT_EQ(anonymousParts.size(), 3u);
  for (const std::string& part : anonymousParts) {
    JSONValue value = JSONValue::parse(part);
    const JSONValue* id = value.find("id");
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(id->isNull());
  }

  // Three-byte characters: every piece is whole UTF-8 and a piece ends past 449,999 bytes.
  for (const std::string& part : host.messagesFor(replyOfBytes(1000000, "\u20ac"))) {
    JSONValue value = JSONValue::parse(part);
    const std::string& data = *value.find("data")->string();
    // A piece never starts with a UTF-8 continuation byte (10xxxxxx), so every cut falls between
    // characters.
    EXPECT_NE(static_cast<unsigned char>(data.front()) & 0xC0, 0x80);
    // A piece may run up to two bytes past 450,000 to finish a three-byte character.
    EXPECT_LE(data.size(), 450002u);
  }
}

TEST_F(NativeHostTest, OptimizeHidesValuesThatRenderRevealsAndTheLedgerRecordsBoth) {
  HostProcess host({kOrigin});
  host.ask({{"type", "hello"}, {"extension_version", "3.0"}});
  JSONObject optimized = host.ask(optimizeRequest(
      "folder/inner/notes.txt", "Tenant SSN 123-45-6789, mail jo@example.com, rent 1,250.00.\n"));
  ASSERT_EQ(str(optimized, "type"), "optimized") << JSONValue(optimized).encode();
  const std::string text = str(optimized, "text");
  EXPECT_NE(text.find("[SSN 1]"), std::string::npos) << text;
  EXPECT_EQ(text.find("123-45-6789"), std::string::npos);
  EXPECT_EQ(str(optimized, "format"), "TXT");
  EXPECT_EQ(num(optimized, "hidden"), 1);
  EXPECT_EQ(JSONValue(optimized.at("hidden_by_type")).encode(), R"({"ssn":1})");
  EXPECT_EQ(JSONValue(optimized.at("found")).encode(),
            R"([{"action":"redact","category":"ssn","count":1,"placeholder":"SSN"}])");
  // The result id names the held result, so render can change what is revealed without the file
  // being sent again.
  const std::string id = str(optimized, "result_id");

  // Revealing ssn restores the number; the unknown category name is ignored without an error.
  JSONObject revealed = host.ask({{"type", "render"},
                                  {"result_id", id},
                                  {"reveal", JSONArray{"ssn", "no_such_category"}},
                                  {"site", "https://www.chat.example.com/c/1"}});
  EXPECT_EQ(str(revealed, "type"), "rendered");
  EXPECT_NE(str(revealed, "text").find("123-45-6789"), std::string::npos);
  // Zero hidden here also shows that the email address was never hidden by the optimize.
  EXPECT_EQ(num(revealed, "hidden"), 0);

  // A category named in both reveal and hide stays hidden. The ssn is hidden again because this
  // render starts from the defaults, not from the earlier reveal.
  JSONObject hiddenWins = host.ask({{"type", "render"},
                                    {"result_id", id},
                                    {"reveal", JSONArray{"email"}},
                                    {"hide", JSONArray{"email"}}});
  EXPECT_EQ(str(hiddenWins, "text").find("jo@example.com"), std::string::npos)
      << str(hiddenWins, "text");
  EXPECT_NE(str(hiddenWins, "text").find("[SSN 1]"), std::string::npos);
  EXPECT_EQ(JSONValue(hiddenWins.at("hidden_by_type")).encode(), R"({"email":1,"ssn":1})");

  // A render whose reveal list holds only unknown names still succeeds.
  JSONObject unknownOnly =
      host.ask({{"type", "render"}, {"result_id", id}, {"reveal", JSONArray{"colour"}}});
  EXPECT_EQ(str(unknownOnly, "type"), "rendered");
  // The ledger is read only after the host has ended, so every event it wrote is already there.
  ASSERT_EQ(host.exitStatus(), 0);

  std::vector<Event> optimizes = events("optimize");
  ASSERT_FALSE(optimizes.empty());
  const Event& made = optimizes.back();
  // Optimize events name the tool "extension" and give the format of the file's document.
  EXPECT_EQ(made.tool, "extension");
  // The user's own actions name no AI app; the site is named for what the AI app is given.
  EXPECT_FALSE(made.client);
  EXPECT_EQ(made.format, "TXT");
  EXPECT_EQ(*made.detail.find("name")->string(), "folder/inner/notes.txt");
  // The render that revealed only an unknown name writes no override, so the last two overrides
  // belong to the two earlier renders.
  std::vector<Event> overrides = events("sensitivity_override");
  ASSERT_GE(overrides.size(), 2u);
  // The last two: reveal ssn (with the site), then reveal-and-hide email; the unknown name none.
  EXPECT_EQ(overrides[overrides.size() - 2].detail.encode(),
            R"({"categories":["ssn"],"from":"redact","scope":"extension-send","to":"off"})");
  EXPECT_EQ(overrides.back().detail.encode(),
            R"({"categories":["email"],"from":"redact","scope":"extension-send","to":"off"})");
}

// A missing name, base64 with a trailing newline and text that isn't base64 all get the same
// message; a name whose type isn't read is refused with its extension named.
TEST_F(NativeHostTest, OptimizeRefusesWhatIsNoFile) {
  HostProcess host({kOrigin});
  struct Case {
    JSONObject request;
    std::string message;
  } cases[] = {
      {{{"type", "optimize"}, {"data", "aGk="}}, "Send a file name and its contents."},
      {{{"type", "optimize"}, {"name", "a.txt"}, {"data", "aGk=\n"}},
       "Send a file name and its contents."},
      {{{"type", "optimize"}, {"name", "a.txt"}, {"data", "not base64!"}},
       "Send a file name and its contents."},
      {optimizeRequest("photo.heic", "bytes"), "Unsupported file format: .heic"},
  };
  for (const Case& c : cases) {
    JSONObject reply = host.ask(c.request);
    EXPECT_EQ(str(reply, "type"), "error");
    EXPECT_EQ(str(reply, "message"), c.message);
  }
}

TEST_F(NativeHostTest, ALargeReplyArrivesInPartsThatJoinToTheReply) {
  std::string content;
  // The minutes grow to at least 1,200,000 bytes, so the optimized reply is well past the size at
  // which replies are cut.
  for (int i = 0; content.size() < 1200000; ++i) {
    content += "Line " + std::to_string(i) + " of the minutes, with nothing more to say.\n";
  }
  HostProcess host({kOrigin});
  JSONObject request = optimizeRequest("minutes.txt", content);
  // A string id works too, and each part echoes it.
  request["id"] = "big";
  host.send(request);
  JSONObject first = host.receive();
  ASSERT_EQ(str(first, "type"), "part");
  EXPECT_EQ(str(first, "id"), "big");
  EXPECT_GE(num(first, "of"), 3);
  std::string joined = str(first, "data");
  // The parts arrive in order, numbered 2 up to "of", with nothing else in between.
  for (double part = 2; part <= num(first, "of"); ++part) {
    JSONObject next = host.receive();
    EXPECT_EQ(num(next, "part"), part);
    EXPECT_EQ(str(next, "id"), "big");
    joined += str(next, "data");
  }
  JSONValue reply = JSONValue::parse(joined);
  EXPECT_EQ(*reply.find("type")->string(), "optimized");
  EXPECT_EQ(*reply.find("id")->string(), "big");
  EXPECT_GT(reply.find("text")->string()->size(), 900000u);
}

TEST_F(NativeHostTest, TheTwentyFirstResultPushesOutTheOldest) {
  HostProcess host({kOrigin});
  std::vector<std::string> ids;
  // Twenty-one optimizes with the host holding results: the first one is dropped and the second is
  // still held, so at most twenty results are kept, oldest out first.
  for (int i = 0; i < 21; ++i) {
    JSONObject reply = host.ask(optimizeRequest("n" + std::to_string(i) + ".txt", "Note.\n"));
    ids.push_back(str(reply, "result_id"));
  }
  JSONObject expired = host.ask({{"type", "render"}, {"result_id", ids[0]}});
  EXPECT_EQ(str(expired, "message"), "That result has expired. Optimize the file again.");
  EXPECT_EQ(str(host.ask({{"type", "render"}, {"result_id", ids[1]}}), "type"), "rendered");

  // "used" on an expired result is still logged, with its name and hidden counts taken from the
  // request. The event's tool is the action, its client is "site:" plus the site's host, and its
  // one document has no doc id or format because the result is gone.
  EXPECT_EQ(str(host.ask({{"type", "used"},
                          {"result_id", ids[0]},
                          {"name", "from-request.txt"},
                          {"tokens_before", 40},
                          {"tokens_after", 30},
                          {"action", "copy"},
                          {"hidden_by_type", JSONObject{{"ssn", 2}}},
                          {"site", "https://chat.example.com/"}}),
                "type"),
            "logged");
  // "used" on a held result with nothing else takes the name, doc id and format from the result,
  // with "insert" as the tool and "extension" as the client.
  EXPECT_EQ(str(host.ask({{"type", "used"}, {"result_id", ids[20]}}), "type"), "logged");
  ASSERT_EQ(host.exitStatus(), 0);
  std::vector<Event> inserts = events("insert");
  ASSERT_GE(inserts.size(), 2u);
  const Event& gone = inserts[inserts.size() - 2];
  EXPECT_EQ(gone.tool, "copy");
  EXPECT_EQ(gone.client, "site:chat.example.com");
  EXPECT_EQ(gone.documents, 1);
  EXPECT_FALSE(gone.docID);
  EXPECT_FALSE(gone.format);
  EXPECT_EQ(gone.detail.encode(), R"({"name":"from-request.txt","redactions":{"ssn":2}})");
  const Event& held = inserts.back();
  EXPECT_EQ(held.tool, "insert");
  EXPECT_EQ(held.client, "extension");
  EXPECT_TRUE(held.docID);
  EXPECT_EQ(held.format, "TXT");
  EXPECT_EQ(held.detail.encode(), R"({"name":"n20.txt"})");
}

TEST_F(NativeHostTest, QuestionsNeedTheirMembersAndAnswerFromTheRightBase) {
  std::string leases = toolHome().path() + "/files/host-leases";
  std::string recipes = toolHome().path() + "/files/host-recipes";
  std::filesystem::create_directories(leases);
  std::filesystem::create_directories(recipes);
  // Each base gets its own folder and one document, so an answer can be traced to the base it came
  // from.
  std::ofstream(leases + "/lease.txt") << "The lease renewal date is March 3, 2027.\n";
  std::ofstream(recipes + "/soup.txt") << "Tomato soup needs basil and garlic.\n";
  std::vector<Base> bases{makeBase(kRecipes, "Recipes", {recipes}),
                          makeBase(kLeases, "Leases", {leases})};
  setBases(bases);
  // The indexes are built in-process before the host starts, so queries find them ready.
  for (const Base& base : bases) IndexBuilder().index(base);

  HostProcess host({kOrigin});
  struct Case {
    JSONObject request;
    std::string message;
  } errors[] = {
      {{{"type", "query"}, {"question", "rent"}}, "Choose a base and ask a question."},
      {{{"type", "query"}, {"base", "Leases"}, {"question", ""}},
       "Choose a base and ask a question."},
      {{{"type", "query_all"}}, "Ask a question."},
      {{{"type", "query"}, {"base", "Nope"}, {"question", "rent"}},
       "No base named 'Nope'. Use list_bases to see them."},
  };
  // A query needs both a base and a non-empty question, query_all needs a question, and an unknown
  // base name is refused with a pointer to list_bases.
  for (const Case& c : errors) EXPECT_EQ(str(host.ask(c.request), "message"), c.message);

  JSONObject listed = host.ask({{"type", "list_bases"}});
  EXPECT_EQ(str(listed, "type"), "bases");
  EXPECT_EQ(num(listed, "count"), 2);
  // A single-base query names the base by its name, and the answer cites the recipe file.
  JSONObject one = host.ask({{"type", "query"}, {"base", "Recipes"}, {"question", "basil"}});
  EXPECT_EQ(str(one, "type"), "answer");
  EXPECT_NE(JSONValue(one).encode().find("soup.txt"), std::string::npos);

  // With early set, query_all first sends an "early" message with the chosen base's excerpts, then
  // the answer. Both carry id 5, and both name the lease base as the one that fits the question.
  host.send({{"type", "query_all"},
             {"id", 5},
             {"early", true},
             {"question", "when is the lease renewal date?"},
             {"site", "chat.example.com"}});
  JSONObject early = host.receive();
  EXPECT_EQ(str(early, "type"), "early");
  EXPECT_EQ(num(early, "id"), 5);
  EXPECT_EQ(str(early, "base_name"), "Leases");
  ASSERT_TRUE(early.at("excerpts").isArray());
  EXPECT_EQ(*early.at("excerpts").array()->at(0).find("source_file")->string(), "lease.txt");
  JSONObject answer = host.receive();
  EXPECT_EQ(str(answer, "type"), "answer");
  EXPECT_EQ(num(answer, "id"), 5);
  EXPECT_EQ(str(answer, "base_name"), "Leases");
  EXPECT_EQ(JSONValue(answer.at("base_names")).encode(), R"(["Leases"])");
  EXPECT_NE(JSONValue(answer).encode().find("March 3, 2027"), std::string::npos);
}

TEST_F(NativeHostTest, RequestsTheUserWaitsForHoldTheSearchGate) {
  HostProcess host({kOrigin});
  EXPECT_EQ(str(host.ask(optimizeRequest("a.txt", "Short note.\n")), "type"), "optimized");
  // The marker file is named by the host's pid; by the time the optimize reply has been read, its
  // first line already begins with "ended ".
  std::ifstream marker(toolHome().path() + "/bases/indexes/.ai-call/" + std::to_string(host.pid()));
  std::string line;
  std::getline(marker, line);
  EXPECT_EQ(line.rfind("ended ", 0), 0u) << line;
}

// The desktop app's command is looked for beside the program: a copy of the program in a folder
// of its own, with a stand-in `zelk` that notes its arguments.
TEST_F(NativeHostTest, OpenStartsTheAppCommandBesideTheProgramWithTheSection) {
  testing::TempDir dir;
  std::filesystem::copy_file(ZELK_BINARY, dir.file("zelk-mcp"));
  // owner_all makes both copies executable.
  std::filesystem::permissions(dir.file("zelk-mcp"), std::filesystem::perms::owner_all);
  std::string noted = dir.file("noted.txt");
  // The app's command also serves the answerability judge; only its ui requests are noted.
  std::ofstream(dir.file("zelk")) << "#!/bin/sh\n[ \"$1\" = ui ] && echo \"$@\" >> '" << noted
                                  << "'\nexit 0\n";
  std::filesystem::permissions(dir.file("zelk"), std::filesystem::perms::owner_all);
  std::string request;
  // Both open requests are framed into one input file; the host answers each and ends when the
  // input runs out.
  for (const char* section : {"settings", "reports"}) {
    request += testing::framedMessage(
        JSONValue(JSONObject{{"type", "open"}, {"section", section}}).encode());
  }
  std::ofstream(dir.file("in.bin"), std::ios::binary) << request;
  std::string command = "'" + dir.file("zelk-mcp") + "' '" + kOrigin + "' < '" +
                        dir.file("in.bin") + "' > '" + dir.file("out.bin") + "'";
  // The shell redirects stdin and stdout to files; a zero status means the host ended normally at
  // end of input.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir.file("out.bin"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_NE(bytes.find(R"({"type":"opened"})"), std::string::npos) << bytes;
  std::ifstream lines(noted);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first, "ui --open-section settings");
  // The section "reports" reaches the app as "insights", while "settings" passes through
  // unchanged.
  EXPECT_EQ(second, "ui --open-section insights");
}

// The zelk beside this build serves the dashboard: "open" starts `zelk ui` at the section, which
// keeps running after the host answers and opens the browser there (a stand-in xdg-open on PATH
// notes the address).
TEST_F(NativeHostTest, OpenStartsTheDashboardAtTheSection) {
  // This test needs the real zelk that the build places beside the program.
  ASSERT_TRUE(platform::besideProgram("zelk")) << "the build puts zelk beside zelk-mcp";
  testing::TempDir bin;
  const std::string noted = bin.path() + "/opened.txt";
  std::ofstream(bin.path() + "/xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << noted << "'\n";
  std::filesystem::permissions(bin.path() + "/xdg-open", std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  // The port is 0, and the real port is then read back from ui.json rather than fixed here.
  testing::ScopedEnv anyPort("ZELK_UI_PORT", "0");
  const std::string instance = toolHome().path() + "/data/zelk/ui.json";

  HostProcess host({kOrigin});
  JSONObject reply = host.ask({{"type", "open"}, {"section", "sources"}});
  EXPECT_EQ(str(reply, "type"), "opened") << JSONValue(reply).encode();

  // Polls for up to 30 seconds until ui.json parses and the address has been noted; a half-written
  // ui.json throws and is simply read again on the next pass.
  std::optional<JSONValue> running;
  std::string url;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && (!running || url.empty())) {
    std::ifstream file(instance);
    std::string text((std::istreambuf_iterator<char>(file)), {});
    try {
      running = JSONValue::parse(text);
    } catch (const std::exception&) {
    }
    std::ifstream lines(noted);
    std::getline(lines, url);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(running) << "no " << instance;
  const pid_t pid = pid_t(*running->find("pid")->number());
  // The address opened is the loopback port from ui.json with its token and the requested section.
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(int(*running->find("port")->number())) +
                     "/?token=" + *running->find("token")->string() + "&section=sources");
  // After SIGTERM the dashboard is expected to remove ui.json, within what is left of the same
  // deadline.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  while (std::chrono::steady_clock::now() < deadline && std::filesystem::exists(instance)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists(instance)) << "the dashboard ends cleanly on SIGTERM";
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// `make install`'s part for the browsers: one manifest per browser that names the program and
// the extensions allowed to start it.
TEST(BrowserHosts, TheInstallScriptRegistersTheHostWithEveryBrowser) {
  // The prefs hold a dev id, which the install script must add to each manifest's allowed origins
  // after the built-in one.
  testing::TempDir home;
  std::ofstream(home.file("prefs.json"))
      << R"({"extensionDevIDs": ["abcdefghijklmnopabcdefghijklmnop"]})";
  // HOME points at the temporary folder and XDG_CONFIG_HOME is emptied, so the manifests land
  // under that folder's .config.
  std::string command = "HOME='" + home.path() + "' XDG_CONFIG_HOME= ZELK_PREFS_PATH='" +
                        home.file("prefs.json") + "' '" + ZELK_SOURCE_DIR +
                        "/scripts/install-browser-hosts.sh' '" + ZELK_BINARY +
                        "' --user 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* browser :
       {"google-chrome", "chromium", "BraveSoftware/Brave-Browser", "microsoft-edge"}) {
    std::ifstream in(home.path() + "/.config/" + browser +
                     "/NativeMessagingHosts/app.zelk.mcp.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty()) << browser;
    JSONValue manifest = JSONValue::parse(text);
    EXPECT_EQ(*manifest.find("name")->string(), "app.zelk.mcp");
    EXPECT_EQ(*manifest.find("path")->string(), ZELK_BINARY);
    EXPECT_EQ(*manifest.find("type")->string(), "stdio");
    // Slashes::plain leaves '/' unescaped, so the origins can be compared as literal text.
    EXPECT_EQ(manifest.find("allowed_origins")->encode(JSONValue::Slashes::plain),
              R"(["chrome-extension://kfjbnalpcgehmdoikfjbnalpcgehmdoi/",)"
              R"("chrome-extension://abcdefghijklmnopabcdefghijklmnop/"])");
  }
}

}  // namespace
}  // namespace zelk
