/*
 * Runs every answerable question of a set through smart_select three times over a freshly indexed
 * temporary base, and writes one row per question for later study. The queries are decoded first,
 * then the folder and output path are checked, a run scope is opened and the base is built; a
 * failure at any of these prints a line and returns 0 before any question is asked. For each
 * question, the file map of the unscoped answer gives the rank of the question's own file. Two
 * follow-ups scoped to that file, one with a large budget, give excerpts whose lengths go to
 * standard error. The base is removed before the rows are written.
 */
#include "devmodes/recovery_test.h"

#include <iostream>

#include "devmodes/dev_run.h"

namespace zelk::PDTest {
namespace {

// A budget large enough that the scoped follow-up is limited by the document, not the budget.
constexpr int kBigBudgetTokens = 20000;

struct RecoveryQuery {
  std::string id, text, type, answerable, gold, keyval, filename;
};

// Decodes all items or none: an unreadable array, or any item that lacks one of the seven members
// or holds a non-text value in one, makes the whole set nullopt.
std::optional<std::vector<RecoveryQuery>> decodeQueries(const std::string& path) {
  std::optional<JSONArray> items = DevRun::readJSONArray(path);
  if (!items) return std::nullopt;
  std::vector<RecoveryQuery> queries;
  for (const JSONValue& item : *items) {
    RecoveryQuery query;
    const std::pair<const char*, std::string*> members[] = {
        {"query_id", &query.id},           {"query_text", &query.text}, {"type", &query.type},
        {"answerable", &query.answerable}, {"gold", &query.gold},       {"keyval", &query.keyval},
        {"filename", &query.filename}};
    for (const auto& [key, field] : members) {
      const JSONValue* value = item.find(key);
      if (!value || !value->string()) return std::nullopt;
      *field = *value->string();
    }
    queries.push_back(std::move(query));
  }
  return queries;
}

std::string excerptOf(const DevRun::ToolAnswer& answer) {
  std::optional<JSONObject> object = DevRun::answerObject(answer);
  return object ? DevRun::excerptText(*object) : std::string();
}

}  // namespace

int recovery(const std::string& name, const std::string& docDir, const std::string& queriesPath,
             const std::string& outPath) {
  std::optional<std::vector<RecoveryQuery>> queries = decodeQueries(queriesPath);
  if (!queries) {
    std::cerr << "pdrecovery: bad queries\n";
    return 0;
  }
  if (!DevRun::requireFolder("pdrecovery", docDir) ||
      !DevRun::requireWritable("pdrecovery", outPath)) {
    return 0;
  }
  std::unique_ptr<DevRun::Scope> scope = DevRun::Scope::begin("pdrecovery");
  if (!scope) return 0;
  std::cerr << "pdrecovery: indexing ...\n";
  std::optional<DevRun::MadeBase> base = DevRun::makeAndIndexBase("pdrecovery", name, docDir);
  if (!base) {
    std::cerr << "pdrecovery: no base\n";
    return 0;
  }
  std::cerr << "pdrecovery: ranking with " << DevRun::rankingUsed(base->id) << "\n";

  MCPServer server;
  JSONArray rows;
  for (const RecoveryQuery& query : *queries) {
    // Only the exact text "yes" counts; any other value, "Yes" included, is skipped and writes no
    // row.
    if (query.answerable != "yes") continue;
    // Builds the arguments from the base name and the question text, then lays the extra members
    // over them, so an extra key with the same name replaces the default.
    auto ask = [&](JSONObject extra) {
      JSONObject arguments{{"base_name", base->name}, {"query", query.text}};
      for (auto& [key, value] : extra) arguments[key] = std::move(value);
      return DevRun::callTool(server, "smart_select", std::move(arguments));
    };
    DevRun::ToolAnswer unscoped = ask({});
    std::vector<std::string> mapped;
    // An answer with no object leaves the map empty, which makes the rank -1 and map_size 0.
    if (std::optional<JSONObject> object = DevRun::answerObject(unscoped)) {
      mapped = DevRun::mapFiles(*object);
    }
    // 1-based place of the answer's document in the map; -1 when the map leaves it out.
    int64_t rank = -1;
    for (size_t i = 0; i < mapped.size(); ++i) {
      if (mapped[i] == query.filename) {
        rank = static_cast<int64_t>(i) + 1;
        break;
      }
    }
    std::string unscopedText = excerptOf(unscoped);
    // Both follow-ups are scoped to the question's own file, whatever the unscoped map held; a
    // call that yields no object gives an empty excerpt.
    std::string scoped = excerptOf(ask({{"sections", JSONArray{query.filename}}}));
    std::string scopedBig = excerptOf(
        ask({{"sections", JSONArray{query.filename}}, {"token_budget", kBigBudgetTokens}}));
    std::cerr << "pdrecovery: " << query.id << " docRank=" << rank
              << " uLen=" << unscopedText.size() << " sLen=" << scoped.size()
              << " sBigLen=" << scopedBig.size() << "\n";
    rows.emplace_back(JSONObject{{"query_id", query.id},
                                 {"type", query.type},
                                 {"gold", query.gold},
                                 {"keyval", query.keyval},
                                 {"filename", query.filename},
                                 {"map_size", static_cast<long long>(mapped.size())},
                                 {"unscoped_excerpt", unscopedText},
                                 {"answer_doc_map_rank", rank},
                                 {"scoped_excerpt", scoped},
                                 {"scoped_big_excerpt", scopedBig}});
  }
  // The base is removed before the rows are written, so a failed write still leaves no base
  // behind.
  DevRun::removeBase(*base);
  size_t written = rows.size();
  std::string failure = DevRun::writeRows(outPath, std::move(rows));
  if (!failure.empty()) {
    std::cerr << "pdrecovery: write failed: " << failure << "\n";
    return 0;
  }
  std::cout << "pdrecovery: wrote " << written << " rows\n" << std::flush;
  return 0;
}

}  // namespace zelk::PDTest
