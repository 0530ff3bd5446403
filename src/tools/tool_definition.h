// A tool as it defines itself beside its handler: name, description, annotations, the input
// schema's properties and required members, and the handler. The catalogue is one ordered list
// of these (tool_catalogue.h).
#pragma once

#include <initializer_list>
#include <string>

#include "json/json_value.h"
#include "tools/tool_call.h"

namespace zelk {

// The answer text, or throws MCPToolError (or a reader's error); ToolCallCancelled at a
// checkpoint of a cancelled call.
using ToolHandler = std::string (*)(const ToolCall&);

struct ToolDefinition {
  std::string name;
  std::string description;
  JSONObject annotations;
  JSONObject properties;  // of the input schema, an object
  JSONArray required;
  // nullptr while the tool is not built: it answers an error saying so, never a made-up result.
  ToolHandler handler = nullptr;

  // The entry of "tools/list".
  JSONObject listing() const;
};

// The pieces the definitions are written with.
namespace ToolSchema {

// Appended to the descriptions of the tools that return document text.
extern const char* const kPrivacyNote;

JSONObject text(const std::string& description);
JSONObject texts(const std::string& description);
JSONArray names(std::initializer_list<const char*> list);
// The optional "platform" argument (the AI platform the text is for).
JSONObject aiPlatform(const char* description);
// The annotations of a read-only tool.
JSONObject readOnly(const std::string& title);

}  // namespace ToolSchema

}  // namespace zelk
