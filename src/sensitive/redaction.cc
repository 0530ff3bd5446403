// Redaction: the findings of a text replaced by their placeholders, and the flag counts noted.
#include <algorithm>

#include "platform/unicode.h"
#include "sensitive/internal/detection_path.h"
#include "sensitive/internal/detectors.h"
#include "sensitive/internal/search.h"
#include "sensitive/internal/text_scan.h"
#include "sensitive/sensitive_data.h"

namespace zelk::SensitiveData {

std::string redact(const std::string& text, const SensitiveRules& rules, PlaceholderMap& map,
                   const std::optional<std::vector<Finding>>& detected) {
  return sensitive_internal::redactOn(text, rules, map, sensitive_internal::SearchPath::prefiltered,
                                      detected);
}

}  // namespace zelk::SensitiveData

namespace zelk::sensitive_internal {

std::string redactOn(const std::string& text, const SensitiveRules& rules, PlaceholderMap& map,
                     SearchPath path,
                     const std::optional<std::vector<SensitiveData::Finding>>& detected) {
  icu::UnicodeString u;
  // True when the input was well-formed UTF-8, which lets the output below splice the input's own
  // bytes.
  bool wellFormed = toUtf16(text, path, u);
  Search search(u, path);
  // Caller findings replace detection entirely, but flag candidates are always searched in the
  // text itself.
  std::vector<Finding> findings = detected ? *detected : detectIn(search, rules);
  std::map<std::string, int> candidates = flagCandidatesIn(search);

  std::vector<Finding> replace;
  // Findings whose action is off are dropped silently, and flagged ones only add one to the count
  // under the category's raw name.
  for (Finding& f : findings) {
    SensitiveAction action = rules.actionFor(f.category);
    if (action == SensitiveAction::redact) {
      replace.push_back(std::move(f));
    } else if (action == SensitiveAction::flag) {
      map.flagged()[std::string(toString(f.category))] += 1;
    }
  }
  for (const auto& [key, count] : candidates) map.flagged()[key] += count;
  // Flag counts have already been added even when nothing is hidden, and the input is then
  // returned as it is.
  if (replace.empty()) return text;

  std::stable_sort(replace.begin(), replace.end(),
                   [](const Finding& a, const Finding& b) { return a.start < b.start; });
  // Findings handed in by a caller may be stale: ranges outside the text or overlapping an
  // earlier one are not replaced, so that the result is never garbled.
  struct Piece {
    int32_t start, end;  // UTF-16
    std::string placeholder;
  };
  std::vector<Piece> pieces;
  int32_t cursor = 0;
  // Every finding is noted before any placeholder is drawn, so settledCategory can use a label
  // found later in the text for an earlier bare number. Findings skipped just below are noted too.
  for (const Finding& f : replace) map.note(f.category, f.value);
  for (const Finding& f : replace) {
    // With a finding at 0..10, a second at 5..12 is skipped because 5 < cursor 10. Placeholders
    // are drawn in text order, so new numbers rise from left to right.
    if (f.start < cursor || f.length <= 0 || f.end() > u.length()) continue;
    SensitiveCategory category = map.settledCategory(f.category, f.value);
    pieces.push_back({f.start, f.end(), map.placeholder(category, f.value, rules.style)});
    cursor = f.end();
  }

  if (wellFormed) {
    // Well-formed UTF-8 round-trips unchanged, so the kept parts are the input's own bytes.
    std::vector<int32_t> units;
    units.reserve(pieces.size() * 2);
    for (const Piece& p : pieces) {
      units.push_back(p.start);
      units.push_back(p.end);
    }
    // All UTF-16 starts and ends are converted to byte offsets in one call. When that fails, the
    // UTF-16 rebuild below is used instead.
    if (std::optional<std::vector<size_t>> bytes = byteOffsets(text, units)) {
      std::string result;
      result.reserve(text.size());
      size_t from = 0;
      for (size_t i = 0; i < pieces.size(); ++i) {
        result.append(text, from, (*bytes)[2 * i] - from);
        result += pieces[i].placeholder;
        from = (*bytes)[2 * i + 1];
      }
      result.append(text, from, std::string::npos);
      return result;
    }
  }
  // Fallback: the kept parts come from the converted UTF-16 text rather than the input's bytes.
  icu::UnicodeString result;
  cursor = 0;
  for (const Piece& p : pieces) {
    result.append(u, cursor, p.start - cursor);
    result.append(platform::toUnicode(p.placeholder));
    cursor = p.end;
  }
  result.append(u, cursor, u.length() - cursor);
  return platform::toUtf8(result);
}

}  // namespace zelk::sensitive_internal
