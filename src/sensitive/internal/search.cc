/*
 * Sets up one text for the detectors. On the prefiltered path, the Search constructor scans the
 * text once for digit-run shapes and keyword places. hyphenChains and cardChains turn those digit
 * runs into start places for matchesAtStarts. toUtf16 picks the decoding for each path.
 */
#include "sensitive/internal/search.h"

#include "platform/unicode.h"
#include "sensitive/internal/detectors.h"

namespace zelk::sensitive_internal {

const KeywordIndex& keywordIndex() {
  static const KeywordIndex index = [] {
    // The sets are pushed in KeywordSetIndex order: JSON keys, then the label sets, then banking
    // words. Search::keywords.places is indexed by that enum.
    std::vector<const KeywordSet*> v{&jsonKeyWords()};
    for (const KeywordSet* s : labelKeywords()) v.push_back(s);
    v.push_back(&bankingWords());
    return KeywordIndex(std::move(v));
  }();
  return index;
}

Search::Search(const icu::UnicodeString& t, SearchPath p) : text(t), path(p) {
  if (path == SearchPath::prefiltered) {
    shapes = scanShapes(text);
    keywords = keywordIndex().find(text);
  }
}

// Each following run must start one unit after the previous run ends, with '-' before it. For
// example, with counts {3, 2, 4}, "123-45-6789" at offset 0 gives runs of 3, 2 and 4 digits, and 0
// is pushed.
std::vector<int32_t> Search::hyphenChains(std::initializer_list<int32_t> counts) const {
  std::vector<int32_t> out;
  const auto& runs = shapes.digitRuns;
  const size_t n = counts.size();
  for (size_t k = 0; k + n <= runs.size(); ++k) {
    bool fits = true;
    size_t j = 0;
    for (int32_t count : counts) {
      const DigitRun& r = runs[k + j];
      if (r.count != count ||
          (j > 0 && (r.start != runs[k + j - 1].end + 1 || text.charAt(r.start - 1) != '-'))) {
        fits = false;
        break;
      }
      ++j;
    }
    // The last group is followed by neither a digit nor "-": checked by the pattern itself.
    if (fits) out.push_back(runs[k].start);
  }
  return out;
}

// Starting from each 4-digit run, the count keeps adding runs joined by one space or hyphen until
// it reaches 13 digits. "1234 5678 9012 3456" qualifies after its fourth run; "1234 5678 9012" has
// only 12 digits and does not.
std::vector<int32_t> Search::cardChains() const {
  std::vector<int32_t> out;
  const auto& runs = shapes.digitRuns;
  for (size_t k = 0; k < runs.size(); ++k) {
    if (runs[k].count != 4) continue;
    int32_t digits = 0;
    for (size_t j = k; j < runs.size(); ++j) {
      digits += runs[j].count;
      if (digits >= 13) break;
      if (j + 1 >= runs.size() || runs[j + 1].start != runs[j].end + 1) break;
      char16_t sep = text.charAt(runs[j].end);
      if (sep != ' ' && sep != '-') break;
    }
    if (digits >= 13) out.push_back(runs[k].start);
  }
  return out;
}

bool toUtf16(const std::string& text, SearchPath path, icu::UnicodeString& out) {
  if (path == SearchPath::wholeText) {
    out = platform::toUnicode(text);
    return false;
  }
  return decodeUtf8(text, out);
}

}  // namespace zelk::sensitive_internal
