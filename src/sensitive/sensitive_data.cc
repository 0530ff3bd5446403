// Detection: the detector families in the order that settles overlaps, and the public entry
// points that search a whole text, one table cell, a header or a key.
#include "sensitive/sensitive_data.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "platform/unicode.h"
#include "sensitive/internal/detection_path.h"
#include "sensitive/internal/detector_text.h"
#include "sensitive/internal/detectors.h"
#include "sensitive/internal/finding_order.h"
#include "sensitive/internal/less_precise.h"
#include "sensitive/internal/search.h"

namespace zelk::sensitive_internal {

// The order below is the order of trust when findings overlap: a value under its column header
// or after its label outranks what its shape alone suggests.
std::vector<Finding> detectIn(const Search& search, const SensitiveRules& rules) {
  const icu::UnicodeString& text = search.text;
  std::vector<Finding> all;
  delimitedColumns(search, all);
  flatColumns(text, all);
  jsonKeys(search, all);
  labeled(search, all);
  validated(search, all);
  standaloneValues(text, all);
  accountShaped(search, all);
  cardCodes(text, all);
  // Here a category missing from the map counts as not wanted, unlike actionFor, which reads a
  // missing entry as redact.
  auto wants = [&](SensitiveCategory c) {
    auto it = rules.actions.find(c);
    return it != rules.actions.end() && it->second != SensitiveAction::off;
  };
  Wanted wanted{wants(SensitiveCategory::name), wants(SensitiveCategory::address),
                wants(SensitiveCategory::phone), wants(SensitiveCategory::email)};
  if (wanted.any()) lessPrecise(search, wanted, all);
  return resolveOverlaps(std::move(all));
}

std::vector<SensitiveData::Finding> detectOn(const std::string& text, const SensitiveRules& rules,
                                             SearchPath path) {
  icu::UnicodeString u;
  // The well-formed result of the conversion is not needed for detection.
  toUtf16(text, path, u);
  return detectIn(Search(u, path), rules);
}

std::optional<SensitiveCategory> headerCategoryOn(const std::string& text, SearchPath path) {
  return headerCategoryOf(platform::toUnicode(text), path);
}

std::map<std::string, int> flagCandidatesOn(const std::string& text, SearchPath path) {
  icu::UnicodeString u;
  toUtf16(text, path, u);
  return flagCandidatesIn(Search(u, path));
}

}  // namespace zelk::sensitive_internal

namespace zelk::SensitiveData {

using icu::UnicodeString;
using sensitive_internal::SearchPath;
using sensitive_internal::Span;
using C = SensitiveCategory;

std::string headerKey(const std::string& text) {
  return platform::toUtf8(sensitive_internal::headerKeyOf(platform::toUnicode(text)));
}

std::optional<SensitiveCategory> headerCategory(const std::string& text) {
  return sensitive_internal::headerCategoryOf(platform::toUnicode(text));
}

std::optional<std::vector<FlatRole>> flatHeader(const std::string& line) {
  return sensitive_internal::flatHeaderOf(platform::toUnicode(line));
}

std::map<std::string, int> flagCandidates(const std::string& text) {
  return sensitive_internal::flagCandidatesOn(text, SearchPath::prefiltered);
}

std::vector<Finding> detect(const std::string& text, const SensitiveRules& rules) {
  return sensitive_internal::detectOn(text, rules, SearchPath::prefiltered);
}

// The category's raw string, a colon, then the value. A value containing colons survives a round
// trip because decoding splits only at the first colon.
std::string encodeKnownValue(const KnownValue& known) {
  return std::string(toString(known.category)) + ":" + known.value;
}

std::optional<KnownValue> decodeKnownValue(std::string_view text) {
  size_t colon = text.find(':');
  // Rejects text with no colon or with nothing after it; an unknown category is rejected just
  // below.
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::optional<SensitiveCategory> category = sensitiveCategoryFromString(text.substr(0, colon));
  if (!category) return std::nullopt;
  return KnownValue{*category, std::string(text.substr(colon + 1))};
}

std::vector<Finding> detectWithKnown(const std::string& text, const SensitiveRules& rules,
                                     const std::vector<KnownValue>& known) {
  // Shorter values would be found inside unrelated words and figures.
  constexpr int32_t kShortestKnown = 4;
  std::vector<Finding> findings = detect(text, rules);
  if (known.empty()) return findings;
  const UnicodeString u = platform::toUnicode(text);
  // An occurrence is whole only when the code points on both sides are not letters or digits.
  auto wordChar = [&](int32_t at) { return u_isalnum(u.char32At(at)) != 0; };
  // detect's output is already sorted, so a re-sort is needed only when known values were
  // appended.
  const size_t detected = findings.size();
  for (const KnownValue& k : known) {
    if (rules.actionFor(k.category) == SensitiveAction::off) continue;
    const UnicodeString v = platform::toUnicode(k.value);
    const int32_t length = v.length();
    if (length < kShortestKnown) continue;
    // Searching resumes after the whole occurrence, so overlapping repeats are not matched. With
    // the known value "1234" in "1234 1234", matches are found at 0 and 5.
    for (int32_t at = u.indexOf(v); at >= 0; at = u.indexOf(v, at + length)) {
      // moveIndex32 steps back one code point, so a surrogate pair before the match is read whole.
      if ((at > 0 && wordChar(u.moveIndex32(at, -1))) ||
          (at + length < u.length() && wordChar(at + length))) {
        continue;
      }
      // The check covers known values appended earlier in this loop too, so the first known value
      // to claim a range keeps it.
      bool taken = std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
        return f.start < at + length && at < f.end();
      });
      if (!taken) findings.push_back(Finding{k.category, at, length, k.value});
    }
  }
  if (findings.size() > detected) {
    std::stable_sort(findings.begin(), findings.end(),
                     [](const Finding& a, const Finding& b) { return a.start < b.start; });
  }
  return findings;
}

std::vector<Finding> detectCell(const std::string& text, const std::string& header,
                                const SensitiveRules& rules) {
  // Pipes, tabs and line breaks become spaces so that neither the cell nor the header can split
  // the table built below.
  auto flatten = [](UnicodeString s) {
    for (int32_t i = 0; i < s.length(); ++i) {
      char16_t c = s.charAt(i);
      if (c == '|' || c == '\t' || c == '\n' || c == '\r') s.setCharAt(i, u' ');
    }
    return s;
  };
  UnicodeString cell = flatten(platform::toUnicode(text));
  UnicodeString head = flatten(platform::toUnicode(header));
  // The header and the cell each get a filler "_" column, one row apiece. o is where the cell
  // starts: header "SSN" gives "SSN\t_\n" and o = 6.
  UnicodeString table = head;
  table.append(UnicodeString(u"\t_\n"));
  int32_t o = table.length();
  table.append(cell);
  table.append(UnicodeString(u"\t_"));

  // Names are off for the table pass. When names redact, they are tagged separately below inside a
  // sentence frame.
  SensitiveRules withoutNames = rules;
  withoutNames.actions[C::name] = SensitiveAction::off;
  std::vector<Finding> found;
  for (Finding& f : sensitive_internal::detectIn(
           sensitive_internal::Search(table, SearchPath::prefiltered), withoutNames)) {
    // Only findings lying wholly inside the cell are kept, shifted to cell-relative starts.
    // Anything touching the header or the filler is dropped.
    if (f.start >= o && f.end() <= o + cell.length()) {
      f.start -= o;
      found.push_back(std::move(f));
    }
  }
  if (rules.actionFor(C::name) == SensitiveAction::redact) {
    // The layer is stateless, so unlike a shared platform tagger it needs no lock.
    constexpr int32_t kPrefix = 20;
    UnicodeString sentence(u"This was written by ");
    sentence.append(cell);
    sentence.append(static_cast<char16_t>('.'));
    for (const Span& s : sensitive_internal::tagPersonalNames(sentence)) {
      // Spans reaching into the frame's prefix or its closing period are skipped.
      if (s.start < kPrefix || s.end > kPrefix + cell.length()) continue;
      int32_t start = s.start - kPrefix, end = s.end - kPrefix;
      // A name is kept only where it overlaps no finding from the table pass or an earlier name.
      bool clash = std::any_of(found.begin(), found.end(),
                               [&](const Finding& f) { return start < f.end() && f.start < end; });
      if (!clash) found.push_back(sensitive_internal::makeFinding(C::name, cell, start, end));
    }
  }
  std::vector<Finding> out;
  // Only redacting categories are returned, so flagged ones never appear. The output is sorted
  // again because names were appended after the table findings.
  for (Finding& f : found) {
    if (rules.actionFor(f.category) == SensitiveAction::redact) out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return a.start < b.start; });
  return out;
}

}  // namespace zelk::SensitiveData
