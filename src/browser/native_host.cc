/*
 * Serves the browser extension over the native-messaging pipe. run() checks the caller's origin,
 * then reads length-prefixed JSON requests one at a time and passes each to handle(), which
 * dispatches on "type" to a handler. The reply is written back, and split into numbered part
 * messages when it is too large. optimize writes the sent file into a scratch folder, optimizes it
 * and keeps the text in a short list of held results under a random id, which render and used look
 * up later. Search-like handlers hold the search gate and tag the activity ledger with the
 * requesting site. hello starts a background warm-up of the bases, one at a time.
 */
#include "browser/native_host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "bases/base_manager.h"
#include "browser/extension_optimize.h"
#include "ledger/activity_ledger.h"
#include "optimize/optimizer.h"
#include "platform/base64.h"
#include "platform/lazy_module.h"
#include "platform/notifier.h"
#include "platform/paths.h"
#include "platform/uuid.h"
#include "platform/wording.h"
#include "search_gate/search_gate.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/placeholder_numbering.h"
#include "sensitive/sensitive_data.h"
#include "sensitive/sensitive_rules.h"
#include "settings/zelk_shared.h"
#include "tools/all_bases_search.h"
#include "tools/mcp_tool_error.h"
#include "tools/mcp_tools.h"
#include "tools/tool_call.h"

// The process environment, passed unchanged to the spawned app.
extern char** environ;

namespace zelk {
namespace {

constexpr const char* kNotAllowed = "This extension isn't allowed to use zelk for Mac.";
constexpr const char* kUnknownRequest = "Unknown request.";
// Until the program carries a bundle version of its own, the extension sees the app's first.
constexpr const char* kAppVersion = "1.0";
// A `zelk ui` still running after this long is the app itself, up and showing the section; one
// that hands the request to a running app and ends does so well within it.
constexpr std::chrono::milliseconds kOpenSettle{2000};

// Null when the key is absent; the pointer is valid only as long as the object it points into.
const JSONValue* member(const JSONObject& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

// Nullopt both when the key is absent and when its value is not a string, so callers treat a wrong
// type like a missing field.
std::optional<std::string> text(const JSONObject& object, const std::string& key) {
  const JSONValue* value = member(object, key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->string();
}

// A whole number, as JSON carries integers.
std::optional<int64_t> integer(const JSONObject& object, const std::string& key) {
  const JSONValue* value = member(object, key);
  if (!value || !value->isNumber()) return std::nullopt;
  double d = *value->number();
  // Rejects NaN, infinities, fractions and magnitudes above 2^53, where a double stops holding
  // every integer exactly: 42.0 gives 42, while 42.5 gives nullopt.
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9007199254740992.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

// Keeps only the string items of the array and drops the others; an absent or non-array value
// gives an empty list.
std::vector<std::string> texts(const JSONObject& object, const std::string& key) {
  std::vector<std::string> out;
  const JSONValue* value = member(object, key);
  if (!value || !value->isArray()) return out;
  for (const JSONValue& item : *value->array()) {
    if (item.isString()) out.push_back(*item.string());
  }
  return out;
}

// The host of a site's address ("https://www.chat.example.com/c/1" gives "www.chat.example.com");
// the text itself when it is no address with a host.
std::string hostOf(const std::string& site) {
  size_t scheme = site.find("://");
  if (scheme == std::string::npos || scheme == 0) return site;
  std::string authority = site.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // A bracketed IPv6 literal holds colons of its own, so the port is cut after the closing bracket
  // rather than at the first colon.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    authority = close == std::string::npos ? authority : authority.substr(0, close + 1);
  } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
    authority.erase(colon);
  }
  return authority.empty() ? site : authority;
}

// Wraps a tool's answer as a reply. An answer that is a JSON object is used as it is; unparseable
// text or a non-object value becomes {"text": answer}. The type is set last, so it overwrites any
// "type" the answer carried.
JSONObject passthrough(const std::string& answer, const std::string& type) {
  JSONObject reply;
  try {
    JSONValue value = JSONValue::parse(answer);
    if (value.isObject()) reply = std::move(*value.object());
  } catch (const std::exception&) {
  }
  if (reply.empty()) reply["text"] = answer;
  reply["type"] = type;
  return reply;
}

// Each tool call from the extension uses the connection's placeholder numbering and the sensitive
// rules current at the time of the call.
ToolCall toolCall(const std::string& tool, JSONObject arguments) {
  return ToolCall(tool, std::move(arguments), PlaceholderNumbering::connection(),
                  SensitiveRules::current());
}

// One search hold for the length of a request that the user waits for.
struct SearchHold {
  // Begins on construction and ends on destruction, so the gate is released even when a handler
  // returns early or throws. Copying is deleted so that each begin is ended exactly once.
  SearchHold() { SearchGate::began(); }
  ~SearchHold() { SearchGate::ended(); }
  SearchHold(const SearchHold&) = delete;
  SearchHold& operator=(const SearchHold&) = delete;
};

// The sensitive values of the optimized text per category the rules do not turn off.
JSONArray found(const std::string& optimized, const SensitiveRules& rules) {
  // Keyed by the category's string name, so the list comes out sorted by that name, with each
  // category once and its total.
  std::map<std::string, std::pair<SensitiveCategory, int>> counts;  // ordered by raw value
  for (const SensitiveData::Finding& finding : SensitiveData::detect(optimized, rules)) {
    // Categories the rules turn off are detected but not listed.
    if (rules.actionFor(finding.category) == SensitiveAction::off) continue;
    auto& entry = counts[std::string(toString(finding.category))];
    entry.first = finding.category;
    ++entry.second;
  }
  JSONArray list;
  for (const auto& [raw, entry] : counts) {
    list.push_back(JSONObject{{"category", raw},
                              {"placeholder", std::string(placeholderLabel(entry.first))},
                              {"count", entry.second},
                              {"action", std::string(toString(rules.actionFor(entry.first)))}});
  }
  return list;
}

// Copies the map's per-category summary into a JSON object of counts.
JSONObject countsByType(const PlaceholderMap& map) {
  JSONObject out;
  for (const auto& [category, count] : map.summary()) out[category] = count;
  return out;
}

// A folder of its own in the temporary folder, removed with what it holds when the object goes.
class ScratchFolder {
 public:
  // The random UUID in the name keeps separate hosts apart. create_directories throws
  // filesystem_error when the folder cannot be made, and optimize turns that into an error reply.
  ScratchFolder()
      : path_(std::filesystem::temp_directory_path() / ("zelk-ext-" + platform::randomUUID())) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    // Uses the error_code overload so the destructor never throws; a folder that cannot be removed
    // is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Starts `{program} ui --open-section {section}` in a session of its own; true when it started
// and has not failed by the time it settles.
bool launchSection(const std::string& program, const std::string& section) {
  // Each init is paired with a destroy after the spawn, whatever the spawn's result.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Its output must never reach the browser's pipe.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // POSIX_SPAWN_SETSID starts the child in a new session, apart from the host's session and
  // terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<std::string> args{program, "ui", "--open-section", section};
  std::vector<char*> argv;
  // argv points into args, which must outlive the spawn call; the list ends with the required null
  // pointer.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // rc is the spawn's own error, for example when the program file is missing or cannot be run.
  if (rc != 0) return false;
  // Polls every 20 ms for up to kOpenSettle. An exit with status 0 in that time counts as success.
  // Any other exit, a death by signal, or a waitpid error other than an interrupt counts as
  // failure.
  auto deadline = std::chrono::steady_clock::now() + kOpenSettle;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: the app itself; reaped when it ends.
  std::thread([pid] {
    int status;
    // Retries waits cut short by a signal; any other error ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

// Loops because a pipe read may return fewer bytes than asked. End of input (0) or an error other
// than EINTR gives false, and any bytes already read are discarded.
bool readExactly(int fd, char* into, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, into + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Built once on first use; open() falls back to the first entry.
const std::vector<std::string>& NativeHost::sections() {
  static const std::vector<std::string> names{"insights", "sources", "settings", "sensitive"};
  return names;
}

NativeHost::NativeHost(std::string origin, size_t maxPart)
    : origin_(std::move(origin)), maxPart_(maxPart) {}

NativeHost::~NativeHost() {
  if (warmer_.joinable()) warmer_.join();
}

// The comparison is exact, trailing slash included, so the origin without the slash or with a path
// is refused. extensionDevIDs() is queried on every call.
bool NativeHost::allowed(const std::string& origin) {
  std::vector<std::string> ids{kBuiltInID};
  for (std::string& id : ZelkShared::extensionDevIDs()) ids.push_back(std::move(id));
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return origin == "chrome-extension://" + id + "/";
  });
}

JSONObject NativeHost::error(const std::string& message) {
  return JSONObject{{"type", "error"}, {"message", message}};
}

std::optional<std::string> NativeHost::readMessage(int fd) {
  unsigned char prefix[4];
  if (!readExactly(fd, reinterpret_cast<char*>(prefix), 4)) return std::nullopt;
  // The prefix is assembled little-endian: bytes 10 00 00 00 give 16, and 00 00 00 04 give
  // 67108864, the largest length accepted.
  uint32_t length = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                    static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
  // A zero length ends run()'s loop just as end of input does.
  if (length == 0 || length > kMaxMessageBytes) return std::nullopt;
  std::string bytes(length, '\0');
  if (!readExactly(fd, bytes.data(), length)) return std::nullopt;
  return bytes;
}

bool NativeHost::writeMessage(int fd, std::string_view bytes) {
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  std::string framed;
  framed.reserve(bytes.size() + 4);
  // Emits the length low byte first, mirroring readMessage: a 16-byte body gets the prefix 10 00
  // 00 00.
  for (int shift = 0; shift < 32; shift += 8) framed += static_cast<char>((length >> shift) & 0xFF);
  framed.append(bytes);
  // Prefix and body go out as one buffer, resumed after partial writes and interrupts; a zero or
  // failed write reports that the reader has gone.
  size_t done = 0;
  while (done < framed.size()) {
    ssize_t n = ::write(fd, framed.data() + done, framed.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::vector<std::string> NativeHost::messagesFor(const JSONObject& reply) const {
  std::string json;
  try {
    // Encoding can throw; the reply is then dropped and nothing is sent for it.
    json = JSONValue(reply).encode();
  } catch (const std::exception&) {
    return {};
  }
  if (json.size() <= maxPart_) return {std::move(json)};
  // Cut between characters: a UTF-8 continuation byte never starts a piece.
  std::vector<std::string> pieces;
  std::string piece;
  // Worked case with ASCII text: a 1,000,000-byte encoding exceeds the default maxPart of 900000.
  // A piece closes as soon as it passes kPieceBytes, so the text splits into pieces of 450000,
  // 450000 and 100000 bytes.
  for (size_t i = 0; i < json.size();) {
    size_t length = 1;
    // Takes in the continuation bytes that follow a lead byte, so a multibyte character is
    // appended as one unit.
    while (i + length < json.size() &&
           (static_cast<unsigned char>(json[i + length]) & 0xC0) == 0x80)
      ++length;
    piece.append(json, i, length);
    i += length;
    if (piece.size() > kPieceBytes) pieces.push_back(std::move(piece)), piece.clear();
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  // Each part carries the reply's id, or null when it has none, so the extension can join the
  // parts. run() sets that id before sending. Parts are numbered from 1.
  JSONValue id = nullptr;
  if (auto it = reply.find("id"); it != reply.end()) id = it->second;
  std::vector<std::string> messages;
  for (size_t i = 0; i < pieces.size(); ++i) {
    JSONObject part{{"id", id},
                    {"type", "part"},
                    {"part", i + 1},
                    {"of", pieces.size()},
                    {"data", std::move(pieces[i])}};
    messages.push_back(JSONValue(std::move(part)).encode());
  }
  return messages;
}

int NativeHost::run(int in, int out) {
  // Stops at the first failed write, so the rest of that reply's parts are not sent; the read loop
  // still goes on.
  auto send = [&](const JSONObject& reply) {
    for (const std::string& message : messagesFor(reply)) {
      if (!writeMessage(out, message)) return;
    }
  };
  // The origin is checked once, before any message is read. A refused caller gets one error reply,
  // and the function returns 1.
  if (!allowed(origin_)) {
    send(error(kNotAllowed));
    return 1;
  }
  while (std::optional<std::string> bytes = readMessage(in)) {
    JSONObject request;
    try {
      JSONValue value = JSONValue::parse(*bytes);
      if (value.isObject()) request = std::move(*value.object());
    } catch (const std::exception&) {
    }
    // Unparseable or non-object messages become an "invalid" request, which handle() answers with
    // the unknown-request error.
    if (request.empty()) request["type"] = "invalid";
    std::optional<JSONValue> id;
    if (auto it = request.find("id"); it != request.end()) id = it->second;
    JSONObject reply = handle(request, send);
    // The request's id, of any JSON type, is copied onto the reply. Without one, the reply's own
    // "id" key is removed, so an id from a tool answer never reaches the extension in its place.
    if (id) {
      reply["id"] = *id;
    } else {
      reply.erase("id");
    }
    send(reply);
  }
  return 0;
}

// Any std::exception from a handler becomes an error reply carrying its message.
JSONObject NativeHost::handle(const JSONObject& message, const Sink& early) {
  const std::string type = text(message, "type").value_or("");
  try {
    if (type == "hello") return hello(message);
    if (type == "optimize") return optimize(message);
    if (type == "render") return render(message);
    if (type == "list_bases") return listBases();
    if (type == "query") return query(message);
    if (type == "query_all") return queryAll(message, early);
    if (type == "used") return used(message);
    if (type == "open") return open(message);
    return error(kUnknownRequest);
  } catch (const std::exception& failure) {
    return error(failure.what());
  }
}

void NativeHost::setClient(const JSONValue* site) const {
  std::string name = "extension";
  if (site && site->isString()) {
    std::string host = hostOf(*site->string());
    if (host.rfind("www.", 0) == 0) host.erase(0, 4);
    name = "site:" + host;
  }
  ActivityLedger::shared().setClient(ActivityLedger::Client{name, extensionVersion_, "extension"});
}

// A linear search; the list holds at most kMaxResults entries.
const NativeHost::Held* NativeHost::held(const std::string& id) const {
  for (const Held& entry : results_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

JSONObject NativeHost::hello(const JSONObject& message) {
  // Reset on each hello, so a hello without the field clears the version that later ledger entries
  // carry.
  extensionVersion_ = text(message, "extension_version");
  BaseManager& manager = BaseManager::shared();
  // Reloads the bases so the count in the reply reflects the current list.
  manager.reload();
  // Only one warm-up runs at a time. A finished earlier thread is joined before reuse, because
  // assigning to a joinable std::thread terminates the program.
  if (!warming_->load()) {
    if (warmer_.joinable()) warmer_.join();
    warming_->store(true);
    // The lambda holds its own share of the flag, so clearing it does not depend on this host
    // object.
    warmer_ = std::thread([warming = warming_] {
      try {
        MCPTools::warmAllBases();
      } catch (const std::exception&) {
        // A head start only: the first question reads what it needs.
      }
      warming->store(false);
    });
  }
  return JSONObject{{"type", "hello"},
                    {"app", "zelk for Mac"},
                    {"version", kAppVersion},
                    {"bases", manager.bases().size()},
                    {"review_before", ZelkShared::reviewBeforeCopying()}};
}

JSONObject NativeHost::optimize(const JSONObject& message) {
  // The hold spans the whole request: writing the file, optimizing it and building the reply.
  SearchHold hold;
  std::optional<std::string> name = text(message, "name");
  std::optional<std::string> data = text(message, "data");
  std::optional<std::string> bytes = data ? platform::base64Decode(*data) : std::nullopt;
  // A missing name, missing data and data that fails to decode all give the same error.
  if (!name || !bytes) return error("Send a file name and its contents.");
  // The file lands in the scratch folder under its own last name only, whatever folders the name
  // holds.
  std::string fileName = platform::lastPathComponent(*name);
  // A name that reduces to nothing, "." or ".." names no file inside the folder, so it is refused.
  if (fileName.empty() || fileName == "." || fileName == "..") {
    return error("Send a file name and its contents.");
  }
  // Kept in an optional so that creation sits inside the try. The folder and the written file are
  // still removed when optimize returns, after the tools are done.
  std::optional<ScratchFolder> folder;
  std::filesystem::path path;
  try {
    folder.emplace();
    path = folder->path() / fileName;
    std::ofstream file(path, std::ios::binary);
    file.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    file.close();
    // This runtime_error is no filesystem_error, so it passes the catch below, and handle() turns
    // it into the error reply.
    if (!file) throw std::runtime_error("Couldn't write " + fileName + " to the temporary folder.");
  } catch (const std::filesystem::filesystem_error& failure) {
    return error(failure.code().message());
  }
  // Frees the decoded copy before optimizing, since the file on disk now holds the contents.
  bytes.reset();
  setClient(member(message, "site"));
  // The tools read the scratch path but receive the name as sent, folders included.
  MCPTools::ExtensionOptimized optimized = MCPTools::extensionOptimize(path.string(), *name);

  std::string id = platform::randomUUID();
  JSONObject reply = std::move(optimized.result);
  reply["type"] = "optimized";
  reply["result_id"] = id;
  reply["found"] = found(optimized.optimized, SensitiveRules::current());
  // The newest result goes at the back, and past kMaxResults the oldest are dropped. A
  // twenty-first optimize therefore expires the first result, whose id then gets the expired
  // error.
  results_.push_back(
      {id, std::move(optimized.optimized), *name, optimized.docID, optimized.format});
  while (results_.size() > kMaxResults) results_.pop_front();
  return reply;
}

JSONObject NativeHost::render(const JSONObject& message) {
  SearchHold hold;
  std::optional<std::string> id = text(message, "result_id");
  const Held* result = id ? held(*id) : nullptr;
  if (!result) return error("That result has expired. Optimize the file again.");
  // A copy of the current rules, so the user's choices affect only this rendering.
  SensitiveRules rules = SensitiveRules::current();
  std::set<std::string> revealed;
  for (const std::string& raw : texts(message, "reveal")) {
    if (auto category = sensitiveCategoryFromString(raw)) {
      rules.actions[*category] = SensitiveAction::off;
      revealed.insert(raw);
    }
  }
  // Hide is applied after reveal, so a category named in both lists ends redacted; unknown names
  // are skipped in both lists.
  for (const std::string& raw : texts(message, "hide")) {
    if (auto category = sensitiveCategoryFromString(raw)) {
      rules.actions[*category] = SensitiveAction::redact;
    }
  }
  // A fresh numbering: what the user sees numbered here is no connection's sequence.
  PlaceholderMap map;
  std::string redacted = SensitiveData::redact(result->optimized, rules, map);
  // The ledger records an override only when at least one known category was revealed.
  if (!revealed.empty()) {
    setClient(member(message, "site"));
    JSONArray categories;
    for (const std::string& raw : revealed) categories.emplace_back(raw);
    ActivityLedger::Event event;
    event.kind = ActivityLedger::Kind::sensitivityOverride;
    event.actor = ActivityLedger::Actor::you;
    event.detail = JSONObject{{"scope", "extension-send"},
                              {"categories", std::move(categories)},
                              {"from", "redact"},
                              {"to", "off"}};
    ActivityLedger::shared().record(event);
  }
  // The estimate is of the redacted text, the one the extension receives.
  const int64_t tokens = Optimizer::estimateTokens(redacted);
  return JSONObject{{"type", "rendered"},
                    {"text", std::move(redacted)},
                    {"hidden", map.totalHidden()},
                    {"hidden_by_type", countsByType(map)},
                    {"optimized_tokens", tokens}};
}

JSONObject NativeHost::listBases() {
  // Lists the bases through the same tool path as other tool calls, with no arguments.
  return passthrough(MCPTools::call(toolCall("list_bases", {})), "bases");
}

JSONObject NativeHost::query(const JSONObject& message) {
  SearchHold hold;
  std::optional<std::string> base = text(message, "base");
  std::optional<std::string> question = text(message, "question");
  // An empty question is refused before any tool runs; an empty base name is passed on.
  if (!base || !question || question->empty()) {
    return error("Choose a base and ask a question.");
  }
  setClient(member(message, "site"));
  JSONObject arguments{{"base_name", *base}, {"query", *question}};
  // The budget is forwarded only when it is a whole number; otherwise it is left out.
  if (auto budget = integer(message, "token_budget")) arguments["token_budget"] = *budget;
  return passthrough(MCPTools::call(toolCall("smart_select", std::move(arguments))), "answer");
}

JSONObject NativeHost::queryAll(const JSONObject& message, const Sink& early) {
  SearchHold hold;
  std::optional<std::string> question = text(message, "question");
  if (!question || question->empty()) return error("Ask a question.");
  setClient(member(message, "site"));
  // The call carries only the question; the preferred base and budget go to smartSelectAllBases
  // separately.
  ToolCall call = toolCall("smart_select", JSONObject{{"query", *question}});
  JSONValue id = nullptr;
  if (auto it = message.find("id"); it != message.end()) id = it->second;
  MCPTools::EarlyPassages passages;
  const JSONValue* wantsEarly = member(message, "early");
  // Early passages are streamed only when a sink was given and the request's "early" is the
  // boolean true. Each goes out as an "early" message with the request's id, ahead of the final
  // reply.
  if (early && wantsEarly && wantsEarly->isBool() && *wantsEarly->boolean()) {
    passages = [&](const std::string& base, const JSONArray& excerpts) {
      early(JSONObject{{"id", id}, {"type", "early"}, {"base_name", base}, {"excerpts", excerpts}});
    };
  }
  MCPTools::AllBasesAnswer answer =
      MCPTools::smartSelectAllBases(call, *question, text(message, "prefer_base"),
                                    integer(message, "token_budget"), passages, true);
  // base_name is added only when the answer names a base; base_names lists answer.bases in its
  // order.
  JSONObject reply = passthrough(answer.json, "answer");
  if (answer.base) reply["base_name"] = *answer.base;
  JSONArray names;
  for (const std::string& name : answer.bases) names.emplace_back(name);
  reply["base_names"] = std::move(names);
  return reply;
}

// Logs an AI-app insert event for text the extension placed in a page. With a held result, the
// document id, format and name come from it. Otherwise the document carries only token counts, and
// the name comes from the message.
JSONObject NativeHost::used(const JSONObject& message) {
  setClient(member(message, "site"));
  std::optional<int64_t> before = integer(message, "tokens_before");
  std::optional<int64_t> after = integer(message, "tokens_after");
  std::optional<std::string> id = text(message, "result_id");
  const Held* result = id ? held(*id) : nullptr;

  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::insert;
  event.actor = ActivityLedger::Actor::aiApp;
  // The tool defaults to "insert" when the message has no string action.
  event.tool = text(message, "action").value_or("insert");
  ActivityLedger::Document document;
  if (result) {
    document.docID = result->docID;
    document.format = DocumentFormats::toString(result->format);
  }
  document.tokensBefore = before;
  document.tokensAfter = after;
  event.documents.push_back(std::move(document));
  event.tokensBefore = before;
  event.tokensAfter = after;
  event.detail["name"] = result ? result->name : text(message, "name").value_or("");
  if (const JSONValue* hidden = member(message, "hidden_by_type");
      hidden && hidden->isObject() && !hidden->object()->empty()) {
    const JSONObject& counts = *hidden->object();
    // Counts are recorded only when every value is a finite whole number. A non-number yields a
    // null pointer and rejects the whole object, so {"EMAIL": 2} is kept and {"EMAIL": "2"} is
    // dropped.
    bool integers = std::all_of(counts.begin(), counts.end(), [](const auto& entry) {
      const double* n = entry.second.number();
      return n && std::isfinite(*n) && *n == std::floor(*n);
    });
    if (integers) event.detail["redactions"] = *hidden;
  }
  ActivityLedger::shared().record(event);
  return JSONObject{{"type", "logged"}};
}

JSONObject NativeHost::open(const JSONObject& message) {
  std::optional<std::string> program = platform::besideProgram("zelk");
  // The app is looked up beside this program.
  if (!program) return error(platform::localWording("zelk for Mac couldn't be found."));
  const std::vector<std::string>& names = sections();
  std::string section = text(message, "section").value_or("");
  // A missing or unknown section falls back to the first of sections(), "insights".
  if (std::find(names.begin(), names.end(), section) == names.end()) section = names.front();
  platform::Notifier::postSystemWide(ZelkShared::openRequestName());
  // launchSection can wait up to kOpenSettle, so this request may hold the host that long.
  if (!launchSection(*program, section)) {
    return error(platform::localWording("zelk for Mac couldn't open."));
  }
  return JSONObject{{"type", "opened"}};
}

}  // namespace zelk
