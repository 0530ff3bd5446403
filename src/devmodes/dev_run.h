// What every developer mode shares: a private folder for the run's own bases, indexes and ledger
// (so that its temporary bases never show in the user's bases or in another process), the
// removal of folders that killed runs left behind, and tool calls through the session's
// dispatcher as an AI app makes them.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "json/json_value.h"
#include "session/mcp_server.h"

namespace zelk::DevRun {

// The folder under the support directory that holds one folder per running developer mode.
std::string runsDir();

// Removes the run folders whose process has ended (a run killed before it could clean up).
// Folders of live runs and anything not named like a run folder are left alone. Never throws.
void sweepLeftovers();

// This process's run folder: bases.json, indexes/ and the activity ledger of the run. Made on
// construction and pointed at through ZELK_BASES_DIR and ZELK_LEDGER_PATH, so it must exist
// before anything asks for BaseManager::shared(), BaseIndexer::shared() or the ledger; removed
// with everything in it on destruction. One per process, on the main thread.
class Scope {
 public:
  // nullptr, after one line on standard error, when the folder can't be made.
  static std::unique_ptr<Scope> begin(const std::string& mode);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  const std::string& folder() const { return folder_; }

 private:
  explicit Scope(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

// A folder's name for messages; false (after "{mode}: no folder {path}" on standard error)
// when it is not a folder this process can read.
bool requireFolder(const std::string& mode, const std::string& path);
// Whether outPath can be written (created, or appended to when appending), without changing
// it; otherwise "{mode}: cannot write {outPath}: {reason}" on standard error and false.
bool requireWritable(const std::string& mode, const std::string& outPath);

// Makes a base named `name` over `folder` in the run's bases file and indexes it with the
// index builder. The base when both worked; nullopt after one line on standard error.
struct MadeBase {
  std::string id;
  std::string name;
};
std::optional<MadeBase> makeAndIndexBase(const std::string& mode, const std::string& name,
                                         const std::string& folder);
// Removes the base's index files and the base from the run's bases file.
void removeBase(const MadeBase& base);

// How questions on this base are ranked, for the modes' reports: embeddings fused with BM25
// when its index holds usable vectors, BM25 alone otherwise.
std::string rankingUsed(const std::string& baseID);
// The same for questions over files that are in no index.
std::string rankingUsedForFiles();

// A tool call through the session's dispatcher (gate, marker, ledger, paging), as an AI app's
// tools/call. answer is the call's text (its content items joined as the tool wrote them).
struct ToolAnswer {
  std::string text;
  bool isError = false;
};
ToolAnswer callTool(MCPServer& server, const std::string& tool, JSONObject arguments);

// Prints the brief of a smart_select answer: result, match quality, excerpts, coverage, the top
// excerpt's source, the map and the notice codes; "<unparseable>" when it is not JSON.
void printBrief(std::ostream& out, const ToolAnswer& answer);
// The answer as a JSON object; nullopt when it is not one.
std::optional<JSONObject> answerObject(const ToolAnswer& answer);
// The texts of the answer's excerpts joined by two line feeds.
std::string excerptText(const JSONObject& answer);
// The source files of the answer's map, in order; the first selected one, if any.
std::vector<std::string> mapFiles(const JSONObject& answer);
std::optional<std::string> firstSelected(const JSONObject& answer);

// Reads a JSON array of objects; nullopt when the file can't be read or isn't one.
std::optional<JSONArray> readJSONArray(const std::string& path);
// Writes {"rows": rows} to path (atomically). Empty on success, else the reason.
std::string writeRows(const std::string& path, JSONArray rows);

}  // namespace zelk::DevRun
