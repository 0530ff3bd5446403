// The grounding object: excerpts, map, coverage, match quality and reason, notices, and the
// ledger event of a smart_select answer.
#include "tools/grounding.h"

#include <unicode/regex.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "ledger/activity_ledger.h"
#include "platform/file_state.h"
#include "platform/iso_date.h"
#include "platform/paths.h"
#include "platform/regex_cache.h"
#include "platform/unicode.h"
#include "ranking/terms.h"
#include "ranking/version_groups.h"
#include "sensitive/sensitive_data.h"
#include "tools/file_tools.h"
#include "tools/mcp_tools.h"
#include "tools/table_question_tool.h"

namespace zelk {

// Keeps the call's rules and numbering. Both name and text redact through map_, so a value hidden
// by either gets its placeholder from the same map_.
CallRedaction::CallRedaction(const ToolCall& call) : rules_(call.rules()), map_(call.numbering()) {}

// Results are cached by their input in names_. A file name that appears in the map, the excerpts
// and the hints is redacted once, and later calls return the stored string.
const std::string& CallRedaction::name(const std::string& text) {
  auto it = names_.find(text);
  if (it != names_.end()) return it->second;
  return names_.emplace(text, SensitiveData::redact(text, rules_, map_)).first->second;
}

// Free text is not cached. When known_ holds entries, the detections passed to redact come from
// detectWithKnown with known_, instead of from redact's own detection.
std::string CallRedaction::text(const std::string& text) {
  if (known_.empty()) return SensitiveData::redact(text, rules_, map_);
  return SensitiveData::redact(text, rules_, map_,
                               SensitiveData::detectWithKnown(text, rules_, known_));
}

namespace Grounding {
namespace {

using SmartSelectWording::Text;
namespace Wording = SmartSelectWording;

// The ceiling fuse_files puts on reading a whole base, in tokens.
constexpr int64_t kWholeBaseCeiling = 100000;
// Above this many focus documents, the hint points to map[] instead of listing them.
constexpr size_t kListedFocusFiles = 40;
// Extra documents whose relevance comes this close to the best sent one are named.
constexpr double kAlsoRelevantShare = 0.85;
// smart_select waits this long for each table's brief.
constexpr double kTableBriefWait = 0.5;
// At most this many spreadsheets get a brief in one answer.
constexpr size_t kMaxTables = 3;

// Clamps at the int64_t bounds instead of overflowing. For example, max - 10 plus 20 gives max, so
// a token sum can't wrap to a negative number.
int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
    return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b)
    return std::numeric_limits<int64_t>::min();
  return a + b;
}

// The extension keeps its dot, so "Q1.XLSX" gives ".xlsx". A name with no extension gives an empty
// string.
std::string lowerExtension(const std::string& name) {
  return platform::lowercased(std::filesystem::path(name).extension().string());
}

// Decided by the extension alone; the file is never opened.
bool isTableFile(const std::string& name) {
  std::string ext = lowerExtension(name);
  return ext == ".csv" || ext == ".tsv" || ext == ".xlsx";
}

// The last path component without its extension, lower-cased.
std::string stemOf(const std::string& name) {
  return platform::lowercased(
      std::filesystem::path(platform::lastPathComponent(name)).stem().string());
}

// Counts slashes plus one, so "a/b/c" gives 3. Used only to prefer the deepest qualifying folder.
int64_t countComponents(const std::string& folder) {
  return static_cast<int64_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
}

// Strictly below folder. The next character must be '/', so "docs2/x" is not inside "docs", and a
// folder is not inside itself.
bool inside(const std::string& name, const std::string& folder) {
  return name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 &&
         name[folder.size()] == '/';
}

// A hit's tokens; the keyword ranking leaves them 0, so they are estimated from its excerpt then,
// or budgets and coverage would count its text as free.
int64_t tokensOf(const CrossDocHit& hit) {
  if (hit.tokens > 0 || hit.excerpt.empty()) return hit.tokens;
  return platform::tokensForGraphemes(static_cast<int64_t>(SmartSelect::characters(hit.excerpt)));
}

// "May 4": the month and day of a time, in local time.
std::string monthDay(double seconds) {
  std::string out = platform::localTimeText(seconds, "%b %e");
  // %e pads single days with a space.
  size_t twoSpaces = out.find("  ");
  if (twoSpaces != std::string::npos) out.erase(twoSpaces, 1);
  return out;
}

// Documents and their sizes, for the reading hints.
class Sizes {
 public:
  // emplace keeps the first document with a given name; a later duplicate name is ignored.
  explicit Sizes(const std::vector<Doc>& docs) {
    for (const Doc& doc : docs) tokens_.emplace(doc.name, doc.tokens);
  }
  // An unknown name gives 0, so a hint would read "about 0 tokens".
  int64_t of(const std::string& name) const {
    auto it = tokens_.find(name);
    return it == tokens_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, int64_t> tokens_;
};

// "a.pdf (about 1200 tokens) and b.pdf (about 300 tokens)".
std::string sizedNames(const std::vector<std::string>& names, const Sizes& sizes,
                       CallRedaction& shown) {
  // An empty list gives an empty string; each name is redacted before it is shown.
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += " and ";
    out += shown.name(name) + " (about " + std::to_string(sizes.of(name)) + " tokens)";
  }
  return out;
}

// Gives "\"a.pdf\", \"b.pdf\"" with each name redacted, for a file_paths list in a hint.
std::string quotedNames(const std::vector<std::string>& names, CallRedaction& shown) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += "\"" + shown.name(name) + "\"";
  }
  return out;
}

// Empty when there is no base, so the instruction names only the files.
std::string withBase(const std::optional<std::string>& readAllBase, CallRedaction& shown) {
  return readAllBase ? " and base_name \"" + shown.name(*readAllBase) + "\"" : std::string();
}

// How to read one or two documents whole.
std::string readInstruction(const std::vector<std::string>& names,
                            const std::optional<std::string>& readAllBase, CallRedaction& shown) {
  // A single document is read with optimize_file and two or more with fuse_files. Both forms get
  // the base appended when readAllBase is set.
  std::string call = names.size() == 1
                         ? "optimize_file with file_path \"" + shown.name(names[0]) + "\""
                         : "fuse_files with file_paths [" + quotedNames(names, shown) + "]";
  return call + withBase(readAllBase, shown);
}

}  // namespace

// Truncates toward zero rather than rounding: 0.678 gives 0.67 and -0.678 gives -0.67. NaN and
// infinities become 0, so the JSON always gets a finite number.
double truncated2(double value) {
  if (!std::isfinite(value)) return 0;
  return std::trunc(value * 100) / 100;
}

// A case-insensitive, word-bounded search for aggregation wording; "total revenue by region"
// matches. A missing matcher or an ICU error counts as no match.
bool readsLikeArithmetic(const std::string& question) {
  static const std::string kPattern =
      "\\b(total|totals|sum|average|averages|avg|mean|median|how many|count|number of|highest|"
      "lowest|maximum|minimum|most|fewest|least|top \\d+|rank|ranking|"
      "per (month|week|year|quarter|day)|by (month|week|year|quarter|region|customer|product))\\b";
  icu::UnicodeString text = platform::toUnicode(question);
  auto m = platform::RegexCache::shared().matcher(kPattern, text, UREGEX_CASE_INSENSITIVE);
  if (!m) return false;
  UErrorCode status = U_ZERO_ERROR;
  bool found = m->find(status);
  return U_SUCCESS(status) && found;
}

// One entry per index entry, in index order, carrying the date the index recorded.
std::vector<VersionEntry> versionEntries(const BaseIndex& index) {
  std::vector<VersionEntry> out;
  out.reserve(index.entries.size());
  for (const BaseIndex::IndexEntry& entry : index.entries) {
    out.push_back({entry.filePath, entry.filename, entry.fileModified});
  }
  return out;
}

// Fewer than two entries can't hold a superseded pair. A given analysis is reused; otherwise the
// paths are grouped here. Each returned pair is looked up in byPath, so its paths must be among
// the entries passed in.
VersionPairs versionPairs(const std::vector<VersionEntry>& entries,
                          const VersionGroups::Analysis* analysis) {
  VersionPairs out;
  if (entries.size() < 2) return out;
  std::vector<std::string> paths;
  std::map<std::string, const VersionEntry*> byPath;
  paths.reserve(entries.size());
  for (const VersionEntry& entry : entries) {
    paths.push_back(entry.path);
    byPath.emplace(entry.path, &entry);
  }
  // The dates the index recorded; a file's own date only when the index has none.
  auto modified = [&byPath](const std::string& path) -> std::optional<double> {
    auto it = byPath.find(path);
    if (it != byPath.end() && it->second->modified) return it->second->modified;
    // Only paths without a recorded date reach the file system here.
    return platform::fileState(path).modified;
  };
  const std::vector<VersionGroups::Pair> pairs =
      analysis ? VersionGroups::superseded(*analysis, paths, modified)
               : VersionGroups::superseded(paths, modified);
  for (const VersionGroups::Pair& pair : pairs) {
    out.pairs.emplace_back(*byPath.at(pair.old), *byPath.at(pair.current));
  }
  return out;
}

// Describes at most three pairs, and only pairs where at least one side was hit. If the older side
// was hit, it says a newer one exists, with its date when known. If only the newer side was hit,
// it says the newest was sent. The pieces are joined with "; " into one versionsPresent notice.
std::vector<Notice> versionNotices(const VersionPairs& versions,
                                   const std::set<std::string>& hitNames,
                                   const std::function<std::string(const std::string&)>& shown) {
  if (hitNames.empty()) return {};
  // An empty function means names are shown unredacted.
  auto show = [&shown](const std::string& text) { return shown ? shown(text) : text; };
  std::vector<std::string> pieces;
  for (const auto& [older, newer] : versions.pairs) {
    if (pieces.size() == 3) break;
    bool olderHit = hitNames.count(older.name) > 0;
    bool newerHit = hitNames.count(newer.name) > 0;
    if (!olderHit && !newerHit) continue;
    Wording::Values names = {{"older", show(older.name)}, {"newer", show(newer.name)}};
    if (olderHit) {
      // An empty date selects the wording without a date.
      std::string date = newer.modified ? monthDay(*newer.modified) : std::string();
      pieces.push_back(date.empty()
                           ? Wording::message(Text::versionNewerExists, names)
                           : Wording::message(Text::versionNewerSaved, {{"older", show(older.name)},
                                                                        {"newer", show(newer.name)},
                                                                        {"date", date}}));
    } else {
      pieces.push_back(Wording::message(Text::versionNewestSent, names));
    }
  }
  if (pieces.empty()) return {};
  std::string joined;
  for (const std::string& piece : pieces) {
    if (!joined.empty()) joined += "; ";
    joined += piece;
  }
  return {Wording::notice(Text::versionsPresent, {{"pieces", joined}})};
}

// Returns before computing pairs when nothing was hit, so no file dates are read.
std::vector<Notice> versionNotices(const std::vector<VersionEntry>& entries,
                                   const std::set<std::string>& hitNames,
                                   const std::function<std::string(const std::string&)>& shown,
                                   const VersionGroups::Analysis* analysis) {
  if (hitNames.empty()) return {};
  return versionNotices(versionPairs(entries, analysis), hitNames, shown);
}

// Needs more than two hit files and more than one document. A folder qualifies when at least two
// thirds of the hit files lie under it and it holds at most half of the base. Of the qualifying
// folders, the deepest wins. Example: hits a/b/1, a/b/2 and a/c/3 give "a" 3 and "a/b" 2; 3*2 >=
// 2*3, so a/b qualifies and wins if it is small enough.
std::optional<Focus> focusFolder(const std::set<std::string>& hitFiles,
                                 const std::vector<Doc>& docs) {
  if (hitFiles.size() <= 2 || docs.size() <= 1) return std::nullopt;
  std::vector<std::string> folders;  // in first-seen order
  std::map<std::string, size_t> count;
  for (const std::string& file : hitFiles) {
    std::string folder = file;
    // Each file adds one count to every ancestor folder. slash > 0 stops before a leading "/", and
    // a name with no slash adds nothing.
    for (size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0;
         slash = folder.rfind('/')) {
      folder.resize(slash);
      if (count[folder]++ == 0) folders.push_back(folder);
    }
  }
  const std::string* best = nullptr;
  for (const std::string& folder : folders) {
    // The integer form of count / hits < 2/3, which avoids floating point.
    if (3 * count[folder] < 2 * hitFiles.size()) continue;
    size_t within = 0;
    for (const Doc& doc : docs) within += inside(doc.name, folder) ? 1 : 0;
    // A folder holding more than half the documents is too broad to narrow anything.
    if (2 * within > docs.size()) continue;
    // Strictly greater, so of two equally deep folders the first seen is kept.
    if (!best || countComponents(folder) > countComponents(*best)) best = &folder;
  }
  if (!best) return std::nullopt;
  Focus focus{*best, {}};
  for (const Doc& doc : docs) {
    if (inside(doc.name, *best)) focus.files.push_back(doc);
  }
  return focus;
}

// Applies when at least half the hit files lie inside any folder the question named. Example: 4
// hits with 2 inside gives 2*2 < 4, which is false, so a focus is returned. The focus name joins
// the folders with " and ", and its files are every document in any of them.
std::optional<Focus> namedFocus(const std::vector<std::string>& namedFolders,
                                const std::set<std::string>& hitFiles,
                                const std::vector<Doc>& docs) {
  if (namedFolders.empty() || hitFiles.empty()) return std::nullopt;
  auto inNamed = [&namedFolders](const std::string& name) {
    return std::any_of(namedFolders.begin(), namedFolders.end(),
                       [&name](const std::string& folder) { return inside(name, folder); });
  };
  size_t within = 0;
  for (const std::string& file : hitFiles) within += inNamed(file) ? 1 : 0;
  if (2 * within < hitFiles.size()) return std::nullopt;
  Focus focus;
  for (const std::string& folder : namedFolders) {
    if (!focus.name.empty()) focus.name += " and ";
    focus.name += folder;
  }
  for (const Doc& doc : docs) {
    if (inNamed(doc.name)) focus.files.push_back(doc);
  }
  return focus;
}

// Sums hit relevance per document and then groups documents by lower-cased stem, so report.pdf and
// report.docx compete as one. The best-scoring document stands for each stem. Example: stem scores
// 5, 2, 1 (total 8) give one document, since 5/8 >= 0.2 and 5 >= 4. Scores 3, 3, 1, 1 give two,
// since 6/8 >= 0.4 and 3 >= 2.
std::vector<std::string> focusDocuments(const std::vector<CrossDocHit>& hits) {
  std::vector<std::string> order;  // documents in first-seen order
  std::map<std::string, double> score;
  for (const CrossDocHit& hit : hits) {
    double r = std::isfinite(hit.relevance) ? hit.relevance : 0;
    auto [it, fresh] = score.emplace(hit.filename, 0.0);
    if (fresh) order.push_back(hit.filename);
    // The 0.01 floor lets a hit with zero, negative or non-finite relevance still count, so total
    // is above 0 whenever there are hits.
    it->second += std::max(r, 0.01);
  }
  struct Stem {
    double score = 0;
    std::string best;
    double bestScore = -1;
  };
  std::vector<std::string> stems;
  std::map<std::string, Stem> byStem;
  for (const std::string& doc : order) {
    std::string stem = stemOf(doc);
    auto [it, fresh] = byStem.emplace(stem, Stem{});
    if (fresh) stems.push_back(stem);
    it->second.score += score[doc];
    // Strictly greater, so among documents with equal scores the first seen represents the stem.
    if (score[doc] > it->second.bestScore) {
      it->second.bestScore = score[doc];
      it->second.best = doc;
    }
  }
  // Stable, so stems with equal scores keep their first-seen order.
  std::stable_sort(stems.begin(), stems.end(),
                   [&byStem](const std::string& a, const std::string& b) {
                     return byStem[a].score > byStem[b].score;
                   });
  double total = 0;
  for (const std::string& stem : stems) total += byStem[stem].score;
  std::vector<double> top;
  for (const std::string& stem : stems) top.push_back(byStem[stem].score);
  // Two zero pads make s2 and s3 exist with one or two stems. A lone stem then passes s1 >= 2 * 0.
  top.push_back(0);
  top.push_back(0);
  if (total <= 0) return {};
  const double s1 = top[0], s2 = top[1], s3 = top[2];
  if (s1 / total >= 0.2 && s1 >= 2 * s2) return {byStem[stems[0]].best};
  if ((s1 + s2) / total >= 0.4 && s2 >= 2 * s3) {
    return {byStem[stems[0]].best, byStem[stems[1]].best};
  }
  return {};
}

// Settles match quality first, because the hint branches and the reason depend on it. Notices are
// appended in the order they should appear. Every name and text placed in the answer goes through
// shown, while the ledger event gets the raw names and paths.
JSONObject build(const ToolCall& call, const Request& request, CallRedaction& shown) {
  const CrossDocResult& result = request.result;
  const std::vector<Doc>& docs = request.docs;
  const Sizes sizes(docs);
  // Starts from the caller's notices, so they come before any added here.
  std::vector<Notice> notices = request.extraNotices;
  auto add = [&notices](Text text, Wording::Values values = {}) {
    notices.push_back(Wording::notice(text, values));
  };
  // A document without relevance, or with a non-finite one, ranks as 0.
  auto relevanceOf = [&result](const std::string& name) {
    auto it = result.docRelevance.find(name);
    return it == result.docRelevance.end() || !std::isfinite(it->second) ? 0.0 : it->second;
  };

  std::set<std::string> hitNames;
  for (const CrossDocHit& hit : result.hits) hitNames.insert(hit.filename);
  int64_t allTokens = 0;
  // Saturating, since document token counts are summed over the whole base.
  for (const Doc& doc : docs) allTokens = saturatingAdd(allTokens, doc.tokens);

  // The map: every document, or the most relevant ones when there are more than the limit.
  const bool cut = request.mapLimit < static_cast<int64_t>(docs.size());
  // These pointers point into request.docs, which must outlive the answer built here.
  std::vector<const Doc*> mapDocs;
  if (!cut) {
    mapDocs.reserve(docs.size());
    for (const Doc& doc : docs) mapDocs.push_back(&doc);
  }
  if (cut) {
    // Keys read once: a base may hold many thousands of documents.
    struct Key {
      const Doc* doc;
      bool hit;
      double relevance;
      size_t order;
    };
    std::vector<Key> keys;
    keys.reserve(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      keys.push_back({&docs[i], hitNames.count(docs[i].name) > 0, relevanceOf(docs[i].name), i});
    }
    // Here shown is a count and hides the redaction object. A negative map_limit gives an empty
    // map. The count stays below docs.size() because cut holds.
    const size_t shown = static_cast<size_t>(std::max<int64_t>(request.mapLimit, 0));
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(shown), keys.end(),
                      [](const Key& a, const Key& b) {
                        if (a.hit != b.hit) return a.hit;
                        if (a.relevance != b.relevance) return a.relevance > b.relevance;
                        if (int c = a.doc->name.compare(b.doc->name); c != 0) return c < 0;
                        return a.order < b.order;
                      });
    mapDocs.clear();
    for (size_t i = 0; i < shown; ++i) mapDocs.push_back(keys[i].doc);
  }

  // Without a checked quality, the confidence decides between medium and low.
  std::string quality = toString(result.matchQuality);
  if (result.matchQuality == MatchQuality::unknown) {
    add(Text::floorUnavailable);
    quality = result.confidence >= 0.5 ? "medium" : "low";
  }
  // When documents themselves are the answer, none is raised to low and the count is reported.
  if (request.documentAnswer && quality == "none") {
    const long long n = static_cast<long long>(request.documentAnswer->size());
    add(Text::documentsFound, {{"n", std::to_string(n)}, {"s", Wording::plural(n)}});
    quality = "low";
  }
  // While indexing runs, none is raised to low, since unindexed documents weren't searched.
  if (request.indexing) {
    if (quality == "none") quality = "low";
    add(Text::indexInProgress, {{"done", std::to_string(request.indexing->done)},
                                {"total", std::to_string(request.indexing->total)}});
  }
  if (result.matchQuality != MatchQuality::unknown) {
    add(Text::floorApplied);
    if (result.matchQuality == MatchQuality::high) add(Text::highVerifyValues);
  }

  // Groups skipped files by reason, with the largest group first; ties keep first-seen order. Each
  // group names up to three files and then an ellipsis, e.g. "2 too large: a.pdf, b.pdf; 1
  // encrypted: c.pdf". Reasons are shown unredacted.
  if (!request.skipped.empty()) {
    struct Group {
      std::string reason;
      std::vector<std::string> files;
    };
    std::vector<Group> groups;
    for (const SkippedFile& file : request.skipped) {
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&file](const Group& g) { return g.reason == file.reason; });
      if (it == groups.end()) it = groups.insert(groups.end(), Group{file.reason, {}});
      it->files.push_back(file.filename);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
      return a.files.size() > b.files.size();
    });
    std::string text;
    for (const Group& group : groups) {
      if (!text.empty()) text += "; ";
      text += std::to_string(group.files.size()) + " " + group.reason + ": ";
      for (size_t i = 0; i < group.files.size() && i < 3; ++i) {
        if (i > 0) text += ", ";
        text += shown.name(group.files[i]);
      }
      if (group.files.size() > 3) text += ", \u2026";
    }
    const int64_t n = static_cast<int64_t>(request.skipped.size());
    add(Text::coverageIncomplete,
        {{"n", std::to_string(n)}, {"suffix", n == 1 ? " was" : "s were"}, {"groups", text}});
    // none becomes low when at least a tenth of the base was skipped. Example: 2 skipped of 20
    // gives 0.1, so low.
    const int64_t total = saturatingAdd(n, result.documentsSearched);
    if (quality == "none" && total > 0 &&
        static_cast<double>(n) / static_cast<double>(total) >= 0.1) {
      add(Text::coverageTooLowForNone, {{"searched", std::to_string(result.documentsSearched)},
                                        {"total", std::to_string(total)}});
      quality = "low";
    }
  }
  // Added only if none survived every raise above.
  if (quality == "none") add(Text::tryRewording);

  // A question of arithmetic over a spreadsheet among the hits.
  std::optional<size_t> tableNotice;
  std::string tableFile;
  // Only the first spreadsheet among the hits gets the table-question notice. Its index is kept so
  // the notice can be reworded once briefs are known.
  if (request.ledgerQuery && readsLikeArithmetic(*request.ledgerQuery)) {
    for (const CrossDocHit& hit : result.hits) {
      if (!isTableFile(hit.filename)) continue;
      tableFile = hit.filename;
      const std::string& file = shown.name(tableFile);
      std::string how = request.baseName ? "file_path \"" + file + "\" and base_name \"" +
                                               shown.name(*request.baseName) + "\""
                                         : std::string("that file's full path as file_path");
      // Safe as an index because notices only grow until then.
      tableNotice = notices.size();
      add(Text::tableQuestion, {{"file", file}, {"how", how}});
      break;
    }
  }

  // Which hits become excerpts, and the reading hints.
  std::optional<Focus> focus = namedFocus(result.namedFolders, hitNames, docs);
  // Folders named by the question take precedence over a folder inferred from the hits.
  if (!focus) focus = focusFolder(hitNames, docs);
  // Hits spread over more than four documents with no folder to narrow them.
  const bool spread = result.documentsWithHits > 4 && !focus;
  std::vector<const CrossDocHit*> kept;
  auto keepAll = [&] {
    for (const CrossDocHit& hit : result.hits) kept.push_back(&hit);
  };
  // With mapOnly, kept stays empty, so no excerpts are sent.
  if (request.mapOnly) {
    add(Text::mapOnly);
  } else if (spread && quality == "low" && !result.hits.empty() && !request.forExtension) {
    // Keeps hits greedily under a quarter of the budget (at least 1). The first hit is always
    // kept, and a later one is skipped only if it would overflow. Example: budget 4000 gives cap
    // 1000; hits of 600, 500 and 300 keep 600, skip 500 and keep 300.
    const int64_t cap = request.budgetTokens < 4 ? 1 : request.budgetTokens / 4;
    int64_t keptTokens = 0;
    for (const CrossDocHit& hit : result.hits) {
      const int64_t tokens = tokensOf(hit);
      if (!kept.empty() && saturatingAdd(keptTokens, tokens) > cap) continue;
      kept.push_back(&hit);
      keptTokens = saturatingAdd(keptTokens, tokens);
    }
    const long long k = static_cast<long long>(kept.size());
    const long long count = static_cast<long long>(docs.size());
    // A dominant document or two gets the focused hint; otherwise the hint covers reading
    // everything.
    std::vector<std::string> focusDocs = focusDocuments(result.hits);
    if (!focusDocs.empty()) {
      add(Text::readEverythingFocused,
          {{"spread", std::to_string(result.documentsWithHits)},
           {"k", std::to_string(k)},
           {"s", Wording::plural(k)},
           {"t", std::to_string(keptTokens)},
           {"docs", sizedNames(focusDocs, sizes, shown)},
           {"them", focusDocs.size() == 1 ? "it" : "them"},
           {"instruction", readInstruction(focusDocs, request.readAllBase, shown)},
           {"count", std::to_string(count)},
           {"all", std::to_string(allTokens)}});
    } else {
      // Without a base, the caller lists the files. A base of at most 100000 tokens can be read
      // whole, and a larger one points to map[].
      std::string whole;
      if (!request.readAllBase) {
        whole = "call fuse_files with these files";
      } else if (allTokens <= kWholeBaseCeiling) {
        whole = "call fuse_files with base_name \"" + shown.name(*request.readAllBase) +
                "\" and no file_paths";
      } else {
        whole = "it's over fuse_files' " + std::to_string(kWholeBaseCeiling / 1000) +
                "k-token ceiling for a whole base, so pick documents from map[] and pass them as "
                "file_paths";
      }
      add(Text::readEverythingSpread, {{"spread", std::to_string(result.documentsWithHits)},
                                       {"k", std::to_string(k)},
                                       {"s", Wording::plural(k)},
                                       {"t", std::to_string(keptTokens)},
                                       {"count", std::to_string(count)},
                                       {"cs", Wording::plural(count)},
                                       {"all", std::to_string(allTokens)},
                                       {"whole", whole}});
    }
  } else if (!spread && focus &&
             result.documentsWithHits >= (result.namedFolders.empty() ? 5 : 2) &&
             quality == "low" && !request.forExtension) {
    // Reached only when the hits fall in a focus folder across at least five documents (two when
    // folders were named) at low quality. Every hit is kept, and the hint offers the whole folder.
    keepAll();
    int64_t focusTokens = 0;
    std::vector<std::string> names;
    for (const Doc& doc : focus->files) {
      focusTokens = saturatingAdd(focusTokens, doc.tokens);
      names.push_back(doc.name);
    }
    std::string joinedNamed;
    for (const std::string& folder : result.namedFolders) {
      if (!joinedNamed.empty()) joinedNamed += " and ";
      joinedNamed += folder;
    }
    // Plural wording only when the focus is exactly the joined named folders and there are at
    // least two of them.
    const bool severalNamed = result.namedFolders.size() >= 2 && focus->name == joinedNamed;
    // More than 40 focus files would make the quoted list too long, so the hint points to map[].
    std::string call =
        focus->files.size() > kListedFocusFiles
            ? std::string(
                  "pass the ones you need from map[] (raise map_limit to see them all) to "
                  "fuse_files as file_paths")
            : "call fuse_files with file_paths [" + quotedNames(names, shown) + "]";
    call += withBase(request.readAllBase, shown);
    add(severalNamed ? Text::focusedFolders : Text::focusedFolder,
        {{"focus", shown.name(focus->name)},
         {"n", std::to_string(focus->files.size())},
         {"t", std::to_string(focusTokens)},
         {"call", call}});
  } else {
    keepAll();
  }

  // The closest documents of a question nothing answers.
  std::vector<std::string> closest;
  // Drawn from the held-back hits, and only when nothing answered and no documents were named as
  // the answer.
  if (quality == "none" && !request.documentAnswer) {
    closest = focusDocuments(result.heldBack);
    if (!closest.empty()) {
      add(Text::closestDocuments,
          {{"docs", sizedNames(closest, sizes, shown)},
           {"them", closest.size() == 1 ? "it" : "them"},
           {"instruction", readInstruction(closest, request.readAllBase, shown)}});
    }
  }

  // Documents nearly as relevant as the ones sent.
  std::vector<std::string> sentDocs;
  // Sent documents in first-seen order; used for alsoRelevant, tables and the ledger.
  for (const CrossDocHit* hit : kept) {
    if (std::find(sentDocs.begin(), sentDocs.end(), hit->filename) == sentDocs.end())
      sentDocs.push_back(hit->filename);
  }
  {
    // Names up to two more documents whose relevance is at least 85% of the best sent or closest
    // one. Documents already named, sharing a stem with one, or superseded are left out. Example:
    // best 0.8 gives a cutoff of 0.68.
    std::set<std::string> among(sentDocs.begin(), sentDocs.end());
    among.insert(closest.begin(), closest.end());
    std::set<std::string> stems;
    double best = 0;
    for (const std::string& name : among) {
      stems.insert(stemOf(name));
      best = std::max(best, relevanceOf(name));
    }
    // With nothing sent, or no relevance above 0, no extra documents are suggested.
    if (best > 0) {
      std::vector<std::pair<double, std::string>> others;
      for (const auto& [name, relevance] : result.docRelevance) {
        if (!std::isfinite(relevance) || relevance < kAlsoRelevantShare * best) continue;
        if (among.count(name) || stems.count(stemOf(name)) || result.supersededFiles.count(name))
          continue;
        others.emplace_back(relevance, name);
      }
      std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
      });
      if (others.size() > 2) others.resize(2);
      if (!others.empty()) {
        std::vector<std::string> names;
        for (const auto& other : others) names.push_back(other.second);
        add(Text::alsoRelevant, {{"docs", sizedNames(names, sizes, shown)}});
      }
    }
  }

  // Briefs of the spreadsheets among the sources.
  JSONArray tables;
  // Sent documents are tried first, then map documents by relevance, until three distinct
  // spreadsheets that are not superseded are found. The copy keeps the map's own order unchanged.
  if (MCPTools::mapTablesOn() && request.baseName) {
    std::vector<std::string> candidates = sentDocs;
    std::vector<const Doc*> byRelevance = mapDocs;
    std::stable_sort(byRelevance.begin(), byRelevance.end(), [&](const Doc* a, const Doc* b) {
      double ra = relevanceOf(a->name), rb = relevanceOf(b->name);
      if (ra != rb) return ra > rb;
      return a->name < b->name;
    });
    for (const Doc* doc : byRelevance) candidates.push_back(doc->name);
    std::vector<std::string> taken;
    for (const std::string& name : candidates) {
      if (taken.size() == kMaxTables) break;
      if (!isTableFile(name) || result.supersededFiles.count(name)) continue;
      if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
      taken.push_back(name);
    }
    bool tableFileBriefed = false;
    for (const std::string& name : taken) {
      // Checked before each brief, since each may wait up to kTableBriefWait seconds.
      call.checkCancelled();
      JSONObject brief = MCPTools::tableBrief(name, request.baseName, kTableBriefWait);
      if (brief.size() <= 1) continue;  // only its name: not read in time, or not readable
      brief["source_file"] = shown.name(name);
      tables.emplace_back(std::move(brief));
      if (name == tableFile) tableFileBriefed = true;
    }
    // When the table question's own file got a brief, its notice is reworded in place. The general
    // tables notice is added only if no table-question notice exists.
    if (tableNotice && tableFileBriefed) {
      notices[*tableNotice].message = Wording::message(
          Text::tableQuestionWithTables,
          {{"file", shown.name(tableFile)}, {"baseName", shown.name(*request.baseName)}});
    } else if (!tables.empty() && !tableNotice) {
      add(Text::tables);
    }
  }

  if (cut) {
    add(Text::mapCapped,
        {{"count", std::to_string(docs.size())}, {"shown", std::to_string(mapDocs.size())}});
  }

  // The answer's texts, redacted.
  JSONArray excerpts;
  // Excerpt text and names are redacted for the answer; the location label's location part is not.
  // sources keeps raw names for the ledger.
  int64_t returnedTokens = 0;
  JSONArray sources;
  for (const CrossDocHit* hit : kept) {
    const std::string& file = shown.name(hit->filename);
    excerpts.emplace_back(JSONObject{{"text", shown.text(hit->excerpt)},
                                     {"source_file", file},
                                     {"section_id", shown.name(hit->sectionID)},
                                     {"location_label", file + " \u00b7 " + hit->sourceLocation},
                                     {"tokens", tokensOf(*hit)},
                                     {"relevance", truncated2(hit->relevance)}});
    returnedTokens = saturatingAdd(returnedTokens, tokensOf(*hit));
    sources.emplace_back(
        JSONObject{{"file", hit->filename}, {"location_label", hit->sourceLocation}});
  }
  JSONArray map;
  map.reserve(mapDocs.size());
  for (const Doc* doc : mapDocs) {
    const std::string& name = shown.name(doc->name);
    map.emplace_back(JSONObject{{"source_file", name},
                                {"title", name},
                                {"tokens", doc->tokens},
                                {"selected", hitNames.count(doc->name) > 0},
                                {"relevance", truncated2(relevanceOf(doc->name))}});
  }
  // The same skipped files twice: redacted for the answer and raw for the ledger.
  JSONArray failed;
  JSONArray failedForLedger;
  for (const SkippedFile& file : request.skipped) {
    failed.emplace_back(JSONObject{{"file", shown.name(file.filename)}, {"reason", file.reason}});
    failedForLedger.emplace_back(JSONObject{{"file", file.filename}, {"reason", file.reason}});
  }
  JSONArray documents;
  if (request.documentAnswer) {
    for (const std::string& name : *request.documentAnswer) {
      documents.emplace_back(JSONObject{{"source_file", shown.name(name)}});
    }
  }
  // Checked after the excerpts, map and failed files were redacted, so values hidden in any of
  // them count.
  if (shown.map().totalHidden() > 0) add(Text::redactedByUser);

  // The first matching case wins, so an unchecked quality always gives reasonUnchecked whatever
  // the quality string became.
  Text reason;
  if (result.matchQuality == MatchQuality::unknown) {
    reason = Text::reasonUnchecked;
  } else if (quality == "high") {
    reason = Text::reasonHigh;
  } else if (quality == "none") {
    reason = closest.empty() ? Text::reasonNone : Text::reasonNoneClosest;
  } else if (result.hits.size() > 2 && spread && focusDocuments(result.hits).empty()) {
    reason = Text::reasonSpread;
  } else if (result.hits.size() > 2) {
    reason = Text::reasonSeveralPassages;
  } else {
    reason = Text::reasonFew;
  }

  // The same test as spread, exposed to the caller.
  const bool sendEverything = result.documentsWithHits > 4 && !focus;
  JSONArray noticeList;
  std::vector<std::string> codes;
  // The derived-budget flag comes from a notice code, which may come from the caller's notices.
  bool budgetDerived = false;
  for (const Notice& notice : notices) {
    noticeList.emplace_back(notice.json());
    codes.push_back(notice.code);
    if (notice.code == "platform_budget_derived") budgetDerived = true;
  }
  // cannot_query when no document was searched at all.
  JSONObject answer{
      {"result", result.documentsSearched > 0 ? "ok" : "cannot_query"},
      {"meta", JSONObject{{"contract_version", "2.0"},
                          {"engine_version", "bge-small-en-v1.5+rrf-bm25+floor-qwen2.5-3b"}}},
      {"excerpts", std::move(excerpts)},
      {"map", std::move(map)},
      {"coverage", JSONObject{{"documents_searched", result.documentsSearched},
                              {"documents_with_hits", result.documentsWithHits},
                              {"documents_failed", static_cast<long long>(request.skipped.size())},
                              {"failed_files", std::move(failed)},
                              {"returned_tokens", returnedTokens},
                              {"budget_tokens", request.budgetTokens}}},
      {"match_quality", quality},
      {"match_reason", Wording::message(reason)},
      {"suggest_send_everything", sendEverything},
      {"notices", std::move(noticeList)}};
  // The whole base's token count is given only alongside the suggestion to send everything.
  if (sendEverything) answer["everything_tokens"] = allTokens;
  if (!tables.empty()) answer["tables"] = std::move(tables);
  // Present only when the map was cut, with map_omitted = total minus shown.
  if (cut) {
    answer["map_total"] = static_cast<long long>(docs.size());
    answer["map_omitted"] = static_cast<long long>(docs.size() - mapDocs.size());
  }
  if (result.documentsSearched == 0) answer["structure_detail"] = "no_extractable_text";
  if (request.documentAnswer) answer["documents"] = std::move(documents);
  // Added only when redactionInfo returns something for this call's map.
  if (auto info = MCPTools::redactionInfo(shown.map())) answer["redactions"] = std::move(*info);

  // Recorded only when a query was given. It names the answer documents, or else the sent ones, by
  // full path when request.paths knows it. In the detail, request.ledgerDetail is applied last, so
  // its keys overwrite the redaction detail and searched_tokens.
  if (request.ledgerQuery) {
    ActivityLedger::Event event;
    event.kind = ActivityLedger::Kind::query;
    event.actor = ActivityLedger::Actor::aiApp;
    event.tool = "smart_select";
    const std::vector<std::string>& named =
        request.documentAnswer ? *request.documentAnswer : sentDocs;
    for (const std::string& name : named) {
      auto path = request.paths.find(name);
      ActivityLedger::Document document;
      document.path = path == request.paths.end() ? name : path->second;
      event.documents.push_back(std::move(document));
    }
    ActivityLedger::Query query;
    query.text = *request.ledgerQuery;
    query.base = request.baseName;
    query.matchQuality = quality;
    query.floorApplied = result.matchQuality != MatchQuality::unknown;
    query.excerptTokens = returnedTokens;
    query.budgetTokens = request.budgetTokens;
    query.budgetDerived = budgetDerived;
    query.searched = result.documentsSearched;
    // The base's total is the searched documents plus the skipped ones.
    query.total =
        saturatingAdd(result.documentsSearched, static_cast<int64_t>(request.skipped.size()));
    query.sources = std::move(sources);
    query.failed = std::move(failedForLedger);
    event.query = std::move(query);
    event.notices = codes;
    event.detail = JSONObject{{"searched_tokens", allTokens}};
    for (auto& [key, value] : MCPTools::redactionDetail(shown.map(), {})) event.detail[key] = value;
    for (const auto& [key, value] : request.ledgerDetail) event.detail[key] = value;
    call.record(event);
  }
  return answer;
}

// The built object as pretty JSON, through prettyOrEmpty.
std::string object(const ToolCall& call, const Request& request, CallRedaction& shown) {
  return MCPTools::prettyOrEmpty(build(call, request, shown));
}

}  // namespace Grounding

}  // namespace zelk
