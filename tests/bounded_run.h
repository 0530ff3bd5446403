// Runs a program as a child under a wall-clock limit and an address-space limit, so that a hang
// or runaway memory fails the test instead of taking the machine.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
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
  rlim_t addressSpaceBytes = rlim_t(4) << 30;
  std::optional<mode_t> umask;  // the child's umask; the test's own when unset
};

struct BoundedRun {
  int status = -1;  // exit status, 128 + signal when killed, -1 when it could not start
  bool timedOut = false;
  double seconds = 0;  // wall time from start to exit
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv (argv[0] a path) with input on standard input; standard output and error are kept in
// files in dir. The environment is the test's own.
inline BoundedRun runBounded(const std::vector<std::string>& argv, const std::string& input,
                             const std::string& dir, const Bounds& bounds = {}) {
  BoundedRun run;
  const std::string in = dir + "/bounded-in", out = dir + "/bounded-out",
                    err = dir + "/bounded-err";
  {
    std::ofstream file(in, std::ios::binary | std::ios::trunc);
    file << input;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  rlimit limit{bounds.addressSpaceBytes, bounds.addressSpaceBytes};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (bounds.umask) ::umask(*bounds.umask);
    int i = ::open(in.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
        (kAddressSpaceBound && setrlimit(RLIMIT_AS, &limit) != 0)) {
      _exit(127);
    }
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(bounds.wallSeconds));
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return run;
    if (std::chrono::steady_clock::now() > deadline) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

}  // namespace zelk::testing
