#include "app/command_line.h"

#include <unistd.h>

#include <csignal>

#include "devmodes/index_test.h"
#include "devmodes/install_model.h"
#include "devmodes/redact_test.h"
#include "floor/floor_judge.h"
#include "sensitive/placeholder_numbering.h"
#include "session/mcp_server.h"
#include "transports/http_transport.h"

namespace zelk::CommandLine {
namespace {
std::vector<std::string>& storage() {
  static std::vector<std::string>* kept = new std::vector<std::string>;
  return *kept;
}
}  // namespace

const std::vector<std::string>& args() { return storage(); }

namespace {
// --http with a port that parses and "--token-file"; anything else is the stdio session.
Mode httpOrStdio(const std::vector<std::string>& a) {
  if (a.size() >= 5 && a[1] == "--http" && parsePort(a[2]) && a[3] == "--token-file") {
    return Mode::http;
  }
  return Mode::stdio;
}

// The modes after the developer modes.
Mode selectServing(const std::vector<std::string>& a) {
  if (a.size() >= 3 && a[1] == "--redact-test") return Mode::redactTest;
  return httpOrStdio(a);
}
}  // namespace

std::optional<unsigned short> parsePort(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::nullopt;
  unsigned long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

Mode select(const std::vector<std::string>& a) {
  // The other developer modes, the native host and the extension server come with their own
  // front ends; until those are built their arguments fall through to the stdio session, as an
  // unrecognised mode does.
  if (a.size() >= 2 && a[1] == "--index-all") return Mode::indexAll;
  return selectServing(a);
}

int main(int argc, char** argv) {
  auto& kept = storage();
  kept.assign(argv, argv + argc);
  // A client that closes its end must not kill the process mid-write.
  std::signal(SIGPIPE, SIG_IGN);

  // Installing the model is a one-off command, run before anything starts in the background.
  if (kept.size() >= 3 && kept[1] == "--install-model") return InstallModel::run(kept[2]);

  Mode mode = select(kept);
  if (mode == Mode::indexAll) return IndexTest::indexAll();
  SharedFloorJudge::installInBackground();
  if (mode == Mode::redactTest) {
    // An unreadable file falls through to the later modes.
    if (std::optional<int> status = RedactTest::run(kept[2], STDOUT_FILENO)) return *status;
    mode = httpOrStdio(kept);
  }
  switch (mode) {
    case Mode::http:
      HTTPTransport::run(*parsePort(kept[2]), kept[4]);
    case Mode::stdio:
    default: {
      // One numbering for the whole connection: a value keeps its placeholder while the app
      // stays connected.
      PlaceholderNumbering::setConnection(std::make_shared<PlaceholderNumbering>());
      MCPServer server(/*negotiateVersion=*/false);
      server.run();
      return 0;
    }
  }
}

}  // namespace zelk::CommandLine
