// The text as the detectors search it: on the prefiltered path, the places where the shape-based
// and keyword-led patterns can begin, found once per text and shared by every detector.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "sensitive/internal/detection_path.h"
#include "sensitive/internal/pattern_search.h"
#include "sensitive/internal/text_scan.h"

namespace zelk::sensitive_internal {

// The number of label patterns, each with a keyword set of its own.
inline constexpr size_t kLabelPatternCount = 12;

// The keyword sets of the keyword-led patterns, in this order in Search::keywords.
enum KeywordSetIndex : size_t {
  kJsonKeySet = 0,
  kLabelSets = 1,
  kBankingSet = kLabelSets + kLabelPatternCount,
  kSetCount = kBankingSet + 1
};

// The keyword sets above in one index, built on first use.
const KeywordIndex& keywordIndex();

// One text on one search path. Borrows the text, which must outlive it. Used by one thread.
struct Search {
  const icu::UnicodeString& text;
  SearchPath path;
  // Filled for the prefiltered path only.
  ShapePlaces shapes;
  KeywordPlaces keywords;

  Search(const icu::UnicodeString& t, SearchPath p);
  bool whole() const { return path == SearchPath::wholeText; }

  // Whether a pattern each of whose alternatives opens with "^" matches in subject: on the
  // prefiltered path tried at the subject's start only, where any match must begin.
  bool anchoredFinds(const std::string& pattern, const icu::UnicodeString& subject) const {
    if (whole()) return searchFinds(pattern, subject);
    static const std::vector<int32_t> kStart{0};
    return !matchesAtStarts(pattern, subject, kStart).empty();
  }

  // The matches of a pattern whose every match begins with a keyword of the given set.
  std::vector<Match> atKeywords(const std::string& pattern, size_t set, uint32_t flags = 0) const {
    if (whole() || !keywords.exact) return matches(pattern, text, flags);
    return matchesAtStarts(pattern, text, keywords.places[set], flags);
  }
  // The matches of a pattern that can begin only at the given places.
  std::vector<Match> at(const std::string& pattern, const std::vector<int32_t>& places) const {
    if (whole()) return matches(pattern, text);
    return matchesAtStarts(pattern, text, places);
  }
  // The starts of the digit runs followed by runs of exactly these counts, each after one "-":
  // where "(?<![\d...])\d{a}-\d{b}..." can begin (the social security and EIN shapes).
  std::vector<int32_t> hyphenChains(std::initializer_list<int32_t> counts) const;
  // Where a card-shaped number (4 digits, then groups split by single spaces or hyphens, 13
  // digits at least) can begin.
  std::vector<int32_t> cardChains() const;
};

// The text as UTF-16. The prefiltered path converts it without ICU's general converter and
// reports whether it was well-formed, so that redaction can splice the UTF-8 bytes directly;
// the whole-text path always reports false.
bool toUtf16(const std::string& text, SearchPath path, icu::UnicodeString& out);

}  // namespace zelk::sensitive_internal
