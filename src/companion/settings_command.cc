#include "companion/settings_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <variant>

#include "companion/command_args.h"
#include "companion/judge_endpoint.h"
#include "json/json_value.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "sensitive/sensitive_action.h"
#include "sensitive/sensitive_category.h"
#include "settings/zelk_shared.h"

namespace zelk::companion {
namespace {

constexpr const char* kHelp =
    "zelk settings: the settings zelk-mcp reads at every tool call (prefs.json)\n"
    "\n"
    "  zelk settings get [KEY] [--json]   the current values (defaults where unset)\n"
    "  zelk settings set KEY VALUE        change one\n"
    "  zelk settings unset KEY            back to its default\n"
    "\n"
    "Keys:\n"
    "  placeholderStyle     labeled | last4\n"
    "  sensitiveRules       category=action,... (actions: redact, flag, off), or a JSON object\n"
    "  reviewBeforeCopying  true | false\n"
    "  highAccuracyFloor    true | false\n"
    "  aiOrganizeBases      true | false   (whether AI apps may propose bases)\n"
    "  extensionDevIDs      id,id,... or a JSON list\n"
    "  judgeEndpoint        the local chat endpoint of the answerability judge, e.g.\n"
    "                       http://127.0.0.1:8080 (llama-server) or http://127.0.0.1:11434/v1\n"
    "                       (Ollama); this computer's addresses only\n"
    "  judgeModel           the model name that endpoint serves, e.g. qwen2.5:3b-instruct\n";

// prefs.json far past this is not a settings file (zelk-mcp reads none over 16 MiB either).
constexpr size_t kMaxPrefsBytes = 16 << 20;

enum class Type { text, boolean, rules, textList };

struct Key {
  const char* name;
  Type type;
  JSONValue (*current)();
};

JSONValue textList(const std::vector<std::string>& list) {
  return JSONArray(list.begin(), list.end());
}

const Key kKeys[] = {
    {"placeholderStyle", Type::text, [] { return JSONValue(ZelkShared::placeholderStyle()); }},
    {"sensitiveRules", Type::rules,
     [] {
       JSONObject rules;
       for (const auto& [k, v] : ZelkShared::sensitiveRules()) rules[k] = v;
       return JSONValue(std::move(rules));
     }},
    {"reviewBeforeCopying", Type::boolean,
     [] { return JSONValue(ZelkShared::reviewBeforeCopying()); }},
    {"highAccuracyFloor", Type::boolean, [] { return JSONValue(ZelkShared::highAccuracyFloor()); }},
    {"aiOrganizeBases", Type::boolean, [] { return JSONValue(ZelkShared::aiOrganizeBases()); }},
    {"extensionDevIDs", Type::textList, [] { return textList(ZelkShared::extensionDevIDs()); }},
    {"judgeEndpoint", Type::text,
     [] {
       auto v = ZelkShared::judgeEndpoint();
       return v ? JSONValue(*v) : JSONValue();
     }},
    {"judgeModel", Type::text,
     [] {
       auto v = ZelkShared::judgeModel();
       return v ? JSONValue(*v) : JSONValue();
     }},
};

const Key& keyNamed(const std::string& name) {
  std::string known;
  for (const Key& key : kKeys) {
    if (name == key.name) return key;
    known += (known.empty() ? "" : ", ") + std::string(key.name);
  }
  throw problem("no setting is called \"" + name + "\"; the settings are " + known);
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
    if (a != std::string::npos) out.push_back(item.substr(a, b - a + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<JSONValue> parsedJSON(const std::string& text) {
  try {
    return JSONValue::parse(text);
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

// The value as prefs.json keeps it, or a CommandError saying what the key takes.
JSONValue typedValue(const Key& key, const std::string& text) {
  const std::string name = key.name;
  switch (key.type) {
    case Type::boolean:
      if (text == "true" || text == "on" || text == "yes") return true;
      if (text == "false" || text == "off" || text == "no") return false;
      throw problem(name + " is true or false, not \"" + text + "\"");
    case Type::text:
      if (name == "placeholderStyle") {
        if (text != "labeled" && text != "last4") {
          throw problem("placeholderStyle is labeled or last4, not \"" + text + "\"");
        }
      } else if (name == "judgeEndpoint") {
        auto parsed = JudgeEndpoint::parse(text);
        if (auto* error = std::get_if<std::string>(&parsed)) throw problem(*error);
      } else if (text.empty()) {
        throw problem(name + " can't be empty; to clear it use: zelk settings unset " + name);
      }
      return text;
    case Type::textList: {
      std::optional<JSONValue> json = text.rfind("[", 0) == 0 ? parsedJSON(text) : std::nullopt;
      if (json) {
        for (const JSONValue& item : *json->array()) {
          if (!item.isString()) throw problem(name + " is a list of texts");
        }
        return *json;
      }
      if (text.rfind("[", 0) == 0) throw problem(name + ": \"" + text + "\" is not a JSON list");
      return textList(splitList(text));
    }
    case Type::rules: {
      JSONObject rules;
      if (text.rfind("{", 0) == 0) {
        std::optional<JSONValue> json = parsedJSON(text);
        if (!json || !json->isObject())
          throw problem(name + ": \"" + text + "\" is not a JSON object");
        rules = *json->object();
      } else {
        for (const std::string& item : splitList(text)) {
          size_t equals = item.find('=');
          if (equals == std::string::npos) {
            throw problem(name + " takes category=action pairs, like ssn=redact,email=off");
          }
          rules[item.substr(0, equals)] = item.substr(equals + 1);
        }
      }
      std::string categories;
      for (SensitiveCategory c : allSensitiveCategories()) {
        categories += (categories.empty() ? "" : ", ") + std::string(toString(c));
      }
      for (const auto& [category, action] : rules) {
        if (!sensitiveCategoryFromString(category)) {
          throw problem("no category is called \"" + category + "\"; the categories are " +
                        categories);
        }
        if (!action.isString() || !sensitiveActionFromString(*action.string())) {
          throw problem("the action for " + category + " is redact, flag or off");
        }
      }
      return JSONValue(std::move(rules));
    }
  }
  return text;
}

// The settings file's members as they are, unknown ones included; refuses to go on over a file
// that exists but is no JSON object, which a rewrite would lose.
JSONObject readPrefs(const std::string& path) {
  std::optional<std::string> text = platform::readFile(path, kMaxPrefsBytes);
  if (!text) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    throw problem("can't read " + path);
  }
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return {};
  std::optional<JSONValue> value = parsedJSON(*text);
  if (!value || !value->isObject()) {
    throw problem(path +
                  " is not a JSON object, so it is left as it is; fix it or remove it, then "
                  "try again");
  }
  return *value->object();
}

void writePrefs(const std::string& path, const JSONObject& prefs) {
  platform::createDirectories(platform::parentPath(path));
  if (!platform::writeFileAtomically(path,
                                     JSONValue(prefs).encode(JSONValue::Slashes::plain) + "\n")) {
    throw problem("can't write " + path + ": " + std::strerror(errno));
  }
}

std::string shown(const JSONValue& value) {
  if (value.isNull()) return "(not set)";
  if (const std::string* text = value.string()) return *text;
  if (const bool* flag = value.boolean()) return *flag ? "true" : "false";
  return value.encode(JSONValue::Slashes::plain);
}

int get(const CommandArgs& args) {
  args.expect(0, 1, "zelk settings get [KEY] [--json]");
  if (args.positional().size() == 1) {
    JSONValue value = keyNamed(args.positional()[0]).current();
    std::cout << (args.has("--json") ? value.encode(JSONValue::Slashes::plain) : shown(value))
              << "\n";
    return kExitOK;
  }
  JSONObject stored = readPrefs(ZelkShared::prefsURL());
  if (args.has("--json")) {
    JSONObject all;
    for (const Key& key : kKeys) all[key.name] = key.current();
    std::cout << JSONValue(std::move(all)).encode(JSONValue::Slashes::plain) << "\n";
    return kExitOK;
  }
  std::cout << ZelkShared::prefsURL() << "\n";
  for (const Key& key : kKeys) {
    std::cout << "  " << key.name << " = " << shown(key.current())
              << (stored.count(key.name) ? "" : "  (default)") << "\n";
  }
  return kExitOK;
}

int set(const CommandArgs& args) {
  args.expect(2, 2, "zelk settings set KEY VALUE");
  const Key& key = keyNamed(args.positional()[0]);
  JSONValue value = typedValue(key, args.positional()[1]);
  const std::string path = ZelkShared::prefsURL();
  JSONObject prefs = readPrefs(path);
  prefs[key.name] = value;
  writePrefs(path, prefs);
  std::cout << key.name << " = " << shown(value) << "\n";
  return kExitOK;
}

int unset(const CommandArgs& args) {
  args.expect(1, 1, "zelk settings unset KEY");
  const Key& key = keyNamed(args.positional()[0]);
  const std::string path = ZelkShared::prefsURL();
  JSONObject prefs = readPrefs(path);
  if (prefs.erase(key.name)) writePrefs(path, prefs);
  std::cout << key.name << " = " << shown(key.current()) << "  (default)\n";
  return kExitOK;
}

}  // namespace

int settingsCommand(const std::vector<std::string>& words) {
  if (words.empty()) {
    throw usageError("zelk settings: say which: get, set or unset (see zelk settings --help)");
  }
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    std::cout << kHelp;
    return kExitOK;
  }
  std::vector<std::string> rest(words.begin() + 1, words.end());
  const std::string command = "zelk settings " + words[0];
  int (*handler)(const CommandArgs&) = nullptr;
  std::set<std::string> flags;
  if (words[0] == "get") {
    handler = get;
    flags = {"--json"};
  } else if (words[0] == "set") {
    handler = set;
  } else if (words[0] == "unset") {
    handler = unset;
  } else {
    throw usageError("zelk settings: no subcommand \"" + words[0] +
                     "\"; use get, set or unset (see zelk settings --help)");
  }
  CommandArgs args(rest, command, flags);
  if (args.has("--help")) {
    std::cout << kHelp;
    return kExitOK;
  }
  return handler(args);
}

}  // namespace zelk::companion
