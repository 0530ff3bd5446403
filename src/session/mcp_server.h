// The MCP endpoint: the handshake, the tool list and tool calls, over stdio or for a transport.
// One instance serves one connection; handle() is called by one thread at a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_rpc.h"
#include "tools/tool_call.h"

namespace zelk {

class MCPServer {
 public:
  // Lines longer than this are answered with the parse error and skipped.
  static constexpr size_t kMaxLineBytes = 67108864;
  static constexpr const char* kWebsite = "https://zelk.app";

  explicit MCPServer(bool negotiateVersion = false) : negotiateVersion_(negotiateVersion) {}

  // Serves input until its end: one request per line, one response line per request with an id.
  // Tool calls run one at a time, in order, on a worker thread while this thread goes on
  // reading: "ping" and "tools/list" are answered at once, "notifications/cancelled" stops the
  // call it names (which then gets no response), and a call whose "_meta" holds a
  // "progressToken" gets "notifications/progress" lines. At the end of input the requests already
  // read are answered if they finish within a second; then the running call is cancelled, and
  // one that does not stop soon ends the process, so the process is gone within two seconds.
  void run(int inputFd = 0, int outputFd = 1);
  // One input line (its line ending already removed) to the line to write, if any.
  std::optional<std::string> respond(std::string_view line);
  std::optional<JSONRPCResponse> handle(const JSONRPCRequest& request);
  // The encoded response to "ping" and "tools/list", which touch no tool, ledger or numbering and
  // so may be answered on any thread at once; nullopt for every other request. The same bytes as
  // handle(request)->encode().
  static std::optional<std::string> immediateAnswer(const JSONRPCRequest& request);
  // Called with the call once it is built (to follow or cancel it) and with nullptr when it
  // ends.
  using CallWatcher = std::function<void(ToolCall*)>;
  // The response, or nullopt when the call was cancelled (a cancelled request gets none).
  std::optional<JSONRPCResponse> handleToolCall(const JSONRPCRequest& request,
                                                const CallWatcher& watcher = nullptr);

  // The name the ledger records for a client that reported this name.
  static std::string clientName(const std::string& reported);
  // The same with the process lookups supplied (for tests): parent of a pid, exe of a pid.
  static std::string clientName(const std::string& reported,
                                const std::function<std::optional<pid_t>(pid_t)>& parentOf,
                                const std::function<std::optional<std::string>(pid_t)>& exeOf,
                                pid_t self);

  static std::string instructions();
  // The version this build reports to clients and on --version.
  static constexpr const char* kVersion = "1.0.0";
  static JSONValue serverInfo();

 private:
  JSONValue initialize(const std::optional<JSONValue>& params);

  bool negotiateVersion_;
};

}  // namespace zelk
