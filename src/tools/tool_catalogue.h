// The catalogue of the eight tools: one ordered list of the definitions each tool keeps beside
// its handler, and the "tools/list" answer built from it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "tools/tool_definition.h"

namespace zelk::MCPTools {

inline constexpr std::array<const char*, 8> knownNames = {
    "optimize_file", "optimize_text", "smart_select", "table_question",
    "fuse_files",    "find_text",     "list_bases",   "propose_base"};

bool isKnownName(const std::string& name);

// Every tool, in the order tools/list shows them.
const std::vector<ToolDefinition>& catalogue();
// The tool of that name, or nullptr.
const ToolDefinition* findTool(const std::string& name);

// The tool list; propose_base is listed last, and only when includeProposeBase.
JSONArray toolDefinitions(bool includeProposeBase);
// The same, reading the aiOrganizeBases setting now.
JSONArray toolDefinitions();
// toolDefinitions(includeProposeBase) encoded compactly, built once: the list is fixed for the
// process, and encoding its 13 KB was most of the cost of answering tools/list.
const std::string& encodedToolDefinitions(bool includeProposeBase);

}  // namespace zelk::MCPTools
