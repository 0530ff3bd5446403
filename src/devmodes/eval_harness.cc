/*
 * Runs a query set against a folder indexed as a temporary base in the run's own folder, and
 * writes one row per question. The queries are decoded first. Then the folder and the output are
 * checked, a run scope is opened, and the floor judge is started in the background before the base
 * is made and indexed. Each question goes through the shared base query with the floor on, and the
 * first one also goes through the smart_select tool as an AI app would call it. The base is
 * removed before the rows are written.
 */
#include "devmodes/eval_harness.h"

#include <iostream>

#include "devmodes/dev_run.h"
#include "floor/floor_judge.h"
#include "json/json_value.h"
#include "query/base_query.h"
#include "ranking/cross_doc_result.h"

namespace zelk::EvalHarness {
namespace {

// One question of the query set, taken from its query_id and query_text fields.
struct Query {
  std::string id;
  std::string text;
};

// Nullopt when the file isn't an array of objects, or when any item lacks a string query_id or
// query_text; one bad item rejects the whole set rather than being skipped.
std::optional<std::vector<Query>> decodeQueries(const std::string& path) {
  std::optional<JSONArray> items = DevRun::readJSONArray(path);
  if (!items) return std::nullopt;
  std::vector<Query> queries;
  for (const JSONValue& item : *items) {
    const JSONValue* id = item.find("query_id");
    const JSONValue* text = item.find("query_text");
    if (!id || !id->string() || !text || !text->string()) return std::nullopt;
    queries.push_back({*id->string(), *text->string()});
  }
  return queries;
}

// Joins the hit excerpts in ranking order with two line feeds between them and none at either end;
// a result without hits gives an empty string.
std::string joinedExcerpts(const CrossDocResult& result) {
  std::string joined;
  for (const CrossDocHit& hit : result.hits) {
    if (!joined.empty()) joined += "\n\n";
    joined += hit.excerpt;
  }
  return joined;
}

// The folders of the base that the question names. The keyword ranking reports none (it has no
// place vectors to blend), so the question is checked against the index's folders here as the
// ranking with embeddings checks it.
std::vector<std::string> namedFolders(const std::string& baseID, const std::string& question,
                                      const CrossDocResult* result) {
  // The ranking's own answer wins when it names any folder; otherwise the index is loaded and the
  // question is checked against it directly.
  if (result && !result->namedFolders.empty()) return result->namedFolders;
  std::shared_ptr<const BaseIndex> index = BaseIndexer::shared().load(baseID);
  if (!index) return {};
  std::vector<std::string> filenames;
  // Maps each passage, in index order, to its entry: entries with 2 and 3 chunks give [0,0,1,1,1].
  std::vector<uint32_t> passageEntry;
  for (size_t e = 0; e < index->entries.size(); ++e) {
    filenames.push_back(index->entries[e].filename);
    passageEntry.insert(passageEntry.end(), index->entries[e].chunks.size(),
                        static_cast<uint32_t>(e));
  }
  std::shared_ptr<const SmartSelect::TermLists> lists =
      BaseQuery::shared().cachedChunkTokens(baseID, index);
  SmartSelect::PassageTerms terms{lists.get(), {}, {}};
  return BaseQuery::namedFolders(question, filenames, passageEntry, terms);
}

}  // namespace

int run(const std::string& queriesPath, const std::string& docDir, const std::string& outPath) {
  std::optional<std::vector<Query>> queries = decodeQueries(queriesPath);
  if (!queries) {
    std::cerr << "eval: could not read queries " << queriesPath << "\n";
    return 0;
  }
  if (!DevRun::requireFolder("eval", docDir) || !DevRun::requireWritable("eval", outPath)) {
    return 0;
  }
  // The scope must exist before the shared base manager and indexer are used below, because it
  // points them at the run's folder; every later return destroys it along with the run's folder.
  std::unique_ptr<DevRun::Scope> scope = DevRun::Scope::begin("eval");
  if (!scope) return 0;

  std::cerr << "eval: starting subprocess floor judge ...\n";
  SharedFloorJudge::installInBackground();

  std::cerr << "eval: ingesting " << docDir << " (real parsers -> chunk -> embed) ...\n";
  std::optional<DevRun::MadeBase> base = DevRun::makeAndIndexBase("eval", "__eval__", docDir);
  if (!base) return 0;
  std::cerr << "eval: ranking with " << DevRun::rankingUsed(base->id) << "\n";

  std::cerr << "\neval: querying (real cross-doc embed-primary + RRF) ...\n";
  MCPServer server;
  JSONArray rows;
  size_t namedFolderQuestions = 0;
  for (size_t i = 0; i < queries->size(); ++i) {
    const Query& query = (*queries)[i];
    std::string excerpt;
    // Stays "nil" when the query gives no result or throws.
    std::string quality = "nil";
    std::vector<std::string> folders;
    // A question that throws is reported and still gets a row with an empty excerpt, so the output
    // keeps one row per question.
    try {
      std::optional<CrossDocResult> result =
          BaseQuery::shared().query(base->id, query.text, nullptr, std::nullopt, /*floor=*/true);
      if (result) {
        excerpt = joinedExcerpts(*result);
        quality = toString(result->matchQuality);
      }
      // Checked even without a result, so a question can count as naming folders when the ranking
      // found nothing.
      folders = namedFolders(base->id, query.text, result ? &*result : nullptr);
      if (!folders.empty()) ++namedFolderQuestions;
    } catch (const std::exception& e) {
      std::cerr << "eval: " << query.id << " failed: " << e.what() << "\n";
    }
    std::string named;
    for (const std::string& folder : folders) named += (named.empty() ? "" : ",") + folder;
    std::cerr << query.id << " mq=" << quality << " exlen=" << excerpt.size()
              << (named.empty() ? "" : " folders=" + named) << "\n";
    if (i == 0) {
      // The answer an AI app would get for the first question, as the tool builds it.
      DevRun::ToolAnswer answer = DevRun::callTool(
          server, "smart_select", JSONObject{{"base_name", base->name}, {"query", query.text}});
      std::cerr << "--- grounding object (query 0) ---\n"
                << answer.text << "\n"
                << "--- end grounding object ---\n";
    }
    rows.emplace_back(
        JSONObject{{"query_id", query.id}, {"excerpt", excerpt}, {"match_quality", quality}});
  }
  // The base is removed before the rows are written, so a failed write leaves no temporary base
  // behind.
  DevRun::removeBase(*base);

  // The count is taken here because the rows are moved into writeRows.
  size_t written = rows.size();
  std::string failure = DevRun::writeRows(outPath, std::move(rows));
  if (!failure.empty()) {
    std::cerr << "eval: write failed: " << failure << "\n";
    return 0;
  }
  std::cout << "eval: wrote " << written << " rows -> " << outPath << "\n"
            << "eval: named-folder questions: " << namedFolderQuestions << " of " << written << "\n"
            << std::flush;
  return 0;
}

}  // namespace zelk::EvalHarness
