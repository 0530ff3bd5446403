/*
 * Supports the developer modes. Each run gets its own folder under supportDir()/dev-runs, named
 * for its pid and the process start time, and ZELK_BASES_DIR and ZELK_LEDGER_PATH point inside it
 * so the run's bases, indexes and ledger events stay there. Scope::begin first sweeps away the
 * folders of runs no longer alive, and Scope's destructor removes its own. Helpers check input and
 * output paths, create and index a base through the shared BaseManager and BaseIndexer, and call
 * an MCP tool in-process. The rest reads smart_select answers in whichever of three shapes they
 * come, prints a short summary, or writes rows to a JSON file.
 */
#include "devmodes/dev_run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bases/base_manager.h"
#include "embedding/embedder.h"
#include "index/base_indexer.h"
#include "indexing/index_builder.h"
#include "json/json_rpc.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/uuid.h"
#include "tools/paging.h"

namespace zelk::DevRun {
namespace {

// Run folders are named "{kPrefix}{pid}-{start}": the process id says whose it is, and the
// process's start time (clock ticks since boot) tells a live run from a later process that was
// given the same id.
constexpr const char* kPrefix = "run-";

// Field 22 of /proc/<pid>/stat; nullopt when the process is gone.
std::optional<unsigned long long> startTime(pid_t pid) {
  // A process that is gone leaves the text empty, so no ')' is found and the result is nullopt.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name (field 2) may hold spaces and parentheses; the fields after it follow
  // the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The text after ')' begins at field 3, so after the loop `field` holds field 22, the start
  // time. A short line fails a read and gives nullopt.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The pid and start time in a run folder's name, or nullopt for any other name.
std::optional<std::pair<pid_t, unsigned long long>> parseRunName(const std::string& name) {
  // Only "run-{digits}-{digits}" with both parts non-empty passes: "run-4182-90311" gives (4182,
  // 90311), while "run-4182" and "run--5" give nullopt. At most 9 pid digits keeps stol's result
  // within a 32-bit pid_t, and a start too large for stoull throws out_of_range, which is caught.
  if (name.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string rest = name.substr(std::strlen(kPrefix));
  size_t dash = rest.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  std::string pid = rest.substr(0, dash), start = rest.substr(dash + 1);
  if (pid.find_first_not_of("0123456789") != std::string::npos ||
      start.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) {
    return std::nullopt;
  }
  try {
    return std::make_pair(static_cast<pid_t>(std::stol(pid)), std::stoull(start));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

std::string runsDir() { return platform::joinPath(platform::supportDir(), "dev-runs"); }

// A folder is kept only when its pid is alive and that process started at the recorded time. A
// reused pid has another start time, so its folder goes. Entries whose names don't parse are left
// alone, and removal errors are ignored.
void sweepLeftovers() {
  std::error_code ec;
  std::filesystem::directory_iterator it(runsDir(), ec);
  if (ec) return;
  for (const auto& entry : it) {
    auto run = parseRunName(entry.path().filename().string());
    if (!run) continue;
    // A start time that can't be read is nullopt, which never equals the recorded value, so the
    // folder is removed.
    if (platform::processExists(run->first) && startTime(run->first) == run->second) continue;
    std::error_code removing;
    std::filesystem::remove_all(entry.path(), removing);
  }
}

std::unique_ptr<Scope> Scope::begin(const std::string& mode) {
  // Sweeps before making this run's folder, so this run's folder is not yet there to be tested.
  sweepLeftovers();
  pid_t self = ::getpid();
  std::optional<unsigned long long> start = startTime(self);
  std::string folder = platform::joinPath(
      runsDir(), kPrefix + std::to_string(self) + "-" + std::to_string(start.value_or(0)));
  if (!platform::createDirectories(platform::joinPath(folder, "indexes"))) {
    std::cerr << mode << ": cannot make the run's folder " << folder << "\n";
    return nullptr;
  }
  // The run's bases, indexes and ledger events stay in its own folder: the user's bases.json,
  // list_bases and other processes never see them, and they go with the folder.
  ::setenv("ZELK_BASES_DIR", folder.c_str(), 1);
  ::setenv("ZELK_LEDGER_PATH", platform::joinPath(folder, "activity.sqlite").c_str(), 1);
  return std::unique_ptr<Scope>(new Scope(folder));
}

// Removes the whole folder, indexes and ledger included; errors are ignored.
Scope::~Scope() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

bool requireFolder(const std::string& mode, const std::string& path) {
  std::error_code ec;
  // Listing a folder needs both read and search permission.
  if (std::filesystem::is_directory(path, ec) && ::access(path.c_str(), R_OK | X_OK) == 0) {
    return true;
  }
  std::cerr << mode << ": no folder " << path << "\n";
  return false;
}

// An empty path is refused first. An existing path must not be a folder and must be writable; a
// new one needs a parent folder that exists and allows creating entries (write and search). The
// reason is printed and false returned.
bool requireWritable(const std::string& mode, const std::string& outPath) {
  std::string reason;
  struct stat st {};
  if (outPath.empty()) {
    reason = "no path given";
  } else if (::stat(outPath.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      reason = "it is a folder";
    } else if (::access(outPath.c_str(), W_OK) != 0) {
      reason = errnoText(errno);
    }
  } else {
    std::string parent = platform::parentPath(platform::standardizedPath(outPath));
    struct stat dir {};
    if (::stat(parent.c_str(), &dir) != 0) {
      reason = "its folder " + parent + " does not exist";
    } else if (!S_ISDIR(dir.st_mode)) {
      reason = parent + " is not a folder";
    } else if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      reason = errnoText(errno);
    }
  }
  if (reason.empty()) return true;
  std::cerr << mode << ": cannot write " << outPath << ": " << reason << "\n";
  return false;
}

// Reloads before appending, so the save adds to the current bases rather than a stale list. After
// the save, base(name) confirms the base can be found. When indexing fails the base and its index
// are removed, so no half-made base is left.
std::optional<MadeBase> makeAndIndexBase(const std::string& mode, const std::string& name,
                                         const std::string& folder) {
  BaseManager& manager = BaseManager::shared();
  Base base;
  base.id = platform::randomUUID();
  base.name = name;
  base.paths = {platform::canonicalPath(folder)};
  // Whole seconds since 1970.
  base.createdAt = static_cast<double>(std::time(nullptr));
  manager.reload();
  std::vector<Base> bases = manager.bases();
  bases.push_back(base);
  if (!manager.save(bases) || !manager.base(name)) {
    std::cerr << mode << ": could not create base\n";
    return std::nullopt;
  }
  try {
    IndexBuilder(BaseIndexer::shared()).index(base);
  } catch (const std::exception& e) {
    std::cerr << mode << ": ingest failed: " << e.what() << "\n";
    removeBase({base.id, base.name});
    return std::nullopt;
  }
  return MadeBase{base.id, base.name};
}

void removeBase(const MadeBase& made) {
  BaseIndexer::shared().remove(made.id);
  BaseManager& manager = BaseManager::shared();
  manager.reload();
  std::vector<Base> kept;
  for (Base& base : manager.bases()) {
    if (base.id != made.id) kept.push_back(std::move(base));
  }
  manager.save(std::move(kept));
}

// Embeddings are reported only when the index loads, its flat vectors are cached and the embedder
// is installed; in any other case ranking is by keywords alone.
std::string rankingUsed(const std::string& baseID) {
  BaseIndexer& indexer = BaseIndexer::shared();
  std::shared_ptr<const BaseIndex> index = indexer.load(baseID);
  if (index && indexer.cachedFlatVectors(baseID, index) && Embedder::makeSharedIfInstalled()) {
    return "embeddings (bge-small-en-v1.5) and BM25, fused by reciprocal rank";
  }
  return "keywords alone (BM25 over stemmed words): the index holds no embeddings";
}

std::string rankingUsedForFiles() {
  if (Embedder::makeSharedIfInstalled()) {
    return "embeddings (bge-small-en-v1.5) and BM25, fused by reciprocal rank";
  }
  return "keywords alone (BM25 over stemmed words): no embedding model is installed";
}

ToolAnswer callTool(MCPServer& server, const std::string& tool, JSONObject arguments) {
  // Ids count up from 1 across every call in the process.
  static int nextID = 1;
  JSONRPCRequest request;
  request.jsonrpc = "2.0";
  request.id = JSONValue(nextID++);
  request.method = "tools/call";
  request.params = JSONObject{{"name", tool}, {"arguments", std::move(arguments)}};
  std::optional<JSONRPCResponse> response = server.handleToolCall(request);
  ToolAnswer answer;
  // No response, or one with no result, gives an error carrying the response's error message when
  // there is one, else "no response".
  if (!response || !response->result) {
    answer.isError = true;
    answer.text = response && response->error ? response->error->message : "no response";
    return answer;
  }
  const JSONValue& result = *response->result;
  // isError is taken only when it is a boolean; otherwise the answer counts as no error.
  if (const JSONValue* error = result.find("isError"); error && error->boolean()) {
    answer.isError = *error->boolean();
  }
  if (const JSONValue* content = result.find("content"); content && content->array()) {
    bool first = true;
    // Text items are joined with Paging::blockBreak between them; items without a text string are
    // skipped.
    for (const JSONValue& item : *content->array()) {
      const JSONValue* text = item.find("text");
      if (!text || !text->string()) continue;
      if (!first) answer.text += Paging::blockBreak;
      answer.text += *text->string();
      first = false;
    }
  }
  return answer;
}

// Only a non-error answer whose text parses to a JSON object gives a value.
std::optional<JSONObject> answerObject(const ToolAnswer& answer) {
  if (answer.isError) return std::nullopt;
  try {
    JSONValue value = JSONValue::parse(answer.text);
    if (const JSONObject* object = value.object()) return *object;
  } catch (const JSONParseError&) {
  }
  return std::nullopt;
}

namespace {
// A missing or non-array key gives one shared empty array, so callers can loop over the result
// without checking it.
const JSONArray& arrayOf(const JSONObject& object, const std::string& key) {
  static const JSONArray kEmpty;
  auto it = object.find(key);
  if (it == object.end() || !it->second.array()) return kEmpty;
  return *it->second.array();
}

// Missing values print as "-", numbers through encodeJSONNumber, and objects, arrays and null as
// encoded JSON.
std::string textOf(const JSONValue* value) {
  if (!value) return "-";
  if (const std::string* text = value->string()) return *text;
  if (const double* number = value->number()) return encodeJSONNumber(*number);
  if (const bool* flag = value->boolean()) return *flag ? "true" : "false";
  return value->encode(JSONValue::Slashes::plain);
}

const JSONValue* member(const JSONObject& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}
}  // namespace

// smart_select answers in three shapes: the grounding object (a base, or files with a model:
// "excerpts", "map", "coverage", "notices"), the keyword search over files ("results" with
// "excerpt" and "source_location") and one file's passage ("excerpt" alone). The readers below
// take whichever the answer is.
const JSONArray& passagesOf(const JSONObject& answer) {
  // Non-empty "excerpts" win; otherwise "results" is used, which is empty when absent.
  const JSONArray& excerpts = arrayOf(answer, "excerpts");
  return excerpts.empty() ? arrayOf(answer, "results") : excerpts;
}

std::string passageText(const JSONValue& passage) {
  // "text" is tried before "excerpt"; a passage with neither gives "".
  for (const char* key : {"text", "excerpt"}) {
    if (const JSONValue* text = passage.find(key); text && text->string()) return *text->string();
  }
  return "";
}

// A single "excerpt" wins. Otherwise passage texts are joined with a blank line between them and
// empty ones skipped, so two passages "a" and "b" give "a\n\nb".
std::string excerptText(const JSONObject& answer) {
  if (const JSONValue* single = member(answer, "excerpt"); single && single->string()) {
    return *single->string();
  }
  std::string joined;
  for (const JSONValue& passage : passagesOf(answer)) {
    std::string text = passageText(passage);
    if (text.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += text;
  }
  return joined;
}

std::vector<std::string> mapFiles(const JSONObject& answer) {
  std::vector<std::string> files;
  const JSONArray& map = arrayOf(answer, "map");
  // Without a map, the files the passages came from stand in for it.
  for (const JSONValue& entry : map.empty() ? arrayOf(answer, "results") : map) {
    if (const JSONValue* file = entry.find("source_file"); file && file->string()) {
      if (std::find(files.begin(), files.end(), *file->string()) == files.end()) {
        files.push_back(*file->string());
      }
    }
  }
  return files;
}

// The first map entry whose "selected" is true, or nullopt when none is or there is no map.
std::optional<std::string> firstSelected(const JSONObject& answer) {
  for (const JSONValue& entry : arrayOf(answer, "map")) {
    const JSONValue* selected = entry.find("selected");
    const JSONValue* file = entry.find("source_file");
    if (selected && selected->boolean() && *selected->boolean() && file && file->string()) {
      return *file->string();
    }
  }
  return std::nullopt;
}

void printBrief(std::ostream& out, const ToolAnswer& answer) {
  std::optional<JSONObject> object = answerObject(answer);
  if (!object) {
    out << (answer.isError ? "error: " + answer.text : std::string("<unparseable>")) << "\n";
    return;
  }
  const JSONObject& a = *object;
  const JSONValue* single = member(a, "excerpt");
  const JSONArray& passages = passagesOf(a);
  // Prints "result" when present, else "summary"; a missing value prints "-".
  out << "result: " << textOf(member(a, member(a, "result") ? "result" : "summary"))
      << "\nmatch_quality: " << textOf(member(a, "match_quality"));
  if (const JSONValue* confidence = member(a, "confidence")) {
    out << " (confidence " << textOf(confidence) << ")";
  }
  // A single excerpt counts as one passage.
  out << "\nexcerpts: " << (single ? 1 : passages.size()) << "\n";
  // Coverage comes from the nested object when there is one, else from top-level counts, which
  // carry no token figures.
  if (const JSONValue* coverage = member(a, "coverage")) {
    out << "coverage: searched " << textOf(coverage->find("documents_searched")) << ", with hits "
        << textOf(coverage->find("documents_with_hits")) << ", returned "
        << textOf(coverage->find("returned_tokens")) << " of "
        << textOf(coverage->find("budget_tokens")) << " tokens\n";
  } else if (member(a, "documents_searched")) {
    out << "coverage: searched " << textOf(member(a, "documents_searched")) << ", with hits "
        << textOf(member(a, "documents_with_hits")) << "\n";
  }
  if (single) {
    out << "top: [" << textOf(member(a, "source_location")) << "] " << single->string()->size()
        << " bytes\n";
  } else if (!passages.empty()) {
    const JSONValue& top = passages.front();
    // Grounded passages carry a section_id and a token count; keyword results show their location
    // and their text's size in bytes instead.
    bool grounded = top.find("section_id") != nullptr;
    out << "top: " << textOf(top.find("source_file")) << " ["
        << textOf(top.find(grounded ? "section_id" : "source_location")) << "] ";
    if (grounded) {
      out << textOf(top.find("tokens")) << " tokens\n";
    } else {
      out << passageText(top).size() << " bytes\n";
    }
  }
  for (const JSONValue& entry : arrayOf(a, "map")) {
    out << "map: " << textOf(entry.find("source_file"))
        << " (sel=" << textOf(entry.find("selected")) << ", relevance "
        << textOf(entry.find("relevance")) << ")\n";
  }
  std::string codes;
  for (const JSONValue& notice : arrayOf(a, "notices")) {
    if (!codes.empty()) codes += ", ";
    codes += textOf(notice.find("code"));
  }
  out << "notices: " << (codes.empty() ? "none" : codes) << "\n" << std::flush;
}

// The file must hold an array whose every item is an object; otherwise the result is nullopt, the
// same as for a missing or unparseable file.
std::optional<JSONArray> readJSONArray(const std::string& path) {
  std::optional<std::string> text = platform::readFile(path);
  if (!text) return std::nullopt;
  try {
    JSONValue value = JSONValue::parse(*text);
    const JSONArray* array = value.array();
    if (!array) return std::nullopt;
    for (const JSONValue& item : *array) {
      if (!item.isObject()) return std::nullopt;
    }
    return *array;
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

// Returns "" on success, or a reason. The rows are written wrapped as {"rows": [...]} followed by
// a newline.
std::string writeRows(const std::string& path, JSONArray rows) {
  std::string text;
  try {
    text = JSONValue(JSONObject{{"rows", std::move(rows)}}).encodePretty();
  } catch (const JSONEncodeError& e) {
    return e.what();
  }
  text += "\n";
  if (!platform::writeFileAtomically(path, text)) {
    // Uses errno's text when errno is set, else a general message.
    return errno ? errnoText(errno) : std::string("the file could not be written");
  }
  return "";
}

}  // namespace zelk::DevRun
