// find_text: exact words over the section texts of a base's cached index.
#include "tools/find_text_tool.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "bases/base_manager.h"
#include "index/base_indexer.h"
#include "ledger/activity_ledger.h"
#include "platform/regex_cache.h"
#include "platform/unicode.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/sensitive_data.h"
#include "tools/file_tools.h"
#include "tools/index_freshness.h"
#include "tools/internal/known_values.h"
#include "tools/internal/quoted_names.h"
#include "tools/internal/trimmed.h"
#include "tools/mcp_tool_error.h"
#include "tools/mcp_tools.h"

namespace zelk::MCPTools {

namespace {

constexpr const char* kTool = "find_text";
// Identifiers are detected in this many UTF-16 units around a sentence as well, so that one cut
// by the sentence's bounds is recognised and shown whole (as its placeholder) rather than in part.
constexpr int32_t kDetectionContextUtf16 = 300;

// Ends a sentence at '.', '!', '?' or a line feed, one UTF-16 unit at a time; sentenceRange uses
// it to find where the sentence around a match begins and ends.
bool isBoundary(char16_t unit) { return unit == '.' || unit == '!' || unit == '?' || unit == '\n'; }

// The phrase as a pattern that matches it literally: every ASCII character that is not a letter
// or digit is quoted (ICU takes a backslash before any such character as a literal).
std::string literalPattern(const std::string& phrase) {
  std::string out;
  out.reserve(phrase.size() * 2);
  for (char c : phrase) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

// Only 'A' to 'Z' change, so the bytes of multi-byte UTF-8 characters are left as they are.
unsigned char foldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Whether an ASCII phrase occurs in a text with ASCII letter case ignored (Horspool's search over
// folded bytes).
class FoldedSearcher {
 public:
  // Builds Horspool's shift table. Every byte shifts by the whole length m, and each phrase byte
  // except the last shifts by its distance from the end, where a later copy overwrites an earlier
  // one. For "abca", m=4 gives 'a'=3, 'b'=2, 'c'=1 and 4 for every other byte.
  explicit FoldedSearcher(std::string_view phrase) {
    for (char c : phrase) phrase_ += static_cast<char>(foldAscii(static_cast<unsigned char>(c)));
    const size_t m = phrase_.size();
    std::fill(std::begin(skip_), std::end(skip_), m);
    for (size_t i = 0; i + 1 < m; ++i) skip_[static_cast<unsigned char>(phrase_[i])] = m - 1 - i;
  }
  // Tests the window's last byte first, then compares the first m-1 bytes from the left; on a
  // mismatch, the window moves by the shift of its folded last byte.
  bool occursIn(std::string_view text) const {
    const size_t m = phrase_.size(), n = text.size();
    // Returning early keeps the m - 1 below from wrapping around for an empty phrase.
    if (m == 0) return true;
    for (size_t at = 0; at + m <= n;) {
      unsigned char last = foldAscii(static_cast<unsigned char>(text[at + m - 1]));
      if (last == static_cast<unsigned char>(phrase_[m - 1])) {
        size_t i = 0;
        while (i + 1 < m && foldAscii(static_cast<unsigned char>(text[at + i])) ==
                                static_cast<unsigned char>(phrase_[i])) {
          ++i;
        }
        // i reaching m-1 means every byte before the last matched, and the last byte was already
        // checked.
        if (i + 1 >= m) return true;
      }
      at += skip_[last];
    }
    return false;
  }

 private:
  std::string phrase_;
  size_t skip_[256];
};

// text is the trimmed phrase as given. pattern is its literal form, wrapped in \b when whole_word
// is set.
struct Phrase {
  std::string text;
  std::string pattern;
  // For an ASCII phrase: in ASCII text, case-insensitive matching can only find it where its
  // letters appear folded, so a section without such an occurrence needs no regular expression.
  std::optional<FoldedSearcher> searcher;
  std::optional<std::string> shown;  // redacted, made when first shown
};

// "text" comes first, then "any_of" in order. A phrase that is empty after trimming is dropped,
// and duplicates are kept.
std::vector<std::string> phrasesOf(const ToolCall& call) {
  std::vector<std::string> raw;
  if (auto text = call.string("text")) raw.push_back(*text);
  for (std::string& s : call.strings("any_of")) raw.push_back(std::move(s));
  std::vector<std::string> phrases;
  for (const std::string& s : raw) {
    std::string t = tools_internal::trimmed(s);
    if (!t.empty()) phrases.push_back(std::move(t));
  }
  return phrases;
}

// A bound that splits a surrogate pair, moved by one unit forward or back.
int32_t whole(const icu::UnicodeString& text, int32_t at, bool forward) {
  // If a lead surrogate is at 4 and a trail at 5, a bound of 5 becomes 6 going forward or 4 going
  // back. Bounds at 0 or at the length are never moved.
  if (at > 0 && at < text.length() && U16_IS_TRAIL(text.charAt(at)) &&
      U16_IS_LEAD(text.charAt(at - 1))) {
    return forward ? at + 1 : at - 1;
  }
  return at;
}

int64_t tokenEstimate(const std::string& text) {
  // A quarter of the grapheme count, at least 1. Ten graphemes give 2, and three give 1. This
  // feeds the shownTokens budget.
  int64_t n = static_cast<int64_t>(platform::graphemeCount(text)) / 4;
  return n < 1 ? 1 : n;
}

// The sentence of [start, end) redacted into map. Identifiers are also looked for in the text
// around it; one that crosses the sentence's bounds widens the sentence to take it whole, so a
// part of it can never show.
std::string redactedSentence(const icu::UnicodeString& section, int32_t start, int32_t end,
                             const SensitiveRules& rules, PlaceholderMap& map,
                             const std::vector<SensitiveData::KnownValue>& known) {
  const int32_t length = section.length();
  // The context window reaches kDetectionContextUtf16 units past each side of the sentence,
  // clamped to the section and kept off a split surrogate pair.
  int32_t from = whole(section, std::max(0, start - kDetectionContextUtf16), true);
  int32_t to = whole(section, std::min(length, end + kDetectionContextUtf16), false);
  std::vector<SensitiveData::Finding> around = SensitiveData::detectWithKnown(
      platform::toUtf8(section.tempSubStringBetween(from, to)), rules, known);
  // Findings are placed relative to the window's text, so adding from puts them on the section's
  // positions, which start and end also use.
  for (SensitiveData::Finding& f : around) f.start += from;
  for (const SensitiveData::Finding& f : around) {
    // A finding that crosses a bound moves that bound out to the finding's edge. If the sentence
    // starts at 100 and a finding spans 95 to 110, start becomes 95.
    if (f.start < start && f.end() > start) start = f.start;
    if (f.start < end && f.end() > end) end = f.end();
  }
  std::string text = platform::toUtf8(section.tempSubStringBetween(start, end));
  std::vector<SensitiveData::Finding> findings;
  // Only findings that lie wholly inside the widened sentence are kept, moved so that they count
  // from its start.
  for (SensitiveData::Finding f : around) {
    if (f.start >= start && f.end() <= end) {
      f.start -= start;
      findings.push_back(std::move(f));
    }
  }
  // What the sentence alone shows a detector counts too.
  for (SensitiveData::Finding& f : SensitiveData::detectWithKnown(text, rules, known)) {
    // Overlap on half-open spans: [2,5) and [5,8) do not overlap, so both findings are kept.
    bool overlaps = std::any_of(findings.begin(), findings.end(), [&](const auto& g) {
      return f.start < g.end() && g.start < f.end();
    });
    if (!overlaps) findings.push_back(std::move(f));
  }
  // The two detection passes are merged back into start order; the sort is stable, so equal starts
  // keep the order they were found in.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  return SensitiveData::redact(text, rules, map, findings);
}

// entry indexes index->entries. count includes matches that were counted but not shown once the
// show limits were reached.
struct EntryResult {
  size_t entry = 0;
  int64_t count = 0;
  JSONArray matches;
};

}  // namespace

std::pair<int32_t, int32_t> sentenceRange(const icu::UnicodeString& text, int32_t start,
                                          int32_t end) {
  const int32_t length = text.length();
  // end is clamped to at least start, so a reversed range becomes an empty one at start.
  start = std::clamp(start, 0, length);
  end = std::clamp(end, start, length);
  int32_t first = std::max(0, start - kSentenceReachUtf16);
  // Looks back at most kSentenceReachUtf16 units. With no boundary in reach, the sentence starts
  // at the reach limit, which may be inside a word.
  for (int32_t i = start - 1; i >= std::max(0, start - kSentenceReachUtf16); --i) {
    if (isBoundary(text.charAt(i))) {
      first = i + 1;
      break;
    }
  }
  int32_t last = std::min(length, end + kSentenceReachUtf16);
  // The forward scan keeps the boundary character itself. In "Hi. The cat sat. Go", the match
  // "cat" at 8 to 11 gives first 3 and last 16, and trimming then yields "The cat sat.".
  for (int32_t i = end; i < std::min(length, end + kSentenceReachUtf16); ++i) {
    if (isBoundary(text.charAt(i))) {
      last = i + 1;
      break;
    }
  }
  first = whole(text, first, true);
  last = whole(text, last, false);
  platform::trimCodePoints(text, first, last, [](UChar32 c) { return u_isUWhiteSpace(c); });
  return {first, last};
}

// The sentence around [start, end) as UTF-8, with nothing redacted.
std::string sentence(const icu::UnicodeString& text, int32_t start, int32_t end) {
  auto [first, last] = sentenceRange(text, start, end);
  return platform::toUtf8(text.tempSubStringBetween(first, last));
}

std::string findText(const ToolCall& call) {
  std::optional<std::string> baseName = call.string("base_name");
  // base_name is required, and so is at least one phrase that is not blank, from text or any_of.
  if (!baseName) throw MCPToolError::missingArgument("base_name");
  std::vector<std::string> texts = phrasesOf(call);
  if (texts.empty()) throw MCPToolError::missingArgument("text or any_of");

  const bool wholeWord = call.flag("whole_word");
  std::vector<std::string> files = call.strings("files");
  // A set, so a name given twice is searched and reported once. It holds file names or paths,
  // matched against either.
  std::set<std::string> wanted(files.begin(), files.end());

  BaseManager& bases = BaseManager::shared();
  bases.reload();
  std::optional<Base> base = bases.base(*baseName);
  if (!base) {
    throw MCPToolError::refused("No base named '" + *baseName + "'. Use list_bases to see them.");
  }
  // A null index means the base has not been indexed, so the call is refused.
  std::shared_ptr<const BaseIndex> index = BaseIndexer::shared().load(base->id);
  if (!index) {
    throw MCPToolError::refused("'" + *baseName +
                                "' hasn't been indexed yet. Ask again when zelk has finished "
                                "reading it.");
  }

  std::vector<Phrase> phrases;
  for (const std::string& text : texts) {
    Phrase p;
    p.text = text;
    p.pattern = literalPattern(text);
    if (wholeWord) p.pattern = "\\b" + p.pattern + "\\b";
    // A pattern the cache cannot compile is dropped. If every phrase is dropped, nothing matches
    // and the "No exact matches" notice is given.
    if (!platform::RegexCache::shared().pattern(p.pattern, UREGEX_CASE_INSENSITIVE)) continue;
    if (platform::isAscii(text)) p.searcher.emplace(text);
    phrases.push_back(std::move(p));
  }
  // Counts only the phrases kept, so "matched" is added to each hit only when more than one of
  // them was kept.
  const bool severalPhrases = phrases.size() > 1;

  // Every redaction in the answer (sentences, phrases and file names) goes into this one map, so
  // the redactions summary and the ledger detail cover them all.
  PlaceholderMap map(call.numbering());
  const SensitiveRules& rules = call.rules();
  // One matcher per phrase, moved from section to section.
  icu::UnicodeString current;
  // matchers[p] belongs to phrases[p]. Each matcher is built over current and reset whenever
  // current holds a new section; a null one is skipped in the loop below.
  std::vector<std::unique_ptr<icu::RegexMatcher>> matchers;
  for (const Phrase& p : phrases) {
    matchers.push_back(
        platform::RegexCache::shared().matcher(p.pattern, current, UREGEX_CASE_INSENSITIVE));
  }

  std::set<std::string> matchedNames;
  std::vector<EntryResult> results;
  std::vector<std::string> slowFiles;
  std::vector<std::string> removedFiles, changedFiles;
  int64_t searched = 0, total = 0, shown = 0, shownTokens = 0;
  bool cut = false;

  for (size_t e = 0; e < index->entries.size(); ++e) {
    // Cancellation is checked once per entry, so a cancelled call stops before the next file.
    call.checkCancelled();
    const BaseIndex::IndexEntry& entry = index->entries[e];
    if (!wanted.empty()) {
      bool byName = wanted.count(entry.filename) > 0, byPath = wanted.count(entry.filePath) > 0;
      if (!byName && !byPath) {
        // A name as an earlier answer showed it, with placeholders in it, names the entry too.
        PlaceholderMap scratch(call.numbering());
        std::string redactedName = SensitiveData::redact(entry.filename, rules, scratch);
        if (redactedName == entry.filename || !wanted.count(redactedName)) continue;
        // matchedNames records which given names named some entry; the rest become the "Not in
        // this base" notice.
        matchedNames.insert(redactedName);
      }
      if (byName) matchedNames.insert(entry.filename);
      if (byPath) matchedNames.insert(entry.filePath);
    }
    // Counts every entry that passes the files filter, including one later found deleted.
    ++searched;
    EntryResult result;
    result.entry = e;
    bool slow = false;
    // The suffix that gives a hit's where as "section 3 of 12".
    const std::string where = " of " + std::to_string(entry.sections.size());
    std::optional<std::vector<SensitiveData::KnownValue>> known;  // made at the entry's first match
    auto knownValues = [&]() -> const std::vector<SensitiveData::KnownValue>& {
      if (!known) known = tools_internal::knownValuesOf(entry);
      return *known;
    };
    // The file as it is now, examined at its first match: one deleted since indexing is not
    // quoted, one changed since is named.
    std::optional<IndexFreshness::Report> fresh;
    // The first call checks this one file against the disk and records it as changed or removed,
    // once. Later calls reuse that report.
    auto gone = [&] {
      if (!fresh) {
        fresh = IndexFreshness::check(*index, {entry.filename});
        if (!fresh->changed.empty()) changedFiles.push_back(entry.filename);
        if (!fresh->removed.empty()) removedFiles.push_back(entry.filename);
      }
      return !fresh->removed.empty();
    };
    // Sections stop once the check has run and found the file removed. Since fresh must already
    // exist, this condition never runs the check itself.
    for (size_t k = 0; k < entry.sections.size() && !(fresh && gone()); ++k) {
      const std::string& section = entry.sections[k];
      std::optional<bool> asciiSection;
      // The section is converted to UTF-16 at most once, and only when some phrase actually needs
      // the regular expression.
      bool converted = false;
      // What the call's rules hide in this section (UTF-16 spans), found once the section has a
      // match: a match that touches a hidden value is not there for the AI app, so it is neither
      // shown nor counted, and guessing a value character by character finds nothing.
      std::optional<std::vector<std::pair<int32_t, int32_t>>> hidden;
      auto touchesHidden = [&](int32_t start, int32_t end) {
        if (!hidden) {
          hidden.emplace();
          for (const SensitiveData::Finding& f :
               SensitiveData::detectWithKnown(section, rules, knownValues())) {
            hidden->emplace_back(f.start, f.end());
          }
        }
        // An empty match at a value's edge shows nothing of it.
        return std::any_of(hidden->begin(), hidden->end(), [&](const auto& span) {
          // Treats an empty match as one unit wide. With a hidden span [5,9), an empty match at 5
          // touches it and one at 9 does not.
          return start < span.second && span.first < std::max(end, start + 1);
        });
      };
      for (size_t p = 0; p < phrases.size(); ++p) {
        Phrase& phrase = phrases[p];
        icu::RegexMatcher* matcher = matchers[p].get();
        if (!matcher) continue;
        if (phrase.searcher) {
          if (!asciiSection) asciiSection = platform::isAscii(section);
          // Only an ASCII phrase in an ASCII section may be skipped; the \b of whole_word only
          // narrows matches, so the plain byte test still holds.
          if (*asciiSection && !phrase.searcher->occursIn(section)) continue;
        }
        if (!converted) {
          current = platform::toUnicode(section);
          converted = true;
        }
        // Must follow the conversion: current has just been reassigned, and the matcher has to be
        // pointed at the new text.
        matcher->reset(current);
        UErrorCode status = U_ZERO_ERROR;
        // find(from) resets the matcher, so its time limit holds for each match rather than for
        // a whole long section.
        for (int32_t from = 0; from <= current.length() && matcher->find(from, status);) {
          int32_t start = matcher->start(status), end = matcher->end(status);
          if (U_FAILURE(status)) break;
          from = end > start ? end : end + 1;
          // A match on a hidden value is skipped before counting, so neither the file's count nor
          // total includes it.
          if (touchesHidden(start, end)) continue;
          // The freshness check runs at the first match that would count, before it is counted, so
          // a deleted file adds nothing to total.
          if (gone()) break;
          ++result.count;
          ++total;
          // Past kFindTextMaxShown hits or kFindTextTokenBudget tokens, matches are still counted
          // but not shown. The budget is tested before a sentence is added, so the last one may go
          // over it.
          if (shown >= kFindTextMaxShown || shownTokens >= kFindTextTokenBudget) {
            cut = true;
            continue;
          }
          auto [first, last] = sentenceRange(current, start, end);
          std::string text = redactedSentence(current, first, last, rules, map, knownValues());
          shownTokens += tokenEstimate(text);
          ++shown;
          JSONObject hit{{"where", "section " + std::to_string(k + 1) + where},
                         {"text", std::move(text)}};
          if (severalPhrases) {
            // The phrase is redacted once, into the shared map, at its first shown hit.
            if (!phrase.shown) phrase.shown = SensitiveData::redact(phrase.text, rules, map);
            hit["matched"] = *phrase.shown;
          }
          result.matches.push_back(std::move(hit));
        }
        // A failed find, such as the matcher's time limit, ends this phrase's scan, and the file
        // is then named as slow.
        if (U_FAILURE(status)) slow = true;
      }
    }
    // A deleted file is left out altogether: no result and no slow notice.
    if (fresh && gone()) continue;
    if (slow) slowFiles.push_back(SensitiveData::redact(entry.filename, rules, map));
    if (result.count > 0) results.push_back(std::move(result));
  }

  // Files with the most matches come first; the stable sort keeps ties in index order.
  std::stable_sort(results.begin(), results.end(),
                   [](const EntryResult& a, const EntryResult& b) { return a.count > b.count; });

  JSONArray resultList;
  JSONArray sources;
  for (EntryResult& r : results) {
    const std::string& filename = index->entries[r.entry].filename;
    // The answer gets the redacted file name, while sources keeps the raw name with 0 tokens for
    // the ledger.
    resultList.push_back(JSONObject{{"file", SensitiveData::redact(filename, rules, map)},
                                    {"count", r.count},
                                    {"matches", std::move(r.matches)}});
    sources.push_back(JSONObject{{"file", filename}, {"tokens", 0}});
  }

  JSONArray notices;
  if (cut) {
    notices.push_back("Showing " + std::to_string(shown) + " of " + std::to_string(total) +
                      " matches (the first 200, or about 8k tokens). Every file's full count is "
                      "in count; narrow with files or a longer phrase to see the rest.");
  }
  std::vector<std::string> unmatched;
  for (const std::string& name : wanted) {
    // Given names that named nothing are redacted into the map and sorted before they are quoted.
    if (!matchedNames.count(name)) unmatched.push_back(SensitiveData::redact(name, rules, map));
  }
  if (!unmatched.empty()) {
    std::sort(unmatched.begin(), unmatched.end());
    notices.push_back(
        "Not in this base, so not searched: " + tools_internal::quotedNames(unmatched) +
        ". Use the names from map or a previous result.");
  }
  if (total == 0) {
    notices.push_back(
        "No exact matches. Try a shorter form of the word, turn whole_word off, or use "
        "smart_select for the idea rather than the wording.");
  }
  // skippedFiles may be absent, which counts as none.
  const size_t skipped = index->skippedFiles ? index->skippedFiles->size() : 0;
  if (skipped == 1) {
    notices.push_back(
        "1 file isn't in the index (online-only or unreadable), so it wasn't searched.");
  } else if (skipped > 1) {
    notices.push_back(std::to_string(skipped) +
                      " files aren't in the index (online-only or unreadable), so they weren't "
                      "searched.");
  }
  auto shownNames = [&](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) out.push_back(SensitiveData::redact(name, rules, map));
    return tools_internal::quotedNames(out);
  };
  if (!removedFiles.empty()) {
    notices.push_back(std::to_string(removedFiles.size()) +
                      " document(s) deleted since zelk read them, so their matches were left "
                      "out: " +
                      shownNames(removedFiles) + ".");
  }
  if (!changedFiles.empty()) {
    notices.push_back(std::to_string(changedFiles.size()) +
                      " document(s) changed since zelk read them: " + shownNames(changedFiles) +
                      ". Their matches may be out of date.");
  }
  if (!slowFiles.empty()) {
    // A search that ran out of time must not pass for a complete count.
    notices.push_back("Searching " + tools_internal::quotedNames(slowFiles) +
                      " took too long and stopped early, so its count may be short.");
  }
  // Built after every other redaction into map, including the names in the notices above, so its
  // count and notice cover all of them.
  std::optional<JSONObject> redactions = redactionInfo(map);
  if (redactions) notices.push_back(*(*redactions)["notice"].string());

  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::query;
  event.actor = ActivityLedger::Actor::aiApp;
  event.tool = kTool;
  ActivityLedger::Query query;
  // The ledger keeps the phrases unredacted, joined by " | ".
  for (size_t i = 0; i < phrases.size(); ++i) query.text += (i ? " | " : "") + phrases[i].text;
  query.base = *baseName;
  query.matchQuality = "unknown";
  query.floorApplied = false;
  query.excerptTokens = shownTokens;
  query.budgetTokens = kFindTextTokenBudget;
  query.budgetDerived = true;
  // Counts every index entry, not the filtered searched count. total adds the files the index
  // skipped.
  query.searched = static_cast<long long>(index->entries.size());
  query.total = static_cast<long long>(index->entries.size() + skipped);
  query.sources = std::move(sources);
  event.query = std::move(query);
  event.detail = redactionDetail(map, {});
  // The ledger detail lists the removed and changed files by their raw names, and only when there
  // are any.
  for (auto [key, names] : {std::pair{"documents_removed", &removedFiles},
                            std::pair{"documents_changed", &changedFiles}}) {
    if (names->empty()) continue;
    event.detail[key] = JSONArray(names->begin(), names->end());
  }
  call.record(event);

  // files_with_matches counts only files that kept at least one counted match.
  JSONObject answer{{"base", *baseName},
                    {"searched_files", searched},
                    {"total_matches", total},
                    {"files_with_matches", results.size()},
                    {"results", std::move(resultList)}};
  if (!notices.empty()) answer["notices"] = std::move(notices);
  if (redactions) answer["redactions"] = std::move(*redactions);
  return prettyOrEmpty(std::move(answer));
}

ToolDefinition findTextTool() {
  using namespace ToolSchema;
  // Only base_name is passed to names(...); that text or any_of is given is checked by findText
  // itself.
  return {
      "find_text",
      "Finds exact words in the user's documents and files in a base on this Mac: every place a "
      "word, phrase or name appears, grouped by file, with where in the file and the sentence "
      "around it. Use it for exact wording, continuity and consistency checks (every mention of "
      "a name, a number or a phrase); use smart_select for questions. Searches zelk's index, so "
      "it's fast. Sensitive identifiers may appear as placeholders like [SSN 1], hidden on "
      "purpose by the user's privacy rules.",
      readOnly("Find exact words"),
      {{"base_name", text("The base to search (list_bases shows them)")},
       {"text", text("The word or phrase to find. Letter case is ignored.")},
       {"any_of", texts("Several words or phrases to find at once, instead of text; results "
                        "say which one matched")},
       {"whole_word", JSONObject{{"type", "boolean"},
                                 {"description",
                                  "Match whole words only, so \"hand\" doesn't match \"handle\" "
                                  "(default false)"}}},
       {"files", texts("Only search these documents (names from map or a previous result)")}},
      names({"base_name"}),
      findText};
}

}  // namespace zelk::MCPTools
