// The judge helper (`zelk --floorserve`) against a small OpenAI-compatible chat server written
// here, and zelk-mcp grading a base's answers through it.
#include "companion/judge_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "companion/companion_driver.h"
#include "companion/judge_endpoint.h"

extern char** environ;

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::IsolatedHome;
using testing::mcpCall;
using testing::mcpInitialize;
using testing::runSession;
using testing::runZelk;
using testing::writeFile;

// A chat completions endpoint on 127.0.0.1 that answers every request with one scripted reply.
class FakeChat {
 public:
  // reply sends a Content-Length response; chunked splits the same body into two chunks; hang
  // sends nothing until the server is destroyed; serverError answers with a 500 status.
  enum class Mode { reply, chunked, hang, serverError };

  // The port is left at zero, so the kernel picks a free loopback port, and getsockname reads it
  // back. A failure only records a test failure; the serving thread still starts.
  FakeChat() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "fake chat server could not listen";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ ends serve and every answer loop within one 50 ms poll. The serving thread is
  // joined first because it is the only one that appends to connections_.
  ~FakeChat() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The script applies to requests answered after this call, because answer reads the mode under
  // the lock only once the whole request is in.
  void script(Mode mode, std::string content = "") {
    std::lock_guard hold(lock_);
    mode_ = mode;
    content_ = std::move(content);
  }
  std::vector<std::string> requests() {
    std::lock_guard hold(lock_);
    return requests_;
  }

 private:
  // The 50 ms poll lets the loop notice stop_. Each accepted connection is served on its own
  // thread, so a hanging reply does not block later ones.
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { answer(fd); });
    }
  }

  // Reading stops once the headers and Content-Length bytes of body are in. For example, with
  // headers ending at offset 100 and a length of 50, it stops at 154 bytes. A request without that
  // header counts as having no body.
  void answer(int fd) {
    std::string request;
    char buffer[4096];
    size_t length = std::string::npos, headersEnd = std::string::npos;
    while (!stop_) {
      if (headersEnd != std::string::npos && request.size() >= headersEnd + 4 + length) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, size_t(n));
      headersEnd = request.find("\r\n\r\n");
      if (headersEnd != std::string::npos && length == std::string::npos) {
        size_t at = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line's end.
        length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
      }
    }
    Mode mode;
    std::string content;
    {
      std::lock_guard hold(lock_);
      requests_.push_back(request);
      mode = mode_;
      content = content_;
    }
    // The scripted text goes into choices[0].message.content, as a chat completions response
    // carries it.
    std::string body =
        JSONValue(JSONObject{{"choices", JSONArray{JSONObject{
                                             {"message", JSONObject{{"role", "assistant"},
                                                                    {"content", content}}}}}}})
            .encode();
    std::string reply;
    // In hang mode, reply stays empty, so the send after shutdown writes nothing and the client
    // sees only the close.
    if (mode == Mode::hang) {
      while (!stop_) std::this_thread::sleep_for(20ms);
    } else if (mode == Mode::serverError) {
      reply = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}";
    } else if (mode == Mode::chunked) {
      char size[16];
      // The first chunk is all but the last 5 bytes, with its size in hex, then a 5-byte chunk,
      // then the zero chunk. For example, a 60-byte body is sent as "37", 55 bytes, "5", 5 bytes.
      std::snprintf(size, sizeof size, "%zx", body.size() - 5);
      reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
              std::string(size) + "\r\n" + body.substr(0, body.size() - 5) + "\r\n5\r\n" +
              body.substr(body.size() - 5) + "\r\n0\r\n\r\n";
    } else {
      reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the serving thread only
  std::mutex lock_;                       // guards what follows
  Mode mode_ = Mode::reply;
  std::string content_ = "unclear";
  std::vector<std::string> requests_;
};

// The path is truncated to fit sun_path with its terminator. The descriptor is returned on a
// successful connect and closed otherwise.
std::optional<int> connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return std::nullopt;
}

// The helper counts as serving once a connect succeeds. The probe connection is closed at once,
// and the wait is up to 300 tries 100 ms apart, scaled by kSlowdown.
bool waitUntilServing(const std::string& path) {
  for (int i = 0; i < 300 * testing::kSlowdown; ++i) {
    if (std::optional<int> fd = connectUnix(path)) {
      ::close(*fd);
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// One exchange with the helper: the request line in, the reply line (without its line feed) out.
std::string ask(const std::string& socket, const std::string& line) {
  std::optional<int> fd = connectUnix(socket);
  // The marker makes a failed connection show up in the expectation's message rather than as an
  // empty reply.
  if (!fd) return "(no connection)";
  std::string out = line + "\n";
  ::send(*fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[256];
  ssize_t n;
  // Reading stops at the first line feed or when the helper closes. Without a line feed, the
  // substr below keeps the whole reply.
  while (reply.find('\n') == std::string::npos && (n = ::recv(*fd, buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, size_t(n));
  }
  ::close(*fd);
  return reply.substr(0, reply.find('\n'));
}

// `zelk --floorserve` as zelk-mcp starts it, stopped when the object goes.
class Helper {
 public:
  // A one-second judge timeout makes the hang case come back unclear quickly. If the spawn fails,
  // pid_ stays -1 and the destructor does nothing.
  explicit Helper(const std::string& socket) {
    std::vector<std::string> words = {ZELK_COMPANION, "--floorserve",    "--socket",
                                      socket,         "--judge-timeout", "1"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  // SIGTERM, then waitpid to reap the helper so no child outlives the test.
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// q is the question and p the passage the judge decides about. Both must reach the chat request's
// user message.
const std::string kRequest = R"({"q":"What were my 2024 wages?","p":"Box 1 wages: 52,300.00"})";

TEST(JudgeServer, VerdictsFromTheChatEndpoint) {
  IsolatedHome home;
  FakeChat chat;
  // The endpoint is given with /v1, and the request line checked below shows the helper appending
  // /chat/completions.
  ASSERT_EQ(runZelk({"settings", "set", "judgeEndpoint", chat.url() + "/v1"}).status, 0);
  ASSERT_EQ(runZelk({"settings", "set", "judgeModel", "tiny-judge"}).status, 0);
  // This is the socket path zelk-mcp's floor also uses.
  const std::string socket = home.supportDir() + "/floor-3b.sock";
  Helper helper(socket);
  ASSERT_TRUE(waitUntilServing(socket));

  struct Case {
    FakeChat::Mode mode;
    std::string content;
    std::string verdict;
  };
  // Verdicts come out lowercase, leading space and a <think> block are dropped, and any other text
  // is unclear. A chunked body is decoded, while a 500 status or a reply past the timeout gives
  // unclear.
  const Case cases[] = {
      {FakeChat::Mode::reply, "answers", "answers"},
      {FakeChat::Mode::reply, " None.", "none"},
      {FakeChat::Mode::reply, "Unclear", "unclear"},
      {FakeChat::Mode::reply, "<think>is it none? no</think>\nAnswers", "answers"},
      {FakeChat::Mode::reply, "I'd say yes", "unclear"},
      {FakeChat::Mode::chunked, "none", "none"},
      {FakeChat::Mode::serverError, "", "unclear"},
      {FakeChat::Mode::hang, "", "unclear"},  // past the helper's timeout
  };
  for (const Case& c : cases) {
    chat.script(c.mode, c.content);
    EXPECT_EQ(ask(socket, kRequest), "{\"verdict\":\"" + c.verdict + "\"}") << c.content;
  }
  // Only the first request is inspected: its request line, model, temperature 0, and the second
  // message carrying both q and p.
  std::vector<std::string> requests = chat.requests();
  ASSERT_FALSE(requests.empty());
  const std::string& first = requests[0];
  EXPECT_EQ(first.rfind("POST /v1/chat/completions HTTP/1.1\r\n", 0), 0u) << first;
  JSONValue body = JSONValue::parse(first.substr(first.find("\r\n\r\n") + 4));
  EXPECT_EQ(*body.find("model")->string(), "tiny-judge");
  EXPECT_EQ(*body.find("temperature")->number(), 0);
  const std::string user = *(*body.find("messages")->array())[1].find("content")->string();
  EXPECT_NE(user.find("What were my 2024 wages?"), std::string::npos);
  EXPECT_NE(user.find("Box 1 wages: 52,300.00"), std::string::npos);

  // Requests it can't use, and an endpoint that stopped answering, are unclear, never none.
  chat.script(FakeChat::Mode::reply, "none");
  EXPECT_EQ(ask(socket, "not json"), "{\"verdict\":\"unclear\"}");
  EXPECT_EQ(ask(socket, R"({"q":"only a question"})"), "{\"verdict\":\"unclear\"}");
  // A 70,000-byte passage is answered unclear, even though the chat is scripted to say none.
  EXPECT_EQ(ask(socket, R"({"q":"x","p":")" + std::string(70'000, 'a') + "\"}"),
            "{\"verdict\":\"unclear\"}");
  // The running helper is not restarted, so this exercises a changed endpoint that does not answer
  // being turned into unclear.
  ASSERT_EQ(runZelk({"settings", "set", "judgeEndpoint", "http://127.0.0.1:9"}).status, 0);
  EXPECT_EQ(ask(socket, kRequest), "{\"verdict\":\"unclear\"}");
}

TEST(JudgeServer, ConnectionsBeyondTheBoundAreAnsweredUnclearAtOnce) {
  IsolatedHome home;
  FakeChat chat;
  chat.script(FakeChat::Mode::reply, "answers");
  ASSERT_EQ(runZelk({"settings", "set", "judgeEndpoint", chat.url()}).status, 0);
  const std::string socket = home.supportDir() + "/floor-3b.sock";
  Helper helper(socket);
  ASSERT_TRUE(waitUntilServing(socket));
  // Clients that connect and say nothing hold their places until the request wait ends.
  std::vector<int> silent;
  // Each of kMaxConnections clients connects and sends nothing, so all of the helper's places stay
  // taken.
  for (int i = 0; i < companion::JudgeServer::kMaxConnections; ++i) {
    std::optional<int> fd = connectUnix(socket);
    ASSERT_TRUE(fd);
    silent.push_back(*fd);
  }
  std::optional<int> extra;
  std::string reply;
  // The helper counts a connection once it accepts it: wait for the silent ones to be counted.
  for (int attempt = 0; attempt < 100 && reply.empty(); ++attempt) {
    extra = connectUnix(socket);
    ASSERT_TRUE(extra);
    pollfd p{*extra, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char buffer[64];
      ssize_t n = ::recv(*extra, buffer, sizeof buffer, 0);
      if (n > 0) reply.assign(buffer, size_t(n));
    }
    ::close(*extra);
  }
  EXPECT_EQ(reply, "{\"verdict\":\"unclear\"}\n");
  for (int fd : silent) ::close(fd);
  // Neither the silent clients nor the refused ones produced a call to the chat endpoint.
  EXPECT_TRUE(chat.requests().empty());
}

TEST(JudgeServer, WithoutAUsableEndpointItExitsAtOnceWithOneLine) {
  IsolatedHome home;
  const std::string socket = home.supportDir() + "/floor-3b.sock";
  // With no endpoint set, the helper exits with status 1 within the 30 s bound and never creates
  // the socket.
  auto none = runZelk({"--floorserve", "--socket", socket}, 30);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "zelk --floorserve: no judge endpoint is set in " + home.supportDir() +
                          "/prefs.json; set one with: zelk settings set judgeEndpoint "
                          "http://127.0.0.1:8080\n");
  EXPECT_FALSE(std::filesystem::exists(socket));

  // Written by hand, bypassing zelk settings' own check.
  writeFile(home.supportDir() + "/prefs.json", R"({"judgeEndpoint":"http://10.1.2.3:8080"})");
  // The optional 7b word is accepted; the refusal comes from the non-loopback address.
  auto remote = runZelk({"--floorserve", "7b", "--socket", socket}, 30);
  EXPECT_EQ(remote.status, 1);
  EXPECT_EQ(remote.err,
            "zelk --floorserve: the judge endpoint http://10.1.2.3:8080 is refused: "
            "10.1.2.3 is not this computer: the judge endpoint must be a loopback "
            "address (127.0.0.1, ::1 or localhost), so that passages of the user's "
            "documents never leave it\n");

  // A misspelled option is a usage error, with status 2.
  auto usage = runZelk({"--floorserve", "--sock", socket}, 30);
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err,
            "zelk: usage: zelk --floorserve [7b] --socket PATH [--judge-timeout SECONDS]\n");
}

TEST(JudgeServer, LeavesWhenItsSocketIsRemoved) {
  IsolatedHome home;
  FakeChat chat;
  ASSERT_EQ(runZelk({"settings", "set", "judgeEndpoint", chat.url()}).status, 0);
  const std::string socket = home.supportDir() + "/floor-3b.sock";
  // The helper runs on another thread so the test can remove its socket. get() then waits for it
  // to exit with status 0.
  auto run = std::async(std::launch::async, [&] {
    return runZelk({"--floorserve", "--socket", socket}, 60);
  });
  ASSERT_TRUE(waitUntilServing(socket));
  std::filesystem::remove(socket);
  auto ended = run.get();
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.err, "zelk --floorserve: " + socket + " is gone; leaving\n");
}

TEST(JudgeEndpoint, TakesLoopbackAddressesOnly) {
  struct Case {
    std::string url;
    std::string address;  // empty: refused
    int port;
    std::string path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1", 8080, "/v1/chat/completions"},
      {"http://localhost:11434/v1/", "127.0.0.1", 11434, "/v1/chat/completions"},
      {"http://[::1]:8080/v1/chat/completions", "::1", 8080, "/v1/chat/completions"},
      {"HTTP://127.1.2.3/api/chat", "127.1.2.3", 80, "/api/chat"},
      {"http://0.0.0.0:8080", "", 0, ""},
      {"http://[::ffff:10.0.0.1]:8080", "", 0, ""},
      {"http://127.0.0.1.evil.com:8080", "", 0, ""},
      {"http://user@127.0.0.1:8080", "", 0, ""},
      {"http://127.0.0.1:99999", "", 0, ""},
      {"ftp://127.0.0.1", "", 0, ""},
      {"http://", "", 0, ""},
  };
  for (const Case& c : cases) {
    auto parsed = companion::JudgeEndpoint::parse(c.url);
    if (c.address.empty()) {
      EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << c.url;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<companion::JudgeEndpoint>(parsed))
        << c.url << ": " << std::get<std::string>(parsed);
    const auto& endpoint = std::get<companion::JudgeEndpoint>(parsed);
    EXPECT_EQ(endpoint.address(), c.address) << c.url;
    EXPECT_EQ(endpoint.port(), c.port) << c.url;
    EXPECT_EQ(endpoint.path(), c.path) << c.url;
  }
}

// ---- zelk-mcp's floor through the helper
// ---------------------------------------------------------

std::string matchQuality(const std::string& output, int id) {
  // The match_quality string from the answer's JSON, or a parenthesised note that keeps the answer
  // text so a failed expectation shows it.
  std::optional<testing::ToolAnswer> answer = testing::toolAnswer(output, id);
  if (!answer) return "(no answer)";
  JSONValue details = testing::answerJSON(*answer);
  const JSONValue* quality = details.find("match_quality");
  return quality && quality->string() ? *quality->string() : "(none in " + answer->text + ")";
}

TEST(JudgeThroughZelkMCP, ZelkMCPStartsTheHelperBesideItAndGradesBaseAnswers) {
  IsolatedHome home;
  FakeChat chat;
  writeFile(home.dir().file("Taxes/w2.txt"),
            "Form W-2 for 2024. Box 1 wages, tips and other compensation: 52,300.00. Box 2 "
            "federal income tax withheld: 6,100.00.");
  writeFile(home.dir().file("Taxes/receipt.txt"),
            "Hardware store receipt: paint 41.99, brushes 12.50.");
  ASSERT_EQ(runZelk({"bases", "add", "Taxes", home.dir().file("Taxes")}).status, 0);
  ASSERT_EQ(runZelk({"index"}).status, 0);
  const std::string socket = home.supportDir() + "/floor-3b.sock";

  // Without an endpoint zelk would only start and end: it is not started, and the log says how
  // to turn the judge on.
  auto unset = runSession(mcpInitialize() + mcpCall(2, "list_bases", JSONObject{}));
  ASSERT_EQ(unset.status, 0) << unset.err;
  EXPECT_NE(unset.err.find("zelk floor: no judge endpoint is set; running without floor (set one "
                           "with: zelk settings set judgeEndpoint http://127.0.0.1:8080)"),
            std::string::npos)
      << unset.err;
  EXPECT_EQ(unset.err.find("zelk --floorserve"), std::string::npos) << unset.err;

  ASSERT_EQ(runZelk({"settings", "set", "judgeEndpoint", chat.url()}).status, 0);

  // The first session starts the helper (build/zelk, beside build/zelk-mcp); it stays serving.
  auto first = runSession(mcpInitialize() + mcpCall(2, "list_bases", JSONObject{}));
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(waitUntilServing(socket)) << first.err;

  const JSONObject question{{"query", "What were my 2024 wages?"}, {"base_name", "Taxes"}};
  // When the judge says none, smart_select reports match_quality none.
  chat.script(FakeChat::Mode::reply, "none");
  auto held = runSession(mcpInitialize() + mcpCall(2, "smart_select", question));
  EXPECT_EQ(matchQuality(held.out, 2), "none") << held.err;

  // When the judge says answers, the quality is high and the wages passage is returned.
  chat.script(FakeChat::Mode::reply, "answers");
  auto graded = runSession(mcpInitialize() + mcpCall(2, "smart_select", question));
  EXPECT_EQ(matchQuality(graded.out, 2), "high") << graded.err;
  EXPECT_NE(graded.out.find("52,300.00"), std::string::npos);

  std::vector<std::string> requests = chat.requests();
  ASSERT_FALSE(requests.empty());
  // The last chat request carries the user's question, so the grading went through the helper.
  EXPECT_NE(requests.back().find("What were my 2024 wages?"), std::string::npos);
  std::filesystem::remove(socket);  // the helper leaves within a second
}

}  // namespace
}  // namespace zelk
