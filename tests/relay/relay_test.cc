// The relay against a real extension server and with none: the token added from the support
// folder, the server's replies passed on as they came, and the fixed error whenever the server
// can't be reached, answers wrongly or not at all.
#include "relay/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "bounded_run.h"
#include "browser/extension_server.h"
#include "tools/base_tools_support.h"

namespace zelk {
namespace {

// The token server_ is built with. A message reaches the server only with this token.
const std::string kToken = "Vq7xL2pM9sKd4RtY8wZc3NbH6jFg1QeA";
const std::string kNotRunning = "zelk for Mac isn\u2019t running. Open zelk, then try again.";

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::toolHome();
    // Port 0 lets the system choose, and tests read the result through server_.port(). A listen
    // failure ends the test before the serve thread starts.
    failure_ = server_.listen();
    ASSERT_FALSE(failure_);
    thread_ = std::thread([this] { server_.serve(); });
  }
  void TearDown() override {
    server_.stop();
    // stop() comes first because thread_ is running serve(). The joinable check covers a SetUp
    // that failed before the thread began.
    if (thread_.joinable()) thread_.join();
  }
  std::string tokenFile(const std::string& token) {
    std::string path = dir_.file("ext-token");
    // trunc makes each call replace the earlier token in the same file.
    std::ofstream(path, std::ios::trunc) << token << "\n";
    return path;
  }
  // The zelk-relay program with a support folder holding the token (none when empty).
  JSONObject relayProgram(const std::string& input, const std::string& token, uint16_t port) {
    testing::TempDir home;
    if (!token.empty()) {
      std::filesystem::create_directories(home.path() + "/data/zelk");
      std::ofstream(home.path() + "/data/zelk/ext-token") << token << "\n";
    }
    std::ofstream(home.file("message.json")) << input;
    // Runs the relay in a fresh folder through /bin/sh. HOME and XDG_DATA_HOME point into that
    // folder, the port goes in ZELK_EXT_PORT, and the message arrives on standard input. exec
    // makes the exit status the relay's own.
    std::string command = "HOME='" + home.path() + "' XDG_DATA_HOME='" + home.path() +
                          "/data' ZELK_EXT_PORT=" + std::to_string(port) + " exec '" + ZELK_RELAY +
                          "' < '" + home.file("message.json") + "'";
    testing::BoundedRun run =
        testing::runBounded({"/bin/sh", "-c", command}, "", {.wallSeconds = 60});
    // The program exits 0 with a newline-terminated object, even when the reply is an error.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.back(), '\n');
    JSONValue value = JSONValue::parse(run.out);
    // A reply that isn't an object becomes empty, so the comparison fails instead of crashing.
    return value.isObject() ? *value.object() : JSONObject{};
  }

  testing::TempDir dir_;
  ExtensionServer server_{0, kToken};
  std::optional<Loopback::ListenFailure> failure_;
  std::thread thread_;
};

std::string str(const JSONObject& o, const std::string& key) {
  auto it = o.find(key);
  // "<missing>" for an absent or non-string value keeps a failed expectation readable.
  return it != o.end() && it->second.isString() ? *it->second.string() : "<missing>";
}

TEST_F(RelayTest, RelaysTheMessageWithTheTokenFromTheFile) {
  // The stale token in the message is replaced by the one read from the file.
  JSONObject reply = Relay::forward({{"type", "hello"}, {"id", 4}, {"token", "stale token"}},
                                    tokenFile(kToken), server_.port());
  EXPECT_EQ(str(reply, "type"), "hello");
  EXPECT_EQ(*reply.at("id").number(), 4);
  JSONObject program = relayProgram(R"({"type":"hello","id":"p"})", kToken, server_.port());
  EXPECT_EQ(str(program, "type"), "hello");
  EXPECT_EQ(str(program, "id"), "p");
}

TEST_F(RelayTest, TheServersRefusalReachesTheExtensionAsItCame) {
  std::string wrong = kToken;
  // Whatever the first character is, the result differs from kToken.
  wrong[0] = wrong[0] == 'x' ? 'y' : 'x';
  JSONObject reply =
      Relay::forward({{"type", "hello"}, {"id", 4}}, tokenFile(wrong), server_.port());
  // The refusal carries no id, so the server's reply was passed on unchanged and not rebuilt.
  EXPECT_EQ(reply, (JSONObject{{"type", "error"},
                               {"message", "This extension isn't allowed to use zelk for Mac."}}));
}

TEST_F(RelayTest, WithoutTokenOrServerTheAppIsNotRunning) {
  // A port nothing listens on: bound and closed again.
  uint16_t closedPort = 0;
  {
    // The descriptor closes at the end of the block, leaving a port that nobody listens on.
    auto made = Loopback::listen(&closedPort);
    ASSERT_TRUE(std::holds_alternative<platform::UniqueFd>(made));
  }
  struct Case {
    JSONObject message;
    std::string token;
    uint16_t port;
    // The id is copied from the message, or null when the message had none.
    JSONValue id;
  } cases[] = {
      {{{"type", "hello"}, {"id", "m1"}}, "", server_.port(), "m1"},
      {{{"type", "hello"}}, "", server_.port(), nullptr},
      {{{"type", "hello"}, {"id", 9}}, kToken, closedPort, 9},
      {{{"type", "hello"}}, kToken, closedPort, nullptr},
  };
  for (const Case& c : cases) {
    // missing-token is never written, so the relay finds no token file.
    std::string path = c.token.empty() ? dir_.file("missing-token") : tokenFile(c.token);
    JSONObject reply = Relay::forward(c.message, path, c.port);
    EXPECT_EQ(reply, (JSONObject{{"type", "error"}, {"message", kNotRunning}, {"id", c.id}}));
  }
  JSONObject program = relayProgram(R"({"type":"hello","id":3})", "", server_.port());
  EXPECT_EQ(program, (JSONObject{{"type", "error"}, {"message", kNotRunning}, {"id", 3}}));
  // Input that isn't JSON still gets the error, with a null id.
  JSONObject noServer = relayProgram("not a message", kToken, closedPort);
  EXPECT_EQ(noServer, (JSONObject{{"type", "error"}, {"message", kNotRunning}, {"id", nullptr}}));
}

TEST_F(RelayTest, AServerThatNeverAnswersIsNotRunningAfterTheTimeOut) {
  uint16_t port = 0;
  // made lives until the test ends, so the socket keeps listening but never accepts.
  auto made = Loopback::listen(&port);
  ASSERT_TRUE(std::holds_alternative<platform::UniqueFd>(made));
  // The kernel accepts the connection into the backlog; nobody ever answers.
  JSONObject reply = Relay::forward({{"type", "hello"}, {"id", 1}}, tokenFile(kToken), port,
                                    std::chrono::milliseconds(300));
  // The 300 ms limit turns the silent server into the not-running error, and the message's id is
  // kept.
  EXPECT_EQ(reply, (JSONObject{{"type", "error"}, {"message", kNotRunning}, {"id", 1}}));
}

}  // namespace
}  // namespace zelk
