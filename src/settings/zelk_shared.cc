/*
 * Reads the desktop app's prefs JSON afresh on every getter call and hands back one typed value
 * per key. A missing, oversized or unparsable file, a top level that is not an object, or a value
 * of the wrong type yields that getter's default. It also finds the ".app" directory that encloses
 * an executable path, and builds the open-window notice name.
 */
#include "settings/zelk_shared.h"

#include <climits>
#include <cstdlib>

#include "json/json_value.h"
#include "platform/atomic_file.h"
#include "platform/notifier.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace zelk::ZelkShared {
namespace {

// A settings file this large is not the desktop app's; treat it as unreadable.
constexpr size_t kMaxPrefsBytes = 16 << 20;

JSONObject settings() {
  auto text = platform::readFile(prefsURL(), kMaxPrefsBytes);
  // Any read failure, parse error or non-object top level gives an empty object, so every getter
  // falls back to its default.
  if (!text) return {};
  try {
    JSONValue value = JSONValue::parse(*text);
    if (JSONObject* object = value.object()) return std::move(*object);
  } catch (const JSONParseError&) {
  }
  return {};
}

bool boolSetting(const char* key, bool fallback) {
  JSONObject s = settings();
  auto it = s.find(key);
  if (it == s.end() || !it->second.isBool()) return fallback;
  return *it->second.boolean();
}

std::optional<std::string> textSetting(const char* key) {
  JSONObject s = settings();
  auto it = s.find(key);
  // An empty string counts as unset, so "" gives nullopt just as a missing key does.
  if (it == s.end() || !it->second.isString() || it->second.string()->empty()) return std::nullopt;
  return *it->second.string();
}

}  // namespace

std::string supportDir() { return platform::supportDir(); }
std::string prefsURL() { return platform::prefsPath(); }

std::string placeholderStyle() {
  JSONObject s = settings();
  auto it = s.find("placeholderStyle");
  if (it == s.end() || !it->second.isString()) return "labeled";
  return *it->second.string();
}

std::map<std::string, std::string> sensitiveRules() {
  JSONObject s = settings();
  auto it = s.find("sensitiveRules");
  if (it == s.end() || !it->second.isObject()) return {};
  std::map<std::string, std::string> rules;
  for (const auto& [key, value] : *it->second.object()) {
    // A single non-string value discards the whole map instead of keeping the valid entries.
    if (!value.isString()) return {};
    rules[key] = *value.string();
  }
  return rules;
}

bool reviewBeforeCopying() { return boolSetting("reviewBeforeCopying", true); }
bool highAccuracyFloor() { return boolSetting("highAccuracyFloor", false); }
bool aiOrganizeBases() { return boolSetting("aiOrganizeBases", true); }

std::vector<std::string> extensionDevIDs() {
  JSONObject s = settings();
  auto it = s.find("extensionDevIDs");
  if (it == s.end() || !it->second.isArray()) return {};
  std::vector<std::string> ids;
  for (const auto& value : *it->second.array()) {
    // As in sensitiveRules, one non-string element empties the whole list.
    if (!value.isString()) return {};
    ids.push_back(*value.string());
  }
  return ids;
}

std::optional<std::string> judgeEndpoint() { return textSetting("judgeEndpoint"); }
std::optional<std::string> judgeModel() { return textSetting("judgeModel"); }

std::optional<std::string> appBundleURL(const std::string& executable) {
  std::string path = executable;
  // Symlinks are resolved when realpath succeeds; otherwise the given path is walked as it stands.
  if (char* real = realpath(executable.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  // Walk up while the path has at least two components.
  while (path.size() > 1 && path.find('/', 1) != std::string::npos) {
    std::string last = platform::lastPathComponent(path);
    auto dot = last.rfind('.');
    // The last component must end in ".app" after a non-empty stem. For "/x/Tool.app/bin/tool" the
    // walk checks "tool", then "bin", then returns "/x/Tool.app"; a component named only ".app"
    // does not match.
    if (dot != std::string::npos && dot > 0 && last.substr(dot + 1) == "app") return path;
    path = platform::parentPath(path);
  }
  return std::nullopt;
}

std::optional<std::string> appBundleURL() {
  auto self = platform::selfExecutable();
  if (!self) return std::nullopt;
  return appBundleURL(*self);
}

std::string openRequestName() {
  // Linux has no bundle to read an identifier from: the desktop app's standard one stands.
  return std::string(platform::kDesktopBundleID) + ".open-window";
}

}  // namespace zelk::ZelkShared
