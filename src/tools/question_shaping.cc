// Question shaping: years, document names and other bases.
#include "tools/question_shaping.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <map>

#include "platform/paths.h"
#include "platform/regex_cache.h"
#include "platform/unicode.h"
#include "tools/smart_select_wording.h"

namespace zelk {

namespace YearSplit {
namespace {

// One stretch of the question that names years, with offsets in UTF-16 units as ICU gives them,
// and the years it stands for; a range span lists every year it covers.
struct Span {
  int32_t start = 0;  // UTF-16 units
  int32_t end = 0;
  std::vector<int> years;
};

// Takes exactly four ASCII digits and reads them as a number: "2024" gives 2024, while "24" or
// "2O24" give nullopt.
std::optional<int> yearOf(const icu::UnicodeString& text) {
  std::string digits = platform::toUtf8(text);
  if (digits.size() != 4) return std::nullopt;
  int year = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  return year;
}

// Every match of the pattern in text as (start, end); nullopt when matching fails (a time-out).
std::optional<std::vector<std::pair<int32_t, int32_t>>> matches(const std::string& pattern,
                                                                const icu::UnicodeString& text,
                                                                uint32_t flags) {
  // The matcher comes from the shared regex cache. A null matcher or an error status while finding
  // gives nullopt rather than a partial list, and the callers then give up the split.
  auto m = platform::RegexCache::shared().matcher(pattern, text, flags);
  if (!m) return std::nullopt;
  std::vector<std::pair<int32_t, int32_t>> out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) {
    int32_t s = m->start(status), e = m->end(status);
    if (U_FAILURE(status)) return std::nullopt;
    out.emplace_back(s, e);
  }
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

// Two years joined by a dash, en dash, em dash, to, through, thru or until; groups 1 and 2 hold
// the first and last year.
const std::string& range() {
  static const std::string pattern = std::string("\\b(") + kYear +
                                     ")\\s*(?:-|\u2013|\u2014|to|through|thru|until)\\s*(" + kYear +
                                     ")\\b";
  return pattern;
}

// Two or more years in a row, separated by commas, ampersands, and, or, their comma forms, or
// plain whitespace; the whole run is one match.
const std::string& list() {
  static const std::string pattern = std::string("\\b") + kYear +
                                     "(?:(?:\\s*(?:,|&|and|or|, and|, or)\\s*|\\s+)" + kYear +
                                     "\\b)+";
  return pattern;
}

const std::string& single() {
  static const std::string pattern = std::string("\\b") + kYear + "\\b";
  return pattern;
}

// Splits a question naming several years into one question per year. Ranges are found first and
// expanded, lists that overlap a range are skipped, and then every span is cut out of each copy,
// with the earliest span replaced by that copy's year.
std::optional<std::vector<YearQuestion>> parts(std::string_view question) {
  const icu::UnicodeString text = platform::toUnicode(question);
  std::vector<Span> spans;

  auto rangeMatcher =
      platform::RegexCache::shared().matcher(range(), text, UREGEX_CASE_INSENSITIVE);
  if (!rangeMatcher) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  while (rangeMatcher->find(status) && U_SUCCESS(status)) {
    std::optional<int> first = yearOf(rangeMatcher->group(1, status));
    std::optional<int> last = yearOf(rangeMatcher->group(2, status));
    // For example, "2020-2023" gives 2020 through 2023, while "2023-2020", "2020-2020" and
    // "2010-2024" (15 years) make the whole question nullopt, not just the range.
    if (U_FAILURE(status) || !first || !last || *first >= *last || *last - *first > 9) {
      return std::nullopt;
    }
    Span span{rangeMatcher->start(status), rangeMatcher->end(status), {}};
    for (int y = *first; y <= *last; ++y) span.years.push_back(y);
    spans.push_back(std::move(span));
  }
  if (U_FAILURE(status)) return std::nullopt;
  const size_t ranges = spans.size();

  auto lists = matches(list(), text, UREGEX_CASE_INSENSITIVE);
  if (!lists) return std::nullopt;
  for (const auto& [start, end] : *lists) {
    bool overlaps = false;
    // Lists are tested only against range spans; a list that overlaps a range by even one unit is
    // dropped, and its years are not counted.
    for (size_t i = 0; i < ranges; ++i) {
      if (start < spans[i].end && spans[i].start < end) overlaps = true;
    }
    if (overlaps) continue;
    Span span{start, end, {}};
    icu::UnicodeString inside(text, start, end - start);
    // Years inside the list are found by the single-year pattern on the list's own text, so
    // offsets are relative to it; pieces that are not four digits are skipped by yearOf.
    auto years = matches(single(), inside, 0);
    if (!years) return std::nullopt;
    for (const auto& [s, e] : *years) {
      if (auto y = yearOf(icu::UnicodeString(inside, s, e - s))) span.years.push_back(*y);
    }
    spans.push_back(std::move(span));
  }

  std::set<int> distinct;
  for (const Span& span : spans) distinct.insert(span.years.begin(), span.years.end());
  // Fewer than two distinct years leaves nothing to split, and more than ten is refused; a year
  // named by both a range and a list counts once.
  if (distinct.size() < 2 || distinct.size() > 10) return std::nullopt;

  // Spans are put in question order so that index 0 is the earliest. Replacements then run from
  // the last span back, which keeps the earlier offsets valid.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.start < b.start; });
  std::vector<YearQuestion> out;
  for (int year : distinct) {
    icu::UnicodeString shaped = text;
    for (size_t i = spans.size(); i-- > 0;) {
      // Only the earliest span becomes the year; later spans are removed. For example, "revenue in
      // 2022 and 2023" with one list span gives "revenue in 2022" and "revenue in 2023", in
      // ascending year order.
      icu::UnicodeString replacement =
          i == 0 ? platform::toUnicode(std::to_string(year)) : icu::UnicodeString();
      shaped.replace(spans[i].start, spans[i].end - spans[i].start, replacement);
    }
    // Removing spans can leave double spaces, so runs of whitespace become one space before spaces
    // and tabs are trimmed from both ends.
    auto spaces = platform::RegexCache::shared().matcher("\\s{2,}", shaped);
    if (!spaces) return std::nullopt;
    UErrorCode replaced = U_ZERO_ERROR;
    icu::UnicodeString collapsed = spaces->replaceAll(icu::UnicodeString(" "), replaced);
    if (U_FAILURE(replaced)) return std::nullopt;
    std::string words = platform::toUtf8(collapsed);
    size_t b = words.find_first_not_of(" \t");
    size_t e = words.find_last_not_of(" \t");
    out.push_back({year, b == std::string::npos ? std::string() : words.substr(b, e - b + 1)});
  }
  return out;
}

// Merges per-year results in the order given. Hits are de-duplicated by sectionID, or by excerpt
// when there is none, keeping the first. Confidence, documentsSearched and each document's
// relevance take the largest value, and documentsWithHits counts distinct filenames among the kept
// hits.
CrossDocResult merged(const std::vector<std::pair<int, CrossDocResult>>& results) {
  CrossDocResult out;
  std::set<std::string> seen;
  std::set<std::string> files;
  for (const auto& [year, result] : results) {
    for (const CrossDocHit& hit : result.hits) {
      const std::string& key = hit.sectionID.empty() ? hit.excerpt : hit.sectionID;
      if (!seen.insert(key).second) continue;
      files.insert(hit.filename);
      out.hits.push_back(hit);
    }
    out.confidence = std::max(out.confidence, result.confidence);
    out.documentsSearched = std::max(out.documentsSearched, result.documentsSearched);
    for (const auto& [name, relevance] : result.docRelevance) {
      auto [it, fresh] = out.docRelevance.emplace(name, relevance);
      if (!fresh) it->second = std::max(it->second, relevance);
    }
  }
  out.documentsWithHits = static_cast<int64_t>(files.size());
  MatchQuality quality = results.empty() ? MatchQuality::unknown : results[0].second.matchQuality;
  // High always wins and none never changes the quality, while low and unknown each replace
  // anything but high. So unknown then low gives low, low then unknown gives unknown, and none
  // then low gives low.
  for (size_t i = 1; i < results.size(); ++i) {
    switch (results[i].second.matchQuality) {
      case MatchQuality::high:
        quality = MatchQuality::high;
        break;
      case MatchQuality::low:
        quality = quality == MatchQuality::high ? MatchQuality::high : MatchQuality::low;
        break;
      case MatchQuality::none:
        break;
      case MatchQuality::unknown:
        quality = quality == MatchQuality::high ? MatchQuality::high : MatchQuality::unknown;
        break;
    }
  }
  out.matchQuality = quality;
  return out;
}

// For example, {2022} gives "2022", {2021, 2022} gives "2021 and 2022", {2020, 2021, 2022} gives
// "2020, 2021 and 2022", and an empty list gives "".
std::string yearList(const std::vector<int>& years) {
  std::string out;
  for (size_t i = 0; i < years.size(); ++i) {
    if (i > 0) out += i + 1 == years.size() ? " and " : ", ";
    out += std::to_string(years[i]);
  }
  return out;
}

// Missing years keep asked's order. The outcome is all found, none found, or found and missing
// named, and it is set inside the answeredByYear message. An empty asked list reads as all found.
std::string notice(const std::vector<int>& asked, const std::vector<int>& found) {
  using SmartSelectWording::Text;
  std::vector<int> missing;
  for (int year : asked) {
    if (std::find(found.begin(), found.end(), year) == found.end()) missing.push_back(year);
  }
  std::string outcome;
  if (missing.empty()) {
    outcome = SmartSelectWording::message(Text::yearsAllFound);
  } else if (found.empty()) {
    outcome = SmartSelectWording::message(Text::yearsNoneFound);
  } else {
    outcome = SmartSelectWording::message(
        Text::yearsSomeFound, {{"found", yearList(found)}, {"missing", yearList(missing)}});
  }
  return SmartSelectWording::message(Text::answeredByYear,
                                     {{"asked", yearList(asked)}, {"outcome", outcome}});
}

}  // namespace YearSplit

namespace NameMatch {

// Words that keyWords drops, compared after lowercasing and before any trailing s is removed.
const std::set<std::string, std::less<>>& filler() {
  static const std::set<std::string, std::less<>> words = {
      "the",      "and",     "for",      "with",      "from",      "that",      "this",
      "them",     "they",    "their",    "there",     "these",     "those",     "have",
      "has",      "had",     "are",      "was",       "were",      "can",       "could",
      "would",    "should",  "please",   "into",      "about",     "any",       "some",
      "also",     "just",    "only",     "more",      "most",      "other",     "each",
      "both",     "your",    "you",      "our",       "how",       "why",       "when",
      "who",      "what",    "which",    "where",     "not",       "but",       "out",
      "use",      "using",   "need",     "want",      "like",      "help",      "make",
      "made",     "mine",    "all",      "every",     "find",      "list",      "show",
      "give",     "provide", "get",      "locate",    "inventory", "catalog",   "catalogue",
      "file",     "files",   "document", "documents", "doc",       "docs",      "base",
      "bases",    "folder",  "folders",  "name",      "names",     "info",      "information",
      "details",  "tell",    "see",      "look",      "search",    "including", "include",
      "included", "related", "own",      "kept",      "keep",      "saved",     "save",
      "put",      "stored",  "store",    "did",       "does",      "do",        "its",
      "it's",     "i've",    "i'm",      "me"};
  return words;
}

// Either a request verb at the start (optionally after please), or anywhere a phrase asking which
// or what files, for a list, or where something is.
const std::string& documentQuestion() {
  static const std::string pattern =
      "^\\s*(please\\s+)?(find|list|locate|show me|give me|get me|inventory|catalog)\\b|"
      "\\b(inventory|list of|which (files|documents|docs)|what (files|documents|docs)|"
      "where (is|are|did i))\\b";
  return pattern;
}

bool isDocumentQuestion(std::string_view question) {
  icu::UnicodeString text = platform::toUnicode(question);
  auto m =
      platform::RegexCache::shared().matcher(documentQuestion(), text, UREGEX_CASE_INSENSITIVE);
  if (!m) return false;
  UErrorCode status = U_ZERO_ERROR;
  bool found = m->find(status);
  return U_SUCCESS(status) && found;
}

// For example, "Where are my contracts from 2023?" splits into where, are, my, contracts, from and
// 2023. Where, are and from are filler, my is under three characters and 2023 is all digits, which
// leaves "contract".
std::vector<std::string> keyWords(std::string_view question) {
  icu::UnicodeString text = platform::toUnicode(platform::lowercased(question));
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](const icu::UnicodeString& piece) {
    int32_t characters = piece.countChar32();
    if (characters < 3) return;
    std::string word = platform::toUtf8(piece);
    if (filler().count(word)) return;
    bool allDigits = true;
    for (int32_t i = 0; i < piece.length();) {
      UChar32 c = piece.char32At(i);
      if (!u_isdigit(c)) allDigits = false;
      i += U16_LENGTH(c);
    }
    if (allDigits) return;
    // Length is counted in code points. For example, "contracts" becomes "contract" and "notes"
    // becomes "note", while "class" keeps its s.
    if (characters >= 5 && word.ends_with("s") && !word.ends_with("ss")) word.pop_back();
    if (seen.insert(word).second) out.push_back(std::move(word));
  };
  icu::UnicodeString piece;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (u_isalpha(c) || u_isdigit(c)) {
      piece.append(c);
    } else {
      take(piece);
      piece.remove();
    }
  }
  take(piece);
  return out;
}

std::vector<std::string> ranked(const std::vector<std::string>& names,
                                const std::vector<std::string>& words) {
  if (words.empty()) return {};
  // A name must contain at least two of the words, or the one word when only one is given;
  // matching is by substring on the lowercased name.
  const size_t needed = std::min<size_t>(2, words.size());
  std::vector<std::pair<size_t, const std::string*>> scored;
  for (const std::string& name : names) {
    std::string lower = platform::lowercased(name);
    size_t score = 0;
    for (const std::string& word : words) {
      if (lower.find(word) != std::string::npos) ++score;
    }
    if (score >= needed) scored.emplace_back(score, &name);
  }
  // For example, with the words budget, board and minute, "Board Budget.pdf" scores 2 and is kept,
  // while "Budget.xlsx" scores 1 and is dropped; equal scores keep the names' given order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  out.reserve(scored.size());
  for (const auto& [score, name] : scored) out.push_back(*name);
  return out;
}

std::optional<OtherBase> otherBase(const std::vector<Base>& bases, BaseIndexer& indexer,
                                   const std::string& thanBaseID,
                                   const std::vector<std::string>& words,
                                   const std::function<std::string(const std::string&)>& shown) {
  auto show = [&shown](const std::string& text) { return shown ? shown(text) : text; };
  if (words.empty()) return std::nullopt;
  std::optional<OtherBase> best;
  for (const Base& base : bases) {
    // The base given by thanBaseID and bases with no index summary are skipped; a file's own name
    // is used when it has one, else the last part of its path.
    if (base.id == thanBaseID) continue;
    std::optional<IndexSummary> summary = indexer.summary(base.id);
    if (!summary) continue;
    std::vector<std::string> names;
    names.reserve(summary->files.size());
    for (const IndexSummary::File& file : summary->files) {
      names.push_back(file.name ? *file.name : platform::lastPathComponent(file.path));
    }
    std::vector<std::string> matched = ranked(names, words);
    if (matched.empty()) continue;
    // The base with the most matching names wins, and on a tie the base found first is kept.
    if (best && matched.size() <= best->files.size()) continue;
    best = OtherBase{base.name, std::move(matched), {}};
  }
  if (!best) return std::nullopt;
  std::string names;
  // The message names at most the first three matches, joined by "; ", each passed through shown
  // when set, and gives the full count n.
  for (size_t i = 0; i < best->files.size() && i < 3; ++i) {
    if (i > 0) names += "; ";
    names += show(best->files[i]);
  }
  const long long n = static_cast<long long>(best->files.size());
  best->message = SmartSelectWording::message(SmartSelectWording::Text::otherBaseMatches,
                                              {{"base", show(best->base)},
                                               {"n", std::to_string(n)},
                                               {"s", SmartSelectWording::plural(n)},
                                               {"names", names}});
  return best;
}

}  // namespace NameMatch

}  // namespace zelk
