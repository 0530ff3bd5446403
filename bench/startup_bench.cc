// Cold start: time from starting build/zelk-mcp to reading its initialize response, median of 20,
// against starting /bin/true and waiting for it in the same run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// posix_spawn is handed this process's environment, so each child sees the HOME and XDG_DATA_HOME
// that main sets.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Sorts a copy; with an even count the upper middle value is taken, e.g. index 10 of 20 runs.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The time covers both spawning and reaping, so the figure is a bare process start and exit.
double startTrue() {
  auto start = Clock::now();
  pid_t pid;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::exit(1);
  waitpid(pid, nullptr, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The server's stdin and stdout are two pipes and its stderr goes to /dev/null. The parent's pipe
// ends are closed in the child, so the child holds no copy of its own stdin's writing end.
double startZelk(const char* binary) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // its log lines
  char* argv[] = {const_cast<char*>(binary), nullptr};
  std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"bench"}}})"
      "\n";
  // The clock starts before the spawn and stops at the first full response line, so process start
  // and initialize handling are both counted.
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, binary, &actions, nullptr, argv, environ) != 0) std::exit(1);
  // Once the parent drops the child's pipe ends, a server that dies early makes read return 0
  // instead of blocking.
  close(in[0]);
  close(out[1]);
  if (write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    std::exit(1);
  }
  char buf[65536];
  std::string got;
  // The response may arrive in several reads, so reading goes on until a newline is seen.
  while (got.find('\n') == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) std::exit(1);
    got.append(buf, static_cast<size_t>(n));
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Closing the request pipe ends the server's input before waitpid reaps it.
  close(in[1]);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

}  // namespace

int main() {
  auto home = std::filesystem::temp_directory_path() / ("zelk-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const int runs = 20;
  std::vector<double> zelk, baseline;
  startZelk(ZELK_BINARY);  // warm the page cache once
  startTrue();
  // The two kinds of run alternate, so load drift on the machine falls on both alike.
  for (int i = 0; i < runs; ++i) {
    zelk.push_back(startZelk(ZELK_BINARY));
    baseline.push_back(startTrue());
  }
  double z = medianMs(zelk), t = medianMs(baseline);
  std::printf("cold start to initialize response: median %.2f ms over %d runs\n", z, runs);
  std::printf("/bin/true start and exit:          median %.2f ms over %d runs\n", t, runs);
  std::printf("ratio: %.1fx /bin/true (target: at most 2.5x)\n", z / t);
  std::filesystem::remove_all(home);
  return 0;
}
