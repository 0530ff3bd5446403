// zelk-relay: the Safari extension's message (one JSON object on standard input) relayed to the
// extension server; the reply is printed as one line.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "relay/relay.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::string input;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n <= 0) break;
    input.append(buffer, static_cast<size_t>(n));
  }
  // Anything but an object is relayed as the empty message.
  zelk::JSONObject message;
  try {
    zelk::JSONValue value = zelk::JSONValue::parse(input);
    if (value.isObject()) message = std::move(*value.object());
  } catch (const std::exception&) {
  }
  zelk::JSONObject reply =
      zelk::Relay::forward(message, zelk::Relay::tokenPath(), zelk::Relay::port());
  std::string line = zelk::JSONValue(std::move(reply)).encode() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
