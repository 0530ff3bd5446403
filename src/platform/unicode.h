// Unicode helpers over UTF-8 std::string: validation, lengths in the units the tools count,
// normalisation and case mapping through ICU.
#pragma once

#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::platform {

// Replaces every ill-formed UTF-8 sequence (each maximal subpart) with U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);
// True when every byte is below 0x80; eight bytes at a time.
bool isAscii(std::string_view bytes);

// User-perceived characters (extended grapheme clusters).
size_t graphemeCount(std::string_view utf8);

// The token estimate every count of the system shares (the optimizer's, the ledger's, a search
// hit's): user-perceived characters / 4, rounded down, at least 1.
int64_t tokensForGraphemes(int64_t graphemes);
// UTF-16 code units.
size_t utf16Length(std::string_view utf8);

icu::UnicodeString toUnicode(std::string_view utf8);
std::string toUtf8(const icu::UnicodeString& text);

// Canonical composition (NFC) and canonical equivalence.
std::string nfc(std::string_view utf8);
bool canonicallyEqual(std::string_view a, std::string_view b);

// Full Unicode lower-casing, locale independent.
std::string lowercased(std::string_view utf8);

// Appends the code point's UTF-8 bytes. The callers pass scalar values (at most 0x10FFFF).
inline void appendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The UTF-8 text without the leading and trailing code points that `trims` accepts. An ill-formed
// sequence is never trimmed: the trim stops at it. A text past 2 GiB, beyond ICU's offsets, stays
// whole.
template <typename Trims>
std::string_view trimCodePoints(std::string_view text, Trims trims) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return text;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !trims(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !trims(c)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Narrows [start, end) of a UTF-16 text past the leading and trailing code points that `trims`
// accepts. The bounds must not split a surrogate pair.
template <typename Trims>
void trimCodePoints(const icu::UnicodeString& text, int32_t& start, int32_t& end, Trims trims) {
  while (start < end) {
    UChar32 c = text.char32At(start);
    if (!trims(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    UChar32 c = text.char32At(end - 1);
    if (!trims(c)) break;
    end -= U16_LENGTH(c);
  }
}

}  // namespace zelk::platform
