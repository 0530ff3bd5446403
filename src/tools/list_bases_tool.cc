// list_bases: the bases file read again, each base resolved and its index looked up.
#include "tools/list_bases_tool.h"

#include <memory>
#include <optional>

#include "bases/base_manager.h"
#include "index/base_indexer.h"
#include "ledger/activity_ledger.h"
#include "platform/wording.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/sensitive_data.h"
#include "tools/file_tools.h"
#include "tools/internal/trimmed.h"
#include "tools/mcp_tools.h"

namespace zelk::MCPTools {

namespace {

// Builds one entry of the "bases" array. The base's files come from BaseManager::resolve and its
// index from the shared indexer. `map` is shared by every base of the call, so a value found in
// two bases' skipped files gets one placeholder.
JSONObject baseObject(const Base& base, const SensitiveRules& rules, PlaceholderMap& map) {
  BaseIndexer& indexer = BaseIndexer::shared();
  BaseManager::Resolution resolution = BaseManager::resolve(base);
  JSONObject object{
      {"name", base.name},
      {"description", base.description ? tools_internal::trimmed(*base.description) : ""},
      {"path_count", base.paths.size()},
      {"file_count", resolution.files.size()}};
  // "indexing" appears only while indexingStatus gives a status for the base.
  if (std::optional<BaseIndexer::Status> status = indexer.indexingStatus(base.id)) {
    object["indexing"] =
        JSONObject{{"passages_done", status->done}, {"passages_total", status->total}};
  }
  // A null index means no index was loaded: the entry then stops with "indexed": false and carries
  // no document counts.
  std::shared_ptr<const BaseIndex> index = indexer.load(base.id);
  object["indexed"] = index != nullptr;
  if (!index) return object;
  object["documents_indexed"] = index->entries.size();
  // An index without a skippedFiles list counts as zero failures, so "failed_files" is left out.
  const size_t failed = index->skippedFiles ? index->skippedFiles->size() : 0;
  object["documents_failed"] = failed;
  if (failed > 0) {
    // Names and reasons come from the user's files: they pass the privacy rules like any text.
    JSONArray files;
    for (const SkippedFile& skipped : *index->skippedFiles) {
      files.push_back(JSONObject{
          {"file", SensitiveData::redact(skipped.filename, rules, map)},
          {"reason", SensitiveData::redact(platform::localWording(skipped.reason), rules, map)}});
    }
    object["failed_files"] = std::move(files);
  }
  // The resolved files that unindexedFiles reports against the index. The member is written only
  // when there is at least one.
  if (size_t waiting = unindexedFiles(resolution.files, *index).size(); waiting > 0) {
    object["documents_not_yet_indexed"] = waiting;
  }
  return object;
}

}  // namespace

// The bases file is reloaded first, so bases edited since the last call are listed. A single
// placeholder map on the call's numbering serves the whole answer, and redactionInfo reports it at
// the end.
std::string listBases(const ToolCall& call) {
  BaseManager& manager = BaseManager::shared();
  manager.reload();
  std::vector<Base> bases = manager.bases();
  PlaceholderMap map(call.numbering());

  JSONArray list;
  std::string names;
  for (const Base& base : bases) {
    // Checked before each base, so a cancelled call throws ToolCallCancelled without building the
    // remaining entries.
    call.checkCancelled();
    list.push_back(baseObject(base, call.rules(), map));
    names += (names.empty() ? "" : ", ") + base.name;
  }
  // With one base the summary reads "Found 1 Base: …", and with three it reads "Found 3 Bases: …".
  // The names in it are the bases' names as stored.
  std::string summary =
      bases.empty()
          ? "No Bases defined. Open zelk to create a Base \xE2\x80\x94 a named collection of "
            "documents for Smart Select."
          : "Found " + std::to_string(bases.size()) + " Base" + (bases.size() == 1 ? "" : "s") +
                ": " + names + ". Use smart_select with base_name to search across a collection.";

  // The browser extension's listings are the user's own, not an AI app's.
  std::optional<ActivityLedger::Client> client = ActivityLedger::shared().client();
  // A missing client or any other kind records nothing.
  if (client && (client->kind == "mcp" || client->kind == "mcp-http")) {
    ActivityLedger::Event event;
    event.kind = ActivityLedger::Kind::list;
    event.actor = ActivityLedger::Actor::aiApp;
    event.tool = "list_bases";
    event.detail = {{"bases", bases.size()}};
    call.record(event);
  }

  JSONObject answer{{"bases", std::move(list)}, {"count", bases.size()}, {"summary", summary}};
  // The member is added only when redactionInfo gives a value for the map.
  if (std::optional<JSONObject> redactions = redactionInfo(map)) {
    answer["redactions"] = std::move(*redactions);
  }
  return prettyOrEmpty(std::move(answer));
}

// The input schema has no properties and no required arguments, and the handler is listBases.
ToolDefinition listBasesTool() {
  using namespace ToolSchema;
  return {"list_bases",
          "Lists the user's bases on this Mac: saved collections of their documents and files "
          "defined in zelk, with each base's description of what it contains when the user has "
          "written one. Call this when the user refers to a collection of documents, a project, or "
          "asks what document sets are available, and use the descriptions to pick the right base.",
          readOnly("List document bases"),
          JSONObject{},
          JSONArray{},
          listBases};
}

}  // namespace zelk::MCPTools
