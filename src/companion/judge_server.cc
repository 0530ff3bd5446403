/*
 * Runs the judge helper: a Unix-domain socket server that reads one JSON request line per
 * connection and replies with one verdict line from JudgeEndpoint::ask. run checks that an
 * endpoint is configured, refuses to start if another helper already answers on the path, binds an
 * owner-only socket and then loops, accepting connections and handing each to a detached thread.
 * The threads share only an atomic count of active connections, which caps concurrent work. Every
 * reply, including refusals and failures, is a {"verdict":…} line, so a caller always gets an
 * answer.
 */
#include "companion/judge_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <variant>

#include "companion/judge_endpoint.h"
#include "floor/floor_judge.h"
#include "json/json_value.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/socket_io.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"
#include "settings/zelk_shared.h"

namespace zelk::companion {
namespace {

using Clock = std::chrono::steady_clock;

// The same bound zelk-mcp puts on a socket path, so that both name the same socket.
constexpr size_t kSocketPathBytes = 103;
// Room for the connections waiting to be accepted while a burst of searches starts.
constexpr int kBacklog = 64;

// The return after the switch covers a value outside the three enumerators.
const char* verdictText(FloorVerdict verdict) {
  switch (verdict) {
    case FloorVerdict::answers:
      return "answers";
    case FloorVerdict::none:
      return "none";
    case FloorVerdict::unclear:
      return "unclear";
  }
  return "unclear";
}

std::string replyLine(FloorVerdict verdict) {
  return std::string("{\"verdict\":\"") + verdictText(verdict) + "\"}";
}

// The request line, or nullopt when it does not arrive whole in time or is too long.
std::optional<std::string> readRequest(int fd) {
  // The deadline covers the whole line, so a client sending a byte at a time cannot hold the
  // thread longer than kRequestWait.
  const Clock::time_point deadline = Clock::now() + JudgeServer::kRequestWait;
  std::string line;
  char buffer[4096];
  for (;;) {
    size_t newline = line.find('\n');
    // Only text before the first newline is used; any bytes after it are ignored.
    if (newline != std::string::npos) return line.substr(0, newline);
    if (line.size() > JudgeServer::kMaxRequestBytes) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, size_t(n));
  }
}

// The settings are read on every call; *why receives a line for the user when there is no usable
// endpoint.
std::optional<JudgeEndpoint> currentEndpoint(std::string* why) {
  std::optional<std::string> url = ZelkShared::judgeEndpoint();
  if (!url) {
    *why = "no judge endpoint is set in " + ZelkShared::prefsURL() +
           "; set one with: zelk settings set judgeEndpoint http://127.0.0.1:8080";
    return std::nullopt;
  }
  std::variant<JudgeEndpoint, std::string> parsed = JudgeEndpoint::parse(*url);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    *why = "the judge endpoint " + *url + " is refused: " + *error;
    return std::nullopt;
  }
  return std::get<JudgeEndpoint>(parsed);
}

void say(const std::string& line) { std::cerr << "zelk --floorserve: " << line << std::endl; }

}  // namespace

// A leading word not starting with "--" is the model, e.g. "7b"; anywhere else it is a usage
// error. A flag without its value also falls to the usage error.
std::optional<JudgeServer::Options> JudgeServer::parse(const std::vector<std::string>& words,
                                                       std::string* why) {
  Options options;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--socket" && i + 1 < words.size()) {
      options.socketPath = words[++i];
    } else if (word == "--judge-timeout" && i + 1 < words.size()) {
      try {
        double seconds = std::stod(words[++i]);
        // Written as !(in range) so that NaN, which fails both comparisons, is refused too; "2.5"
        // becomes 2500 ms.
        if (!(seconds >= 0.1 && seconds <= 25)) throw std::out_of_range("seconds");
        options.judgeTimeout = std::chrono::milliseconds(long(seconds * 1000));
      } catch (const std::exception&) {
        *why = "--judge-timeout takes seconds from 0.1 to 25 (zelk-mcp waits 30)";
        return std::nullopt;
      }
    } else if (i == 0 && word.rfind("--", 0) != 0) {
      options.model = word;
    } else {
      *why = "usage: zelk --floorserve [7b] --socket PATH [--judge-timeout SECONDS]";
      return std::nullopt;
    }
  }
  if (options.socketPath.empty()) {
    *why = "usage: zelk --floorserve [7b] --socket PATH [--judge-timeout SECONDS]";
    return std::nullopt;
  }
  return options;
}

std::string JudgeServer::answer(const std::string& requestLine, const Options& options) {
  std::string question, passage;
  try {
    JSONValue request = JSONValue::parse(requestLine);
    const JSONValue* q = request.find("q");
    const JSONValue* p = request.find("p");
    // A request missing q or p, or with non-string values, still gets a reply line: unclear.
    if (!q || !q->isString() || !p || !p->isString()) return replyLine(FloorVerdict::unclear);
    question = *q->string();
    passage = *p->string();
  } catch (const JSONParseError&) {
    return replyLine(FloorVerdict::unclear);
  }
  std::string why;
  std::optional<JudgeEndpoint> endpoint = currentEndpoint(&why);
  // The endpoint may have been changed or unset since the server started; an unusable one makes
  // this request unclear.
  if (!endpoint) return replyLine(FloorVerdict::unclear);
  return replyLine(
      endpoint->ask(question, passage, ZelkShared::judgeModel(), options.judgeTimeout));
}

int JudgeServer::run(const Options& options) {
  std::string why;
  // Checked before anything is bound, so a helper without an endpoint exits with status 1 and no
  // socket file is left.
  if (!currentEndpoint(&why)) {
    say(why);
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string& path = options.socketPath;
  if (path.size() > kSocketPathBytes) {
    say("the socket path is longer than " + std::to_string(kSocketPathBytes) + " bytes: " + path);
    return 1;
  }
  // Another helper already answers here, so this one leaves with 0 instead of replacing its
  // socket.
  if (std::optional<int> other = SharedFloorJudge::connect(path)) {
    ::close(*other);
    say("another judge helper already serves " + path);
    return 0;
  }
  platform::createPrivateDirectories(platform::parentPath(path));
  ::unlink(path.c_str());
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // With the path at most 103 bytes, the zeroed sun_path keeps a terminating NUL after the copy.
  std::memcpy(address.sun_path, path.data(), path.size());
  // Only this user may ask: the passages are the user's documents.
  mode_t previous = ::umask(0077);
  bool bound = listener.get() >= 0 &&
               ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(listener.get(), kBacklog) != 0) {
    say("can't listen on " + path + ": " + std::strerror(errno));
    return 1;
  }
  // The socket file's inode and device are recorded so the loop can tell when the file is removed
  // or replaced by another helper's.
  struct stat own {};
  ::stat(path.c_str(), &own);

  // Shared with the connection threads, which may outlive this loop when it leaves.
  auto active = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    pollfd p{listener.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, int(kSocketCheck.count()));
    // A poll timeout (or error) is the moment to check the socket file; when it no longer matches,
    // this helper cannot be reached and returns.
    if (ready <= 0) {
      struct stat now {};
      if (::stat(path.c_str(), &now) != 0 || now.st_ino != own.st_ino || now.st_dev != own.st_dev) {
        say(path + " is gone; leaving");
        return 0;
      }
      continue;
    }
    int connection = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // fetch_add returns the count before the increment: with 32 connections already active the
    // 33rd is answered unclear and its increment is undone.
    if (active->fetch_add(1) >= kMaxConnections) {
      platform::sendAll(connection, replyLine(FloorVerdict::unclear) + "\n");
      ::close(connection);
      active->fetch_sub(1);
      continue;
    }
    try {
      // The thread captures the shared_ptr by value, so the counter lives as long as any thread
      // uses it; UniqueFd closes the connection when the thread ends.
      std::thread([connection, active, options] {
        platform::UniqueFd fd(connection);
        std::optional<std::string> line = readRequest(fd.get());
        std::string reply = line ? answer(*line, options) : replyLine(FloorVerdict::unclear);
        platform::sendAll(fd.get(), reply + "\n");
        active->fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      platform::sendAll(connection, replyLine(FloorVerdict::unclear) + "\n");
      ::close(connection);
      active->fetch_sub(1);
    }
  }
}

}  // namespace zelk::companion
