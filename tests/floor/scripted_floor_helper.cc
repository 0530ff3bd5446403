// A stand-in for the desktop app's judge helper, built as "zelk" beside floor_test:
//   zelk --floorserve [7b] --socket <path>
// It answers each request as "<path>.script" says, one line per request in arrival order (the
// last line repeats; a connection that sends nothing takes no line; "<path>.cursor" carries the
// place across restarts):
//   reply <text>        send <text> and a line feed
//   slow <ms> <text>    wait, then reply
//   silent              read the request and never answer (until the client hangs up)
//   close               read the request and hang up
//   exit                read the request and end the whole helper
// Lines starting with "@" act at start: "@start-delay <ms>" waits before listening,
// "@no-listen" ends without listening. Each start appends "<model> <pid>" to "<path>.starts";
// each request line is appended to "<path>.requests". The helper ends by itself when its socket
// file goes away or after kIdleLimit without a connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kIdleLimit = std::chrono::seconds(30);
constexpr int kRequestWaitMillis = 10'000;
constexpr size_t kMaxRequestBytes = 1 << 20;

std::mutex fileLock;  // guards the appends of connection threads

void append(const std::string& path, const std::string& line) {
  std::lock_guard hold(fileLock);
  std::ofstream(path, std::ios::app) << line << "\n";
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t nextCursor(const std::string& path) {
  size_t cursor = 0;
  std::ifstream(path) >> cursor;
  std::ofstream(path, std::ios::trunc) << cursor + 1;
  return cursor;
}

// The first line the client sends; nullopt when it sends nothing before hanging up or in time.
std::optional<std::string> readRequest(int fd) {
  std::string got;
  while (got.find('\n') == std::string::npos && got.size() < kMaxRequestBytes) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kRequestWaitMillis) <= 0) break;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  if (got.empty()) return std::nullopt;
  return got.substr(0, got.find('\n'));
}

void sendLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// Connections that send nothing (a client checking that the helper is alive) take no line.
void serve(int fd, const std::vector<std::string>& actions, const std::string& socketPath) {
  std::optional<std::string> request = readRequest(fd);
  if (!request) {
    close(fd);
    return;
  }
  std::string action;
  {
    std::lock_guard hold(fileLock);
    std::ofstream(socketPath + ".requests", std::ios::app) << *request << "\n";
    size_t cursor = nextCursor(socketPath + ".cursor");
    action = actions[std::min(cursor, actions.size() - 1)];
  }
  std::istringstream words(action);
  std::string verb;
  words >> verb;
  std::string rest;
  std::getline(words >> std::ws, rest);
  if (verb == "reply") {
    sendLine(fd, rest);
  } else if (verb == "slow") {
    std::istringstream slow(rest);
    int millis = 0;
    slow >> millis;
    std::string text;
    std::getline(slow >> std::ws, text);
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
    sendLine(fd, text);
  } else if (verb == "silent") {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 60'000);  // returns when the client hangs up
  } else if (verb == "exit") {
    _exit(0);
  }
  close(fd);
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3 || args[0] != "--floorserve") return 2;
  std::string model = args.size() == 4 ? args[1] : "3b";
  if (args[args.size() - 2] != "--socket") return 2;
  const std::string socketPath = args.back();
  append(socketPath + ".starts", model + " " + std::to_string(getpid()));

  std::vector<std::string> actions;
  for (const std::string& line : readLines(socketPath + ".script")) {
    if (line.rfind("@start-delay ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(13))));
    } else if (line == "@no-listen") {
      return 0;
    } else if (!line.empty()) {
      actions.push_back(line);
    }
  }
  if (actions.empty()) actions.push_back("reply {\"verdict\":\"unclear\"}");

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return 3;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  // No unlink first: a leftover socket file must make this fail, as the client removes it.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
  if (listen(listener, 16) != 0) return 3;
  const ino_t ours = inodeOf(socketPath);

  auto lastConnection = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastConnection < kIdleLimit) {
    if (inodeOf(socketPath) != ours) break;  // the test's folder is gone, or another took over
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    lastConnection = std::chrono::steady_clock::now();
    std::thread(serve, fd, std::cref(actions), std::cref(socketPath)).detach();
  }
  _exit(0);  // connection threads may still use what a normal exit would destroy
}
