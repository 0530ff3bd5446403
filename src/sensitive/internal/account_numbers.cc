// Bank account and routing numbers: long numbers near a banking word, less the shapes of
// telephone numbers, dates, ZIP codes, store numbers and other labelled references.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "sensitive/identifier_checks.h"
#include "sensitive/internal/detector_text.h"
#include "sensitive/internal/detectors.h"
#include "sensitive/internal/finding_order.h"
#include "sensitive/internal/text_units.h"

namespace zelk::sensitive_internal {

using icu::UnicodeString;
using SensitiveData::abaValid;
using C = SensitiveCategory;

namespace {

// Lower-case ASCII words that every match of a case-insensitive pattern holds one of.
class AsciiWords {
 public:
  AsciiWords(std::initializer_list<std::u16string_view> words) : words_(words) {
    for (std::u16string_view w : words_) first_[w[0] & 0x7F] = true;
  }
  // Whether the pattern may match in text: false only when the text is ASCII (case folding then
  // maps no other character onto these letters) and holds none of the words in any case.
  bool mayBeIn(const UnicodeString& text) const {
    const char16_t* u = text.getBuffer();
    const int32_t n = text.length();
    for (int32_t i = 0; i < n; ++i) {
      if (u[i] >= 0x80) return true;
    }
    for (int32_t i = 0; i < n; ++i) {
      char16_t c = lower(u[i]);
      if (!first_[c]) continue;
      for (std::u16string_view w : words_) {
        if (w[0] != c || static_cast<size_t>(n - i) < w.size()) continue;
        size_t j = 1;
        while (j < w.size() && lower(u[i + static_cast<int32_t>(j)]) == w[j]) ++j;
        if (j == w.size()) return true;
      }
    }
    return false;
  }

 private:
  static char16_t lower(char16_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 32) : c;
  }
  std::vector<std::u16string_view> words_;
  std::array<bool, 128> first_{};
};

const AsciiWords kPhoneWords{u"ph", u"fax", u"tel", u"mob", u"cell", u"whatsapp", u"mobile"};
const AsciiWords kDialMarks{u"+", u"00"};

}  // namespace

// Whether the 40 units before `start` name the number after them as an order, invoice, tracking
// or other reference number, or a form number, with no banking word after that name: such a
// number is no account whatever banking words stand elsewhere in the text.
bool labelledAsOtherNumber(const UnicodeString& text, int32_t start) {
  static const std::string kOtherLabel =
      "(?i)\\b(?:order|invoice|inv|confirmation|conf|tracking|track|shipment|parcel|package|"
      "reference|ref|booking|ticket|receipt|transaction|txn|customer|member(?:ship)?|policy|"
      "claim|case|omb|form|cat\\.|catalog(?:ue)?)\\b";
  static const std::string kBankingLabel = "(?i)\\b(?:account|acct|a/c|iban|routing|aba)\\b";
  static const AsciiWords kLabelWords{u"order",   u"inv",         u"conf", u"track",    u"shipment",
                                      u"parcel",  u"package",     u"ref",  u"booking",  u"ticket",
                                      u"receipt", u"transaction", u"txn",  u"customer", u"member",
                                      u"policy",  u"claim",       u"case", u"omb",      u"form",
                                      u"cat.",    u"catalog"};
  int32_t from = std::max(0, start - 40);
  UnicodeString before = text.tempSubStringBetween(from, start);
  if (!kLabelWords.mayBeIn(before)) return false;
  std::vector<Match> labels = matches(kOtherLabel, before);
  if (labels.empty()) return false;
  UnicodeString after = before.tempSubString(labels.back().whole.end);
  return !searchFinds(kBankingLabel, after);
}

const KeywordSet& bankingWords() {
  static const KeywordSet kWords{{u"account", u"acct", u"routing", u"bank", u"iban"}, true};
  return kWords;
}

namespace {

// Long enough for any account number with room to spare; a run of digits longer than this
// without a break is cut, and its pieces are judged as numbers of their own (all far too long).
constexpr int32_t kCandidateWindow = 4096;

// Whether runs a..a+2 are a date written with single hyphens in ASCII digits, in one of the
// shapes the candidate filter skips (year-month-day, day-month-year, month-day-year). Such a
// chain yields no candidate but the date itself, which the filter drops; statements and exports
// hold one on nearly every line.
bool hyphenDate(const char16_t* u, const std::vector<DigitRun>& runs, size_t a) {
  if (a + 2 >= runs.size() || (a + 3 < runs.size() && runs[a + 3].joined)) return false;
  int counts[3];
  int values[3];
  for (size_t k = 0; k < 3; ++k) {
    const DigitRun& r = runs[a + k];
    if (r.end - r.start != r.count) return false;  // a digit outside the BMP
    if (r.count > 4) return false;                 // no part of a date is longer
    if (k > 0 && (r.start != runs[a + k - 1].end + 1 || u[r.start - 1] != '-')) return false;
    int v = 0;
    for (int32_t i = r.start; i < r.end; ++i) {
      if (u[i] < '0' || u[i] > '9') return false;
      v = v * 10 + (u[i] - '0');
    }
    counts[k] = r.count;
    values[k] = v;
  }
  auto year = [](int v) { return v >= 1900 && v <= 2099; };
  auto month = [](int v) { return v >= 1 && v <= 12; };
  auto day = [](int v) { return v >= 1 && v <= 31; };
  if (counts[0] == 4 && counts[1] == 2 && counts[2] == 2) {
    return year(values[0]) && month(values[1]) && day(values[2]);
  }
  if (counts[0] == 2 && counts[1] == 2 && counts[2] == 4 && year(values[2])) {
    return (day(values[0]) && month(values[1])) || (month(values[0]) && day(values[1]));
  }
  return false;
}

// The starts of the digit runs where a candidate can begin that the filters below may keep. A
// candidate holds only digits, "-" and " ", so it lies within one chain of digit runs joined by
// those characters; a chain with fewer than 8 digits, with no banking word within 3000 units of
// it, or lying wholly in kept findings (IBANs, cards, numbers beside their labels) yields no
// candidate that survives.
std::vector<int32_t> accountPlaces(const Search& search, const std::vector<int32_t>& words,
                                   const KeptRanges& kept) {
  const std::vector<DigitRun>& runs = search.shapes.digitRuns;
  std::vector<int32_t> places;
  for (size_t a = 0; a < runs.size();) {
    size_t b = a;
    int64_t digits = runs[a].count;
    while (b + 1 < runs.size() && runs[b + 1].joined) digits += runs[++b].count;
    if (digits >= 8 && !(b == a + 2 && hyphenDate(search.text.getBuffer(), runs, a)) &&
        !kept.covers(runs[a].start, runs[b].end)) {
      auto near = std::lower_bound(words.begin(), words.end(), runs[a].start - 3000);
      if (near != words.end() && *near <= runs[b].end + 3000) {
        for (size_t k = a; k <= b; ++k) places.push_back(runs[k].start);
      }
    }
    a = b + 1;
  }
  return places;
}

// Whether the number at [start, end) follows a merchant's name on a statement line ("TARGET
// 00028142 MINNEAPOLIS MN 54.21"): the word before it is in capitals and names no account, and
// the line holds an amount with cents. Store and terminal numbers are no account numbers.
bool inMerchantName(const UnicodeString& text, int32_t start, int32_t end) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  int32_t i = start;
  if (i == 0 || u[i - 1] != ' ') return false;
  while (i > 0 && u[i - 1] == ' ') --i;
  int32_t wordEnd = i;
  while (i > 0 && u[i - 1] != ' ' && u[i - 1] != '\n' && u[i - 1] != '\t' && u[i - 1] != ',') --i;
  int32_t letters = 0;
  std::string word;
  for (int32_t k = i; k < wordEnd; ++k) {
    char16_t c = u[k];
    if (asciiUpper(c)) {
      ++letters;
      word.push_back(static_cast<char>(c));
    } else if (c != '&' && c != '\'' && c != '.' && c != '-' && c != '*') {
      return false;
    }
  }
  if (letters < 2) return false;
  static const std::array<std::string_view, 27> kBankingWords{
      "ACCOUNT", "ACCT", "ACC",  "AC",       "IBAN",    "ROUTING", "ABA",      "RTN",  "NO",
      "NUMBER",  "NUM",  "BANK", "CHECKING", "SAVINGS", "DEPOSIT", "TRANSFER", "XFER", "ACH",
      "WIRE",    "TO",   "FROM", "IN",       "ENDING",  "DEBIT",   "CREDIT",   "CARD", "LOAN"};
  if (std::find(kBankingWords.begin(), kBankingWords.end(), word) != kBankingWords.end()) {
    return false;
  }
  int32_t lineStart = text.lastIndexOf(static_cast<char16_t>('\n'), 0, start) + 1;
  int32_t lineEnd = text.indexOf(static_cast<char16_t>('\n'), end);
  if (lineEnd < 0) lineEnd = n;
  for (int32_t k = lineStart; k + 3 < lineEnd; ++k) {
    if (asciiDigit(u[k]) && u[k + 1] == '.' && asciiDigit(u[k + 2]) && asciiDigit(u[k + 3]) &&
        (k + 4 == lineEnd || !asciiDigit(u[k + 4]))) {
      return true;
    }
  }
  return false;
}

// Whether "19" or "20" stands at i: where every year that the candidate filters skip begins.
bool centuryAt(const UnicodeString& text, int32_t i) {
  if (i + 2 > text.length()) return false;
  char16_t a = text.charAt(i), b = text.charAt(i + 1);
  return (a == '1' && b == '9') || (a == '2' && b == '0');
}

}  // namespace

void accountShaped(const Search& search, std::vector<Finding>& out) {
  const KeptRanges kept(out);
  const UnicodeString& text = search.text;
  // "account" followed by a number is a banking word too: a statement's "Statement for account
  // 12345678" names no "number" or "bank" and would otherwise leave the account in the clear.
  static const std::string kBanking =
      "\\b(?:(?:bank\\s+)?account\\s*(?:no\\b\\.?|num\\b\\.?|number|#)|acct\\b|routing|bank\\s+"
      "account|iban\\b|account(?=[ \\t]{0,3}[:#]?[ \\t]{0,3}\\d))";
  static const std::string kCandidate =
      "(?<![\\p{L}\\d$€£¥.,/:#-])\\d+(?:-\\d{2,}| \\d{3,})*(?![\\p{L}\\d%]|[.,/:-]\\d)";
  static const std::string kYear = "^(?:19|20)\\d{2}$";
  // Telephone, ZIP and year-range shapes, and dates written with hyphens: a statement's
  // posting dates sit next to banking words and are not account numbers.
  static const std::string kSkipShapes =
      "^(?:1[- ])?\\d{3}[- ]\\d{3}[- "
      "]\\d{4}$|^\\d{5}-\\d{4}$|^\\d{5}-\\d{3}$|^(?:19|20)\\d{2}-(?:19|"
      "20)\\d{2}$"
      "|^(?:19|20)\\d{2}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12]\\d|3[01])$"
      "|^(?:0[1-9]|[12]\\d|3[01])-(?:0[1-9]|1[0-2])-(?:19|20)\\d{2}$"
      "|^(?:0[1-9]|1[0-2])-(?:0[1-9]|[12]\\d|3[01])-(?:19|20)\\d{2}$";
  static const std::string kCompactDate =
      "^(?:19|20)\\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\\d|3[01])$";
  static const std::string kPhoneLabel =
      "(?i)\\b(?:phone|ph|fax|tel|mobile|mob|cell|whatsapp)\\b[^\\n]*$";
  static const std::string kDialPrefix = "(?:\\+|\\b00)\\d{0,4}[ -]?(?:\\(0\\)[ -]?)?$";

  std::vector<int32_t> words;
  for (const Match& m : search.atKeywords(kBanking, kBankingSet, kCaseless)) {
    words.push_back(m.whole.start);
  }
  if (words.empty()) return;

  // A candidate holds only digits and single "-" or " " separators followed by digits, so no
  // candidate crosses a place next to any other character or between two separators.
  auto runChar = [&](int32_t i) {
    char16_t c = text.charAt(i);
    return c == '-' || c == ' ' || u_isdigit(c);
  };
  auto separator = [&](int32_t i) {
    char16_t c = text.charAt(i);
    return c == '-' || c == ' ';
  };
  auto safeCut = [&](int32_t c) {
    return !runChar(c - 1) || !runChar(c) || (separator(c - 1) && separator(c));
  };
  std::vector<Match> candidates;
  if (search.whole()) {
    candidates = matchesInRegions(kCandidate, text, windows(text, kCandidateWindow, safeCut));
  } else if (std::vector<int32_t> places = accountPlaces(search, words, kept); !places.empty()) {
    // The same windows as the whole-text search, each searched at its places only.
    size_t p = 0;
    for (const Span& w : windows(text, kCandidateWindow, safeCut)) {
      std::vector<int32_t> here;
      for (; p < places.size() && places[p] < w.end; ++p) {
        if (places[p] >= w.start) here.push_back(places[p]);
      }
      if (here.empty()) continue;
      for (Match& m : matchesAtStarts(kCandidate, text, here, 0, w.end)) {
        candidates.push_back(std::move(m));
      }
      if (p == places.size()) break;
    }
  }
  for (const Match& m : candidates) {
    if (kept.overlaps(m.whole.start, m.whole.end)) continue;
    UnicodeString candidate = text.tempSubStringBetween(m.whole.start, m.whole.end);
    std::string digits = digitsOf(candidate);
    bool hyphen = contains(candidate, '-');
    bool grouped = hyphen || contains(candidate, ' ');
    size_t lo = 8, hi = grouped ? 20 : 17;
    if (digits.size() < lo || digits.size() > hi) continue;

    int32_t s = m.whole.start;
    auto near = std::lower_bound(words.begin(), words.end(), s - 3000);
    if (near == words.end() || *near > s + 3000) continue;

    if (grouped && !hyphen) {
      std::vector<UnicodeString> groups;
      int32_t from = 0;
      for (int32_t i = 0; i <= candidate.length(); ++i) {
        if (i == candidate.length() || candidate.charAt(i) == ' ') {
          groups.push_back(candidate.tempSubStringBetween(from, i));
          from = i + 1;
        }
      }
      bool shaped = true;
      for (size_t g = 0; g + 1 < groups.size(); ++g) {
        if (groups[g].length() != 4) shaped = false;
      }
      if (groups.back().length() >= 5) shaped = false;
      if (!shaped) continue;
      bool allYears = std::all_of(groups.begin(), groups.end(), [&](UnicodeString& g) {
        return (search.whole() || centuryAt(g, 0)) && search.anchoredFinds(kYear, g);
      });
      if (allYears) continue;
    }

    // Every skipped shape has a separator and 8 to 11 digits, and a compact date begins with
    // its century: most candidates need neither pattern.
    UnicodeString subject = candidate;
    if ((search.whole() || (grouped && digits.size() <= 11)) &&
        search.anchoredFinds(kSkipShapes, subject)) {
      continue;
    }
    if (!grouped && digits.size() == 8 && (search.whole() || centuryAt(subject, 0)) &&
        search.anchoredFinds(kCompactDate, subject)) {
      continue;
    }

    // The cheapest test first: statements hold a store number on many lines.
    if (inMerchantName(text, s, m.whole.end)) continue;
    UnicodeString before = text.tempSubStringBetween(std::max(0, s - 24), s);
    if (kPhoneWords.mayBeIn(before) && searchFinds(kPhoneLabel, before)) continue;
    if (kDialMarks.mayBeIn(before) && searchFinds(kDialPrefix, before)) continue;
    if (labelledAsOtherNumber(text, s)) continue;

    C c = (!grouped && digits.size() == 9 && abaValid(digits)) ? C::routing : C::bankAccount;
    out.push_back(makeFinding(c, text, m.whole.start, m.whole.end));
  }
}

}  // namespace zelk::sensitive_internal
