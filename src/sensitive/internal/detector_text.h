// Small pieces of text handling that every detector family uses: findings from UTF-16 ranges,
// lines, trimming and ASCII classes. Inline because the detectors call them in their scan loops.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/unicode.h"
#include "sensitive/internal/text_units.h"
#include "sensitive/sensitive_data.h"

namespace zelk::sensitive_internal {

using SensitiveData::Finding;

// Case-insensitive matching of the keyword-led patterns.
inline constexpr uint32_t kCaseless = UREGEX_CASE_INSENSITIVE;

inline std::string utf8Of(const icu::UnicodeString& text, int32_t start, int32_t end) {
  return platform::toUtf8(text.tempSubStringBetween(start, end));
}

inline Finding makeFinding(SensitiveCategory category, const icu::UnicodeString& text,
                           int32_t start, int32_t end) {
  return Finding{category, start, end - start, utf8Of(text, start, end)};
}

// Calls f(lineStart, lineLength) for each line; empty lines kept.
inline void forEachLine(const icu::UnicodeString& text,
                        const std::function<void(int32_t, int32_t)>& f) {
  int32_t start = 0, n = text.length();
  while (true) {
    int32_t lf = text.indexOf(static_cast<char16_t>('\n'), start);
    int32_t end = lf < 0 ? n : lf;
    f(start, end - start);
    if (lf < 0) break;
    start = lf + 1;
  }
}

inline bool contains(const icu::UnicodeString& text, char16_t c) { return text.indexOf(c) >= 0; }

// Narrows [start, end) of u to its part without white space at either end.
inline void trimBounds(const char16_t* u, int32_t& start, int32_t& end) {
  while (start < end) {
    int32_t i = start;
    UChar32 c;
    U16_NEXT(u, i, end, c);
    if (!isWhite(c)) break;
    start = i;
  }
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U16_PREV(u, start, i, c);
    if (!isWhite(c)) break;
    end = i;
  }
}

// Whether the line holds nothing but white space.
inline bool blank(const icu::UnicodeString& line) {
  const char16_t* u = line.getBuffer();
  if (!u) return true;
  int32_t start = 0, end = line.length();
  trimBounds(u, start, end);
  return start == end;
}

inline bool asciiUpper(char16_t c) { return c >= 'A' && c <= 'Z'; }
inline bool asciiDigit(char16_t c) { return c >= '0' && c <= '9'; }
inline bool asciiUpperOrDigit(char16_t c) { return asciiUpper(c) || asciiDigit(c); }
inline bool asciiLower(char16_t c) { return c >= 'a' && c <= 'z'; }
inline bool asciiLowerOrDigit(char16_t c) { return asciiLower(c) || asciiDigit(c); }
// An ASCII character as a byte, its letter in upper case.
inline char asciiUpperCased(char16_t c) {
  return static_cast<char>(asciiLower(c) ? c - ('a' - 'A') : c);
}

}  // namespace zelk::sensitive_internal
