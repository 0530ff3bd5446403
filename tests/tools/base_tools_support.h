// What the tests of find_text, list_bases and propose_base share: one home for the whole program
// (the bases directory, the ledger and the settings path are each read once per process), bases
// and indexes written into it, and the ledger's events read back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bases/base_manager.h"
#include "index/base_index.h"
#include "index/base_indexer.h"
#include "json/json_value.h"
#include "test_support.h"
#include "tools/tool_call.h"

namespace zelk::testing {

inline const TempDir& toolHome() {
  // Removed with everything in it when the program ends.
  static TempDir home;
  static TempDir* dir = [] {
    TempDir* d = &home;
    setenv("ZELK_BASES_DIR", (d->path() + "/bases").c_str(), 1);
    setenv("ZELK_LEDGER_PATH", (d->path() + "/activity.sqlite").c_str(), 1);
    setenv("ZELK_PREFS_PATH", (d->path() + "/prefs.json").c_str(), 1);
    // No embedding model: indexes are keyword-only whatever the machine has installed.
    setenv("XDG_DATA_HOME", (d->path() + "/data").c_str(), 1);
    std::filesystem::create_directories(d->path() + "/files");
    return d;
  }();
  return *dir;
}

// Writes text to files/<name> in the home and returns its path.
inline std::string homeFile(const std::string& name, const std::string& text) {
  std::string path = toolHome().path() + "/files/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline Base makeBase(const std::string& id, const std::string& name,
                     std::vector<std::string> paths = {},
                     std::optional<std::string> description = std::nullopt) {
  Base base;
  base.id = id;
  base.name = name;
  base.paths = std::move(paths);
  base.createdAt = 1760000000;
  base.description = std::move(description);
  return base;
}

// Makes these the user's bases (bases.json), with no index files left from earlier tests.
inline void setBases(const std::vector<Base>& bases) {
  toolHome();
  for (const Base& old : BaseManager::shared().bases()) BaseIndexer::shared().remove(old.id);
  ASSERT_TRUE(BaseManager::shared().save(bases));
}

struct EntrySpec {
  std::string filename;
  std::vector<std::string> sections;
};

// Saves a keyword-only index of the entries (one passage per section) for the base.
inline void saveIndex(const std::string& baseID, const std::vector<EntrySpec>& entries,
                      std::optional<std::vector<SkippedFile>> skipped = std::nullopt) {
  BaseIndex index;
  index.version = 1;
  index.baseID = baseID;
  index.indexedAt = 1760000000;
  for (const EntrySpec& spec : entries) {
    BaseIndex::IndexEntry entry;
    entry.id = std::to_string(index.entries.size() + 1);
    entry.filename = spec.filename;
    entry.filePath = "/Users/someone/Base/" + spec.filename;
    entry.sections = spec.sections;
    entry.chunks = spec.sections;
    index.entries.push_back(std::move(entry));
  }
  index.skippedFiles = std::move(skipped);
  BaseIndexer::shared().save(index);
}

inline void writePrefs(const std::string& json) {
  std::ofstream(toolHome().path() + "/prefs.json", std::ios::trunc) << json;
}

struct LedgerEvent {
  std::string kind, tool, clientName;
  std::optional<std::string> queryText, base, matchQuality;
  std::optional<long long> floorApplied, excerptTokens, budgetTokens, budgetDerived, searched,
      total;
  JSONValue detail;
  int documents = 0;
};

// The events of a tool, oldest first.
inline std::vector<LedgerEvent> ledgerEvents(const std::string& tool) {
  std::vector<LedgerEvent> events;
  sqlite3* db = nullptr;
  std::string path = toolHome().path() + "/activity.sqlite";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return events;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT kind, tool, client_name, query_text, base, match_quality, "
                     "floor_applied, excerpt_tokens, budget_tokens, budget_derived, searched, "
                     "total, detail, (SELECT COUNT(*) FROM documents d WHERE d.event_id = e.id) "
                     "FROM events e WHERE tool = ? ORDER BY ts, rowid",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, tool.c_str(), -1, SQLITE_TRANSIENT);
  auto text = [&](int column) -> std::optional<std::string> {
    if (sqlite3_column_type(st, column) == SQLITE_NULL) return std::nullopt;
    return reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  };
  auto integer = [&](int column) -> std::optional<long long> {
    if (sqlite3_column_type(st, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(st, column);
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    LedgerEvent event;
    event.kind = text(0).value_or("");
    event.tool = text(1).value_or("");
    event.clientName = text(2).value_or("");
    event.queryText = text(3);
    event.base = text(4);
    event.matchQuality = text(5);
    event.floorApplied = integer(6);
    event.excerptTokens = integer(7);
    event.budgetTokens = integer(8);
    event.budgetDerived = integer(9);
    event.searched = integer(10);
    event.total = integer(11);
    event.detail = JSONValue::parse(text(12).value_or("{}"));
    event.documents = static_cast<int>(sqlite3_column_int64(st, 13));
    events.push_back(std::move(event));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return events;
}

// The error text of a handler, or "<no error>".
template <class Handler>
std::string errorOf(Handler handler, const JSONObject& arguments) {
  try {
    handler(ToolCall(arguments));
    return "<no error>";
  } catch (const std::exception& error) {
    return error.what();
  }
}

inline JSONValue answerOf(const std::string& text) { return JSONValue::parse(text); }

}  // namespace zelk::testing
