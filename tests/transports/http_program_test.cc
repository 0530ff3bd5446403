// The --http mode of the real program against an attacker on the same machine: token files that
// are not fit to hold a secret, strangers holding connections or announcing huge bodies, a head
// over the limit in one write, and two Host headers. A token holder is served all along.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bounded_run.h"
#include "transports/http_client.h"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::httpRequest;
using testing::kSlowdown;
using testing::kToken;
using testing::Wire;

// What a token holder may wait for an answer while strangers hold connections.
const milliseconds kServedWithin = milliseconds(1000 * kSlowdown);

std::string writeToken(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
  return path;
}

// Raises this process's descriptor limit to its hard limit; false when that is below `needed`.
bool allowDescriptors(rlim_t needed) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  return files.rlim_cur >= needed;
}

// zelk-mcp --http 0 --token-file <a good one>, with its own home folder, until the object goes.
class Program {
 public:
  Program() {
    std::string token = writeToken(home_.dir().file("token"), kToken + "\n");
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_ = testing::spawnProgram({ZELK_BINARY, "--http", "0", "--token-file", token}, actions);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    err_ = err[0];
    // The port it took is on its line "zelk http: listening on 127.0.0.1:{port}".
    const std::string kListening = "zelk http: listening on 127.0.0.1:";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && Clock::now() < deadline) {
      size_t at = stderr_.find(kListening);
      if (at != std::string::npos && stderr_.find('\n', at) != std::string::npos) {
        port_ = static_cast<uint16_t>(std::stoi(stderr_.substr(at + kListening.size())));
        return;
      }
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(err_, buffer, sizeof(buffer));
      if (n <= 0) break;
      stderr_.append(buffer, static_cast<size_t>(n));
    }
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  uint16_t port() const { return port_; }
  const std::string& stderrText() const { return stderr_; }
  // The descriptors the program has open now.
  int openDescriptors() const {
    int count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str())) {
      while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
      closedir(dir);
    }
    return count;
  }

 private:
  testing::IsolatedHome home_;
  pid_t pid_ = -1;
  int err_ = -1;
  uint16_t port_ = 0;
  std::string stderr_;
};

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                                R"("protocolVersion":"2025-06-18","capabilities":{},)"
                                R"("clientInfo":{"name":"holder","version":"1"}}})";

// One request on the wire and its answer's status and time; status 0 when none came.
struct Timed {
  int status = 0;
  milliseconds took{0};
  std::string session;
};
Timed exchange(Wire& wire, uint16_t port, const std::string& body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  Timed timed;
  auto start = Clock::now();
  if (wire.connected() && wire.send(httpRequest(port, "POST", body, std::move(headers)))) {
    if (auto response = wire.read(std::chrono::seconds(10 * kSlowdown))) {
      timed.status = response->status;
      timed.session = response->header("mcp-session-id");
    }
  }
  timed.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return timed;
}
// The same on a connection made for it (the connecting is timed too).
Timed exchangeFresh(uint16_t port, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto start = Clock::now();
  Wire wire(port);
  Timed timed = exchange(wire, port, body, std::move(headers));
  timed.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return timed;
}

TEST(HTTPMode, TokenFilesUnfitForASecretEndTheProgramWithStatus3AndTheFix) {
  testing::IsolatedHome home;
  const testing::TempDir& dir = home.dir();
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string makeOne = "write a random one: (umask 077; head -c 36 /dev/urandom | base64 > ";
  std::string open = writeToken(dir.file("open"), kToken + "\n", 0644);
  std::string spaced = writeToken(dir.file("spaced"), "a" + std::string(30, ' ') + "b\n");
  std::string shortToken = writeToken(dir.file("short"), kToken.substr(0, 31) + "\n");
  std::string repeated = writeToken(dir.file("repeated"), "abcdeabcdeabcdeabcdeabcdeabcdeabcde\n");
  struct Case {
    std::string path, line;
  } cases[] = {
      {open, "token file " + open + " is open to other users (mode 0644); run: chmod 600 " + open},
      {fifo, "token file " + fifo +
                 " is not a regular file (it is a named pipe); point to a file that holds the "
                 "token alone"},
      {"/dev/zero",
       "token file /dev/zero is not a regular file (it is a character device); point to a file "
       "that holds the token alone"},
      {dir.path(), "token file " + dir.path() +
                       " is not a regular file (it is a folder); point to a file that holds the "
                       "token alone"},
      {spaced,
       "token file " + spaced + " holds white space inside the token; " + makeOne + spaced + ")"},
      {shortToken, "missing or short token file: " + shortToken +
                       " holds too short a token (31 of the 32 characters needed); " + makeOne +
                       shortToken + ")"},
      {repeated, "token file " + repeated +
                     " holds a weak token (too few different characters: 5 of the 10 needed); " +
                     makeOne + repeated + ")"},
      {dir.file("none"), "missing or short token file: can't read " + dir.file("none") +
                             " (No such file or directory); " + makeOne + dir.file("none") + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto run = testing::runBounded({ZELK_BINARY, "--http", "0", "--token-file", c.path}, "",
                                   testing::Bounds{20.0 * kSlowdown});
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 3);
    // A whole line, the first one or after others (the judge helper's, when it has one to say).
    EXPECT_NE(("\n" + run.err).find("\nzelk http: " + c.line + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("listening"), std::string::npos);
    if (!testing::kAddressSpaceBound) continue;
    EXPECT_LT(run.maxRSSKB, 256 * 1024);  // nothing of /dev/zero was read
  }
}

// Strangers on the same machine hold 2,100 idle connections and four more announce the largest
// body with a wrong Host; the token holder is served within a second all along, on its open
// connection and on new ones, and the strangers' connections cost the program little.
TEST(HTTPMode, TokenHolderIsServedWhileStrangersHoldConnectionsAndAnnounceHugeBodies) {
  if (!allowDescriptors(2100 + 4 + 256)) GTEST_SKIP() << "the hard descriptor limit is too low";
  Program program;
  ASSERT_NE(program.port(), 0) << program.stderrText();
  const uint16_t port = program.port();
  Wire kept(port);
  Timed opened = exchange(kept, port, kInitialize);
  ASSERT_EQ(opened.status, 200);
  std::vector<std::pair<std::string, std::string>> session = {{"Mcp-Session-Id", opened.session}};

  std::vector<std::unique_ptr<Wire>> idle;
  for (int i = 0; i < 2100; ++i) {
    idle.push_back(std::make_unique<Wire>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  std::vector<std::unique_ptr<Wire>> hogs;
  const std::string hogHead =
      "POST /mcp HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) +
      "\r\nContent-Length: 67108864\r\n\r\n";
  const std::string someBody(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) {
    hogs.push_back(std::make_unique<Wire>(port));
    ASSERT_TRUE(hogs.back()->send(hogHead));
    ::send(hogs.back()->fd(), someBody.data(), someBody.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Timed fresh = exchangeFresh(port, kPing, session);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_LT(fresh.took, kServedWithin);
    Timed onKept = exchange(kept, port, kPing, session);
    EXPECT_EQ(onKept.status, 200);
    EXPECT_LT(onKept.took, kServedWithin);
  }
  Timed another = exchangeFresh(port, kInitialize);
  EXPECT_EQ(another.status, 200);
  EXPECT_LT(another.took, kServedWithin);
  // The hogs were refused by their head and not kept waiting for their bodies.
  for (auto& hog : hogs) EXPECT_TRUE(hog->closedWithin(milliseconds(5000 * kSlowdown)));
  // Strangers hold a small pool of the program's descriptors, not one each.
  EXPECT_LT(program.openDescriptors(), 400);
}

// 5,000 connections that never show the token, opened while the token holder keeps asking: each
// answer comes within a second, and so do those after all are open.
TEST(HTTPMode, TokenHolderIsServedWhile5000UnauthenticatedConnectionsAreOpen) {
  if (!allowDescriptors(5000 + 256)) GTEST_SKIP() << "the hard descriptor limit is too low";
  Program program;
  ASSERT_NE(program.port(), 0) << program.stderrText();
  const uint16_t port = program.port();
  Timed opened = exchangeFresh(port, kInitialize);
  ASSERT_EQ(opened.status, 200);
  std::vector<std::pair<std::string, std::string>> session = {{"Mcp-Session-Id", opened.session}};

  std::vector<std::unique_ptr<Wire>> strangers;
  std::atomic<bool> allOpen{false};
  std::thread opener([&] {
    for (int i = 0; i < 5000; ++i) strangers.push_back(std::make_unique<Wire>(port));
    allOpen = true;
  });
  std::vector<Timed> during;
  while (!allOpen && during.size() < 1000) {
    during.push_back(exchangeFresh(port, kPing, session));
    std::this_thread::sleep_for(milliseconds(20));
  }
  opener.join();
  for (const Timed& t : during) {
    EXPECT_EQ(t.status, 200);
    EXPECT_LT(t.took, kServedWithin);
  }
  int connected = 0;
  for (auto& wire : strangers) connected += wire->connected();
  EXPECT_EQ(connected, 5000);
  for (int i = 0; i < 5; ++i) {
    Timed after = exchangeFresh(port, kPing, session);
    EXPECT_EQ(after.status, 200);
    EXPECT_LT(after.took, kServedWithin);
  }
  EXPECT_LT(program.openDescriptors(), 400);
}

// The head limit holds however the head arrives: here in one write with its end.
TEST(HTTPMode, HeadOverTheLimitIsRefusedEvenInOneWrite) {
  Program program;
  ASSERT_NE(program.port(), 0) << program.stderrText();
  const uint16_t port = program.port();
  std::string ping = httpRequest(port, "POST", kInitialize);
  size_t headSize = ping.find("\r\n\r\n");
  for (size_t size : {http::kMaxHeadBytes, http::kMaxHeadBytes + 1, size_t{80000}}) {
    SCOPED_TRACE(size);
    // Padded with one header to exactly `size` bytes before the blank line.
    const std::string name = "\r\nX-Pad: ";
    std::string padded = ping.substr(0, headSize) + name +
                         std::string(size - headSize - name.size(), 'p') + ping.substr(headSize);
    ASSERT_EQ(padded.find("\r\n\r\n"), size);
    Wire wire(port);
    ASSERT_TRUE(wire.send(padded));
    auto response = wire.read(std::chrono::seconds(10 * kSlowdown));
    ASSERT_TRUE(response);
    if (size <= http::kMaxHeadBytes) {
      EXPECT_EQ(response->status, 200);
    } else {
      EXPECT_EQ(response->status, 431);
      EXPECT_EQ(response->body, "headers too large");
      EXPECT_TRUE(wire.closedWithin(std::chrono::seconds(5)));
    }
  }
}

// Two Host headers are refused whichever one names the loopback: a reader that takes the other
// one must not decide differently from the check.
TEST(HTTPMode, TwoHostHeadersAreRefused) {
  Program program;
  ASSERT_NE(program.port(), 0) << program.stderrText();
  const uint16_t port = program.port();
  const std::string good = "127.0.0.1:" + std::to_string(port);
  for (const auto& [first, second] : {std::pair<std::string, std::string>{"evil.example", good},
                                      {good, "evil.example"},
                                      {good, good}}) {
    SCOPED_TRACE(first + " then " + second);
    Wire wire(port);
    ASSERT_TRUE(
        wire.send(httpRequest(port, "POST", kInitialize, {{"Host", first}, {"hOST", second}})));
    auto response = wire.read(std::chrono::seconds(10 * kSlowdown));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->body, "bad request");
    EXPECT_TRUE(wire.closedWithin(std::chrono::seconds(5)));
  }
  // One Host is served.
  Timed one = exchangeFresh(port, kInitialize);
  EXPECT_EQ(one.status, 200);
}

}  // namespace
}  // namespace zelk
