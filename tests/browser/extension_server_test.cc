// The extension server through real loopback sockets: one framed request and reply per
// connection, the token, requests that arrive in pieces or with bytes after them, lengths out of
// range, hostile clients held to their bounds, and the program's exit statuses.
#include "browser/extension_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "bounded_run.h"
#include "host_process.h"
#include "platform/base64.h"
#include "tools/base_tools_support.h"

namespace zelk {
namespace {

using testing::framedMessage;

// The token every server in this file is built with; requests prove themselves by carrying it, and
// a wrong token is made from it by changing its last character.
const std::string kToken = "Vq7xL2pM9sKd4RtY8wZc3NbH6jFg1QeA";

// Listens in the constructor and runs serve() on a thread of its own until destruction, so each
// test gets a live server on a loopback port read back through port().
class ServedExtensionServer {
 public:
  explicit ServedExtensionServer(ConnectionLimits limits = {}) : server_(0, kToken, limits) {
    testing::toolHome();
    failure_ = server_.listen();
    // The serving thread is started only when listen succeeded; listening() lets a test assert on
    // that instead of connecting to nothing.
    if (!failure_) thread_ = std::thread([this] { server_.serve(); });
  }
  ~ServedExtensionServer() {
    // stop() comes before join() so that the join does not wait on a serve loop that is still
    // running.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return server_.port(); }
  bool listening() const { return !failure_; }

 private:
  ExtensionServer server_;
  std::optional<Loopback::ListenFailure> failure_;
  std::thread thread_;
};

// Returns a connected loopback socket, or -1 when connect fails.
int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a server that already closed into a failed send (false) rather than a
    // SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes, within the wait; nullopt when it did not close.
std::optional<std::string> readToClose(int fd, std::chrono::milliseconds wait) {
  std::string bytes;
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Both the deadline passing and a poll failure give nullopt, meaning the server did not close
    // within the wait.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    // A recv of 0 is the server's close; what came so far is returned, so an empty string means it
    // closed without a byte.
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// The reply of one connection that sends these bytes; empty when it closed without one.
JSONObject exchange(uint16_t port, const std::vector<std::string>& pieces) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  for (const std::string& piece : pieces) {
    sendAll(fd, piece);
    // The pause makes each piece likely to arrive on its own, so the server has to put a request
    // together from several reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::optional<std::string> bytes = readToClose(fd, std::chrono::seconds(60 * testing::kSlowdown));
  close(fd);
  // Fewer than 4 bytes cannot hold a length prefix, so that counts as no reply.
  if (!bytes || bytes->size() < 4) return {};
  uint32_t length = 0;
  // The prefix is little-endian, the first byte lowest: bytes 10 00 00 00 give 16.
  for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>((*bytes)[i]);
  // The reply must be exactly one frame, with no bytes after it.
  EXPECT_EQ(bytes->size(), length + 4u);
  JSONValue value = JSONValue::parse(bytes->substr(4));
  return value.isObject() ? *value.object() : JSONObject{};
}

JSONObject ask(uint16_t port, JSONObject request) {
  return exchange(port, {framedMessage(JSONValue(std::move(request)).encode())});
}

// An absent or non-string member reads as "<missing>", so a failed expectation shows a readable
// value.
std::string str(const JSONObject& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->second.isString() ? *it->second.string() : "<missing>";
}

TEST(ExtensionServer, AnswersWithTheTokenAndEchoesTheId) {
  ServedExtensionServer served;
  ASSERT_TRUE(served.listening());
  JSONObject hello = ask(served.port(), {{"type", "hello"}, {"id", "a1"}, {"token", kToken}});
  EXPECT_EQ(str(hello, "type"), "hello");
  EXPECT_EQ(str(hello, "id"), "a1");
  // The reply must not carry the token back.
  EXPECT_EQ(hello.count("token"), 0u);
  JSONObject noId = ask(served.port(), {{"type", "nothing"}, {"token", kToken}});
  EXPECT_EQ(str(noId, "message"), "Unknown request.");
  EXPECT_EQ(noId.count("id"), 0u);
}

TEST(ExtensionServer, RefusesAWrongTokenAndWhatIsNoObjectWithoutAnId) {
  ServedExtensionServer served;
  std::string wrong = kToken;
  // Swapping the last character between 'A' and 'B' makes the wrong token differ from kToken
  // whatever that character is.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {JSONValue(JSONObject{{"type", "hello"}, {"id", 1}, {"token", wrong}}).encode(),
       "This extension isn't allowed to use zelk for Mac."},
      {JSONValue(JSONObject{{"type", "hello"}, {"id", 1}}).encode(),
       "This extension isn't allowed to use zelk for Mac."},
      {JSONValue(JSONObject{{"type", "hello"}, {"token", 12}}).encode(),
       "This extension isn't allowed to use zelk for Mac."},
      {"[\"" + kToken + "\"]", "Bad request."},
      {"{not json", "Bad request."},
  };
  for (const Case& c : cases) {
    JSONObject reply = exchange(served.port(), {framedMessage(c.bytes)});
    EXPECT_EQ(str(reply, "type"), "error") << c.bytes;
    EXPECT_EQ(str(reply, "message"), c.message) << c.bytes;
    EXPECT_EQ(reply.count("id"), 0u) << c.bytes;
  }
}

TEST(ExtensionServer, ARequestInPiecesOrWithBytesAfterItIsAnswered) {
  ServedExtensionServer served;
  std::string framed =
      framedMessage(JSONValue(JSONObject{{"type", "hello"}, {"token", kToken}}).encode());
  // The first exchange splits at the end of the prefix; the second splits inside the prefix and
  // again inside the body.
  EXPECT_EQ(str(exchange(served.port(), {framed.substr(0, 4), framed.substr(4)}), "type"), "hello");
  EXPECT_EQ(
      str(exchange(served.port(), {framed.substr(0, 2), framed.substr(2, 9), framed.substr(11)}),
          "type"),
      "hello");
  // Bytes after a whole frame still leave exactly one reply, which exchange checks by length.
  EXPECT_EQ(str(exchange(served.port(), {framed + "trailing bytes"}), "type"), "hello");
}

TEST(ExtensionServer, LengthsOutOfRangeAndEarlyClosesGetNoReply) {
  ServedExtensionServer served;
  // True only when the server closes within 10 s having sent nothing; halfClose ends the client's
  // sending, so the server sees the end of input partway through a body.
  auto closedWithout = [&](const std::string& bytes, bool halfClose) {
    int fd = connectTo(served.port());
    sendAll(fd, bytes);
    if (halfClose) shutdown(fd, SHUT_WR);
    std::optional<std::string> got = readToClose(fd, std::chrono::seconds(10));
    close(fd);
    return got && got->empty();
  };
  EXPECT_TRUE(closedWithout(std::string(4, '\0'), false));                // 0
  // Read as uint32 this is 4294967295; read as a signed 32-bit value it is -1.
  EXPECT_TRUE(closedWithout(std::string("\xff\xff\xff\xff", 4), false));  // negative
  EXPECT_TRUE(closedWithout(std::string("\x01\x00\x00\x04", 4), false));  // 64 MiB + 1
  // The body is 16 bytes, so 9 bytes are the 4-byte prefix plus 5 body bytes, followed by the
  // half-close.
  EXPECT_TRUE(closedWithout(framedMessage("{\"type\":\"hello\"}").substr(0, 9), true));
}

TEST(ExtensionServer, AReplyOverAMegabyteIsSentWhole) {
  ServedExtensionServer served;
  std::string content;
  // The loop builds more than 1,100,000 bytes, so the reply text (checked above 900000) takes a
  // frame well over a megabyte.
  for (int i = 0; content.size() < 1100000; ++i)
    content += "Row " + std::to_string(i) + " noted.\n";
  JSONObject reply = ask(served.port(), {{"type", "optimize"},
                                         {"name", "rows.txt"},
                                         {"data", platform::base64Encode(content)},
                                         {"token", kToken}});
  EXPECT_EQ(str(reply, "type"), "optimized");
  EXPECT_GT(str(reply, "text").size(), 900000u);
}

// Strangers who connect and say nothing, or announce a body and send it slowly, are closed at
// their deadlines and pushed out by newcomers; a real client is answered all along.
TEST(ExtensionServer, HostileClientsAreBoundedAndARealClientStillAnswered) {
  ConnectionLimits limits;
  // Small limits keep the test short: 8 unauthorised connections, 300 ms for a head or a body, and
  // 1 MiB of bodies in flight.
  limits.maxUnauthorised = 8;
  limits.headTimeout = std::chrono::milliseconds(300);
  limits.bodyTimeout = std::chrono::milliseconds(300);
  limits.maxBodyBytesInFlight = 1 << 20;
  ServedExtensionServer served(limits);
  std::vector<int> strangers;
  // 40 silent connections is five times maxUnauthorised, so most of them have to be pushed out by
  // newcomers.
  for (int i = 0; i < 40; ++i) strangers.push_back(connectTo(served.port()));
  // A stranger announcing more than the budget is closed at once.
  int greedy = connectTo(served.port());
  // Little-endian 00 00 20 00 is 0x200000 = 2097152 bytes, twice maxBodyBytesInFlight.
  sendAll(greedy, std::string("\x00\x00\x20\x00", 4));  // 2 MiB
  std::optional<std::string> greedyGot = readToClose(greedy, std::chrono::seconds(10));
  ASSERT_TRUE(greedyGot);
  EXPECT_TRUE(greedyGot->empty());
  close(greedy);

  // The real client asks while strangers are still connected and must still get its answer.
  EXPECT_EQ(str(ask(served.port(), {{"type", "hello"}, {"token", kToken}}), "type"), "hello");
  // Every silent stranger is closed: pushed out, or at its deadline.
  for (int fd : strangers) {
    std::optional<std::string> got = readToClose(fd, std::chrono::seconds(10));
    EXPECT_TRUE(got && got->empty());
    close(fd);
  }
  // A slow body is closed at its deadline.
  int slow = connectTo(served.port());
  // Prefix 64 00 00 00 announces a 100-byte body, but only one byte ('{') is sent.
  sendAll(slow, std::string("\x64\x00\x00\x00{", 5));
  auto start = std::chrono::steady_clock::now();
  std::optional<std::string> slowGot = readToClose(slow, std::chrono::seconds(10));
  close(slow);
  ASSERT_TRUE(slowGot);
  EXPECT_TRUE(slowGot->empty());
  // With bodyTimeout at 300 ms, the close has to come well inside 5 s, which is also half of
  // readToClose's wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ExtensionServer, TheProgramExitsWithTheStatusOfWhatStoppedIt) {
  testing::toolHome();
  testing::TempDir dir;
  std::string token = dir.file("ext-token");
  // The token file holds kToken and a newline, and is given mode 0600.
  std::ofstream(token) << kToken << "\n";
  chmod(token.c_str(), 0600);

  testing::BoundedRun missing =
      testing::runBounded({ZELK_BINARY, "--ext-server", "47399", "--token-file", dir.file("none")},
                          "", {.wallSeconds = 30});
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("zelk ext: "), std::string::npos) << missing.err;

  // taken keeps its port open, so the program asked to serve on that same port must end with
  // status 4.
  ServedExtensionServer taken;
  testing::BoundedRun inUse = testing::runBounded(
      {ZELK_BINARY, "--ext-server", std::to_string(taken.port()), "--token-file", token}, "",
      {.wallSeconds = 30});
  EXPECT_EQ(inUse.status, 4);
  EXPECT_NE(inUse.err.find("zelk ext: Address already in use"), std::string::npos) << inUse.err;
}

}  // namespace
}  // namespace zelk
