/*
 * Turns found sensitive values into placeholders such as "[label 3]" or bullets plus the last four
 * digits. Equal values get one number through a PlaceholderNumbering keyed by category and a
 * compact form of the value, and several maps can share that numbering through the constructor.
 * Each map counts its placeholders per category and keeps the digit strings it hid, so
 * filterOutHidden can drop later values that would reveal them. note records the category that
 * named a value, and settledCategory uses it later to relabel bank-account findings.
 */
#include "sensitive/placeholder_map.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "platform/unicode.h"
#include "sensitive/internal/text_units.h"

namespace zelk {
namespace {

using sensitive_internal::digitsOf;
using sensitive_internal::isNumeric;

bool isLetterOrDigit(UChar32 c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return u_isalpha(c) || isNumeric(c);
}

// Upper case with everything but letters and digits removed, so that 123-45-6789 and
// 123 45 6789 share one key.
std::string compactKey(const std::string& value) {
  // ASCII path: letters are upper-cased and digits kept: "123-45-6789" gives "123456789" and "ab
  // 12" gives "AB12".
  if (std::all_of(value.begin(), value.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out;
    for (char c : value) {
      if (c >= 'a' && c <= 'z') {
        out.push_back(static_cast<char>(c - 'a' + 'A'));
      } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        out.push_back(c);
      }
    }
    return out;
  }
  // Other text is upper-cased in the root locale, and only letters and numeric characters are
  // kept.
  icu::UnicodeString text = platform::toUnicode(value);
  text.toUpper(icu::Locale::getRoot());
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    if (isLetterOrDigit(c)) out.append(c);
    i += U16_LENGTH(c);
  }
  return platform::toUtf8(out);
}

bool allDigits(const icu::UnicodeString& piece) {
  if (piece.isEmpty()) return false;
  for (int32_t i = 0; i < piece.length();) {
    UChar32 c = piece.char32At(i);
    if (!u_isdigit(c)) return false;
    i += U16_LENGTH(c);
  }
  return true;
}

// The whole number a digit piece reads as; nullopt when it is not one or is absurdly long.
std::optional<long> wholeNumber(const icu::UnicodeString& piece) {
  // More than 9 units is rejected, which keeps the value below one billion.
  if (!allDigits(piece) || piece.length() > 9) return std::nullopt;
  long n = 0;
  for (int32_t i = 0; i < piece.length();) {
    UChar32 c = piece.char32At(i);
    n = n * 10 + u_charDigitValue(c);
    i += U16_LENGTH(c);
  }
  return n;
}

// Matches full English month names, three-letter abbreviations and SEPT, already upper-cased and
// exactly.
std::optional<int> monthNamed(const icu::UnicodeString& name) {
  static const std::array<std::pair<const char*, int>, 24> kMonths{{
      {"JAN", 1},  {"JANUARY", 1},  {"FEB", 2},    {"FEBRUARY", 2},  {"MAR", 3},  {"MARCH", 3},
      {"APR", 4},  {"APRIL", 4},    {"MAY", 5},    {"JUN", 6},       {"JUNE", 6}, {"JUL", 7},
      {"JULY", 7}, {"AUG", 8},      {"AUGUST", 8}, {"SEP", 9},       {"SEPT", 9}, {"SEPTEMBER", 9},
      {"OCT", 10}, {"OCTOBER", 10}, {"NOV", 11},   {"NOVEMBER", 11}, {"DEC", 12}, {"DECEMBER", 12},
  }};
  for (const auto& [text, number] : kMonths) {
    if (name == icu::UnicodeString(text)) return number;
  }
  return std::nullopt;
}

// Zero-pads on the left and never truncates: pad(7, 2) gives "07".
std::string pad(long value, int width) {
  std::string s = std::to_string(value);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

}  // namespace

// A null numbering gives this map its own new numbering.
PlaceholderMap::PlaceholderMap(std::shared_ptr<PlaceholderNumbering> numbering)
    : numbering_(numbering ? std::move(numbering) : std::make_shared<PlaceholderNumbering>()) {}

// Reads text as a date made of exactly three letter/digit pieces and returns yyyy-mm-dd. It
// accepts year-month-day with a 4-digit first piece, day and month in either order when one of
// them is 13 or more, month name then day, and day then month name. The year is the third piece in
// every form but the first.
std::optional<std::string> PlaceholderMap::calendarDate(const std::string& text) {
  icu::UnicodeString upper;
  if (platform::isAscii(text)) {
    std::string ascii = text;
    for (char& c : ascii) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    upper = icu::UnicodeString::fromUTF8(ascii);
  } else {
    upper = platform::toUnicode(text);
    upper.toUpper(icu::Locale::getRoot());
  }
  std::vector<icu::UnicodeString> pieces;
  pieces.reserve(4);
  icu::UnicodeString current;
  for (int32_t i = 0; i < upper.length();) {
    UChar32 c = upper.char32At(i);
    if (isLetterOrDigit(c)) {
      current.append(c);
    } else if (!current.isEmpty()) {
      pieces.push_back(current);
      current.remove();
    }
    // The loop gives up as soon as a fourth piece appears, so longer text is not split to its end.
    if (pieces.size() > 3) return std::nullopt;
    i += U16_LENGTH(c);
  }
  if (!current.isEmpty()) pieces.push_back(current);
  if (pieces.size() != 3) return std::nullopt;
  const icu::UnicodeString &p0 = pieces[0], &p1 = pieces[1], &p2 = pieces[2];

  std::optional<long> month, day;
  const icu::UnicodeString* yearPiece = &p2;
  if (allDigits(p1)) {
    if (allDigits(p0)) {
      if (!allDigits(p2)) return std::nullopt;
      if (p0.length() == 4) {
        yearPiece = &p0;
        month = wholeNumber(p1);
        day = wholeNumber(p2);
      } else {
        auto a = wholeNumber(p0), b = wholeNumber(p1);
        if (!a || !b) return std::nullopt;
        // The order of day and month is settled only by a value of 13 or more: 13 and 05 read as
        // day 13, month 5, while 05 and 06 are ambiguous and rejected.
        if (*a >= 13 && *b <= 12) {
          day = a;
          month = b;
        } else if (*a <= 12 && *b > 12) {
          month = a;
          day = b;
        } else {
          return std::nullopt;
        }
      }
    } else {
      if (auto m = monthNamed(p0)) month = *m;
      day = wholeNumber(p1);
    }
  } else {
    if (auto m = monthNamed(p1)) month = *m;
    day = wholeNumber(p0);
  }
  // The year piece must be exactly four units, so two-digit years are rejected.
  if (yearPiece->length() != 4) return std::nullopt;
  auto year = wholeNumber(*yearPiece);
  if (!year || !month || !day) return std::nullopt;
  // Only the ranges are checked, so day 31 is accepted in any month.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  return pad(*year, 4) + "-" + pad(*month, 2) + "-" + pad(*day, 2);
}

// The key is the category, '|' and the normalized value. A date of birth is keyed by its calendar
// date when it parses, so different spellings of one date share a number.
std::string PlaceholderMap::placeholder(SensitiveCategory category, const std::string& value,
                                        PlaceholderStyle style) {
  std::string key(toString(category));
  key += "|";
  std::optional<std::string> date;
  if (category == SensitiveCategory::dateOfBirth) date = calendarDate(value);
  key += date ? *date : compactKey(value);

  int n = numbering_->number(category, key);
  // The count rises on every call, repeats of one value included.
  counts_[category] += 1;
  std::string digits = digitsOf(value);
  // Digit strings longer than two are kept for filterOutHidden.
  if (digits.size() > 2) hiddenDigits_.insert(digits);

  bool keepsLabel = category == SensitiveCategory::passportMRZ ||
                    category == SensitiveCategory::dateOfBirth ||
                    category == SensitiveCategory::name || category == SensitiveCategory::address ||
                    category == SensitiveCategory::email;
  // In last4 style, categories outside keepsLabel whose value has at least six digits become three
  // bullets and the last four digits: "123-45-6789" gives bullets and "6789". Everything else gets
  // the bracketed label and number.
  if (style == PlaceholderStyle::last4 && !keepsLabel && digits.size() >= 6) {
    return "\u2022\u2022\u2022" + digits.substr(digits.size() - 4);
  }
  return "[" + std::string(placeholderLabel(category)) + " " + std::to_string(n) + "]";
}

namespace {
// Categories whose evidence names what a number is, so that it can settle a later guess.
bool namesTheValue(SensitiveCategory c) {
  using C = SensitiveCategory;
  // Bank accounts, dates of birth, MRZ lines and the text categories are never noted.
  return c != C::bankAccount && c != C::dateOfBirth && c != C::passportMRZ && !isTextCategory(c);
}
}  // namespace

// Only bank-account findings are reconsidered. They take the category the numbering returns for
// the compact value, and otherwise stay as found.
SensitiveCategory PlaceholderMap::settledCategory(SensitiveCategory found,
                                                  const std::string& value) const {
  if (found != SensitiveCategory::bankAccount) return found;
  return numbering_->categoryOf(compactKey(value)).value_or(found);
}

// A value must be noted before settledCategory sees it for the note to change that result.
void PlaceholderMap::note(SensitiveCategory category, const std::string& value) {
  if (namesTheValue(category)) numbering_->note(compactKey(value), category);
}

// The total counts placeholders, not distinct values.
int PlaceholderMap::totalHidden() const {
  int total = 0;
  for (const auto& [category, count] : counts_) total += count;
  return total;
}

std::map<std::string, int> PlaceholderMap::summary() const {
  std::map<std::string, int> out;
  for (const auto& [category, count] : counts_) out[std::string(toString(category))] = count;
  return out;
}

// A value with at least three digits is dropped when its digit string occurs inside any hidden
// one. With "123456789" hidden, "45-67" ("4567") is dropped, while "12" is too short and is kept.
std::vector<std::string> PlaceholderMap::filterOutHidden(
    const std::vector<std::string>& values) const {
  std::vector<std::string> kept;
  for (const std::string& value : values) {
    std::string digits = digitsOf(value);
    bool reveals = false;
    if (digits.size() >= 3) {
      for (const std::string& hidden : hiddenDigits_) {
        if (hidden.find(digits) != std::string::npos) {
          reveals = true;
          break;
        }
      }
    }
    if (!reveals) kept.push_back(value);
  }
  return kept;
}

}  // namespace zelk
