/*
 * Checks and stores the settings in prefs.json that `zelk settings` and the dashboard edit. keys()
 * is a fixed table giving each setting's name, its type and a function that returns the value
 * zelk-mcp uses now. require() finds an entry by name, and checked() tests a proposed value
 * against that entry's type and, for a few names, against the exact values they take. read()
 * returns the file's whole object, so a caller can change one member and pass the rest back to
 * write() unchanged. Every failure is a Refusal that says what to do next.
 */
#include "dashboard/prefs_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "sensitive/sensitive_action.h"
#include "sensitive/sensitive_category.h"
#include "settings/zelk_shared.h"

namespace zelk::dashboard {
namespace {

// prefs.json far past this is not a settings file (zelk-mcp reads none over 16 MiB either).
constexpr size_t kMaxPrefsBytes = 16 << 20;

// Keeps the list's order; an empty list gives an empty array.
JSONValue textList(const std::vector<std::string>& list) {
  return JSONArray(list.begin(), list.end());
}

// An unset text becomes the default-constructed JSONValue rather than a text, so the key is still
// listed.
JSONValue optionalText(const std::optional<std::string>& text) {
  return text ? JSONValue(*text) : JSONValue();
}

// The separator goes only before the second and later names, so categories a, b and c give "a, b,
// c", in the order allSensitiveCategories() yields them.
std::string categoryNames() {
  std::string names;
  for (SensitiveCategory c : allSensitiveCategories()) {
    names += (names.empty() ? "" : ", ") + std::string(toString(c));
  }
  return names;
}

}  // namespace

const std::vector<PrefsFile::Key>& PrefsFile::keys() {
  // Built once, on the first call. The lambdas capture nothing, so each converts to the plain
  // function pointer that Key::current holds.
  static const std::vector<Key> kKeys = {
      {"placeholderStyle", Type::text, [] { return JSONValue(ZelkShared::placeholderStyle()); }},
      {"sensitiveRules", Type::rules,
       [] {
         // Copies the rules member by member into an object shaped {category: action}, the same
         // shape checked() accepts for this key.
         JSONObject rules;
         for (const auto& [k, v] : ZelkShared::sensitiveRules()) rules[k] = v;
         return JSONValue(std::move(rules));
       }},
      {"reviewBeforeCopying", Type::boolean,
       [] { return JSONValue(ZelkShared::reviewBeforeCopying()); }},
      {"highAccuracyFloor", Type::boolean,
       [] { return JSONValue(ZelkShared::highAccuracyFloor()); }},
      {"aiOrganizeBases", Type::boolean, [] { return JSONValue(ZelkShared::aiOrganizeBases()); }},
      {"extensionDevIDs", Type::textList, [] { return textList(ZelkShared::extensionDevIDs()); }},
      {"judgeEndpoint", Type::text, [] { return optionalText(ZelkShared::judgeEndpoint()); }},
      {"judgeModel", Type::text, [] { return optionalText(ZelkShared::judgeModel()); }},
  };
  return kKeys;
}

const PrefsFile::Key& PrefsFile::require(const std::string& name) {
  std::string known;
  for (const Key& key : keys()) {
    // Names match exactly, case included. The names passed before a match are collected but used
    // only when nothing matches, so the Refusal lists every setting.
    if (name == key.name) return key;
    known += (known.empty() ? "" : ", ") + std::string(key.name);
  }
  throw Refusal("no setting is called \"" + name + "\"; the settings are " + known);
}

// An accepted value is returned exactly as given; nothing is converted or trimmed.
JSONValue PrefsFile::checked(const Key& key, const JSONValue& value,
                             const EndpointCheck& endpoint) {
  const std::string name = key.name;
  switch (key.type) {
    case Type::boolean:
      if (!value.isBool()) throw Refusal(name + " is true or false");
      return value;
    case Type::text: {
      const std::string* text = value.string();
      if (!text) throw Refusal(name + " is a text");
      // Only these two values pass, the same two that placeholderStyles() lists.
      if (name == "placeholderStyle") {
        if (*text != "labeled" && *text != "last4") {
          throw Refusal("placeholderStyle is labeled or last4, not \"" + *text + "\"");
        }
      } else if (name == "judgeEndpoint") {
        // A caller with no check passes an empty function, and the endpoint is then refused rather
        // than stored unchecked. The check's reason becomes the Refusal text as it is.
        if (!endpoint) throw Refusal("judgeEndpoint can't be checked here; set it with zelk");
        if (std::optional<std::string> why = endpoint(*text)) throw Refusal(*why);
      } else if (text->empty()) {
        throw Refusal(name + " can't be empty; to clear it use: zelk settings unset " + name);
      }
      return value;
    }
    case Type::textList: {
      const JSONArray* list = value.array();
      if (!list) throw Refusal(name + " is a list of texts");
      // Every item must be a string; an empty list passes.
      for (const JSONValue& item : *list) {
        if (!item.isString()) throw Refusal(name + " is a list of texts");
      }
      return value;
    }
    case Type::rules: {
      const JSONObject* rules = value.object();
      if (!rules) throw Refusal(name + " is an object of category: action");
      // Both sides go through the parsers. If "ssn" is a known category, {"ssn": "flag"} passes
      // and {"ssn": "hide"} gets the action Refusal. An empty object passes.
      for (const auto& [category, action] : *rules) {
        if (!sensitiveCategoryFromString(category)) {
          throw Refusal("no category is called \"" + category + "\"; the categories are " +
                        categoryNames());
        }
        if (!action.isString() || !sensitiveActionFromString(*action.string())) {
          throw Refusal("the action for " + category + " is redact, flag or off");
        }
      }
      return value;
    }
  }
  // Reached only when key.type holds a value outside the enum.
  return value;
}

JSONObject PrefsFile::read(const std::string& path) {
  // A nullopt does not say why reading failed. stat separates a file that isn't there (ENOENT,
  // empty settings) from one that exists but can't be read, which is refused so that a later write
  // doesn't replace it.
  std::optional<std::string> text = platform::readFile(path, kMaxPrefsBytes);
  if (!text) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    throw Refusal("can't read " + path);
  }
  // A file holding only whitespace counts as no settings.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return {};
  std::optional<JSONValue> value;
  // A parse error and a value that isn't an object (an array, say) end in the same Refusal.
  try {
    value = JSONValue::parse(*text);
  } catch (const JSONParseError&) {
  }
  if (!value || !value->isObject()) {
    throw Refusal(path +
                  " is not a JSON object, so it is left as it is; fix it or remove it, then "
                  "try again");
  }
  return *value->object();
}

void PrefsFile::write(const std::string& path, const JSONObject& prefs) {
  // The folder is made first so the very first save works. Its result isn't checked here; a
  // failure shows up as the write failing.
  platform::createDirectories(platform::parentPath(path));
  if (!platform::writeFileAtomically(path,
                                     JSONValue(prefs).encode(JSONValue::Slashes::plain) + "\n")) {
    throw Refusal("can't write " + path + ": " + std::strerror(errno));
  }
}

// Must stay the same as the two values checked() accepts for placeholderStyle.
std::vector<std::string> PrefsFile::placeholderStyles() { return {"labeled", "last4"}; }

std::vector<std::string> PrefsFile::actions() {
  std::vector<std::string> out;
  // Fixed order, redact, flag, off, the same order the Refusal text in checked() names them.
  for (SensitiveAction a : {SensitiveAction::redact, SensitiveAction::flag, SensitiveAction::off}) {
    out.emplace_back(toString(a));
  }
  return out;
}

}  // namespace zelk::dashboard
