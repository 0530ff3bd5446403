/*
 * Implements `zelk settings get|set|unset` on prefs.json through dashboard::PrefsFile. set turns
 * the command-line text into the JSON value of the key's type with fromText, lets
 * PrefsFile::checked vet it, then reads the file, replaces the one key and writes it back. get
 * shows each key's current value and marks the ones the file does not hold as defaults; unset
 * removes a key and shows the default it falls back to.
 */
#include "companion/settings_command.h"

#include <iostream>
#include <variant>

#include "companion/command_args.h"
#include "companion/judge_endpoint.h"
#include "dashboard/prefs_file.h"
#include "json/json_value.h"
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

using dashboard::PrefsFile;
using Type = PrefsFile::Type;
using Key = PrefsFile::Key;

// Converts the strings to a JSON array of strings.
JSONValue textList(const std::vector<std::string>& list) {
  return JSONArray(list.begin(), list.end());
}

// Splits on commas and trims spaces and tabs, dropping empty items: "a, b,,c " gives
// ["a","b","c"], and "" gives an empty list.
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

// Malformed JSON becomes nullopt instead of an exception, so callers can give their own message.
std::optional<JSONValue> parsedJSON(const std::string& text) {
  try {
    return JSONValue::parse(text);
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

// The refusal text of JudgeEndpoint::parse, or nullopt when the URL is accepted; handed to
// PrefsFile::checked for URL checks.
std::optional<std::string> endpointProblem(const std::string& url) {
  auto parsed = JudgeEndpoint::parse(url);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  return std::nullopt;
}

// The command line's text as the JSON value the key takes (before its check).
JSONValue fromText(const Key& key, const std::string& text) {
  const std::string name = key.name;
  switch (key.type) {
    case Type::boolean:
      // on/yes and off/no are taken as synonyms; any other word is refused with the key's name.
      if (text == "true" || text == "on" || text == "yes") return true;
      if (text == "false" || text == "off" || text == "no") return false;
      throw problem(name + " is true or false, not \"" + text + "\"");
    case Type::text:
      return text;
    case Type::textList: {
      // Text starting with '[' is read as a JSON list; anything else as comma-separated items.
      if (text.rfind("[", 0) != 0) return textList(splitList(text));
      std::optional<JSONValue> json = parsedJSON(text);
      if (!json || !json->isArray()) throw problem(name + ": \"" + text + "\" is not a JSON list");
      return *json;
    }
    case Type::rules: {
      if (text.rfind("{", 0) == 0) {
        std::optional<JSONValue> json = parsedJSON(text);
        if (!json || !json->isObject())
          throw problem(name + ": \"" + text + "\" is not a JSON object");
        return *json;
      }
      // "ssn=redact,email=off" gives {"ssn":"redact","email":"off"}; a later duplicate category
      // overwrites the earlier one, and "x=" stores an empty action.
      JSONObject rules;
      for (const std::string& item : splitList(text)) {
        size_t equals = item.find('=');
        if (equals == std::string::npos) {
          throw problem(name + " takes category=action pairs, like ssn=redact,email=off");
        }
        rules[item.substr(0, equals)] = item.substr(equals + 1);
      }
      return JSONValue(std::move(rules));
    }
  }
  return text;
}

// The value as prefs.json keeps it; a dashboard::Refusal (a problem, status 1) says what the key
// takes.
JSONValue typedValue(const Key& key, const std::string& text) {
  // fromText only converts; PrefsFile::checked decides whether the value is allowed for the key.
  return PrefsFile::checked(key, fromText(key, text), endpointProblem);
}

// Strings and booleans print bare; null shows "(not set)"; lists and objects print as JSON.
std::string shown(const JSONValue& value) {
  if (value.isNull()) return "(not set)";
  if (const std::string* text = value.string()) return *text;
  if (const bool* flag = value.boolean()) return *flag ? "true" : "false";
  return value.encode(JSONValue::Slashes::plain);
}

int get(const CommandArgs& args) {
  args.expect(0, 1, "zelk settings get [KEY] [--json]");
  if (args.positional().size() == 1) {
    JSONValue value = PrefsFile::require(args.positional()[0]).current();
    std::cout << (args.has("--json") ? value.encode(JSONValue::Slashes::plain) : shown(value))
              << "\n";
    return kExitOK;
  }
  // The stored file is read only to mark which keys fall back to their default.
  JSONObject stored = PrefsFile::read(ZelkShared::prefsURL());
  if (args.has("--json")) {
    JSONObject all;
    for (const Key& key : PrefsFile::keys()) all[key.name] = key.current();
    std::cout << JSONValue(std::move(all)).encode(JSONValue::Slashes::plain) << "\n";
    return kExitOK;
  }
  std::cout << ZelkShared::prefsURL() << "\n";
  for (const Key& key : PrefsFile::keys()) {
    std::cout << "  " << key.name << " = " << shown(key.current())
              << (stored.count(key.name) ? "" : "  (default)") << "\n";
  }
  return kExitOK;
}

int set(const CommandArgs& args) {
  args.expect(2, 2, "zelk settings set KEY VALUE");
  const Key& key = PrefsFile::require(args.positional()[0]);
  // The value is converted and checked before the file is read, so a refused value leaves
  // prefs.json untouched.
  JSONValue value = typedValue(key, args.positional()[1]);
  const std::string path = ZelkShared::prefsURL();
  JSONObject prefs = PrefsFile::read(path);
  prefs[key.name] = value;
  PrefsFile::write(path, prefs);
  std::cout << key.name << " = " << shown(value) << "\n";
  return kExitOK;
}

int unset(const CommandArgs& args) {
  args.expect(1, 1, "zelk settings unset KEY");
  const Key& key = PrefsFile::require(args.positional()[0]);
  const std::string path = ZelkShared::prefsURL();
  JSONObject prefs = PrefsFile::read(path);
  // The file is rewritten only when the key was actually present.
  if (prefs.erase(key.name)) PrefsFile::write(path, prefs);
  std::cout << key.name << " = " << shown(key.current()) << "  (default)\n";
  return kExitOK;
}

}  // namespace

// Only get accepts --json; set and unset take no flags beyond --help.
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
