// smart_select: the argument readings, the routes (a base, files searched on the fly, the
// keyword fallbacks), the route's own notices and the answer while a base is first indexed.
#include "tools/smart_select_tool.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "bases/base_manager.h"
#include "documents/document_format.h"
#include "documents/parse_file.h"
#include "documents/pdf_parser.h"
#include "embedding/embedder.h"
#include "embedding/retrieval_chunker.h"
#include "index/base_indexer.h"
#include "ledger/activity_ledger.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "query/base_query.h"
#include "tools/file_tools.h"
#include "tools/grounding.h"
#include "tools/index_freshness.h"
#include "tools/internal/known_values.h"
#include "tools/mcp_tool_error.h"
#include "tools/mcp_tools.h"
#include "tools/question_shaping.h"
#include "tools/resolve_file.h"
#include "tools/smart_select_wording.h"

namespace zelk::MCPTools {
namespace {

using SmartSelectWording::Text;
namespace Wording = SmartSelectWording;

// Doubles hold every integer up to here exactly; a budget past it means nothing more.
constexpr double kLargestExactInteger = 9007199254740992.0;  // 2^53

// Joins the names with ", ", and each one passes through the call's redaction, so a notice carries
// the redacted form.
std::string joined(const std::vector<std::string>& names, CallRedaction& shown) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += shown.name(name);
  }
  return out;
}

// The requested names that are documents, and those that are not, each once, in order.
struct Sections {
  std::vector<std::string> matched;
  std::vector<std::string> unmatched;
};
// A repeated request is dropped after its first use, and only an exact match with a document name
// counts as matched. Example: {"a.pdf","x","a.pdf"} against {"a.pdf"} gives matched {"a.pdf"} and
// unmatched {"x"}. An empty set of names sends every request to unmatched.
Sections splitSections(const std::vector<std::string>& requested,
                       const std::set<std::string>& names) {
  Sections out;
  std::set<std::string> seen;
  for (const std::string& name : requested) {
    if (!seen.insert(name).second) continue;
    (names.count(name) ? out.matched : out.unmatched).push_back(name);
  }
  return out;
}

// Adds at most two notices: the matched names with their count, then the rest under ignoredText,
// which the caller picks to speak of documents or of files. "s" and "was"/"were" follow each
// list's own count.
void addSectionNotices(const Sections& sections, Text ignoredText, CallRedaction& shown,
                       std::vector<Notice>& notices) {
  if (!sections.matched.empty()) {
    const long long n = static_cast<long long>(sections.matched.size());
    notices.push_back(
        Wording::notice(Text::sectionsScoped, {{"n", std::to_string(n)},
                                               {"s", Wording::plural(n)},
                                               {"names", joined(sections.matched, shown)}}));
  }
  if (!sections.unmatched.empty()) {
    const long long n = static_cast<long long>(sections.unmatched.size());
    notices.push_back(Wording::notice(ignoredText, {{"n", std::to_string(n)},
                                                    {"s", Wording::plural(n)},
                                                    {"was", n == 1 ? "was" : "were"},
                                                    {"names", joined(sections.unmatched, shown)}}));
  }
}

// Adds one notice per non-empty list, removed before changed. The pairs hold pointers, so the
// report's vectors are not copied.
void addFreshnessNotices(const IndexFreshness::Report& freshness, CallRedaction& shown,
                         std::vector<Notice>& notices) {
  for (auto [text, names] : {std::pair{Text::documentsRemoved, &freshness.removed},
                             std::pair{Text::documentsChanged, &freshness.changed}}) {
    if (names->empty()) continue;
    notices.push_back(Wording::notice(
        text, {{"n", std::to_string(names->size())}, {"names", joined(*names, shown)}}));
  }
}

// Added when the call gave no token_budget; it names the default budget that was applied.
Notice budgetDerived() {
  return Wording::notice(Text::platformBudgetDerived,
                         {{"n", std::to_string(kDefaultExcerptBudget)}});
}

// The token estimate of an excerpt.
int64_t excerptTokens(const std::string& text) {
  return platform::tokensForGraphemes(static_cast<int64_t>(SmartSelect::characters(text)));
}

// Truncates rather than rounds: 0.876 gives "87". NaN or infinity gives "0".
std::string percent(double confidence) {
  if (!std::isfinite(confidence)) return "0";
  return std::to_string(static_cast<long long>(confidence * 100));
}

// The answer while a base is indexed for the first time, and its ledger event.
std::string indexingAnswer(const ToolCall& call, const std::string& baseName,
                           const std::string& query, const BaseIndexer::Status& status) {
  CallRedaction shown(call);
  long long pct = 0;
  // A total of zero leaves the share at 0. Otherwise the share is clamped to 0..100; for example,
  // 30 done of 120 gives 25.
  if (status.total > 0) {
    double share = static_cast<double>(status.done) / static_cast<double>(status.total) * 100;
    pct = static_cast<long long>(std::clamp(share, 0.0, 100.0));
  }
  // The answer carries the redacted base name, while the ledger event below keeps the base name
  // and query as given.
  const std::string& base = shown.name(baseName);
  // The same values fill both the notice and the summary.
  Wording::Values values = {{"base", base}, {"pct", std::to_string(pct)}};
  Notice notice = Wording::notice(Text::indexFirstTime, values);

  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::query;
  event.actor = ActivityLedger::Actor::aiApp;
  event.tool = "smart_select";
  ActivityLedger::Query record;
  record.text = query;
  record.base = baseName;
  record.matchQuality = "unknown";
  event.query = std::move(record);
  event.notices = {notice.code};
  call.record(event);

  return prettyOrEmpty(
      JSONObject{{"result", "index_in_progress"},
                 {"match_quality", "low"},
                 {"excerpts", JSONArray{}},
                 {"notices", JSONArray{notice.json()}},
                 {"summary", Wording::message(Text::indexFirstTimeSummary, values)}});
}

std::optional<DocumentFormat> formatOf(const std::string& path) {
  return DocumentFormats::from(path);
}

// The keyword selections' budget in characters: the token budget's (as a base query turns it
// into characters), or the default's.
int64_t charBudget(std::optional<int64_t> tokenBudget) {
  // The token budget is floored at 1 before conversion, so zero or a negative value still gives
  // one token's worth of characters.
  return std::max<int64_t>(tokenBudget.value_or(kDefaultExcerptBudget), 1) *
         BaseQuery::kCharactersPerToken;
}

// Why a file of the list gave no passages.
constexpr const char* kUnsupportedOrMissing = "unsupported or missing file";
constexpr const char* kCouldNotBeRead = "could not be read";

// Also true for empty text, so an empty document counts as having no extractable text.
bool onlySpaces(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

}  // namespace

// A value that is absent, not a number, NaN or infinite gives nullopt. A fraction is truncated
// toward zero, so 2.9 gives 2 and -2.9 gives -2. A magnitude past 2^53 is refused, which keeps the
// cast from overflowing.
std::optional<int64_t> integerArgument(const JSONValue* value) {
  if (!value) return std::nullopt;
  std::optional<double> number = value->numberValue();
  if (!number || !std::isfinite(*number)) return std::nullopt;
  double whole = std::trunc(*number);
  if (std::fabs(whole) > kLargestExactInteger) return std::nullopt;
  return static_cast<int64_t>(whole);
}

// A missing or unusable value gives the default. Any other value is clamped to 1..kMaxMapLimit, so
// 0 gives 1 and 9000 gives the maximum.
int64_t mapLimitArgument(const JSONValue* value) {
  std::optional<int64_t> limit = integerArgument(value);
  if (!limit) return kDefaultMapLimit;
  return std::clamp<int64_t>(*limit, 1, kMaxMapLimit);
}

// base_name is checked first, then file_paths, then file_path, so a call giving several uses only
// the first one found. A file_paths that is not an array falls through to file_path.
std::string smartSelect(const ToolCall& call) {
  std::optional<std::string> query = call.string("query");
  if (!query) throw MCPToolError::missingArgument("query");
  const std::optional<int64_t> tokenBudget = integerArgument(call.value("token_budget"));
  const bool mapOnly = call.flag("map_only");
  const int64_t mapLimit = mapLimitArgument(call.value("map_limit"));
  const std::vector<std::string> sections = call.strings("sections");

  if (std::optional<std::string> baseName = call.string("base_name")) {
    return smartSelectBase(call, *baseName, *query, sections, tokenBudget, mapOnly, mapLimit);
  }
  const JSONValue* list = call.value("file_paths");
  if (list && list->isArray()) {
    std::vector<std::string> paths = call.strings("file_paths");
    // An empty array is refused rather than falling through to file_path.
    if (paths.empty()) throw MCPToolError::missingArgument("file_paths (empty)");
    // "~/" names the home folder here as in the whole-file tools.
    for (std::string& path : paths) path = expandTilde(path);
    // Read once: the keyword search, when the model is missing, takes the same reads.
    const std::vector<FileRead> reads = readFiles(call, paths, std::nullopt);
    // nullopt means semantic search was not possible or found nothing, and the keyword search
    // takes over with the same reads.
    if (auto answer = groundingOverFiles(call, reads, *query, tokenBudget, sections, mapOnly)) {
      return *answer;
    }
    return smartSelectMulti(call, reads, *query, std::to_string(paths.size()) + " files",
                            tokenBudget);
  }
  if (std::optional<std::string> given = call.string("file_path")) {
    const std::optional<std::string> path = expandTilde(*given);
    std::error_code error;
    // Existence is checked before reading, so a missing file reports the expanded path. Other read
    // failures surface in smartSelectSingle.
    if (!std::filesystem::exists(*path, error)) throw MCPToolError::fileNotFound(*path);
    const std::vector<FileRead> reads = readFiles(call, {*path}, std::nullopt);
    if (auto answer = groundingOverFiles(call, reads, *query, tokenBudget, sections, mapOnly)) {
      return *answer;
    }
    return smartSelectSingle(call, reads.front(), *query, tokenBudget);
  }
  throw MCPToolError::missingArgument("Provide file_path, file_paths, or base_name");
}

namespace {

// A base's version pairs, kept while its index is the current one: they depend on its entries
// alone, and working them out over a big base's thousands of entries at every question would cost
// more than the rest of the answer.
std::shared_ptr<const Grounding::VersionPairs> versionPairsOf(
    const std::string& baseID, const std::shared_ptr<const BaseIndex>& index) {
  using Kept =
      std::pair<std::weak_ptr<const BaseIndex>, std::shared_ptr<const Grounding::VersionPairs>>;
  // Guards the map only. The pairs are computed outside it.
  static std::mutex lock;
  static auto* kept = new std::map<std::string, Kept>;  // by base id; lives for the process
  {
    std::lock_guard hold(lock);
    auto it = kept->find(baseID);
    // A hit needs the weak pointer to still lock to this very index. A rebuilt index is a new
    // object, and an expired entry locks to null, so either case recomputes.
    if (it != kept->end() && it->second.first.lock() == index) return it->second.second;
  }
  // Computed without the lock so one base's slow work does not block others. Two callers may both
  // compute, and the later store wins. The caller must pass a non-null index, since it is
  // dereferenced here.
  std::shared_ptr<const BaseQuery::Versions> versions =
      BaseQuery::shared().cachedVersions(baseID, index);
  auto pairs = std::make_shared<const Grounding::VersionPairs>(
      Grounding::versionPairs(Grounding::versionEntries(*index), &versions->analysis));
  std::lock_guard hold(lock);
  (*kept)[baseID] = {index, pairs};
  return pairs;
}

}  // namespace

// A precomputed result skips the reload, the year split, the search itself and the indexing-status
// lookup.
std::string smartSelectBase(const ToolCall& call, const std::string& baseName,
                            const std::string& query,
                            const std::vector<std::string>& requestedSections,
                            std::optional<int64_t> tokenBudget, bool mapOnly, int64_t mapLimit,
                            const std::optional<CrossDocResult>& precomputed, bool forExtension) {
  BaseManager& manager = BaseManager::shared();
  if (!precomputed) manager.reload();
  std::optional<Base> base = manager.base(baseName);
  if (!base) {
    throw MCPToolError::refused("No base named '" + baseName + "'. Use list_bases to see them.");
  }
  BaseIndexer& indexer = BaseIndexer::shared();
  // The index may be null when the base has not been indexed, and then every requested section
  // counts as unmatched.
  std::shared_ptr<const BaseIndex> index = indexer.load(base->id);
  // The names sections may match (a big base has thousands, so only when sections are asked).
  std::set<std::string> documentNames;
  if (index && !requestedSections.empty()) {
    for (const BaseIndex::IndexEntry& entry : index->entries) documentNames.insert(entry.filename);
  }
  const Sections sections = splitSections(requestedSections, documentNames);
  const std::set<std::string> scope(sections.matched.begin(), sections.matched.end());
  // A search is scoped only if at least one requested name is a document. If none is, the whole
  // base is searched and the unmatched notice explains why.
  const bool scoped = !scope.empty();

  // The search: one query, or one per year of a question over several years.
  std::optional<CrossDocResult> result;
  std::optional<std::vector<int>> yearsAsked;
  std::vector<int> yearsFound;
  if (precomputed) {
    result = precomputed;
  } else if (auto years = YearSplit::parts(query)) {
    const int64_t budget = tokenBudget.value_or(kDefaultExcerptBudget);
    // The budget is split evenly with a floor of kMinYearBudget per year, so the total may exceed
    // the requested budget. Example: 4000 tokens over 4 years gives 1000 each, unless the floor is
    // larger.
    const int64_t each =
        std::max<int64_t>(kMinYearBudget, budget / static_cast<int64_t>(years->size()));
    std::vector<std::pair<int, CrossDocResult>> found;
    yearsAsked.emplace();
    for (size_t i = 0; i < years->size(); ++i) {
      const YearSplit::YearQuestion& part = (*years)[i];
      call.checkCancelled();
      call.progress(static_cast<double>(i), static_cast<double>(years->size()),
                    "Searching for " + std::to_string(part.year));
      yearsAsked->push_back(part.year);
      std::optional<CrossDocResult> one = BaseQuery::shared().query(
          base->id, part.question, scoped ? &scope : nullptr, each, true, {}, 0);
      // A year whose query returns nothing counts as asked but is neither found nor merged.
      if (!one) continue;
      // Quality none, or unknown with no hits, counts as not answered for the notice, yet that
      // year's result is still merged.
      bool answered = one->matchQuality == MatchQuality::high ||
                      one->matchQuality == MatchQuality::low ||
                      (one->matchQuality == MatchQuality::unknown && !one->hits.empty());
      if (answered) yearsFound.push_back(part.year);
      found.emplace_back(part.year, std::move(*one));
    }
    call.checkCancelled();
    // If every year's query returned nothing, result stays empty and the unindexed path below
    // runs.
    if (!found.empty()) result = YearSplit::merged(found);
  } else {
    call.checkCancelled();
    result =
        BaseQuery::shared().query(base->id, query, scoped ? &scope : nullptr, tokenBudget, true);
  }
  call.checkCancelled();

  if (!result) {
    // With no result, a base that is still being indexed gets the progress answer. Otherwise a
    // small base is read and keyword-searched directly, and an empty or oversized base is refused.
    if (std::optional<BaseIndexer::Status> status = indexer.indexingStatus(base->id)) {
      return indexingAnswer(call, baseName, query, *status);
    }
    BaseManager::Resolution listing = BaseManager::resolve(*base);
    if (listing.files.empty()) {
      throw MCPToolError::parseFailure("Base '" + baseName + "' has no accessible files");
    }
    if (listing.files.size() > kMaxUnindexedFiles) {
      throw MCPToolError::parseFailure(
          "Base '" + baseName +
          "' hasn't been indexed yet. Open zelk so it can index the base, then ask again.");
    }
    // urls and names line up by position, which readFiles relies on to pair each name with its
    // file.
    std::vector<std::string> urls, names;
    for (const BaseManager::ResolvedFile& file : listing.files) {
      urls.push_back(file.url);
      names.push_back(file.name);
    }
    return smartSelectMulti(call, readFiles(call, urls, names), query,
                            "Base '" + baseName + "' (unindexed)", tokenBudget);
  }

  // The index may be older than the files: a deleted file is not served, a changed one is named.
  IndexFreshness::Report freshness;
  if (index) {
    // Only the documents the result quotes are checked. Hits from removed files are dropped before
    // notices or redaction see them.
    freshness = IndexFreshness::check(*index, IndexFreshness::quotedDocuments(*result));
    IndexFreshness::dropRemoved(*result, freshness.removed);
  }

  // One redaction serves the notices and the final object, so a value is redacted the same way
  // throughout the answer.
  CallRedaction shown(call);
  if (index) {
    // What the whole documents showed of the passages' values stays hidden in the passages.
    std::set<std::string> hitFiles;
    // Known values come only from the entries of files that have hits.
    for (const CrossDocHit& hit : result->hits) hitFiles.insert(hit.filename);
    std::vector<SensitiveData::KnownValue> known;
    for (const BaseIndex::IndexEntry& entry : index->entries) {
      if (!hitFiles.count(entry.filename)) continue;
      for (auto& value : tools_internal::knownValuesOf(entry)) known.push_back(std::move(value));
    }
    shown.know(std::move(known));
  }
  auto showName = [&shown](const std::string& text) { return shown.name(text); };
  std::vector<Notice> notices;
  addSectionNotices(sections, Text::sectionsIgnoredDocuments, shown, notices);
  addFreshnessNotices(freshness, shown, notices);
  if (index && !result->hits.empty()) {
    std::set<std::string> hitNames;
    for (const CrossDocHit& hit : result->hits) hitNames.insert(hit.filename);
    for (Notice& notice :
         Grounding::versionNotices(*versionPairsOf(base->id, index), hitNames, showName)) {
      notices.push_back(std::move(notice));
    }
  }
  // Without a token_budget the default is used and a notice says so.
  if (!tokenBudget) notices.push_back(budgetDerived());
  const int64_t budget = tokenBudget.value_or(kDefaultExcerptBudget);

  std::optional<std::vector<std::string>> documentAnswer;
  // Name matching runs only when the search matched nothing at all.
  if (result->matchQuality == MatchQuality::none) {
    std::vector<std::string> words = NameMatch::keyWords(query);
    // A question about which documents exist gets the index's names ranked by key words, capped at
    // kMaxDocumentAnswer.
    if (NameMatch::isDocumentQuestion(query) && index) {
      std::vector<std::string> all;
      all.reserve(index->entries.size());
      for (const BaseIndex::IndexEntry& entry : index->entries) all.push_back(entry.filename);
      std::vector<std::string> named = NameMatch::ranked(all, words);
      if (!named.empty()) {
        if (named.size() > kMaxDocumentAnswer) named.resize(kMaxDocumentAnswer);
        documentAnswer = std::move(named);
      }
    }
    if (!scoped) {
      auto other = NameMatch::otherBase(manager.bases(), indexer, base->id, words, showName);
      if (other) {
        const size_t mine = documentAnswer ? documentAnswer->size() : 0;
        // The other base is suggested when this base listed nothing, or when the other ranks at
        // least twice as many names and at least 3 more. Example: mine 2 needs at least 5; mine 10
        // needs at least 20.
        if (!documentAnswer ||
            (other->files.size() >= 2 * mine && other->files.size() >= mine + 3)) {
          notices.push_back({std::string(Wording::code(Text::otherBaseMatches)), other->message});
        }
      }
    }
  }

  JSONObject ledgerDetail;
  // The ledger keeps these names unredacted.
  for (auto [key, names] : {std::pair{"documents_removed", &freshness.removed},
                            std::pair{"documents_changed", &freshness.changed}}) {
    if (names->empty()) continue;
    JSONArray list;
    for (const std::string& name : *names) list.emplace_back(name);
    ledgerDetail[key] = std::move(list);
  }
  if (yearsAsked) {
    notices.push_back({std::string(Wording::code(Text::answeredByYear)),
                       YearSplit::notice(*yearsAsked, yearsFound)});
    // The ledger stores counts of years, not the years themselves.
    ledgerDetail["years_asked"] = static_cast<long long>(yearsAsked->size());
    ledgerDetail["years_found"] = static_cast<long long>(yearsFound.size());
  }

  Grounding::Request request;
  if (index) {
    // The ledger names the documents sent (or listed) by their paths.
    std::set<std::string> named;
    // Only documents with hits, or listed in the document answer, get a path. The docs list still
    // holds every in-scope entry not removed.
    for (const CrossDocHit& hit : result->hits) named.insert(hit.filename);
    if (documentAnswer) named.insert(documentAnswer->begin(), documentAnswer->end());
    for (const BaseIndex::IndexEntry& entry : index->entries) {
      if (scoped && !scope.count(entry.filename)) continue;
      if (std::find(freshness.removed.begin(), freshness.removed.end(), entry.filename) !=
          freshness.removed.end()) {
        continue;
      }
      // A damaged index may hold a negative count.
      request.docs.push_back({entry.filename, std::max<int64_t>(entry.originalTokens, 0)});
      if (named.count(entry.filename)) request.paths.emplace(entry.filename, entry.filePath);
    }
    // Skipped files are reported only for an unscoped search.
    if (!scoped && index->skippedFiles) request.skipped = *index->skippedFiles;
  }
  request.result = std::move(*result);
  request.mapOnly = mapOnly;
  request.mapLimit = mapLimit;
  request.readAllBase = base->name;
  request.budgetTokens = budget;
  request.extraNotices = std::move(notices);
  request.documentAnswer = std::move(documentAnswer);
  request.ledgerQuery = query;
  request.baseName = base->name;
  request.ledgerDetail = std::move(ledgerDetail);
  // The current indexing status, if any, goes with the request. A precomputed result skips this
  // lookup.
  if (!precomputed) request.indexing = indexer.indexingStatus(base->id);
  request.forExtension = forExtension;
  // Drops this function's reference to the index before the answer is built; the request already
  // holds what it uses from it.
  index.reset();
  return Grounding::object(call, request, shown);
}

// Does not throw for an unreadable file; each failure is recorded in its FileRead. Cancellation
// still throws. The OCR page allowance is passed by pointer so that all files draw on one count.
std::vector<FileRead> readFiles(const ToolCall& call, const std::vector<std::string>& urls,
                                const std::optional<std::vector<std::string>>& names) {
  std::vector<FileRead> reads;
  reads.reserve(urls.size());
  int ocrPagesLeft = PDFParser::kMaxOCRPages;  // shared by every file of the call
  for (size_t i = 0; i < urls.size(); ++i) {
    call.checkCancelled();
    call.progress(static_cast<double>(i), static_cast<double>(urls.size()),
                  "Reading file " + std::to_string(i + 1) + " of " + std::to_string(urls.size()));
    FileRead read;
    read.url = urls[i];
    // Takes the given name at that position, or else the last component of the path.
    read.name = names && i < names->size() ? (*names)[i] : platform::lastPathComponent(read.url);
    read.format = formatOf(read.url);
    std::error_code error;
    // An unknown format, or a path that is not a regular file, such as a directory or a missing
    // file, is recorded without any attempt to read it.
    if (!read.format || !std::filesystem::is_regular_file(read.url, error)) {
      read.failure = kUnsupportedOrMissing;
    } else {
      try {
        read.document = preparedFile(call, read.url, *read.format, &ocrPagesLeft);
      } catch (const std::exception&) {
        // Cancellation is checked first, so a call cancelled during the read ends there instead of
        // recording the file as unreadable.
        call.checkCancelled();
        read.failure = kCouldNotBeRead;
        // Kept so the single-file path can rethrow the reader's own error.
        read.error = std::current_exception();
      }
    }
    reads.push_back(std::move(read));
  }
  call.checkCancelled();
  call.progress(static_cast<double>(urls.size()), static_cast<double>(urls.size()),
                "Read " + std::to_string(urls.size()) + (urls.size() == 1 ? " file" : " files"));
  return reads;
}

// Returns nullopt when there are no passages, no embedder is installed, the search yields nothing
// or the embedding was cancelled, and the caller then uses keyword search. Sections match the
// files' display names.
std::optional<std::string> groundingOverFiles(const ToolCall& call,
                                              const std::vector<FileRead>& reads,
                                              const std::string& query,
                                              std::optional<int64_t> tokenBudget,
                                              const std::vector<std::string>& requestedSections,
                                              bool mapOnly) {
  std::vector<BaseQuery::QueryPassage> passages;
  std::vector<Grounding::Doc> docs;
  std::vector<SkippedFile> skipped;
  std::map<std::string, std::string> paths;
  const RetrievalChunker chunker;
  for (const FileRead& read : reads) {
    if (!read.document) {
      skipped.push_back({read.name, read.failure, std::nullopt, std::nullopt});
      continue;
    }
    const std::string& text = read.document->result.text;
    // An empty or whitespace-only text is skipped before chunking.
    if (onlySpaces(text)) {
      skipped.push_back({read.name, "no extractable text", std::nullopt, std::nullopt});
      continue;
    }
    std::vector<std::string> chunks = chunker.chunk(text);
    if (chunks.empty()) {
      skipped.push_back({read.name, "no chunkable content", std::nullopt, std::nullopt});
      continue;
    }
    // Locations are 1-based: the third chunk of five is labelled "chunk 3 of 5".
    for (size_t k = 0; k < chunks.size(); ++k) {
      passages.push_back(
          {std::move(chunks[k]), read.name,
           "chunk " + std::to_string(k + 1) + " of " + std::to_string(chunks.size())});
    }
    // A document's token count covers its whole text, not its chunks.
    docs.push_back({read.name, excerptTokens(text)});
    paths.emplace(read.name, read.url);
  }
  if (passages.empty() || !Embedder::makeSharedIfInstalled()) return std::nullopt;

  std::set<std::string> names;
  for (const Grounding::Doc& doc : docs) names.insert(doc.name);
  const Sections sections = splitSections(requestedSections, names);
  const std::set<std::string> scope(sections.matched.begin(), sections.matched.end());
  call.checkCancelled();
  std::optional<CrossDocResult> result;
  try {
    result = BaseQuery::shared().queryEphemeralOnDemand(
        passages, query, scope, tokenBudget, std::nullopt, [&call] { return call.cancelled(); },
        [&call, files = reads.size()](size_t done, size_t total) {
          // Counted on from the files read, so that progress only grows.
          call.progress(
              static_cast<double>(files + done), static_cast<double>(files + total),
              "Embedded " + std::to_string(done) + " of " + std::to_string(total) + " passages");
        });
  } catch (const CancellationError&) {
  }
  // A CancellationError from the embedding is swallowed above, and this check ends the call in the
  // usual way.
  call.checkCancelled();
  if (!result) return std::nullopt;
  // Frees the passage texts before the answer is built.
  passages.clear();

  CallRedaction shown(call);
  Grounding::Request request;
  addSectionNotices(sections, Text::sectionsIgnoredFiles, shown, request.extraNotices);
  if (!tokenBudget) request.extraNotices.push_back(budgetDerived());
  for (Grounding::Doc& doc : docs) {
    // When scoped, only the scoped files enter the map and no skipped files are reported.
    if (scope.empty() || scope.count(doc.name)) request.docs.push_back(std::move(doc));
  }
  if (scope.empty()) request.skipped = std::move(skipped);
  request.result = std::move(*result);
  request.mapOnly = mapOnly;
  // The map limit is always the default on this path.
  request.mapLimit = kDefaultMapLimit;
  request.budgetTokens = tokenBudget.value_or(kDefaultExcerptBudget);
  request.ledgerQuery = query;
  request.paths = std::move(paths);
  return Grounding::object(call, request, shown);
}

// Throws only when no file could be read. Unreadable files are named in the summary and the ledger
// instead.
std::string smartSelectMulti(const ToolCall& call, const std::vector<FileRead>& reads,
                             const std::string& query, const std::string& contextLabel,
                             std::optional<int64_t> tokenBudget) {
  std::vector<const FileRead*> read;
  std::vector<std::string> unreadable;
  for (const FileRead& file : reads) {
    if (file.document) {
      read.push_back(&file);
    } else {
      unreadable.push_back(file.name);
    }
  }
  if (read.empty()) {
    throw MCPToolError::parseFailure("No documents in " + contextLabel + " could be read");
  }
  std::vector<SmartSelect::Document> documents;
  documents.reserve(read.size());
  for (const FileRead* file : read) documents.push_back({file->document->result.text, file->name});
  CrossDocResult result = SmartSelect::selectAcross(documents, query, charBudget(tokenBudget));

  CallRedaction shown(call);
  JSONArray hits;
  JSONArray sources;
  int64_t tokens = 0;
  std::vector<std::string> hitFiles;
  for (const CrossDocHit& hit : result.hits) {
    // Excerpt, file name and query are redacted in the answer, while sources keeps the unredacted
    // names for the ledger.
    hits.emplace_back(JSONObject{{"excerpt", shown.text(hit.excerpt)},
                                 {"source_file", shown.name(hit.filename)},
                                 {"source_location", hit.sourceLocation},
                                 {"relevance", Grounding::truncated2(hit.relevance)}});
    sources.emplace_back(
        JSONObject{{"file", hit.filename}, {"location_label", hit.sourceLocation}});
    tokens += excerptTokens(hit.excerpt);
    // Keeps each hit file once, in order of first appearance.
    if (std::find(hitFiles.begin(), hitFiles.end(), hit.filename) == hitFiles.end())
      hitFiles.push_back(hit.filename);
  }
  // n is the count reported by selectAcross, while k counts the files that could not be read.
  const long long n = result.documentsSearched;
  const long long k = static_cast<long long>(unreadable.size());
  std::string summary =
      Wording::message(Text::multiSearched, {{"n", std::to_string(n)},
                                             {"s", Wording::plural(n)},
                                             {"label", shown.name(contextLabel)}}) +
      " " +
      Wording::message(Text::multiRelevant, {{"m", std::to_string(result.documentsWithHits)},
                                             {"query", shown.name(query)}}) +
      " " + Wording::message(Text::multiConfidence, {{"pct", percent(result.confidence)}});
  if (k > 0) {
    summary += " " + Wording::message(Text::multiSkipped,
                                      {{"k", std::to_string(k)}, {"s", Wording::plural(k)}});
  }
  // The redaction sentence goes last, after every redacted value has been seen.
  summary += redactionSentence(shown.map());
  JSONObject answer{{"results", std::move(hits)},
                    {"documents_searched", result.documentsSearched},
                    {"documents_with_hits", result.documentsWithHits},
                    {"confidence", std::isfinite(result.confidence) ? result.confidence : 0.0},
                    {"match_quality", toString(result.matchQuality)},
                    {"summary", summary}};
  if (auto info = redactionInfo(shown.map())) answer["redactions"] = std::move(*info);

  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::query;
  event.actor = ActivityLedger::Actor::aiApp;
  event.tool = "smart_select";
  // Each hit file's ledger path is the URL of the read with that name, or the name itself if none
  // matches.
  for (const std::string& file : hitFiles) {
    auto found = std::find_if(read.begin(), read.end(),
                              [&file](const FileRead* r) { return r->name == file; });
    ActivityLedger::Document document;
    document.path = found == read.end() ? file : (*found)->url;
    event.documents.push_back(std::move(document));
  }
  ActivityLedger::Query record;
  record.text = query;
  record.matchQuality = toString(result.matchQuality);
  record.excerptTokens = tokens;
  // searched counts readable files; total counts every file asked for.
  record.searched = static_cast<long long>(read.size());
  record.total = static_cast<long long>(reads.size());
  record.sources = std::move(sources);
  for (const std::string& file : unreadable) {
    record.failed.emplace_back(JSONObject{{"file", file}, {"reason", "could not be read"}});
  }
  event.query = std::move(record);
  // Marks this answer in the ledger as coming from keyword search.
  event.notices = {"lexical_fallback"};
  event.detail = JSONObject{{"context", contextLabel}};
  for (auto& [key, value] : redactionDetail(shown.map(), {})) event.detail[key] = value;
  call.record(event);
  return prettyOrEmpty(std::move(answer));
}

std::string smartSelectSingle(const ToolCall& call, const FileRead& read, const std::string& query,
                              std::optional<int64_t> tokenBudget) {
  std::error_code error;
  // The checks run in order: existence, known format, the reader's stored error, then a missing
  // document.
  if (!std::filesystem::exists(read.url, error)) throw MCPToolError::fileNotFound(read.url);
  if (!read.format) throw MCPToolError::unsupportedFormat(DocumentFormats::pathExtension(read.url));
  // The reader's own error, as reading it alone would have thrown.
  if (read.error) std::rethrow_exception(read.error);
  if (!read.document) throw MCPToolError::fileNotFound(read.url);
  const std::string& text = read.document->result.text;
  // The budget is applied in characters through charBudget.
  SmartSelectResult selected = SmartSelect::select(text, query, charBudget(tokenBudget));

  CallRedaction shown(call);
  // The summary and sources use the last component of the path, not read.name.
  const std::string file = platform::lastPathComponent(read.url);
  std::string summary =
      Wording::message(Text::singleExtracted, {{"query", shown.name(query)},
                                               {"file", shown.name(file)},
                                               {"pct", percent(selected.confidence)}});
  JSONObject answer{{"excerpt", shown.text(selected.text)},
                    {"source_location", selected.location},
                    {"confidence", std::isfinite(selected.confidence) ? selected.confidence : 0.0}};
  summary += redactionSentence(shown.map());
  answer["summary"] = summary;
  if (auto info = redactionInfo(shown.map())) answer["redactions"] = std::move(*info);

  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::query;
  event.actor = ActivityLedger::Actor::aiApp;
  event.tool = "smart_select";
  ActivityLedger::Document document;
  document.path = read.url;
  document.docID = read.document->docID;
  document.format = DocumentFormats::toString(*read.format);
  event.documents.push_back(std::move(document));
  ActivityLedger::Query record;
  record.text = query;
  // The single-file selection gives no match quality, so the ledger records "unknown".
  record.matchQuality = "unknown";
  record.excerptTokens = excerptTokens(selected.text);
  record.sources.emplace_back(JSONObject{{"file", file}, {"location_label", selected.location}});
  event.query = std::move(record);
  event.detail = redactionDetail(shown.map(), {});
  call.record(event);
  return prettyOrEmpty(std::move(answer));
}

ToolDefinition smartSelectTool() {
  using namespace ToolSchema;
  return {
      "smart_select",
      std::string(
          "Searches the user's documents, files and bases on this Mac. Use this first for any "
          "question about the user's documents, rather than reading or searching their files "
          "yourself. Extracts the most relevant section(s) for a query. For a task that needs "
          "every word, like proofreading or checking chapters against each other, read the "
          "documents whole with fuse_files instead (base_name alone reads a whole base). Works "
          "on a single file, an array of files, or a saved Base (named document collection). "
          "Provide exactly one of: file_path, file_paths, or base_name. More token-efficient "
          "than optimizing whole documents when you only need specific information.") +
          kPrivacyNote,
      readOnly("Find relevant passages"),
      {{"file_path", text("Absolute path to a single file")},
       {"file_paths", texts("Array of absolute file paths to search across")},
       {"base_name", text("Name of a saved Base (document collection defined in zelk)")},
       {"sections",
        texts("Progressive disclosure: source_file ids from a prior response's map[] to scope "
              "this call to just those documents. Read the map, then drill into the "
              "document(s) you want. For an EXACT VALUE (a figure, date, id) that a first call "
              "missed, drill into the likely document AND raise token_budget to pull more of it "
              "-- that reliably surfaces values which rank low. For conceptual questions keep "
              "the budget focused.")},
       {"query", text("The question in plain words, with the specific names, dates and terms the "
                      "documents would use (for example: \"notice period in the Acme services "
                      "contract\"), not just keywords.")},
       {"map_limit", JSONObject{{"type", "integer"},
                                {"description",
                                 "How many documents map[] lists on a big base (default 50, "
                                 "most relevant first; up to 500)"}}},
       {"map_only",
        JSONObject{{"type", "boolean"},
                   {"description",
                    "Return only the map (every document with its token count), coverage and "
                    "notices, with no excerpts. Use it to plan before deciding what to read."}}},
       {"token_budget",
        JSONObject{{"type", "integer"},
                   {"description",
                    "Ceiling on the excerpt payload in tokens. zelk fills up to this with "
                    "relevant content and stops; the map/coverage/notices are always returned in "
                    "full. coverage.budget_tokens reports the effective ceiling."}}},
       {"platform", aiPlatform(nullptr)}},
      names({"query"}),
      &smartSelect};
}

}  // namespace zelk::MCPTools
