/*
 * Runs the local dashboard for `zelk ui`. It first validates the options. If ui.json names a
 * process that is alive and a port that accepts a connection, it prints and opens that instance's
 * address instead of starting another. Otherwise it builds a DashboardServer with a fresh token,
 * listens, records pid, port and token in ui.json, prints and opens the address, and serves until
 * the interrupt stop token stops the server. On the way out, ui.json is removed only if it still
 * carries this run's token. The browser is started with posix_spawnp and reaped on a detached
 * thread.
 */
#include "companion/ui_command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stop_token>
#include <thread>
#include <variant>

#include "companion/command_args.h"
#include "companion/interrupt_watch.h"
#include "companion/judge_endpoint.h"
#include "dashboard/dashboard_server.h"
#include "ledger/activity_ledger.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

// Passed to posix_spawnp so that xdg-open inherits this process's environment.
extern char** environ;

namespace zelk::companion {
namespace {

using dashboard::DashboardServer;

constexpr const char* kHelp =
    "zelk ui [--port N] [--no-open] [--open-section S]: the dashboard in your browser\n"
    "\n"
    "Serves it on this computer only (127.0.0.1, port 47330 unless --port says otherwise),\n"
    "prints its address and opens it with xdg-open. The address carries a key made for this run;\n"
    "keep it to yourself. Sections: insights, sources, proposals, settings, sensitive.\n"
    "--no-open only prints the address. Ctrl-C stops it.\n";

// The only values --open-section accepts; uiCommand checks against this list with std::find.
const char* const kSections[] = {"insights", "sources", "proposals", "settings", "sensitive"};

// The file that lets a second `zelk ui` find the running one: its pid, port and token, readable
// by the user alone, removed when it ends.
std::string instancePath() { return platform::joinPath(platform::supportDir(), "ui.json"); }

// What ui.json holds; the zero defaults are rejected by runningInstance.
struct Instance {
  long pid = 0;
  int port = 0;
  std::string token;
};

// Reads ui.json with a limit of 4096. A missing field, a field of the wrong type or a parse
// exception all yield nullopt, so a damaged file just means no running instance is found.
std::optional<Instance> readInstance() {
  std::optional<std::string> text = platform::readFile(instancePath(), 4096);
  if (!text) return std::nullopt;
  try {
    JSONValue value = JSONValue::parse(*text);
    const JSONValue* pid = value.find("pid");
    const JSONValue* port = value.find("port");
    const JSONValue* token = value.find("token");
    if (!pid || !pid->number() || !port || !port->number() || !token || !token->string()) {
      return std::nullopt;
    }
    // The casts truncate the JSON numbers; runningInstance checks their ranges afterwards.
    return Instance{long(*pid->number()), int(*port->number()), *token->string()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool accepts(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The running dashboard: its process is alive and its port answers.
std::optional<Instance> runningInstance() {
  std::optional<Instance> found = readInstance();
  if (!found || found->pid <= 0 || found->port <= 0 || found->port > 65535) return std::nullopt;
  // Signal 0 tests whether the process exists without sending anything; EPERM means it exists
  // under another user, which still counts as alive. The port check follows because a live pid
  // alone could belong to an unrelated process.
  bool alive = ::kill(pid_t(found->pid), 0) == 0 || errno == EPERM;
  if (!alive || !accepts(found->port)) return std::nullopt;
  return found;
}

std::string address(int port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

// Opens url with xdg-open without waiting for the browser; says what to do when it can't.
void openBrowser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser's chatter is not ours to show.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  // argv needs char*: program's local buffer supplies one, and url's is cast from const. The list
  // ends with nullptr, as exec requires.
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // rc is the spawn error itself, not errno; a nonzero value means no child was started.
  if (rc != 0) {
    std::cerr << "zelk ui: xdg-open is not available; open the address above in your browser\n";
    return;
  }
  // The detached thread reaps the child, retrying waitpid while it is interrupted by EINTR, and
  // reports a nonzero or abnormal exit. The command never waits for the browser.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::cerr << "zelk ui: xdg-open could not open a browser; open the address above by hand\n";
    }
  }).detach();
}

// --port wins over ZELK_UI_PORT, and with neither set the result is kDefaultPort. The text must be
// a whole decimal number from 0 to 65535, so "80x", "" or "70000" throw a usage error; 0 is passed
// through.
uint16_t chosenPort(const CommandArgs& args) {
  std::optional<std::string> text = args.value("--port");
  const char* env = std::getenv("ZELK_UI_PORT");
  if (!text && env && *env) text = env;
  if (!text) return DashboardServer::kDefaultPort;
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(text->c_str(), &end, 10);
  // *end catches trailing characters, errno catches strtol's out-of-range case, and empty()
  // catches an empty value such as --port "".
  if (text->empty() || *end || errno || port < 0 || port > 65535) {
    throw usageError(
        "zelk ui: --port takes a port number from 1 to 65535 (0 for any free one), "
        "not \"" +
        *text + "\"");
  }
  return uint16_t(port);
}

}  // namespace

int uiCommand(const std::vector<std::string>& words) {
  // --port and --open-section take values; --no-open and --help are flags.
  CommandArgs args(words, "zelk ui", {"--no-open", "--help"}, {"--port", "--open-section"});
  if (args.has("--help")) {
    std::cout << kHelp;
    return kExitOK;
  }
  args.expect(0, 0, "zelk ui [--port N] [--no-open] [--open-section S]");
  std::optional<std::string> section = args.value("--open-section");
  if (section &&
      std::find(std::begin(kSections), std::end(kSections), *section) == std::end(kSections)) {
    throw usageError(
        "zelk ui: the sections are insights, sources, proposals, settings and "
        "sensitive, not \"" +
        *section + "\"");
  }
  const bool open = !args.has("--no-open");
  uint16_t port = chosenPort(args);

  // This check comes after validation, so bad options still fail. It comes before listening, so a
  // second run never competes for the port.
  if (std::optional<Instance> running = runningInstance()) {
    std::string url = address(running->port, running->token);
    std::cout << url << std::endl;
    std::cerr << "zelk ui: already running (process " << running->pid << "); "
              << (open ? "opening it" : "its address is above") << "\n";
    // The section is added only to the URL given to the browser; the printed address stays without
    // it.
    if (open) openBrowser(url + (section ? "&section=" + *section : ""));
    return kExitOK;
  }

  dashboard::DashboardAPI::Options options;
  options.ledgerPath = ActivityLedger::defaultPath();
  // Each endpoint URL is checked with JudgeEndpoint::parse. The string alternative of its result
  // is the rejection reason and is returned as the message; nullopt means the URL passed.
  options.endpointCheck = [](const std::string& url) -> std::optional<std::string> {
    auto parsed = JudgeEndpoint::parse(url);
    if (auto* why = std::get_if<std::string>(&parsed)) return *why;
    return std::nullopt;
  };
  const std::string token = DashboardServer::newToken();
  DashboardServer server(port, token, std::move(options));
  // A returned failure carries the errno. EADDRINUSE gets its own advice, and any other errno is
  // reported through strerror.
  if (std::optional<Loopback::ListenFailure> failure = server.listen()) {
    if (failure->error == EADDRINUSE) {
      throw problem("port " + std::to_string(port) +
                    " is taken by another program; start the dashboard on another one with "
                    "zelk ui --port N");
    }
    throw problem("can't listen on 127.0.0.1:" + std::to_string(port) + ": " +
                  std::strerror(failure->error));
  }
  const std::string path = instancePath();
  platform::createDirectories(platform::supportDir());
  JSONObject instance{
      {"pid", (long long)::getpid()}, {"port", (long long)server.port()}, {"token", token}};
  // A failed write is only a warning: the dashboard still runs, but a second zelk ui won't find
  // it.
  if (!platform::writeFileAtomically(path, JSONValue(instance).encode() + "\n")) {
    std::cerr << "zelk ui: can't write " << path << "; a second zelk ui won't find this one\n";
  }
  const std::string url = address(server.port(), token);
  std::cout << url << std::endl;
  if (open) openBrowser(url + (section ? "&section=" + *section : ""));

  // When stop is requested, the callback calls server.stop(), which lets serve() return. If stop
  // was already requested, std::stop_callback runs the callback immediately when it is
  // constructed.
  std::stop_token stop = InterruptWatch::stopInstead();
  std::stop_callback onStop(stop, [&server] { server.stop(); });
  server.serve();
  // Only our own file goes: another run may have replaced it.
  if (std::optional<Instance> still = readInstance(); still && still->token == token) {
    ::unlink(path.c_str());
  }
  std::cerr << "zelk ui: stopped\n";
  return kExitOK;
}

}  // namespace zelk::companion
