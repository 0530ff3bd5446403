// The entry from a tool call to the tool's answer text.
#pragma once

#include <string>

#include "tools/tool_call.h"

namespace zelk::MCPTools {

// Runs the call's tool. Returns its answer text or throws MCPToolError (or a reader's error),
// or ToolCallCancelled when the call was cancelled.
std::string call(const ToolCall& call);

// An answer object written pretty, or "{}" when it can't be written.
std::string prettyOrEmpty(JSONObject object);

}  // namespace zelk::MCPTools
