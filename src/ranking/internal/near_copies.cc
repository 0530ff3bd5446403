/*
 * Tells whether two passages are copies of each other. copyKey pairs a passage's token set with
 * its sorted numbers, stripped of thousands commas. jaccard compares two token sets. yearIn reads
 * the latest 19xx or 20xx year in a document name's last path component. Both regexes come from
 * the shared RegexCache and run over ICU strings.
 */
#include "ranking/internal/near_copies.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "platform/paths.h"
#include "platform/regex_cache.h"
#include "platform/unicode.h"
#include "ranking/terms.h"

namespace zelk::ranking {
namespace {

std::vector<std::string> numbersIn(std::string_view text) {
  std::vector<std::string> out;
  icu::UnicodeString u = platform::toUnicode(text);
  auto m = platform::RegexCache::shared().matcher("\\d[\\d,]*(?:\\.\\d+)?", u);
  if (!m) return out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) {
    std::string s;
    m->group(status).toUTF8String(s);
    // Dropping commas makes "1,200" and "1200" the same number. Sorting makes two lists with the
    // same numbers in any order equal.
    s.erase(std::remove(s.begin(), s.end(), ','), s.end());
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int64_t yearIn(std::string_view filename) {
  std::string last = platform::lastPathComponent(std::string(filename));
  icu::UnicodeString u = platform::toUnicode(last);
  auto m = platform::RegexCache::shared().matcher("(?:19|20)\\d\\d", u);
  int64_t best = 0;
  if (!m) return 0;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) {
    std::string s;
    m->group(status).toUTF8String(s);
    // \d may match other scripts' digits; u_charDigitValue reads them.
    int64_t year = 0;
    int32_t i = 0, len = int32_t(s.size());
    while (i < len) {
      UChar32 c;
      U8_NEXT(s.data(), i, len, c);
      // A scalar with no digit value counts as 0. For "report_2019_2021.pdf" the matches read 2019
      // and 2021, and best ends at 2021.
      year = year * 10 + std::max<int32_t>(u_charDigitValue(c), 0);
    }
    best = std::max(best, year);
  }
  return best;
}

CopyKey copyKey(std::string_view text) {
  CopyKey key;
  for (auto& t : SmartSelect::tokenize(text)) key.terms.insert(std::move(t));
  key.numbers = numbersIn(text);
  return key;
}

double jaccard(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  if (a.empty() && b.empty()) return 1;
  size_t common = 0;
  for (const auto& t : a) common += b.count(t);
  // Shared terms over the union: {a,b,c} and {b,c,d} share 2 of 4 and give 0.5. Two empty sets
  // count as identical rather than dividing by zero.
  return double(common) / double(a.size() + b.size() - common);
}

}  // namespace zelk::ranking
