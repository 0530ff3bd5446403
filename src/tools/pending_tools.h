// The tools whose handlers have not landed yet: they are listed with their schemas and answer
// an error that says so, never a made-up result.
#pragma once

#include "tools/tool_definition.h"

namespace zelk::MCPTools {

ToolDefinition smartSelectTool();

}  // namespace zelk::MCPTools
