// Identifiers that carry their own evidence: a check digit or checksum and a fixed shape (cards,
// IBANs, social security, EIN and national insurance numbers, passport machine-readable lines).
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include "sensitive/identifier_checks.h"
#include "sensitive/internal/detector_text.h"
#include "sensitive/internal/detectors.h"
#include "sensitive/internal/text_units.h"

namespace zelk::sensitive_internal {

using icu::UnicodeString;
using SensitiveData::abaValid;
using SensitiveData::cardValid;
using SensitiveData::einPrefixValid;
using SensitiveData::ibanValid;
using SensitiveData::luhn;
using SensitiveData::mrzLine2Valid;
using SensitiveData::ssnValid;
using C = SensitiveCategory;

// ---- values that stand alone: table cells, JSON values, "label: value" ----------------------

namespace {

// The category of a value that, standing alone, passes its scheme's own check: a card number
// (13 to 19 digits in groups split by single spaces or hyphens), an IBAN, a social security
// number written 3-2-4 with one kind of separator ("-", "." or " "), or a routing number (nine
// digits in one group). Other nine-digit values carry no mark of being a social security number,
// so only a label, a column or a key hides them.
std::optional<C> standaloneCategory(const char16_t* u, int32_t start, int32_t end) {
  int32_t length = end - start;
  if (length < 9 || length > 48) return std::nullopt;
  if (asciiUpper(u[start]) || asciiLower(u[start])) {
    // An IBAN typed in lower case is the same account: its letters are all of one case.
    const bool lower = asciiLower(u[start]);
    std::string compact;
    for (int32_t i = start; i < end; ++i) {
      char16_t c = u[i];
      if (lower ? asciiLowerOrDigit(c) : asciiUpperOrDigit(c)) {
        compact.push_back(asciiUpperCased(c));
      } else if (c != ' ' || u[i - 1] == ' ') {
        return std::nullopt;
      }
    }
    if (compact.size() < 15 || !asciiUpper(compact[1]) || !asciiDigit(compact[2]) ||
        !asciiDigit(compact[3])) {
      return std::nullopt;
    }
    return ibanValid(compact) ? std::optional<C>(C::iban) : std::nullopt;
  }
  // At most 48 units, so at most 48 digits.
  char digits[48];
  size_t digitCount = 0;
  size_t groupCount = 1;
  int32_t groups[3] = {0, 0, 0};  // the digits of the first three groups
  int32_t last = 0;               // the digits of the last group
  char16_t separator = 0;
  bool mixed = false;
  for (int32_t i = start; i < end;) {
    UChar32 c;
    U16_NEXT(u, i, end, c);
    bool ascii = c < 0x80;
    if (ascii ? asciiDigit(static_cast<char16_t>(c)) : u_isdigit(c)) {
      digits[digitCount++] = static_cast<char>('0' + (ascii ? c - '0' : u_charDigitValue(c)));
      if (groupCount <= 3) ++groups[groupCount - 1];
      ++last;
    } else if ((c == '-' || c == '.' || c == ' ') && last > 0) {
      if (separator && separator != c) mixed = true;
      separator = static_cast<char16_t>(c);
      ++groupCount;
      last = 0;
    } else {
      return std::nullopt;
    }
  }
  if (last == 0) return std::nullopt;
  std::string number(digits, digitCount);
  if (groupCount == 3 && !mixed && groups[0] == 3 && groups[1] == 2 && groups[2] == 4) {
    return ssnValid(number) ? std::optional<C>(C::ssn) : std::nullopt;
  }
  if (separator != '.' && digitCount >= 13 && digitCount <= 19 && cardValid(number)) {
    return C::card;
  }
  if (groupCount == 1 && digitCount == 9 && abaValid(number)) return C::routing;
  return std::nullopt;
}

}  // namespace

// Every value that stands alone between the marks that end a table cell, a JSON value or a
// "label: value" pair (line ends and , ; tab | " ' : = ( ) [ ] { }) and passes its scheme's
// check. The same for every reader of tables: the text of a CSV, TSV or workbook and a single
// cell judged by detectCell go through here, so a column's header adds findings and never takes
// these away. A routing number labelled as an order or other reference is left alone.
void standaloneValues(const UnicodeString& text, std::vector<Finding>& out) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  if (!u) return;
  auto ends = [](char16_t c) {
    switch (c) {
      case '\n':
      case '\r':
      case ',':
      case ';':
      case '\t':
      case '|':
      case '"':
      case '\'':
      case ':':
      case '=':
      case '(':
      case ')':
      case '[':
      case ']':
      case '{':
      case '}':
        return true;
      default:
        return false;
    }
  };
  for (int32_t start = 0; start <= n;) {
    int32_t end = start;
    // Most pieces are words or prose: give up on a piece at its first letter that cannot begin
    // an IBAN, skipping to the next mark.
    bool hopeless = false;
    for (; end < n && !ends(u[end]); ++end) {
      char16_t c = u[end];
      if (!hopeless && c >= 0x80 && !u_isdigit(c) && !u_isWhitespace(c) && !U16_IS_SURROGATE(c)) {
        hopeless = true;
      }
    }
    if (!hopeless && end - start >= 9) {
      int32_t a = start, b = end;
      trimBounds(u, a, b);
      if (std::optional<C> c = standaloneCategory(u, a, b)) {
        if (*c != C::routing || !labelledAsOtherNumber(text, a)) {
          out.push_back(makeFinding(*c, text, a, b));
        }
      }
    }
    start = end + 1;
  }
}

// ---- shape and checksum -------------------------------------------------------------------

namespace {

// The end of the IBAN that begins at `start` (two letters A-Z and two digits, no letter or digit
// before), or -1. Its characters are A-Z and 0-9 in groups split by single spaces; one line
// break may split it too, because statements and letters wrap a long IBAN, and a tail left on
// the next line would show part of it in clear. The longest valid reading that ends where a
// group ends wins, so a currency or a word after the IBAN stays out of it. An IBAN typed all in
// lower case (a-z and 0-9, no letter of any case or digit before) is the same account, and is
// checked in upper case.
int32_t ibanEnd(const UnicodeString& text, int32_t start) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  if (start + 4 > n) return -1;
  const bool lower = asciiLower(u[start]);
  auto part = [lower](char16_t c) { return lower ? asciiLowerOrDigit(c) : asciiUpperOrDigit(c); };
  auto letter = [lower](char16_t c) { return lower ? asciiLower(c) : asciiUpper(c); };
  if (start > 0 && (asciiUpperOrDigit(u[start - 1]) || (lower && asciiLower(u[start - 1])))) {
    return -1;
  }
  if (!letter(u[start]) || !letter(u[start + 1]) || !asciiDigit(u[start + 2]) ||
      !asciiDigit(u[start + 3])) {
    return -1;
  }
  std::string compact;
  for (int32_t k = start; k < start + 4; ++k) compact.push_back(asciiUpperCased(u[k]));
  int32_t i = start + 4, best = -1;
  bool wrapped = false;
  while (compact.size() <= 34) {
    if (i < n && part(u[i])) {
      compact.push_back(asciiUpperCased(u[i++]));
      if ((i == n || !part(u[i])) && compact.size() >= 15 && compact.size() <= 34 &&
          ibanValid(compact)) {
        best = i;
      }
      continue;
    }
    if (i + 1 < n && u[i] == ' ' && part(u[i + 1])) {
      ++i;
      continue;
    }
    if (wrapped) break;
    int32_t j = i;
    while (j < n && (u[j] == ' ' || u[j] == '\t')) ++j;
    if (j < n && u[j] == '\r') ++j;
    if (j >= n || u[j] != '\n') break;
    ++j;
    while (j < n && (u[j] == ' ' || u[j] == '\t')) ++j;
    if (j >= n || !part(u[j])) break;
    wrapped = true;
    i = j;
  }
  return best;
}

void ibans(const UnicodeString& text, std::vector<Finding>& out) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  for (int32_t i = 0; i + 4 <= n; ++i) {
    if (!asciiUpper(u[i]) && !asciiLower(u[i])) continue;
    int32_t end = ibanEnd(text, i);
    if (end < 0) continue;
    out.push_back(makeFinding(C::iban, text, i, end));
    i = end - 1;
  }
}

// Whether "?\d{2} ?\d", the digits that follow the letters of a national insurance number,
// begins at i.
bool ninoDigitsAt(const UnicodeString& text, int32_t i) {
  const int32_t n = text.length();
  auto digit = [&](int32_t& k) {
    if (k >= n) return false;
    UChar32 c = text.char32At(k);
    if (c < 0x80 ? !asciiDigit(static_cast<char16_t>(c)) : !u_isdigit(c)) return false;
    k += U16_LENGTH(c);
    return true;
  };
  if (i < n && text.charAt(i) == ' ') ++i;
  if (!digit(i) || !digit(i)) return false;
  if (i < n && text.charAt(i) == ' ') ++i;
  return digit(i);
}

}  // namespace

void validated(const Search& search, std::vector<Finding>& out) {
  const UnicodeString& text = search.text;
  const ShapePlaces& shapes = search.shapes;
  static const std::string kMrz2 =
      "(?<![A-Z0-9<])[A-Z0-9<]{9}[0-9][A-Z<]{3}[0-9]{6}[0-9][MFX<][0-9]{6}[0-9][A-Z0-9<]{14,16}(?!"
      "[A-Z0-9<])";
  static const std::string kMrz1 = "(?<![A-Z0-9<])P[A-Z<][A-Z<]{3}[A-Z<]{20,39}(?![A-Z0-9<])";
  static const std::string kSsn = "(?<![\\d.-])(\\d{3})-(\\d{2})-(\\d{4})(?![\\d-])";
  static const std::string kEin = "(?<![\\d-])\\d{2}-\\d{7}(?![\\d-])";
  // A comma before or after is a cell's edge, not part of an amount: amounts group their digits
  // by three, and a card number is never written with a decimal comma.
  static const std::string kCard =
      "(?<![\\d.-])\\d{4}(?:[ -]\\d{4}){2}[ -]\\d{1,7}(?![\\d.-]*\\d)|(?<![\\d.-])\\d{4}[ -]\\d{"
      "6}[ -]\\d{5}(?![\\d.-]*\\d)";
  // An ungrouped card number anywhere: its own checksum and prefix table are the evidence.
  static const std::string kPlainCard = "(?<![\\p{L}\\d./-])\\d{13,19}(?![\\p{L}\\d]|[./-]\\d)";
  static const std::string kNino =
      "(?<![A-Z0-9])(?!BG|GB|NK|KN|TN|NT|ZZ)[A-CEGHJ-PR-TW-Z][A-CEGHJ-NPR-TW-Z] ?\\d{2} ?\\d{2} "
      "?\\d{2} ?[A-D](?![A-Z0-9])";
  auto add = [&](C c, const Match& m) {
    out.push_back(makeFinding(c, text, m.whole.start, m.whole.end));
  };
  for (const Match& m : search.at(kMrz2, shapes.mrzLine2)) {
    std::string v = utf8Of(text, m.whole.start, m.whole.end);
    if (v.size() == 44 && mrzLine2Valid(v)) add(C::passportMRZ, m);
  }
  for (const Match& m : search.at(kMrz1, shapes.mrzLine1)) {
    if (text.tempSubStringBetween(m.whole.start, m.whole.end).indexOf(UnicodeString(u"<<")) >= 0) {
      add(C::passportMRZ, m);
    }
  }
  // Each of these opens with a look-behind that refuses a digit, then a fixed count of digits
  // and a separator: it can begin only at a digit run of that length followed by that separator.
  auto noPlaces = std::vector<int32_t>();
  for (const Match& m :
       search.at(kSsn, search.whole() ? noPlaces : search.hyphenChains({3, 2, 4}))) {
    if (ssnValid(digitsOf(text.tempSubStringBetween(m.whole.start, m.whole.end)))) add(C::ssn, m);
  }
  for (const Match& m : search.at(kEin, search.whole() ? noPlaces : search.hyphenChains({2, 7}))) {
    if (einPrefixValid(digitsOf(text.tempSubStringBetween(m.whole.start, m.whole.end)))) {
      add(C::ein, m);
    }
  }
  for (const Match& m : search.at(kCard, search.whole() ? noPlaces : search.cardChains())) {
    if (cardValid(digitsOf(text.tempSubStringBetween(m.whole.start, m.whole.end)))) add(C::card, m);
  }
  std::vector<int32_t> longRuns;
  if (!search.whole()) {
    for (const DigitRun& r : shapes.digitRuns) {
      if (r.count >= 13 && r.count <= 19) longRuns.push_back(r.start);
    }
  }
  for (const Match& m : search.at(kPlainCard, longRuns)) {
    if (cardValid(digitsOf(text.tempSubStringBetween(m.whole.start, m.whole.end)))) add(C::card, m);
  }
  ibans(text, out);
  // Letters at a place are followed by a space or a digit; statements put a state code before
  // an amount ("MN 54.21"), which fails at the third digit.
  std::vector<int32_t> ninoPlaces;
  if (!search.whole()) {
    for (int32_t p : shapes.nino) {
      if (ninoDigitsAt(text, p + 2)) ninoPlaces.push_back(p);
    }
  }
  for (const Match& m : search.at(kNino, ninoPlaces)) add(C::ukNINO, m);
}

// ---- card security codes beside a card ----------------------------------------------------

// The security code written right after a card number on its line, which shows as much of the
// card as its number: three digits (four after an American Express number) after white space,
// or after an expiry date ("4111 1111 1111 1111 12/27 331", "4111111111111111,12/27,331").
// Found as the card category.
void cardCodes(const UnicodeString& text, std::vector<Finding>& all) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  std::vector<Finding> found;
  auto blank = [&](int32_t i) { return i < n && (u[i] == ' ' || u[i] == '\t'); };
  auto mark = [&](int32_t i) {
    return i < n && (u[i] == ' ' || u[i] == '\t' || u[i] == ',' || u[i] == ';' || u[i] == '|');
  };
  auto digitsFrom = [&](int32_t i) {
    int32_t j = i;
    while (j < n && asciiDigit(u[j])) ++j;
    return j - i;
  };
  for (const Finding& card : all) {
    if (card.category != C::card) continue;
    std::string digits = digitsOf(card.value);
    if (digits.size() < 13) continue;
    const int32_t size = digits.compare(0, 2, "34") == 0 || digits.compare(0, 2, "37") == 0 ? 4 : 3;
    int32_t i = card.end();
    int32_t spaces = 0;
    while (blank(i)) ++i, ++spaces;
    int32_t marks = i;
    while (mark(marks)) ++marks;
    // An expiry date first: MM/YY or MM/YYYY, then marks.
    int32_t month = digitsFrom(marks);
    if ((month == 1 || month == 2) && marks + month < n &&
        (u[marks + month] == '/' || u[marks + month] == '-')) {
      int32_t year = digitsFrom(marks + month + 1);
      int32_t after = marks + month + 1 + year;
      if ((year == 2 || year == 4) && mark(after)) {
        i = after;
        while (mark(i)) ++i;
        spaces = 1;
      }
    }
    if (spaces == 0 || digitsFrom(i) != size) continue;
    int32_t end = i + size;
    if (end < n) {
      UChar32 next = text.char32At(end);
      if (u_isalnum(next) || next == '/' ||
          ((next == '.' || next == ',') && end + 1 < n && asciiDigit(u[end + 1]))) {
        continue;
      }
    }
    found.push_back(makeFinding(C::card, text, i, end));
  }
  for (Finding& f : found) all.push_back(std::move(f));
}

// ---- card-like numbers ---------------------------------------------------------------------

std::map<std::string, int> flagCandidatesIn(const Search& search) {
  const UnicodeString& text = search.text;
  static const std::string kPattern =
      "(?<![\\d.,-])\\d{4}(?:[ -]\\d{4}){2}[ -]\\d{1,7}(?![\\d.,-]*\\d)";
  int count = 0;
  std::vector<int32_t> places;
  if (!search.whole()) places = search.cardChains();
  for (const Match& m : search.at(kPattern, places)) {
    std::string digits = digitsOf(text.tempSubStringBetween(m.whole.start, m.whole.end));
    if (luhn(digits) && !cardValid(digits)) ++count;
  }
  if (count == 0) return {};
  return {{"card_like_number", count}};
}

}  // namespace zelk::sensitive_internal
