// The character-level work under the ranking's terms: which characters make words, the one pass
// that cuts a text into lower-cased terms, and small helpers over user-perceived characters.
#pragma once

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::ranking {

struct AsciiTables {
  bool word[128] = {};
  char lower[128] = {};
  AsciiTables() {
    for (int c = 0; c < 128; ++c) {
      word[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      lower[c] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
};
inline const AsciiTables kAscii;

// A term is a run of letters and digits of at least this many characters: single letters and
// digits are mostly initials, list markers and noise.
constexpr size_t kMinTermCharacters = 2;

// A scalar that continues the user-perceived character before it.
bool extendsCharacter(UChar32 c);
// A character that begins with this scalar is a letter or a number.
bool isWordScalar(UChar32 c);
void lowerInto(std::string_view token, bool ascii, std::string& out);

// Calls emit(term, start, end) for every lower-cased run of letters and digits of at least
// `minCharacters` characters; start and end are its byte offsets in the text. `scratch` holds
// the lower-cased term.
template <class F>
void eachRun(std::string_view text, size_t minCharacters, std::string& scratch, F&& emit) {
  const size_t size = text.size();
  const char* data = text.data();
  size_t i = 0;
  while (i < size) {
    // Skip separators (and marks attached to them).
    while (i < size) {
      uint8_t b = uint8_t(data[i]);
      if (b < 0x80) {
        if (kAscii.word[b]) break;
        ++i;
        continue;
      }
      int32_t at = int32_t(i);
      UChar32 c;
      U8_NEXT(data, at, int32_t(size), c);
      if (c >= 0 && isWordScalar(c) && !extendsCharacter(c)) break;
      i = size_t(at);
    }
    if (i >= size) break;
    size_t start = i;
    size_t chars = 0;
    bool ascii = true, upper = false;
    while (i < size) {
      uint8_t b = uint8_t(data[i]);
      if (b < 0x80) {
        if (!kAscii.word[b]) break;
        upper = upper || (b >= 'A' && b <= 'Z');
        ++chars;
        ++i;
        continue;
      }
      int32_t at = int32_t(i);
      UChar32 c;
      U8_NEXT(data, at, int32_t(size), c);
      if (c < 0) break;
      if (extendsCharacter(c)) {
        // part of the character before it
      } else if (isWordScalar(c)) {
        ++chars;
      } else {
        break;
      }
      ascii = false;
      i = size_t(at);
    }
    if (chars >= minCharacters) {
      if (ascii && !upper) {
        emit(text.substr(start, i - start), start, i);  // already lower case: no copy
      } else {
        lowerInto(text.substr(start, i - start), ascii, scratch);
        emit(std::string_view(scratch), start, i);
      }
    }
  }
}

// Calls emit(term) for every term of the text: lower-cased runs of letters and digits of at
// least 2 characters. `scratch` holds the lower-cased term.
template <class F>
void eachTerm(std::string_view text, std::string& scratch, F&& emit) {
  eachRun(text, kMinTermCharacters, scratch,
          [&](std::string_view term, size_t, size_t) { emit(term); });
}

// The user-perceived characters of a short text, each as its UTF-8 bytes.
std::vector<std::string_view> characterList(std::string_view text);
bool onlyDigits(std::string_view term);
// The first `count` user-perceived characters of a term.
std::string firstCharacters(std::string_view term, size_t count);
// Distinct terms of a list, in first-occurrence order.
std::vector<std::string> distinct(const std::vector<std::string>& terms);

}  // namespace zelk::ranking
