/*
 * Gathers the tool definitions into one ordered list, built once. That list feeds name lookup and
 * the tools/list answer. Whether propose_base is listed follows the aiOrganizeBases setting, and
 * both encoded forms of the list are kept for reuse.
 */
#include "tools/tool_catalogue.h"

#include "settings/zelk_shared.h"
#include "tools/file_tools.h"
#include "tools/find_text_tool.h"
#include "tools/list_bases_tool.h"
#include "tools/smart_select_tool.h"
#include "tools/propose_base_tool.h"
#include "tools/table_question_tool.h"

namespace zelk::MCPTools {

const std::vector<ToolDefinition>& catalogue() {
  // A function-local static, built on the first call with thread-safe initialisation. Its order is
  // the order tools/list shows.
  static const std::vector<ToolDefinition> tools = {
      optimizeFileTool(), optimizeTextTool(), smartSelectTool(), tableQuestionTool(),
      fuseFilesTool(),    findTextTool(),     listBasesTool(),   proposeBaseTool()};
  return tools;
}

// A linear search over the eight entries; the returned pointer lives as long as the static list.
const ToolDefinition* findTool(const std::string& name) {
  for (const ToolDefinition& tool : catalogue()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

bool isKnownName(const std::string& name) { return findTool(name) != nullptr; }

// Reads the setting on every call, so a change shows in the next listing.
JSONArray toolDefinitions() { return toolDefinitions(ZelkShared::aiOrganizeBases()); }

JSONArray toolDefinitions(bool includeProposeBase) {
  JSONArray tools;
  for (const ToolDefinition& tool : catalogue()) {
    // Proposing bases is offered only while the user lets AI apps organize them.
    if (tool.name == "propose_base" && !includeProposeBase) continue;
    tools.push_back(tool.listing());
  }
  return tools;
}

// Both encodings are built on the first call, whatever the flag. A later change of the setting
// only chooses between them, and their contents stay as first built.
const std::string& encodedToolDefinitions(bool includeProposeBase) {
  static const std::string with = JSONValue(toolDefinitions(true)).encode();
  static const std::string without = JSONValue(toolDefinitions(false)).encode();
  return includeProposeBase ? with : without;
}

}  // namespace zelk::MCPTools
