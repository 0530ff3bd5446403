/*
 * Turns the process arguments into a Mode and runs it. Help and version print and return, and the
 * model install runs before any selection. Developer modes run after leftover run folders are
 * swept. The serving modes (redaction test, native-messaging host, extension relay, HTTP, stdio)
 * start after the floor judge begins installing in the background. Selection keeps a fixed order
 * (help, version, developer flags, redact test, then the front ends), so the first match wins and
 * anything unmatched becomes the stdio session. main stores argv in storage() before anything
 * else, and args() returns that list.
 */
#include "app/command_line.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "browser/extension_server.h"
#include "browser/native_host.h"
#include "devmodes/dev_run.h"
#include "devmodes/eval_harness.h"
#include "devmodes/fidelity_audit.h"
#include "devmodes/index_test.h"
#include "devmodes/install_model.h"
#include "devmodes/passage_test.h"
#include "devmodes/recovery_test.h"
#include "devmodes/redact_test.h"
#include "floor/floor_judge.h"
#include "sensitive/placeholder_numbering.h"
#include "session/mcp_server.h"
#include "transports/http_transport.h"

namespace zelk::CommandLine {
namespace {
// Allocated once and never deleted, so the list is not destroyed at exit and stays readable to the
// end.
std::vector<std::string>& storage() {
  static std::vector<std::string>* kept = new std::vector<std::string>;
  return *kept;
}
}  // namespace

const std::vector<std::string>& args() { return storage(); }

namespace {
// A server flag with a port that parses and "--token-file" then a path.
bool serverForm(const std::vector<std::string>& a, const char* flag) {
  // Five arguments are required even though four are compared, so a[4], the token path main reads,
  // exists.
  return a.size() >= 5 && a[1] == flag && parsePort(a[2]) && a[3] == "--token-file";
}

// The front ends, in their order; whatever names none is the stdio session.
Mode frontEnd(const std::vector<std::string>& a) {
  // The first argument only has to start with the extension scheme; whatever follows it is handed
  // to the host.
  if (a.size() >= 2 && a[1].rfind("chrome-extension://", 0) == 0) return Mode::nativeHost;
  if (serverForm(a, "--ext-server")) return Mode::extensionServer;
  if (serverForm(a, "--http")) return Mode::http;
  return Mode::stdio;
}

// The developer modes, in their fixed order; a flag with too few arguments names none.
std::optional<Mode> selectDeveloper(const std::vector<std::string>& a) {
  // --eval is checked before the size gates because it needs three operands; for other flags, a
  // short list gives nullopt, so "zelk-mcp --index-test F" reaches serving and ends in stdio.
  if (a.size() >= 5 && a[1] == "--eval") return Mode::eval;
  if (a.size() < 2) return std::nullopt;
  if (a[1] == "--index-all") return Mode::indexAll;
  // Every flag below needs at least two operands; --pdtest and --pdrecovery check their larger
  // counts.
  if (a.size() < 4) return std::nullopt;
  if (a[1] == "--index-test") return Mode::indexTest;
  if (a[1] == "--fidelity-audit") return Mode::fidelityAudit;
  if (a.size() >= 5 && a[1] == "--pdtest") return Mode::passageTest;
  if (a[1] == "--filestest") return Mode::filesTest;
  if (a.size() >= 6 && a[1] == "--pdrecovery") return Mode::recoveryTest;
  return std::nullopt;
}

// Runs a developer mode and gives its exit status; nullopt for every other mode.
std::optional<int> runDeveloper(Mode mode, const std::vector<std::string>& a) {
  // Each case reads only the arguments its selection counted, so the size checks in
  // selectDeveloper are what keep these indexes in range.
  switch (mode) {
    case Mode::eval:
      return EvalHarness::run(a[2], a[3], a[4]);
    case Mode::indexAll:
      return IndexTest::indexAll();
    case Mode::indexTest:
      return IndexTest::run(a[2], a[3]);
    case Mode::fidelityAudit:
      return FidelityAudit::run(a[2], a[3]);
    case Mode::passageTest:
      return PDTest::run(a[2], a[3], a[4]);
    case Mode::filesTest:
      return PDTest::runFiles(a[2], a[3]);
    case Mode::recoveryTest:
      return PDTest::recovery(a[2], a[3], a[4], a[5]);
    default:
      return std::nullopt;
  }
}

// The modes after the developer modes.
Mode selectServing(const std::vector<std::string>& a) {
  if (a.size() >= 3 && a[1] == "--redact-test") return Mode::redactTest;
  return frontEnd(a);
}
}  // namespace

// An optional '+' then decimal digits only, returning as soon as the value passes 65535 so it
// cannot overflow: "+8080" gives 8080, "0" gives 0, "00080" gives 80, and "", "+" and "65536" give
// nullopt.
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

const char* const kTerminalHint =
    "zelk-mcp: serving MCP (JSON-RPC, one message per line) on standard input for an AI app; "
    "run zelk-mcp --help for how to register it and for the other modes.\n";

// The version comes from MCPServer::kVersion, the same value --version prints.
std::string helpText() {
  return std::string("zelk-mcp ") + MCPServer::kVersion +
         " - prepares your own documents for AI apps, on this machine only.\n"
         "\n"
         "Usage:\n"
         "  zelk-mcp                          serve MCP on standard input and output (how AI apps\n"
         "                                    start it; register this command with the app)\n"
         "  zelk-mcp --http PORT --token-file PATH\n"
         "                                    serve MCP at http://127.0.0.1:PORT/mcp for clients\n"
         "                                    that send the token in PATH as a bearer token\n"
         "  zelk-mcp chrome-extension://ID/   the browser extension's native-messaging host (the\n"
         "                                    browser starts it; make install registers it)\n"
         "  zelk-mcp --ext-server PORT --token-file PATH\n"
         "                                    serve the Safari extension's relay on "
         "127.0.0.1:PORT\n"
         "                                    for messages that carry the token in PATH\n"
         "  zelk-mcp --index-all              index every base now and exit\n"
         "Developer modes (each with a temporary base of its own):\n"
         "  zelk-mcp --eval QUERIES FOLDER OUT\n"
         "                                    answer a query set over FOLDER's documents\n"
         "  zelk-mcp --index-test FOLDER FILE\n"
         "                                    build FOLDER's index three times, changing FILE\n"
         "  zelk-mcp --fidelity-audit FILE OUT\n"
         "                                    which optimizer step loses which numbers\n"
         "  zelk-mcp --pdtest NAME FOLDER QUESTION\n"
         "                                    smart_select's answers over FOLDER as a base\n"
         "  zelk-mcp --filestest FOLDER QUESTION\n"
         "                                    smart_select's answers over FOLDER's files\n"
         "  zelk-mcp --pdrecovery NAME FOLDER QUERIES OUT\n"
         "                                    whether answers map the answer's document\n"
         "Other commands:\n"
         "  zelk-mcp --install-model FOLDER   install the embedding model from FOLDER\n"
         "  zelk-mcp --redact-test FILE       print FILE with the privacy rules applied\n"
         "  zelk-mcp --help                   show this help\n"
         "  zelk-mcp --version                show the version\n"
         "\n"
         "Bases, indexes and settings live in ~/.local/share/zelk (XDG_DATA_HOME); the README\n"
         "says more.\n";
}

// Help and version are recognised only as the first argument, so "zelk-mcp --http 1 --help" does
// not print help.
Mode select(const std::vector<std::string>& a) {
  if (a.size() >= 2 && (a[1] == "--help" || a[1] == "-h")) return Mode::help;
  if (a.size() >= 2 && a[1] == "--version") return Mode::version;
  if (std::optional<Mode> developer = selectDeveloper(a)) return *developer;
  return selectServing(a);
}

int main(int argc, char** argv) {
  auto& kept = storage();
  // Stored before anything else runs so args() returns the same list for the whole process.
  kept.assign(argv, argv + argc);
  // A client that closes its end must not kill the process mid-write.
  std::signal(SIGPIPE, SIG_IGN);

  // Installing the model is a one-off command, run before anything starts in the background.
  if (kept.size() >= 3 && kept[1] == "--install-model") return InstallModel::run(kept[2]);

  Mode mode = select(kept);
  if (mode == Mode::help) {
    std::fputs(helpText().c_str(), stdout);
    return 0;
  }
  if (mode == Mode::version) {
    std::printf("zelk-mcp %s\n", MCPServer::kVersion);
    return 0;
  }
  // A developer mode killed mid-run leaves its run folder behind (documents' text in clear);
  // the next start of the program removes it.
  DevRun::sweepLeftovers();
  if (std::optional<int> status = runDeveloper(mode, kept)) return *status;
  // Started after runDeveloper has returned for every developer mode, so those never begin the
  // background install.
  SharedFloorJudge::installInBackground();
  if (mode == Mode::redactTest) {
    // An unreadable file falls through to the later modes.
    if (std::optional<int> status = RedactTest::run(kept[2], STDOUT_FILENO)) return *status;
    // frontEnd sees "--redact-test" in first place, which names no front end, so this gives the
    // stdio session.
    mode = frontEnd(kept);
  }
  switch (mode) {
    case Mode::nativeHost: {
      // The browser's messages share one numbering while the extension keeps its port open.
      PlaceholderNumbering::setConnection(std::make_shared<PlaceholderNumbering>());
      // kept[1] is the extension origin that selected this mode.
      NativeHost host(kept[1]);
      return host.run(STDIN_FILENO, STDOUT_FILENO);
    }
    case Mode::extensionServer:
      // serverForm already accepted kept[2] as a port, so the optional dereferenced here holds a
      // value.
      ExtensionServer::run(*parsePort(kept[2]), kept[4]);
    case Mode::http:
      HTTPTransport::run(*parsePort(kept[2]), kept[4]);
    case Mode::stdio:
    default: {
      // One numbering for the whole connection: a value keeps its placeholder while the app
      // stays connected.
      PlaceholderNumbering::setConnection(std::make_shared<PlaceholderNumbering>());
      // The hint goes to stderr only when stdin is a terminal, so stdout stays free for JSON-RPC
      // lines.
      if (::isatty(STDIN_FILENO)) std::fputs(kTerminalHint, stderr);
      MCPServer server(/*negotiateVersion=*/false);
      // Returns 0 however the session ends.
      server.run();
      return 0;
    }
  }
}

}  // namespace zelk::CommandLine
