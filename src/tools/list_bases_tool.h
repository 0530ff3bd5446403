// The list_bases tool: the user's bases with their descriptions, sizes and how far their indexing
// has got, so that an AI app can pass a base_name to the other tools.
//
// Thread safety: may be called from any thread; a call owns everything it builds.
#pragma once

#include <string>

#include "tools/tool_call.h"
#include "tools/tool_definition.h"

namespace zelk::MCPTools {

// The handler of list_bases (arguments are ignored): pretty-printed JSON with "bases", "count"
// and "summary" ("{}" when it can't be written). Records a list event for an AI app connected
// over MCP. Throws only ToolCallCancelled, and SensitiveData::CheckTimedOut when a file name could
// not be checked in time.
std::string listBases(const ToolCall& call);
// Its definition in the catalogue.
ToolDefinition listBasesTool();

}  // namespace zelk::MCPTools
