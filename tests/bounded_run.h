// Runs a program as a child the way a client would, under a wall-clock limit and an
// address-space limit, so that a hang or runaway memory fails the test instead of taking the
// machine. Input is written on a thread of its own while standard output and error are read;
// like a client, it closes the program's input once every request has its answer (the stdio
// session cancels what still runs when its input ends).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelk::testing {

// AddressSanitizer reserves terabytes of address space for its shadow memory, so under it no
// address-space bound can hold; the wall-clock bound alone stops a runaway there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSpaceBound = false;
#else
inline constexpr bool kAddressSpaceBound = true;
#endif

struct Bounds {
  double wallSeconds = 120;
  rlim_t addressSpaceBytes = rlim_t(4) << 30;  // 0: no bound
  std::optional<mode_t> umask = std::nullopt;  // the child's umask; the test's own when unset
};

struct BoundedRun {
  int status = -1;  // exit status, 128 + signal when killed, -1 when it could not start
  bool timedOut = false;
  double seconds = 0;  // wall time from start to exit
  std::string out, err;
  long maxRSSKB = 0;  // peak resident memory of the child
};

// Writes the input to fd and closes it; stops early when the reader has gone.
inline void feed(int fd, const std::string& input) {
  // A program may end without reading its input (a refusal): the write then fails instead of
  // killing the test.
  signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// Starts argv (argv[0] the program's path) with the file actions and the test's environment;
// returns its pid, or -1 when it could not start.
inline pid_t spawnProgram(const std::vector<std::string>& argv,
                          const posix_spawn_file_actions_t& actions) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0 ? pid : -1;
}

// The finished JSON-RPC lines in text from *start on that carry an id (the requests of an input,
// the answers of an output); *start moves past them. Inside a JSON string a quote is escaped, so
// `"id":` is found only as a member.
inline size_t linesWithId(std::string_view text, size_t* start) {
  size_t count = 0;
  for (;;) {
    size_t end = text.find('\n', *start);
    if (end == std::string_view::npos) return count;
    std::string_view line = text.substr(*start, end - *start);
    if (line.find("\"id\":") != line.npos && line.find("\"id\":null") == line.npos) ++count;
    *start = end + 1;
  }
}

// A request that gets no answer (a line that is no request but holds an id) would keep the input
// open for good: after this long without output it is closed anyway. A refused hostile file can
// take many seconds to answer on a busy machine, several times as long under the sanitizers.
inline constexpr std::chrono::seconds kQuietInput{240};

// argv[0] is the program's path; the environment is the test's own.
inline BoundedRun runBounded(const std::vector<std::string>& argv, const std::string& input,
                             const Bounds& bounds = {}) {
  BoundedRun result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return result;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  rlimit limit{bounds.addressSpaceBytes, bounds.addressSpaceBytes};
  const bool bounded = kAddressSpaceBound && bounds.addressSpaceBytes > 0;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (bounds.umask) ::umask(*bounds.umask);
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
        (bounded && setrlimit(RLIMIT_AS, &limit) != 0)) {
      _exit(127);
    }
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  size_t inputScanned = 0;
  const size_t requests = linesWithId(input + "\n", &inputScanned);
  std::atomic<size_t> answered{0};
  std::atomic<bool> reading{true};
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> lastOutput{Clock::now().time_since_epoch().count()};
  std::thread writer([fd = in[1], &input, requests, &answered, &reading, &lastOutput] {
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    auto quiet = [&] {
      return Clock::now() - Clock::time_point(Clock::duration(lastOutput.load())) > kQuietInput;
    };
    while (reading && answered < requests && !quiet()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd);
  });
  auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(bounds.wallSeconds));
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  size_t outputScanned = 0;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        if (i == 0) {
          answered += linesWithId(result.out, &outputScanned);
          lastOutput = Clock::now().time_since_epoch().count();
        }
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  reading = false;
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  writer.join();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.maxRSSKB = usage.ru_maxrss;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace zelk::testing
