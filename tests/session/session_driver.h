// Runs an MCPServer over pipes in this process, or the real executable as a child, and returns
// the lines it wrote.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bounded_run.h"
#include "session/mcp_server.h"

namespace zelk::testing {

// Splits on newlines. A final newline adds no empty element, so a single line with its newline
// gives one element, while an empty line between two others is kept as an empty string.
inline std::vector<std::string> splitLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Reads until end of file or a read error and returns everything read; it returns only once every
// writer has closed its end of the pipe.
inline std::string drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The reader thread drains while the server runs, so the server never stalls on a full pipe.
// out[1] is closed only after run returns, which lets drain see end of file and the reader finish.
inline std::vector<std::string> runSession(const std::string& input, bool negotiate = false) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  std::thread writer(feed, in[1], input);
  std::string output;
  std::thread reader([&] { output = drain(out[0]); });
  MCPServer server(negotiate);
  server.run(in[0], out[1]);
  close(out[1]);
  writer.join();
  reader.join();
  close(in[0]);
  close(out[0]);
  return splitLines(output);
}

struct ChildResult {
  int status = -1;
  std::string out;
};

// Runs argv (argv[0] the program) with input on stdin; returns its exit status and stdout.
inline ChildResult runProgram(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions still give the child
  // its stdin and stdout, because a descriptor made by dup2 does not carry close-on-exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = spawnProgram(argv, actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends so that drain sees end of file once the child exits and its
  // stdout closes.
  close(in[0]);
  close(out[1]);
  ChildResult result;
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return result;
  }
  std::thread writer(feed, in[1], input);
  result.out = drain(out[0]);
  writer.join();
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports -1, as a failed spawn does.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace zelk::testing
