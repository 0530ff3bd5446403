/*
 * Helpers over UTF-8 text: byte-level checks and counts run directly on the bytes, while
 * normalisation, case mapping and grapheme segmentation go through ICU via toUnicode and toUtf8.
 * ICU's UTF-8 macros index with int32_t, so the functions either refuse inputs beyond INT32_MAX
 * bytes or, in sanitizeUtf8, walk them in windows.
 */
#include "platform/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace zelk::platform {

bool isAscii(std::string_view s) {
  size_t i = 0;
  // The memcpy reads eight bytes at any alignment, and the mask tests the top bit of all eight at
  // once; the loop below checks the remaining 0 to 7 bytes.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  // Larger inputs count as invalid, as their offsets do not fit the int32 the macros use.
  if (s.size() > static_cast<size_t>(INT32_MAX)) return false;
  int32_t i = 0;
  while (i < length) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    // U8_NEXT advances i past the sequence, or past its ill-formed part, and gives a negative c
    // for the latter.
    U8_NEXT(p, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view s) {
  // Valid input is copied whole, without the per-sequence loop.
  if (s.size() <= static_cast<size_t>(INT32_MAX) && isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // Work in windows so that inputs over 2 GiB still index within int32.
  size_t base = 0;
  while (base < s.size()) {
    int32_t length = static_cast<int32_t>(std::min<size_t>(s.size() - base, 1 << 30));
    int32_t i = 0;
    while (i < length) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(p + base, i, length, c);
      if (c < 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(reinterpret_cast<const char*>(p + base + start), static_cast<size_t>(i - start));
      }
      // Don't split a sequence at the window edge.
      if (length == (1 << 30) && i > length - 4) break;
    }
    // After a full window's early stop, base moves to the first unread byte, so a sequence near
    // the edge is read whole in the next window; a shorter last window ends with i equal to
    // length.
    base += static_cast<size_t>(i);
  }
  return out;
}

icu::UnicodeString toUnicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

size_t utf16Length(std::string_view s) {
  size_t units = 0;
  for (unsigned char c : s) {
    // Valid UTF-8 is assumed: each lead byte starts one code point, and a four-byte lead adds the
    // second surrogate. Example: é (C3 A9) counts 1, a four-byte emoji (F0 ...) counts 2, and
    // continuation bytes count nothing.
    if ((c & 0xC0) != 0x80) ++units;  // one per lead byte
    if ((c & 0xF8) == 0xF0) ++units;  // four-byte sequences need a surrogate pair
  }
  return units;
}

size_t graphemeCount(std::string_view s) {
  if (isAscii(s)) {
    // Every byte is a character, but for CR LF, one character of two bytes.
    size_t count = s.size();
    const char* end = s.data() + s.size();
    for (const char* p = s.data(); (p = static_cast<const char*>(std::memchr(p, '\r', end - p)));
         ++p) {
      if (p + 1 < end && p[1] == '\n') --count;
    }
    return count;
  }
  // One character iterator per thread, made on its first non-ASCII call; nullptr when ICU cannot
  // make one.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  // Without an iterator, code points are counted instead of clusters.
  if (!iterator) return static_cast<size_t>(toUnicode(s).countChar32());
  // Over the UTF-8 bytes in place: a long text is not copied into UTF-16 to be counted.
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_SUCCESS(status)) iterator->setText(text, status);
  if (U_FAILURE(status)) {
    if (text) utext_close(text);
    return static_cast<size_t>(toUnicode(s).countChar32());
  }
  size_t count = 0;
  for (int32_t pos = iterator->next(); pos != icu::BreakIterator::DONE; pos = iterator->next()) {
    ++count;
  }
  // The iterator keeps a pointer to the text until it is given another.
  static const icu::UnicodeString kEmpty;
  iterator->setText(kEmpty);
  utext_close(text);
  return count;
}

std::string nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString text = toUnicode(s);
  // Already-normal text is returned as given, skipping the normalise-and-convert step; any ICU
  // failure also returns the input unchanged.
  if (normalizer->isNormalized(text, status) && U_SUCCESS(status)) return std::string(s);
  status = U_ZERO_ERROR;
  icu::UnicodeString normal = normalizer->normalize(text, status);
  if (U_FAILURE(status)) return std::string(s);
  return toUtf8(normal);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return nfc(a) == nfc(b);
}

std::string lowercased(std::string_view s) {
  icu::UnicodeString text = toUnicode(s);
  // The root locale applies no language-specific rules, such as Turkish dotted i.
  text.toLower(icu::Locale::getRoot());
  return toUtf8(text);
}

// Example: 0 to 7 graphemes give 1 token, 8 give 2 and 4001 give 1000; negative counts give 1.
int64_t tokensForGraphemes(int64_t graphemes) { return graphemes / 4 < 1 ? 1 : graphemes / 4; }

}  // namespace zelk::platform
