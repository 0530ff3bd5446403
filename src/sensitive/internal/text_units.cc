/*
 * Provides the character tests and small string helpers the detectors share: numeric and
 * white-space tests, digit extraction from UTF-16 or UTF-8, a numeric search and trimming.
 */
#include "sensitive/internal/text_units.h"

#include <unicode/uchar.h>

#include "platform/unicode.h"

namespace zelk::sensitive_internal {

// Outside ASCII any Unicode numeric type counts, which is wider than decimal digits and includes
// fractions and numerals.
bool isNumeric(UChar32 c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhite(UChar32 c) { return u_isUWhiteSpace(c); }

std::string digitsOf(const icu::UnicodeString& text) {
  std::string out;
  const char16_t* u = text.getBuffer();
  for (int32_t i = 0; i < text.length();) {
    if (u[i] < 0x80) {
      if (u[i] >= '0' && u[i] <= '9') out.push_back(static_cast<char>(u[i]));
      ++i;
      continue;
    }
    UChar32 c = text.char32At(i);
    if (isNumeric(c)) {
      int32_t v = u_charDigitValue(c);
      // A non-ASCII decimal digit becomes its ASCII digit, so Arabic-Indic three gives '3'. Any
      // other numeric character, such as '½', gives '?', which keeps it in the digit count.
      out.push_back(v >= 0 && v <= 9 && u_isdigit(c) ? static_cast<char>('0' + v) : '?');
    }
    i += U16_LENGTH(c);
  }
  return out;
}

std::string digitsOf(const std::string& utf8) {
  std::string out;
  for (char c : utf8) {
    // The first non-ASCII byte sends the whole string through the UTF-16 version, so the ASCII
    // digits collected so far are discarded rather than kept twice.
    if (c & 0x80) return digitsOf(platform::toUnicode(utf8));
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

bool containsNumeric(const icu::UnicodeString& text) {
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    if (isNumeric(c)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

icu::UnicodeString trimWhite(const icu::UnicodeString& text) {
  int32_t start = 0, end = text.length();
  platform::trimCodePoints(text, start, end, isWhite);
  return icu::UnicodeString(text, start, end - start);
}

// Each UTF-16 unit is looked up in chars, so a character in chars can be stripped only when it is
// a single unit.
icu::UnicodeString trimChars(const icu::UnicodeString& text, const icu::UnicodeString& chars) {
  int32_t start = 0, end = text.length();
  while (start < end && chars.indexOf(text.charAt(start)) >= 0) ++start;
  while (end > start && chars.indexOf(text.charAt(end - 1)) >= 0) --end;
  return icu::UnicodeString(text, start, end - start);
}

}  // namespace zelk::sensitive_internal
