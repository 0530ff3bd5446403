// prefs.json as `zelk settings` and the dashboard edit it: the settings there are, their types and
// the values each takes, read with the members it doesn't know kept, written atomically (0600).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/refusal.h"
#include "json/json_value.h"

namespace zelk::dashboard {

class PrefsFile {
 public:
  enum class Type { text, boolean, rules, textList };
  struct Key {
    const char* name;
    Type type;
    JSONValue (*current)();  // the value zelk-mcp uses now (the default where unset); null: none
  };
  // The judge endpoint's check lives with the judge (above this layer): the reason a URL is
  // refused, nullopt when it is taken.
  using EndpointCheck = std::function<std::optional<std::string>(const std::string& url)>;

  // Every setting, in the order the help and the page show them.
  static const std::vector<Key>& keys();
  // The setting named `name`, or a Refusal listing the settings there are.
  static const Key& require(const std::string& name);

  // `value` as prefs.json keeps it for `key`: a text, a boolean, an object of known categories to
  // known actions, a list of texts. Anything else is a Refusal saying what the key takes.
  static JSONValue checked(const Key& key, const JSONValue& value, const EndpointCheck& endpoint);

  // The file's members as they are, unknown ones included; empty when it doesn't exist. A file
  // that exists but is no JSON object is a Refusal: a rewrite would lose it.
  static JSONObject read(const std::string& path);
  // Replaces the file atomically with mode 0600; a Refusal when it can't be written.
  static void write(const std::string& path, const JSONObject& prefs);

  // The placeholder styles and the actions a category takes, as prefs.json spells them.
  static std::vector<std::string> placeholderStyles();
  static std::vector<std::string> actions();
};

}  // namespace zelk::dashboard
