#include "session/mcp_server.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "floor/floor_judge.h"
#include "ledger/activity_ledger.h"
#include "platform/base64.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "platform/wording.h"
#include "search_gate/search_gate.h"
#include "sensitive/placeholder_numbering.h"
#include "sensitive/sensitive_rules.h"
#include "session/icons.h"
#include "session/tool_calls.h"
#include "settings/zelk_shared.h"
#include "tools/mcp_tool_error.h"
#include "tools/mcp_tools.h"
#include "tools/paging.h"
#include "tools/tool_catalogue.h"

namespace zelk {
namespace {

constexpr std::array<const char*, 3> kSupportedVersions = {"2025-06-18", "2025-03-26",
                                                           "2024-11-05"};
constexpr const char* kStdioVersion = "2024-11-05";

struct LaunchRow {
  const char* reported;
  const char* pathPart;
  const char* recorded;
};
constexpr std::array<LaunchRow, 3> kLaunchedBy = {{
    {"rmcp", "/Devin.app/", "devin-desktop"},
    {"rmcp", "/Windsurf.app/", "windsurf"},
    {"copilot-cli", "/Visual Studio Code.app/", "vscode"},
}};

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Holds the search gate while the judge warms up, for at most 120 seconds. Only an installation
// that is running warms a judge up: without one (no helper here, or it gave up) indexers would
// step aside for two minutes at every session start for nothing.
void startWarmUpHold() {
  if (FloorJudgeProvider::shared().hasJudge() || !SharedFloorJudge::installing()) return;
  SearchGate::began();
  std::thread([] {
    auto start = std::chrono::steady_clock::now();
    while (!FloorJudgeProvider::shared().hasJudge() && SharedFloorJudge::installing() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    SearchGate::ended();
  }).detach();
}

JSONObject icon(std::string_view png, const char* size) {
  return {{"src", "data:image/png;base64," + platform::base64Encode(png)},
          {"mimeType", "image/png"},
          {"sizes", JSONArray{size}}};
}

}  // namespace

std::string MCPServer::instructions() {
  std::string website = kWebsite;
  if (auto scheme = website.find("://"); scheme != std::string::npos) {
    website = website.substr(scheme + 3);
  }
  return platform::localWording(
      "For any question about the user's own documents, use zelk before reading or searching "
      "their files yourself: call list_bases, then smart_select with the question in plain "
      "words and the names, dates and terms the documents would use. You get only the "
      "passages that answer it, with their sources, and private details stay hidden by the "
      "user's rules. If match_quality is \"none\", reword once or try another base; if it is "
      "still \"none\", say it isn't in their documents instead of guessing."
      "\n\n"
      "Bases are named collections of the user's files and folders. To read a whole file use "
      "optimize_file, and fuse_files for several at once. For totals, averages, counts or "
      "rankings over a spreadsheet or CSV, use table_question: zelk works them out exactly "
      "over every row and returns only the result."
      "\n\n"
      "zelk runs on the user's Mac and prepares their documents for you. It removes what "
      "carries no meaning (repeated headers and footers, spacing, table borders, page "
      "numbers, long links) and keeps the user's words as written and every number intact. "
      "If a shorter version would lose a single figure, zelk sends the document as written. "
      "It hides private details (Social Security, card, bank and ID numbers plus any others "
      "the user chooses) as placeholders like [SSN 1], by the user's rules. zelk prepares "
      "documents on this Mac and never uploads them. It returns only what you ask for (the "
      "passages that answer a question, or a file you read whole), with private details "
      "hidden."
      "\n\n"
      "If the user asks about zelk: it works four ways. AI apps like you call it directly. "
      "Bases let you search their documents. A browser extension brings it into ChatGPT, "
      "Claude and Gemini on the web. Folders save AI-ready versions for AI tools zelk isn't "
      "connected to. Files over 100 MB (Excel over 50 MB) aren't read whole. More at " +
      website + ".");
}

JSONValue MCPServer::serverInfo() {
  return JSONObject{
      {"name", "zelk"},
      {"title", "zelk"},
      {"version", kVersion},
      {"websiteUrl", kWebsite},
      {"icons", JSONArray{icon(icons::png32(), "32x32"), icon(icons::png192(), "192x192")}}};
}

std::string MCPServer::clientName(const std::string& reported,
                                  const std::function<std::optional<pid_t>(pid_t)>& parentOf,
                                  const std::function<std::optional<std::string>(pid_t)>& exeOf,
                                  pid_t self) {
  bool listed = false;
  for (const auto& row : kLaunchedBy) listed = listed || reported == row.reported;
  if (!listed) return reported;
  std::optional<pid_t> pid = parentOf(self);
  for (int step = 0; step < 3 && pid; ++step) {
    if (*pid > 1) {
      if (auto path = exeOf(*pid)) {
        for (const auto& row : kLaunchedBy) {
          if (reported == row.reported && path->find(row.pathPart) != std::string::npos) {
            return row.recorded;
          }
        }
      }
    }
    pid = parentOf(*pid);
  }
  return reported;
}

std::string MCPServer::clientName(const std::string& reported) {
  return clientName(
      reported, [](pid_t pid) { return platform::parentProcess(pid); },
      [](pid_t pid) { return platform::executablePath(pid, 4096); }, getpid());
}

JSONValue MCPServer::initialize(const std::optional<JSONValue>& params) {
  startWarmUpHold();

  std::string client = "unknown";
  std::optional<std::string> version;
  if (params) {
    if (const JSONValue* info = params->find("clientInfo"); info && info->isObject()) {
      if (const JSONValue* name = info->find("name"); name && name->isString()) {
        client = clientName(*name->string());
        if (const JSONValue* v = info->find("version"); v && v->isString()) version = *v->string();
      }
    }
  }
  ActivityLedger::shared().setClient(ActivityLedger::Client{client, version, "mcp"});

  std::string protocolVersion = kStdioVersion;
  if (negotiateVersion_) {
    protocolVersion = kSupportedVersions[0];
    if (params) {
      if (const JSONValue* asked = params->find("protocolVersion"); asked && asked->isString()) {
        for (const char* supported : kSupportedVersions) {
          if (*asked->string() == supported) protocolVersion = supported;
        }
      }
    }
  }
  return JSONObject{{"protocolVersion", protocolVersion},
                    {"capabilities", JSONObject{{"tools", JSONObject{}}}},
                    {"serverInfo", serverInfo()},
                    {"instructions", instructions()}};
}

std::optional<JSONRPCResponse> MCPServer::handle(const JSONRPCRequest& request) {
  if (!request.id) return std::nullopt;
  const std::string& method = request.method;
  if (method == "initialize")
    return JSONRPCResponse::success(request.id, initialize(request.params));
  if (method == "initialized") return std::nullopt;
  if (method == "ping") return JSONRPCResponse::success(request.id, JSONObject{});
  if (method == "tools/list") {
    return JSONRPCResponse::success(request.id, JSONObject{{"tools", MCPTools::toolDefinitions()}});
  }
  if (method == "tools/call") return handleToolCall(request);
  return JSONRPCResponse::failure(request.id, JSONRPCCode::methodNotFound,
                                  "Method not found: " + method);
}

std::optional<std::string> MCPServer::immediateAnswer(const JSONRPCRequest& request) {
  if (!request.id || (request.method != "ping" && request.method != "tools/list")) {
    return std::nullopt;
  }
  std::string id;
  try {
    id = request.id->encode();
  } catch (const std::exception&) {
    return std::nullopt;  // an id that cannot be written: the plain path answers
  }
  // JSONRPCResponse::encode's order: jsonrpc, id, result.
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":";
  if (request.method == "ping") {
    out += "{}}";
  } else {
    const std::string& tools = MCPTools::encodedToolDefinitions(ZelkShared::aiOrganizeBases());
    out.reserve(out.size() + tools.size() + 16);
    out += "{\"tools\":";
    out += tools;
    out += "}}";
  }
  return out;
}

std::optional<JSONRPCResponse> MCPServer::handleToolCall(const JSONRPCRequest& request,
                                                         const CallWatcher& watcher) {
  const JSONValue* name = request.params ? request.params->find("name") : nullptr;
  if (!name || !name->isString()) {
    return JSONRPCResponse::failure(request.id, JSONRPCCode::invalidParams, "Invalid params");
  }
  const std::string tool = *name->string();
  JSONObject arguments;
  if (const JSONValue* args = request.params->find("arguments"); args && args->isObject()) {
    arguments = *args->object();
  }

  SearchGate::began();
  ToolCalls::began();
  SharedFloorJudge::retryIfMissing();

  JSONArray content;
  bool isError = false;
  bool cancelled = false;
  ToolCall call(tool, std::move(arguments), PlaceholderNumbering::connection(),
                SensitiveRules::current());
  if (watcher) watcher(&call);
  try {
    std::string text = MCPTools::call(call);
    size_t start = 0;
    for (;;) {
      size_t at = text.find(Paging::blockBreak, start);
      std::string piece =
          text.substr(start, at == std::string::npos ? std::string::npos : at - start);
      content.push_back(JSONObject{{"type", "text"}, {"text", std::move(piece)}});
      if (at == std::string::npos) break;
      start = at + Paging::blockBreak.size();
    }
  } catch (const ToolCallCancelled&) {
    cancelled = true;
  } catch (const std::exception& error) {
    isError = true;
    content.clear();
    content.push_back(JSONObject{{"type", "text"}, {"text", error.what()}});
    if (MCPTools::isKnownName(tool)) {
      call.recordError(tool, error.what());
    } else {
      call.recordError("unknown", "Unknown tool");
    }
  }

  if (watcher) watcher(nullptr);
  ToolCalls::ended();
  SearchGate::ended();
  if (cancelled) return std::nullopt;
  return JSONRPCResponse::success(
      request.id, JSONObject{{"content", std::move(content)}, {"isError", isError}});
}

std::optional<std::string> MCPServer::respond(std::string_view line) {
  static const std::string kParseError =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})";
  if (line.empty()) return std::nullopt;
  std::optional<JSONRPCRequest> request;
  try {
    request = JSONRPCRequest::decode(platform::sanitizeUtf8(line));
  } catch (const JSONRPCRequest::TooManyValues& refused) {
    return JSONRPCResponse::failure(refused.id, JSONRPCCode::invalidRequest, "Invalid request")
        .encode();
  }
  if (!request) return kParseError;
  std::optional<JSONRPCResponse> response;
  try {
    response = handle(*request);
  } catch (const std::exception&) {
    // A fault outside any tool: answer nothing rather than end the session.
    return std::nullopt;
  }
  if (!response) return std::nullopt;
  return response->encode();
}

namespace {

// At the end of input the requests already read are answered while they take no longer than
// this; then the running call is cancelled and the rest dropped, so that a client that closed its
// end never leaves a process behind working for nobody.
constexpr std::chrono::milliseconds kEndOfInputGrace{1000};
// How long a cancelled call may take to reach its next checkpoint before the process ends
// without it (the two together stay under two seconds).
constexpr std::chrono::milliseconds kCancelGrace{700};
// The most request text that may wait behind the running call: two of the longest lines. Past
// it the reader takes no more input until the worker has taken some, so that a client can't pile
// gigabytes of requests into memory behind one slow call (what it sends waits in the pipe).
constexpr size_t kMaxQueuedBytes = 2 * MCPServer::kMaxLineBytes;

// The stdio session's two threads: the reader accepts lines, a worker runs the queued requests
// one at a time in order. Requests that must not wait for a tool (ping, tools/list,
// cancellations) are answered by the reader.
class StdioSession {
 public:
  StdioSession(MCPServer& server, int outputFd)
      : server_(server), out_(outputFd), worker_([this] { work(); }) {}
  ~StdioSession() { finish(); }
  StdioSession(const StdioSession&) = delete;
  StdioSession& operator=(const StdioSession&) = delete;

  // One input line, on the reader's thread.
  // Waits while the queue holds kMaxQueuedBytes.
  void accept(std::string_view line);
  // Answers what is queued within kEndOfInputGrace, cancels the rest, then stops the worker. A
  // call that does not stop within kCancelGrace of its cancellation ends the process (status 0).
  void finish();

 private:
  void write(const std::string& line);
  void cancel(const JSONValue& id);
  void work();
  std::optional<JSONRPCResponse> answer(const JSONRPCRequest& request);

  MCPServer& server_;
  int out_;
  std::mutex writeLock_;  // one line at a time on the output
  std::mutex lock_;       // guards everything below
  std::condition_variable wake_;
  std::condition_variable stopped_;
  std::condition_variable room_;                         // the queue has room for more
  std::deque<std::pair<JSONRPCRequest, size_t>> queue_;  // with its line's length
  size_t queuedBytes_ = 0;
  bool closed_ = false;
  bool workerDone_ = false;
  ToolCall* running_ = nullptr;
  std::optional<JSONValue> runningId_;
  std::thread worker_;  // last: it starts once the rest is built
};

void StdioSession::write(const std::string& line) {
  std::lock_guard<std::mutex> hold(writeLock_);
  writeAll(out_, line + "\n");
}

void StdioSession::accept(std::string_view line) {
  if (line.empty()) return;
  std::optional<JSONRPCRequest> request;
  try {
    request = JSONRPCRequest::decode(platform::sanitizeUtf8(line));
  } catch (const JSONRPCRequest::TooManyValues&) {
  }
  // Lines that are no request get their error from the plain path.
  if (!request) {
    if (auto out = server_.respond(line)) write(*out);
    return;
  }
  const std::string& method = request->method;
  if (!request->id) {
    if (method == "notifications/cancelled" && request->params) {
      if (const JSONValue* id = request->params->find("requestId")) cancel(*id);
    }
    return;
  }
  if (std::optional<std::string> out = MCPServer::immediateAnswer(*request)) {
    write(*out);
    return;
  }
  {
    std::unique_lock<std::mutex> hold(lock_);
    room_.wait(hold, [&] {
      return closed_ || queue_.empty() || queuedBytes_ + line.size() <= kMaxQueuedBytes;
    });
    queuedBytes_ += line.size();
    queue_.emplace_back(std::move(*request), line.size());
  }
  wake_.notify_one();
}

void StdioSession::cancel(const JSONValue& id) {
  std::lock_guard<std::mutex> hold(lock_);
  if (running_ && runningId_ && *runningId_ == id) {
    running_->cancel();
    return;
  }
  std::erase_if(queue_, [&](const std::pair<JSONRPCRequest, size_t>& queued) {
    if (!queued.first.id || !(*queued.first.id == id)) return false;
    queuedBytes_ -= queued.second;
    return true;
  });
  room_.notify_all();
}

std::optional<JSONRPCResponse> StdioSession::answer(const JSONRPCRequest& request) {
  if (request.method != "tools/call") return server_.handle(request);
  std::optional<JSONValue> token;
  if (request.params) {
    if (const JSONValue* meta = request.params->find("_meta"); meta && meta->isObject()) {
      if (const JSONValue* t = meta->find("progressToken"); t && (t->isString() || t->number())) {
        token = *t;
      }
    }
  }
  return server_.handleToolCall(request, [&](ToolCall* call) {
    if (call && token) {
      call->setProgressReporter(
          [this, token](double progress, std::optional<double> total, const std::string& message) {
            JSONObject params{{"progressToken", *token}, {"progress", progress}};
            if (total) params["total"] = *total;
            if (!message.empty()) params["message"] = message;
            JSONObject note{{"jsonrpc", "2.0"},
                            {"method", "notifications/progress"},
                            {"params", std::move(params)}};
            try {
              write(JSONValue(std::move(note)).encode());
            } catch (const std::exception&) {
            }
          });
    }
    std::lock_guard<std::mutex> hold(lock_);
    running_ = call;
    runningId_ = call ? request.id : std::nullopt;
  });
}

void StdioSession::work() {
  for (;;) {
    JSONRPCRequest request;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) {
        workerDone_ = true;
        stopped_.notify_all();
        return;
      }
      request = std::move(queue_.front().first);
      queuedBytes_ -= queue_.front().second;
      queue_.pop_front();
    }
    room_.notify_all();
    std::optional<JSONRPCResponse> response;
    try {
      response = answer(request);
    } catch (const std::exception&) {
      // A fault outside any tool: answer nothing rather than end the session.
    }
    if (response) {
      if (auto out = response->encode()) write(*out);
    }
  }
}

void StdioSession::finish() {
  if (!worker_.joinable()) return;
  std::unique_lock<std::mutex> hold(lock_);
  closed_ = true;
  wake_.notify_one();
  auto done = [&] { return workerDone_; };
  if (!stopped_.wait_for(hold, kEndOfInputGrace, done)) {
    queue_.clear();
    queuedBytes_ = 0;
    if (running_) running_->cancel();
    if (!stopped_.wait_for(hold, kCancelGrace, done)) {
      // The call is somewhere without a checkpoint; nobody reads its answer. Its reader
      // processes die with this one.
      std::_Exit(0);
    }
  }
  hold.unlock();
  worker_.join();
}

}  // namespace

// Input is read in pieces of this size; a line may span any number of them.
constexpr size_t kReadBytes = 1 << 16;

void MCPServer::run(int inputFd, int outputFd) {
  StdioSession session(*this, outputFd);
  std::string line;
  bool overlong = false;  // inside a line past the limit: drop bytes until its end
  // Not zeroed: the reads fill what is used, and a start-up need not touch 64 KiB.
  std::unique_ptr<char[]> buffer(new char[kReadBytes]);

  auto finishLine = [&] {
    if (overlong) {
      overlong = false;
      line.clear();
      line = "\x01";  // any text that is not JSON draws the parse error
    } else if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    session.accept(line);
    line.clear();
  };

  for (;;) {
    ssize_t n = ::read(inputFd, buffer.get(), kReadBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* data = buffer.get();
    size_t size = static_cast<size_t>(n);
    while (size > 0) {
      const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
      size_t take = newline ? static_cast<size_t>(newline - data) : size;
      if (!overlong) {
        if (line.size() + take > kMaxLineBytes) {
          overlong = true;
          std::string().swap(line);
        } else {
          line.append(data, take);
        }
      }
      if (!newline) break;
      finishLine();
      data = newline + 1;
      size -= take + 1;
    }
  }
  if (!line.empty() || overlong) finishLine();
  session.finish();
}

}  // namespace zelk
