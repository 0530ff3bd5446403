#include "tools/mcp_tools.h"

#include "tools/mcp_tool_error.h"
#include "tools/tool_catalogue.h"

namespace zelk::MCPTools {

std::string prettyOrEmpty(JSONObject object) {
  try {
    return JSONValue(std::move(object)).encodePretty();
  } catch (const JSONEncodeError&) {
    return "{}";
  }
}

std::string call(const ToolCall& call) {
  const ToolDefinition* tool = findTool(call.tool());
  if (!tool) throw MCPToolError::refused("Unknown tool: " + call.tool());
  // Tools whose handlers have not been built answer as errors rather than with made-up results.
  if (!tool->handler)
    throw MCPToolError::refused(call.tool() + " is not available in this build yet.");
  return tool->handler(call);
}

}  // namespace zelk::MCPTools
