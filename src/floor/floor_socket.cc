// The judge helper's plumbing: Unix-domain connections, whole writes, one reply line with a
// deadline, and starting the helper detached from this process.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "floor/floor_judge.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace zelk {

namespace {

// Bytes of the socket path kept in the address: the longest path the desktop app's platform
// can bind, so that both sides name the same socket.
constexpr size_t kSocketPathBytes = 103;

// How long we wait to learn whether the helper's exec succeeded: exec takes milliseconds, the
// bound only guards against a machine so loaded that it stalls.
constexpr int kExecReportMillis = 10'000;

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void becomeHelper(const char* path, char* const* argv, int report, int keep) {
  if (setsid() < 0) _exit(127);
  // The intermediate child leaves at once; the grandchild is adopted by init, which reaps it.
  pid_t grandchild = fork();
  if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
  int in = open("/dev/null", O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
    int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  }
  // Nothing of ours (the lock file, the session's pipes, other sockets) may stay open in a
  // process that outlives us; the report pipe is close-on-exec already.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The exit watch's write end stays open in the helper for its whole life.
  if (keep >= 0) fcntl(keep, F_SETFD, 0);
  // The helper starts with default signal handling, whatever this program ignores or blocks.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &byDefault, nullptr);
  execve(path, argv, environ);
  int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(127);
}

}  // namespace

std::optional<int> SharedFloorJudge::connect(const std::string& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  // Linux has no per-socket SIGPIPE switch: platform::sendAll sends with MSG_NOSIGNAL instead.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), kSocketPathBytes));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  return fd.release();
}

std::optional<std::string> SharedFloorJudge::readLine(int socket,
                                                      std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string received;
  size_t searched = 0;
  size_t newline;
  while ((newline = received.find('\n', searched)) == std::string::npos) {
    searched = received.size();
    if (received.size() > kMaxReplyBytes) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 1) return std::nullopt;
    pollfd p{socket, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    received.append(buffer, static_cast<size_t>(n));
  }
  received.resize(newline);
  if (!platform::isValidUtf8(received)) return std::nullopt;
  return received;
}

bool SharedFloorJudge::spawnDetached(const std::string& executable,
                                     const std::vector<std::string>& args) {
  return spawnDetached(executable, args, nullptr);
}

bool SharedFloorJudge::spawnDetached(const std::string& executable,
                                     const std::vector<std::string>& args, int* exitWatch) {
  // Everything the child needs is built before fork: it may not allocate.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(executable);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  platform::UniqueFd reportRead(pipeEnds[0]);
  platform::UniqueFd reportWrite(pipeEnds[1]);

  int watchEnds[2] = {-1, -1};
  if (exitWatch && ::pipe2(watchEnds, O_CLOEXEC) != 0) return false;
  platform::UniqueFd watchRead(watchEnds[0]);
  platform::UniqueFd watchWrite(watchEnds[1]);

  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    becomeHelper(executable.c_str(), argv.data(), reportWrite.get(),
                 exitWatch ? watchWrite.get() : -1);
  }
  ::close(reportWrite.release());
  if (exitWatch) ::close(watchWrite.release());

  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // ECHILD (someone ignores SIGCHLD) leaves the status unknown: the report below decides.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return false;

  // The grandchild holds the pipe's write end until its exec closes it, or writes errno first.
  int error = 0;
  size_t got = 0;
  pollfd p{reportRead.get(), POLLIN, 0};
  while (got < sizeof error) {
    int ready = ::poll(&p, 1, kExecReportMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // still not exec'd nor failed: assume it is starting
    ssize_t n = ::read(reportRead.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != 0) return false;
  if (exitWatch) *exitWatch = watchRead.release();
  return true;
}

}  // namespace zelk
