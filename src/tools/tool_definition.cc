/*
 * Turns a tool definition into its tools/list entry, and supplies the small schema builders the
 * definitions are written with. These cover text and text-list properties, name arrays, the
 * platform enum, read-only annotations and the privacy note.
 */
#include "tools/tool_definition.h"

#include "platform/wording.h"

namespace zelk {

// The description goes through platform::localWording each time a listing is built. The input
// schema is always an object built from properties and required.
JSONObject ToolDefinition::listing() const {
  return {{"name", name},
          {"description", platform::localWording(description)},
          {"annotations", annotations},
          {"inputSchema",
           JSONObject{{"type", "object"}, {"properties", properties}, {"required", required}}}};
}

namespace ToolSchema {

const char* const kPrivacyNote =
    " Sensitive identifiers (tax IDs, SSNs, account, card and passport numbers) may appear as "
    "placeholders like [SSN 1], hidden on purpose by the user's privacy rules; the same "
    "placeholder always stands for the same value.";

JSONObject text(const std::string& description) {
  return {{"type", "string"}, {"description", description}};
}

// An array schema whose items are all strings.
JSONObject texts(const std::string& description) {
  return {
      {"type", "array"}, {"items", JSONObject{{"type", "string"}}}, {"description", description}};
}

// Each pointer becomes one JSON string, in the order given.
JSONArray names(std::initializer_list<const char*> list) {
  JSONArray out;
  for (const char* c : list) out.emplace_back(c);
  return out;
}

// The enum lists five fixed platform names.
JSONObject aiPlatform(const char* description) {
  JSONObject p{{"type", "string"},
               {"enum", names({"claude", "chatgpt", "gemini", "perplexity", "other"})}};
  // A null description leaves the member out entirely.
  if (description) p["description"] = description;
  return p;
}

// The hints mark the tool as not modifying anything, repeatable with the same result, and working
// on a closed world.
JSONObject readOnly(const std::string& title) {
  return {{"title", title},
          {"readOnlyHint", true},
          {"destructiveHint", false},
          {"idempotentHint", true},
          {"openWorldHint", false}};
}

}  // namespace ToolSchema
}  // namespace zelk
