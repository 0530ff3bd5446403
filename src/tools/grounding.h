// smart_select's answer for a base or a set of files: the grounding object. It turns a ranked
// passage result into excerpts with their sources, a map of the documents with their sizes,
// coverage figures, a match quality with its reason and the notices that tell the AI app what
// the result means and what to do next; it also records the call in the activity ledger.
// Every text that comes from the user's documents (excerpts, names, names quoted in notices)
// goes through the call's redaction. Used on the calling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bases/skipped_file.h"
#include "index/base_index.h"
#include "index/base_indexer.h"
#include "json/json_value.h"
#include "ranking/cross_doc_result.h"
#include "ranking/version_groups.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/sensitive_data.h"
#include "tools/smart_select_wording.h"
#include "tools/tool_call.h"

namespace zelk {

// The texts of one call as the AI app may see them: redacted with the call's rules into one
// placeholder map on the connection's numbering. Short texts (names) are remembered, so a name
// shown many times is detected and counted once.
class CallRedaction {
 public:
  explicit CallRedaction(const ToolCall& call);
  // A name or another short text, remembered.
  const std::string& name(const std::string& text);
  // A passage, not remembered.
  std::string text(const std::string& text);
  const PlaceholderMap& map() const { return map_; }
  // Values found in the shown documents as a whole, hidden in every passage as well.
  void know(std::vector<SensitiveData::KnownValue> values) { known_ = std::move(values); }

 private:
  const SensitiveRules& rules_;
  PlaceholderMap map_;
  std::map<std::string, std::string> names_;
  std::vector<SensitiveData::KnownValue> known_;
};

namespace Grounding {

// A document that could be searched, with its size in tokens.
struct Doc {
  std::string name;
  int64_t tokens = 0;
};

struct Request {
  CrossDocResult result;
  std::vector<Doc> docs;  // in order
  std::vector<SkippedFile> skipped;
  bool mapOnly = false;
  int64_t mapLimit = 50;                   // at least 1
  std::optional<std::string> readAllBase;  // the base fuse_files could read whole
  int64_t budgetTokens = 2000;
  std::vector<Notice> extraNotices;  // the route's own, first in the list
  std::optional<std::vector<std::string>> documentAnswer;
  // Present: the call is recorded in the ledger and the table checks run.
  std::optional<std::string> ledgerQuery;
  std::optional<std::string> baseName;
  JSONObject ledgerDetail;
  std::optional<BaseIndexer::Status> indexing;
  bool forExtension = false;
  // Absolute paths of the documents by name, for the ledger's documents (the name when absent).
  std::map<std::string, std::string> paths;
};

// The answer text (pretty-printed JSON), or "{}" when it can't be written. Records the ledger
// event when the request has a ledgerQuery. `shown` is the call's redaction, which the route's
// own notices went through already.
std::string object(const ToolCall& call, const Request& request, CallRedaction& shown);
// The same answer as a value (the ledger event is recorded here too).
JSONObject build(const ToolCall& call, const Request& request, CallRedaction& shown);

// A base's entries as versionNotices reads them.
struct VersionEntry {
  std::string path;
  std::string name;
  std::optional<double> modified;  // seconds since 1970
};
std::vector<VersionEntry> versionEntries(const BaseIndex& index);
// The older and newer versions among a base's entries (older first), as VersionGroups pairs them.
// `analysis`, when given, is VersionGroups::analyze of the entries' paths in order (a base keeps
// it with its index: working it out again is the costly part on a big base).
struct VersionPairs {
  std::vector<std::pair<VersionEntry, VersionEntry>> pairs;
};
VersionPairs versionPairs(const std::vector<VersionEntry>& entries,
                          const VersionGroups::Analysis* analysis = nullptr);
// Zero or one "versions_present" notice about the older and newer versions among the hit
// documents. `shown` turns a name into the text the notice may carry (null: as it is).
std::vector<Notice> versionNotices(
    const VersionPairs& versions, const std::set<std::string>& hitNames,
    const std::function<std::string(const std::string&)>& shown = nullptr);
std::vector<Notice> versionNotices(
    const std::vector<VersionEntry>& entries, const std::set<std::string>& hitNames,
    const std::function<std::string(const std::string&)>& shown = nullptr,
    const VersionGroups::Analysis* analysis = nullptr);

struct Focus {
  std::string name;
  std::vector<Doc> files;
};
// The deepest folder holding two thirds of the hit files and at most half of the documents.
std::optional<Focus> focusFolder(const std::set<std::string>& hitFiles,
                                 const std::vector<Doc>& docs);
// The folders the question named, when at least half of the hit files lie in them.
std::optional<Focus> namedFocus(const std::vector<std::string>& namedFolders,
                                const std::set<std::string>& hitFiles,
                                const std::vector<Doc>& docs);
// One or two documents that stand out among the hits' documents (grouped by name stem).
std::vector<std::string> focusDocuments(const std::vector<CrossDocHit>& hits);

// The question asks for arithmetic over a table (totals, averages, counts, rankings).
bool readsLikeArithmetic(const std::string& question);
// value x 100 truncated toward zero, then / 100.
double truncated2(double value);

}  // namespace Grounding

}  // namespace zelk
