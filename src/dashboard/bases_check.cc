/*
 * Checks the text of bases.json and the folders its bases name, producing findings that each have
 * a severity and, where possible, a line and column. decode parses once with nlohmann::json only
 * to get an exact syntax-error position, then again with JSONValue. It requires a top-level array
 * and checks each record's fields before Base::fromJSON reads it, then reports duplicate ids and
 * names equal apart from case. Because JSONValue keeps no positions, recordPlaces scans the raw
 * text separately for each record's start and key offsets. checkPaths then looks at each base's
 * paths on disk and notes files that won't be read.
 */
#include "dashboard/bases_check.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "bases/base_manager.h"
#include "dashboard/bases_file.h"
#include "documents/document_format.h"
#include "json/json_value.h"
#include "platform/iso_date.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/uuid.h"

namespace zelk::dashboard {
namespace {

using Severity = BasesCheck::Severity;
using Finding = BasesCheck::Finding;

// Where the records of the top-level array start and where each of their keys is, as byte
// offsets: JSON values carry no positions of their own.
struct RecordPlaces {
  // Byte offset of the record's first character.
  size_t start = 0;
  // Each key met inside the record, mapped to the offset of its opening quote; emplace keeps the
  // first occurrence.
  std::map<std::string, size_t> keys;
};

// A scanner, not a parser. It tracks nesting depth, and at depth 1 right after '[' or ',' it takes
// the next non-space character as a record's start. Strings are skipped whole, so brackets inside
// them don't count. decode calls it only on text that has already parsed.
std::vector<RecordPlaces> recordPlaces(std::string_view text) {
  std::vector<RecordPlaces> records;
  int depth = 0;
  bool expectValue = false;  // at depth 1: the next token starts a record
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // For [ {"id": 1}, 7 ], both the '{' and the 7 start records, so a record that is not an
    // object still gets a place.
    if (depth == 1 && expectValue && c != ']') {
      records.push_back({i, {}});
      expectValue = false;
    }
    if (c == '"') {
      size_t start = i;
      std::string raw;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // A backslash copies itself and the next character, so an escaped quote doesn't end the
        // string.
        if (text[i] == '\\' && i + 1 < text.size()) raw += text[i++];
        raw += text[i];
      }
      // Depth 2 is directly inside a record; only a string followed by ':' there is taken as a
      // key.
      if (depth == 2 && !records.empty()) {
        size_t next = text.find_first_not_of(" \t\r\n", i + 1);
        if (next != std::string_view::npos && text[next] == ':') {
          try {
            // The key is unescaped through JSONValue so that it matches the decoded names
            // record.find uses; a key that fails to parse is simply given no place.
            std::string key = *JSONValue::parse("\"" + raw + "\"").string();
            records.back().keys.emplace(key, start);
          } catch (const JSONParseError&) {
          }
        }
      }
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
      if (depth == 1 && c == '[') expectValue = true;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expectValue = true;
    }
  }
  return records;
}

Finding at(std::string_view text, size_t offset, Severity severity, std::string message) {
  Finding finding;
  finding.severity = severity;
  finding.text = std::move(message);
  int line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  int column = 1;
  for (size_t i = lineStart; i < offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  finding.line = line;
  finding.column = column;
  return finding;
}

// For findings with no place in the file; where() then returns "".
Finding plain(Severity severity, std::string message) {
  Finding finding;
  finding.severity = severity;
  finding.text = std::move(message);
  return finding;
}

// nlohmann reports "... parse error at line 4, column 3: syntax error while parsing value -
// unexpected ']'; ...": its byte offset is exact, its wording is kept after the place.
Finding syntaxError(std::string_view text, const nlohmann::json::parse_error& error) {
  // error.byte counts the bytes read up to and including the offending one, so subtracting 1 gives
  // that byte's index.
  size_t offset = error.byte > 0 ? error.byte - 1 : 0;
  std::string what = error.what();
  // Keeps the wording after the first ": " that follows "column", in the format shown above;
  // without one, the whole message is kept.
  size_t colon = what.find(": ", what.find("column"));
  std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
  // A ']' or '}' whose previous non-space character is a comma is reported at the comma, as a
  // trailing comma.
  if (offset < text.size() && (text[offset] == ']' || text[offset] == '}')) {
    size_t before = text.find_last_not_of(" \t\r\n", offset == 0 ? 0 : offset - 1);
    if (offset > 0 && before != std::string_view::npos && text[before] == ',') {
      return at(text, before, Severity::error,
                std::string("a comma before '") + text[offset] +
                    "' with nothing after it: JSON allows no trailing comma, remove it");
    }
  }
  // An error at or past the end means the text ran out; the finding is placed at the end of the
  // file.
  if (offset >= text.size() && !text.empty()) {
    return at(text, text.size(), Severity::error,
              "the file ends before the list is closed (a missing ']' or '}'?)");
  }
  return at(text, offset, Severity::error, reason);
}

std::string quotedName(const std::string& name) { return "\"" + name + "\""; }

// Phrases used in messages; the final return covers only a kind outside the switch.
const char* typeName(const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::string:
      return "a text";
    case JSONValue::Kind::number:
      return "a number";
    case JSONValue::Kind::boolean:
      return "true or false";
    case JSONValue::Kind::array:
      return "a list";
    case JSONValue::Kind::object:
      return "an object";
    case JSONValue::Kind::null:
      return "null";
  }
  return "a value";
}

// An empty array counts as a list of texts.
bool isTextList(const JSONValue& value) {
  if (!value.isArray()) return false;
  for (const JSONValue& item : *value.array()) {
    if (!item.isString()) return false;
  }
  return true;
}

// The errors of one record; empty when Base::fromJSON reads it.
std::vector<Finding> recordErrors(std::string_view text, const JSONValue& record,
                                  const RecordPlaces& places, size_t number) {
  std::vector<Finding> out;
  std::string label = "base " + std::to_string(number);
  // A record that is not an object stops here, since its fields can't be checked.
  if (!record.isObject()) {
    out.push_back(at(text, places.start, Severity::error,
                     label + " is " + typeName(record) + ", not an object {\"id\": ..., ...}"));
    return out;
  }
  if (const JSONValue* name = record.find("name"); name && name->isString()) {
    label += " (" + quotedName(*name->string()) + ")";
  }
  auto keyPlace = [&](const std::string& key) {
    auto it = places.keys.find(key);
    return it == places.keys.end() ? places.start : it->second;
  };
  auto fail = [&](const std::string& key, const std::string& message) {
    out.push_back(at(text, keyPlace(key), Severity::error, label + ": " + message));
  };
  // Each missing required key gives its own finding, placed at the record's start because the key
  // has no offset.
  for (const char* key : {"id", "name", "paths", "createdAt"}) {
    if (!record.find(key)) fail(key, std::string("has no \"") + key + "\", which every base needs");
  }
  if (const JSONValue* id = record.find("id")) {
    if (!id->isString()) {
      fail("id", std::string("\"id\" is ") + typeName(*id) + ", not a text");
    } else if (!platform::canonicalUUID(*id->string())) {
      fail("id", "\"id\" " + quotedName(*id->string()) +
                     " is not a UUID like 6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
    }
  }
  if (const JSONValue* name = record.find("name"); name && !name->isString()) {
    fail("name", std::string("\"name\" is ") + typeName(*name) + ", not a text");
  }
  if (const JSONValue* paths = record.find("paths"); paths && !isTextList(*paths)) {
    fail("paths", "\"paths\" must be a list of texts, like [\"/home/ana/Documents/Taxes\"]");
  }
  if (const JSONValue* created = record.find("createdAt")) {
    if (!created->isString()) {
      fail("createdAt", std::string("\"createdAt\" is ") + typeName(*created) + ", not a text");
    } else if (!platform::parseISO8601(*created->string())) {
      std::string date = *created->string();
      // A 10-character value gets a hint with T00:00:00Z appended.
      std::string hint = date.size() == 10 ? " (write \"" + date + "T00:00:00Z\")" : "";
      fail("createdAt", "\"createdAt\" " + quotedName(date) +
                            " is not a date with a time in UTC, like \"2026-10-11T22:16:00Z\"" +
                            hint);
    }
  }
  // These optional keys may be missing or null; otherwise they must be lists of texts.
  for (const char* key : {"flatFolders", "exclusions"}) {
    const JSONValue* value = record.find(key);
    if (value && !value->isNull() && !isTextList(*value)) {
      fail(key, std::string("\"") + key + "\" must be a list of texts");
    }
  }
  if (const JSONValue* d = record.find("description"); d && !d->isNull() && !d->isString()) {
    fail("description", std::string("\"description\" is ") + typeName(*d) + ", not a text");
  }
  if (const JSONValue* k = record.find("keepCurrent"); k && !k->isNull() && !k->isBool()) {
    fail("keepCurrent", std::string("\"keepCurrent\" is ") + typeName(*k) + ", not true or false");
  }
  return out;
}

// Files the listing passes over without a word: types no reader takes, counted by extension.
void countUnreadTypes(const std::string& folder, bool flat, std::map<std::string, int>& byType) {
  namespace fs = std::filesystem;
  // Any error from construction or increment ends the loop, so an unreadable folder counts only
  // what was reached.
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    std::error_code typeError;
    bool directory = it->is_directory(typeError);
    // Hidden entries are skipped, and hidden folders are not entered.
    if (!name.empty() && name[0] == '.') {
      if (directory) it.disable_recursion_pending();
      continue;
    }
    if (directory) {
      // A flat folder is counted only at its top level, and folders named in
      // BaseManager::ignoredFolders are not entered.
      if (flat || BaseManager::ignoredFolders().count(name)) it.disable_recursion_pending();
      continue;
    }
    // Files that a DocumentFormats reader takes are not counted, and neither is anything that is
    // not a regular file.
    if (!it->is_regular_file(typeError) || DocumentFormats::from(path.string())) continue;
    std::string extension = platform::lowercased(path.extension().string());
    // Google's cloud files have a skip reason of their own in the listing.
    if (extension == ".gdoc" || extension == ".gsheet" || extension == ".gslides" ||
        extension == ".gdraw" || extension == ".gform") {
      continue;
    }
    // Extensions are lowercased, so two "a.XYZ" files and a "Makefile" add {".xyz": 2, "(no
    // extension)": 1}.
    ++byType[extension.empty() ? "(no extension)" : extension];
  }
}

}  // namespace

std::string BasesCheck::Finding::where() const {
  if (!line || !column) return "";
  return "line " + std::to_string(*line) + ", column " + std::to_string(*column) + ": ";
}

BasesCheck::Decoded BasesCheck::decode(std::string_view text) {
  Decoded decoded;
  try {
    // This parse is kept only for its error; the value is dropped and JSONValue parses the text
    // again below.
    nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end());
    (void)parsed;
  } catch (const nlohmann::json::parse_error& error) {
    decoded.findings.push_back(syntaxError(text, error));
    return decoded;
  }
  JSONValue value;
  try {
    value = JSONValue::parse(text);
  } catch (const JSONParseError& error) {
    // A text that nlohmann accepts but JSONValue rejects is reported without a place.
    decoded.findings.push_back(plain(Severity::error, error.what()));
    return decoded;
  }
  const JSONArray* records = value.array();
  if (!records) {
    // Placed at the first non-space character; a file holding {} is told it holds an object.
    decoded.findings.push_back(at(text, text.find_first_not_of(" \t\r\n"), Severity::error,
                                  std::string("the file holds ") + typeName(value) +
                                      ", not a list of bases [ {...}, {...} ]"));
    return decoded;
  }
  std::vector<RecordPlaces> places = recordPlaces(text);
  // Aligns the scanned places with the parsed records one for one, padding with empty places if
  // the scan found fewer.
  places.resize(records->size());
  std::map<std::string, size_t> ids;
  std::vector<std::pair<std::string, size_t>> names;
  for (size_t i = 0; i < records->size(); ++i) {
    // A record with errors is skipped entirely: it takes no part in the duplicate checks and is
    // left out of bases.
    std::vector<Finding> errors = recordErrors(text, (*records)[i], places[i], i + 1);
    if (!errors.empty()) {
      decoded.findings.insert(decoded.findings.end(), errors.begin(), errors.end());
      continue;
    }
    std::optional<Base> base = Base::fromJSON((*records)[i]);
    // fromJSON can still decline a record that passed the checks; such a record is dropped without
    // a finding.
    if (!base) continue;
    std::string label = "base " + std::to_string(i + 1) + " (" + quotedName(base->name) + ")";
    // ids maps each id to its index in decoded.bases. On a repeat, the first entry keeps its
    // place, and the later record is reported but still added.
    auto [first, fresh] = ids.emplace(base->id, decoded.bases.size());
    if (!fresh) {
      const Base& other = decoded.bases[first->second];
      decoded.findings.push_back(
          at(text, places[i].keys.count("id") ? places[i].keys.at("id") : places[i].start,
             Severity::error,
             label + " has the same id as " + quotedName(other.name) +
                 ": the two would serve each other's index; give one of them a new id"));
    }
    // names holds the file positions of accepted bases. Only the first earlier match is reported,
    // as a problem rather than an error, and its number is given from 1.
    for (const auto& [name, index] : names) {
      if (sameBaseName(name, base->name)) {
        decoded.findings.push_back(
            at(text, places[i].keys.count("name") ? places[i].keys.at("name") : places[i].start,
               Severity::problem,
               label + " has the name of base " + std::to_string(index + 1) +
                   " apart from case: the tools always find base " + std::to_string(index + 1)));
        break;
      }
    }
    // The name is recorded even when it matched, so any later copy is also compared and reported
    // against the first.
    names.emplace_back(base->name, i);
    decoded.bases.push_back(std::move(*base));
  }
  return decoded;
}

std::vector<BasesCheck::Finding> BasesCheck::checkPaths(const std::vector<Base>& bases) {
  std::vector<Finding> out;
  for (const Base& base : bases) {
    const std::string label = quotedName(base.name) + ": ";
    std::set<std::string> flat;
    // Each path is matched against flatFolders as an exact string.
    if (base.flatFolders) flat.insert(base.flatFolders->begin(), base.flatFolders->end());
    if (base.paths.empty()) out.push_back(plain(Severity::problem, label + "has no paths"));
    for (const std::string& path : base.paths) {
      // rfind at position 0 is a prefix test; "~/Documents" is suggested as the home directory
      // followed by "/Documents".
      if (path.rfind("~", 0) == 0) {
        out.push_back(plain(Severity::problem,
                            label + "the path " + quotedName(path) +
                                " starts with ~, which is not expanded: write the whole path, "
                                "like " +
                                quotedName(platform::homeDir() + path.substr(1))));
        continue;
      }
      if (path.empty() || path[0] != '/') {
        out.push_back(plain(Severity::problem, label + "the path " + quotedName(path) +
                                                   " is not absolute (it must start with /)"));
        continue;
      }
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        out.push_back(plain(Severity::problem,
                            label + quotedName(path) + " does not exist (moved or deleted?)"));
        continue;
      }
      // A folder is walked for unread types, while a single file is checked directly against the
      // readers.
      if (S_ISDIR(st.st_mode)) {
        std::map<std::string, int> byType;
        countUnreadTypes(path, flat.count(path) > 0, byType);
        if (!byType.empty()) {
          int total = 0;
          std::string list;
          for (const auto& [type, count] : byType) {
            total += count;
            // byType is a std::map, so extensions come out in sorted order, for example "(no
            // extension) 1, .xyz 2" with a total of 3.
            list += (list.empty() ? "" : ", ") + type + " " + std::to_string(count);
          }
          out.push_back(plain(Severity::note, label + std::to_string(total) + " file" +
                                                  (total == 1 ? "" : "s") + " in " + path +
                                                  " of types zelk does not read (" + list + ")"));
        }
      } else if (!DocumentFormats::from(path)) {
        out.push_back(plain(Severity::note, label + quotedName(path) +
                                                " is a type zelk does not read; it is left out"));
      }
    }
    // The skipped files from resolve are added as notes, except the not-found reason, which stat
    // has already reported above.
    for (const SkippedFile& skipped : BaseManager::resolve(base).skipped) {
      if (skipped.reason == "not found (moved or deleted?)") continue;  // said above
      out.push_back(plain(Severity::note, label + skipped.filename + ": " + skipped.reason));
    }
  }
  return out;
}

}  // namespace zelk::dashboard
