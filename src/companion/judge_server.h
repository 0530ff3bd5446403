// `zelk --floorserve [7b] --socket PATH`: the judge helper zelk-mcp starts. It serves one JSON
// request line {"q","p"} per connection on a Unix-domain socket and answers one line,
// {"verdict":"answers"|"unclear"|"none"}, from the chat endpoint named in prefs.json.
//
// Threads: the accepting loop runs on the calling thread; each connection is served on a thread
// of its own, at most kMaxConnections at once (the count is atomic). The settings are read afresh
// for every request, so a changed endpoint applies without a restart.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelk::companion {

class JudgeServer {
 public:
  struct Options {
    std::string socketPath;
    std::optional<std::string> model;  // "7b" for the confirmer; the same endpoint serves both
    // The endpoint's time for one verdict: zelk-mcp waits 30 s for the reply line, so the helper
    // answers "unclear" itself well before that.
    std::chrono::milliseconds judgeTimeout{20'000};
  };

  // Requests beyond this many at once are answered "unclear" at once: zelk-mcp asks at most
  // four per search, so more means a flood.
  static constexpr int kMaxConnections = 32;
  // The passage is at most 1500 characters; with the question and JSON escapes a request line
  // stays far below this.
  static constexpr size_t kMaxRequestBytes = 64 * 1024;
  // How long a connection may take to send its request line.
  static constexpr std::chrono::milliseconds kRequestWait{10'000};
  // How often the loop checks that its socket file is still its own: a helper whose socket was
  // removed or replaced can no longer be reached and leaves.
  static constexpr std::chrono::milliseconds kSocketCheck{1'000};

  // Parses the words after "--floorserve"; nullopt with a usage line in *why.
  static std::optional<Options> parse(const std::vector<std::string>& words, std::string* why);
  // Serves until the socket file goes; returns the exit status. Without a usable endpoint it
  // says so in one line and returns 1 at once, so that zelk-mcp runs without the floor.
  static int run(const Options& options);
  // The reply line (without its line feed) for one request line.
  static std::string answer(const std::string& requestLine, const Options& options);
};

}  // namespace zelk::companion
