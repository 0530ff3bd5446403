/*
 * Exercises smart_select as an AI app calls it, through the session's dispatcher, inside a run
 * scope. run indexes a folder as a named temporary base and asks one question in four ways:
 * unscoped, scoped to a file from the first answer, scoped to an unknown file, and under a token
 * budget; then it removes the base. runFiles asks the same kinds of question over the folder's
 * files passed directly with no index, and also asks about a single file.
 */
#include "devmodes/passage_test.h"

#include <iostream>

#include "bases/base_manager.h"
#include "devmodes/dev_run.h"
#include "platform/paths.h"

namespace zelk::PDTest {
namespace {

// The budgets of the budgeted briefs: a fifth of the default 2,000 tokens or less, so that on
// sample documents the budget, not the run of relevant passages, ends the answer.
constexpr int kBaseBudgetTokens = 400;
constexpr int kFilesBudgetTokens = 300;

}  // namespace

int run(const std::string& name, const std::string& docDir, const std::string& query) {
  if (!DevRun::requireFolder("pdtest", docDir)) return 0;
  std::unique_ptr<DevRun::Scope> scope = DevRun::Scope::begin("pdtest");
  if (!scope) return 0;
  std::cerr << "pdtest: indexing " << docDir << " ...\n";
  std::optional<DevRun::MadeBase> base = DevRun::makeAndIndexBase("pdtest", name, docDir);
  if (!base) return 0;
  std::cout << "ranking: " << DevRun::rankingUsed(base->id) << "\n";

  MCPServer server;
  // Each call starts from the base and the query, and any extra key is added, replacing a key of
  // the same name.
  auto ask = [&](JSONObject extra) {
    JSONObject arguments{{"base_name", base->name}, {"query", query}};
    for (auto& [key, value] : extra) arguments[key] = std::move(value);
    return DevRun::callTool(server, "smart_select", std::move(arguments));
  };

  std::cout << "\n=== UNSCOPED smart_select(base, query) ===\n";
  DevRun::ToolAnswer first = ask({});
  DevRun::printBrief(std::cout, first);

  std::optional<std::string> scopeFile;
  if (std::optional<JSONObject> answer = DevRun::answerObject(first)) {
    // The first selected file is preferred as the scope; without one, the first file of the map is
    // used.
    scopeFile = DevRun::firstSelected(*answer);
    std::vector<std::string> mapped = DevRun::mapFiles(*answer);
    if (!scopeFile && !mapped.empty()) scopeFile = mapped.front();
  }
  std::cout << "\n=== SCOPED smart_select(base, query, sections:[\"" << scopeFile.value_or("")
            << "\"]) ===\n";
  // With no file from the first answer, the scoped call is skipped rather than sent with an empty
  // name.
  if (scopeFile) {
    DevRun::printBrief(std::cout, ask({{"sections", JSONArray{*scopeFile}}}));
  } else {
    std::cout << "(the first answer mapped no file)\n";
  }

  std::cout << "\n=== SCOPED with an unmatched id (expect sections_ignored + fallback) ===\n";
  // A name no file of the base has, so the tool's handling of unmatched sections shows in the
  // brief.
  DevRun::printBrief(std::cout, ask({{"sections", JSONArray{"no-such-file.pdf"}}}));

  std::cout << "\n=== BUDGETED smart_select(base, query, token_budget: " << kBaseBudgetTokens
            << ") ===\n";
  DevRun::printBrief(std::cout, ask({{"token_budget", kBaseBudgetTokens}}));

  // Removed after the last call; the scope removes the rest of the run's folder when it ends.
  DevRun::removeBase(*base);
  std::cout << "\npdtest: cleaned up base '" << name << "'\n" << std::flush;
  return 0;
}

int runFiles(const std::string& docDir, const std::string& query) {
  if (!DevRun::requireFolder("filestest", docDir)) return 0;
  std::unique_ptr<DevRun::Scope> scope = DevRun::Scope::begin("filestest");
  if (!scope) return 0;
  // Resolving the canonical folder gives the file URLs passed as file_paths; an empty list ends
  // the mode before any call.
  BaseManager::Resolution listed = BaseManager::resolve({platform::canonicalPath(docDir)}, {}, {});
  JSONArray paths;
  for (const BaseManager::ResolvedFile& file : listed.files) paths.emplace_back(file.url);
  if (paths.empty()) {
    std::cerr << "filestest: no readable files in " << docDir << "\n";
    return 0;
  }
  std::cout << "ranking: " << DevRun::rankingUsedForFiles() << "\n";

  MCPServer server;
  auto ask = [&](JSONObject extra) {
    JSONObject arguments{{"file_paths", paths}, {"query", query}};
    for (auto& [key, value] : extra) arguments[key] = std::move(value);
    return DevRun::callTool(server, "smart_select", std::move(arguments));
  };

  std::cout << "=== file_paths (" << paths.size() << " files) ===\n";
  DevRun::ToolAnswer first = ask({});
  DevRun::printBrief(std::cout, first);

  std::optional<std::string> scopeFile;
  if (std::optional<JSONObject> answer = DevRun::answerObject(first)) {
    // Unlike run, the scope is the first mapped file, without looking for a selected one.
    std::vector<std::string> mapped = DevRun::mapFiles(*answer);
    if (!mapped.empty()) scopeFile = mapped.front();
  }
  std::cout << "\n=== file_paths + sections:[\"" << scopeFile.value_or("")
            << "\"] (progressive disclosure) ===\n";
  if (scopeFile) {
    DevRun::printBrief(std::cout, ask({{"sections", JSONArray{*scopeFile}}}));
  } else {
    std::cout << "(the first answer mapped no file)\n";
  }

  std::cout << "\n=== file_paths + token_budget:" << kFilesBudgetTokens << " ===\n";
  DevRun::printBrief(std::cout, ask({{"token_budget", kFilesBudgetTokens}}));

  std::cout << "\n=== file_path (single) ===\n";
  // The single-file call uses the first listed file; the list was checked to be non-empty above.
  DevRun::printBrief(std::cout,
                     DevRun::callTool(server, "smart_select",
                                      JSONObject{{"file_path", paths.front()}, {"query", query}}));
  std::cout << std::flush;
  return 0;
}

}  // namespace zelk::PDTest
