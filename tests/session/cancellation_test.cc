// A long call through the real program: ping answered while it runs, progress with the
// request's token, and notifications/cancelled stopping it without a response.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "documents/pdf_fixtures.h"
#include "documents/release_fontconfig.h"
#include "json/json_value.h"
#include "test_support.h"

extern char** environ;

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;
using testing::kSlowdown;

// The program on two pipes, with its output lines collected as they come.
class Program {
 public:
  explicit Program(const std::string& home) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ZELK_BINARY), nullptr};
    if (posix_spawn(&pid_, ZELK_BINARY, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          std::lock_guard<std::mutex> hold(lock_);
          lines_.push_back({Clock::now(), pending.substr(0, nl)});
          pending.erase(0, nl + 1);
          arrived_.notify_all();
        }
      }
      close(fd);
      std::lock_guard<std::mutex> hold(lock_);
      ended_ = true;
      arrived_.notify_all();
    });
  }
  ~Program() {
    closeInput();
    if (pid_ > 0) {
      // A test that failed half way must not leave its program behind.
      auto deadline = Clock::now() + std::chrono::seconds(60);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    std::string data = line + "\n";
    (void)!write(input_, data.data(), data.size());
  }
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  struct Line {
    Clock::time_point at;
    std::string text;
  };
  // The first line from `from` on that the predicate accepts, within the timeout.
  std::optional<Line> waitFor(const std::function<bool(const JSONValue&)>& accept,
                              std::chrono::milliseconds timeout, size_t from = 0) {
    std::unique_lock<std::mutex> hold(lock_);
    auto deadline = Clock::now() + timeout;
    for (size_t seen = from;;) {
      for (; seen < lines_.size(); ++seen) {
        try {
          if (accept(JSONValue::parse(lines_[seen].text))) return lines_[seen];
        } catch (const std::exception&) {
        }
      }
      if (ended_) return std::nullopt;
      if (arrived_.wait_until(hold, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  // Waits for the end of the output; every line written.
  std::vector<Line> all(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    arrived_.wait_for(hold, timeout, [&] { return ended_; });
    return {lines_.begin(), lines_.end()};
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_.size();
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Line> lines_;
  bool ended_ = false;
};

std::function<bool(const JSONValue&)> responseTo(int id) {
  return [id](const JSONValue& v) {
    const JSONValue* got = v.find("id");
    return got && got->number() && *got->number() == id && !v.find("method");
  };
}

bool isProgress(const JSONValue& v) {
  const JSONValue* method = v.find("method");
  return method && method->string() && *method->string() == "notifications/progress";
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"cancel-test","version":"1"}}})";

std::string optimizeCall(int id, const std::string& path, const std::string& token) {
  std::string meta = token.empty() ? "" : R"(,"_meta":{"progressToken":")" + token + R"("})";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"optimize_file","arguments":{"file_path":")" +
         path + "\"}" + meta + "}}";
}

// The resident memory of a process in kB, from /proc; 0 when it can't be read.
long residentKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Large requests sent behind a long call wait in the pipe, not in memory: the session takes no
// more input once two of the longest lines wait in its queue.
TEST(StdioSession, RequestsQueuedBehindALongCallAreBounded) {
  if (kSlowdown > 1) GTEST_SKIP() << "the sanitizer's own memory says nothing about the program's";
  testing::TempDir dir;
  const std::string pdf = dir.path() + "/scan.pdf";
  // Long enough to outlast the measurement on a fast machine; the program is killed after it.
  ASSERT_TRUE(testing::writeLongScan(pdf, 80));
  Program program(dir.path());
  ASSERT_TRUE(program.started());
  program.send(kInitialize);
  ASSERT_TRUE(program.waitFor(responseTo(1), std::chrono::seconds(30)));
  program.send(optimizeCall(2, pdf, "scan-8"));
  ASSERT_TRUE(program.waitFor(isProgress, std::chrono::seconds(60)));

  signal(SIGPIPE, SIG_IGN);
  const std::string pad(size_t{32} << 20, 'x');
  constexpr int kRequests = 30;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int id = 10; id < 10 + kRequests; ++id) {
      program.send(
          R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
          R"(,"method":"tools/call","params":{"name":"no_such_tool","arguments":{"pad":")" + pad +
          "\"}}}");
      ++sent;
    }
  });
  // Thirty requests of 32 MB arrive far faster than the long call ends. Unbounded, the program
  // would take them all into memory; bounded, it stops reading once the queue is full, and the
  // sender stalls in the pipe. How soon that happens depends on the machine's load, so the test
  // waits for the stall: no request sent for five seconds (one takes milliseconds).
  int lastSent = -1;
  auto still = Clock::now();
  for (auto end = Clock::now() + std::chrono::seconds(120); Clock::now() < end;) {
    if (sent != lastSent) {
      lastSent = sent;
      still = Clock::now();
    }
    if (sent == kRequests || Clock::now() - still > std::chrono::seconds(5)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int sentAtStall = sent;
  const long residentAtStallKB = residentKB(program.pid());
  // The long call is still running: nothing behind it has been answered.
  EXPECT_FALSE(program.waitFor(responseTo(10), std::chrono::milliseconds(0)));
  kill(program.pid(), SIGKILL);
  sender.join();  // its writes fail once the program is gone
  // Four lines fill the queue; one more may be half read, and the pipe holds a little.
  EXPECT_GE(sentAtStall, 4) << "the queue did not fill";
  EXPECT_LE(sentAtStall, 6) << "the queued requests kept being taken into memory";
  std::printf("thirty requests of 32 MB behind a long call: %d taken, %ld MB resident\n",
              sentAtStall, residentAtStallKB >> 10);
}

TEST(StdioSession, LongCallAnswersPingReportsProgressAndStopsWhenCancelled) {
  testing::TempDir dir;
  const std::string pdf = dir.path() + "/scan.pdf";
  ASSERT_TRUE(testing::writeLongScan(pdf));
  const std::string note = dir.path() + "/note.txt";
  testing::writeBytes(note, "Short   note of 2,450.00.");

  Program program(dir.path());
  ASSERT_TRUE(program.started());
  program.send(kInitialize);
  ASSERT_TRUE(program.waitFor(responseTo(1), std::chrono::seconds(30)));

  program.send(optimizeCall(2, pdf, "scan-7"));
  auto firstProgress = program.waitFor(isProgress, std::chrono::seconds(60 * kSlowdown));
  ASSERT_TRUE(firstProgress) << "no progress while recognising";

  // The call runs; a ping is answered at once all the same.
  auto pingSent = Clock::now();
  program.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  auto pong = program.waitFor(responseTo(3), std::chrono::seconds(5));
  ASSERT_TRUE(pong);
  EXPECT_LT(pong->at - pingSent, std::chrono::seconds(1));
  EXPECT_FALSE(program.waitFor(responseTo(2), std::chrono::milliseconds(0)));

  // Cancelled, the call stops at its next page: the next call is answered long before the
  // remaining pages could have been read.
  auto cancelSent = Clock::now();
  program.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,)"
               R"("reason":"the user moved on"}})");
  program.send(optimizeCall(4, note, ""));
  auto next = program.waitFor(responseTo(4), std::chrono::seconds(60 * kSlowdown));
  ASSERT_TRUE(next);
  EXPECT_LT(next->at - cancelSent, std::chrono::seconds(4 * kSlowdown));
  EXPECT_NE(next->text.find("2,450.00"), std::string::npos);

  program.closeInput();
  std::vector<Program::Line> lines = program.all(std::chrono::seconds(60));
  double last = -1;
  int progressLines = 0;
  for (const Program::Line& line : lines) {
    JSONValue v = JSONValue::parse(line.text);
    EXPECT_FALSE(responseTo(2)(v)) << "a cancelled request gets no response: " << line.text;
    if (!isProgress(v)) continue;
    ++progressLines;
    const JSONValue* params = v.find("params");
    ASSERT_TRUE(params);
    // Only the call that asked for progress gets it, under its token, always growing.
    EXPECT_EQ(*params->find("progressToken")->string(), "scan-7");
    double progress = *params->find("progress")->number();
    EXPECT_GT(progress, last);
    last = progress;
    EXPECT_EQ(*params->find("total")->number(), 40);
    EXPECT_LE(line.at, next->at);
  }
  EXPECT_GE(progressLines, 1);
  EXPECT_LT(last, 40);  // it stopped before the last page
}

}  // namespace
}  // namespace zelk
