// The program started as a browser starts a native-messaging host: the origin as its argument, its
// standard input and output as the browser's pipes. Reads wait at most a bounded time, so that a
// host that never answers fails the test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "test_support.h"

extern char** environ;

namespace zelk::testing {

inline std::string framedMessage(const std::string& bytes) {
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xFF);
  return out + bytes;
}

class HostProcess {
 public:
  // Starts the program with these arguments (after its path), in the test's environment.
  explicit HostProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv{ZELK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    if (posix_spawn(&pid_, ZELK_BINARY, &actions, nullptr, pointers.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
  }
  ~HostProcess() {
    closeInput();
    if (fromHost_ >= 0) close(fromHost_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  bool sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(toHost_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool send(const JSONObject& message) {
    return sendRaw(framedMessage(JSONValue(message).encode()));
  }

  // One message's bytes; nullopt at the end of output or after the wait.
  std::optional<std::string> receiveRaw(
      std::chrono::seconds wait = std::chrono::seconds(60 * kSlowdown)) {
    std::string prefix;
    if (!readExactly(4, prefix, wait)) return std::nullopt;
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(prefix[i]);
    std::string bytes;
    if (!readExactly(length, bytes, wait)) return std::nullopt;
    return bytes;
  }
  // One message as an object (empty when none came or it was no object).
  JSONObject receive() {
    std::optional<std::string> bytes = receiveRaw();
    if (!bytes) return {};
    JSONValue value = JSONValue::parse(*bytes);
    return value.isObject() ? *value.object() : JSONObject{};
  }
  // Sends the message and returns the reply.
  JSONObject ask(const JSONObject& message) {
    send(message);
    return receive();
  }

  void closeInput() {
    if (toHost_ >= 0) close(toHost_);
    toHost_ = -1;
  }
  // The exit status after the input is closed; -1 when it did not end within the wait.
  int exitStatus(std::chrono::seconds wait = std::chrono::seconds(30 * kSlowdown)) {
    closeInput();
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  bool readExactly(size_t count, std::string& into, std::chrono::seconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[65536];
    while (into.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fromHost_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = read(fromHost_, buffer, std::min(sizeof(buffer), count - into.size()));
      if (n <= 0) return false;
      into.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int toHost_ = -1;
  int fromHost_ = -1;
  bool exited_ = false;
};

}  // namespace zelk::testing
