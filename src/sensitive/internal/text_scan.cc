/*
 * Makes one pass over UTF-16 text and records where the detectors should look: runs of digits of
 * any script, runs of [A-Z0-9<] with machine-readable-zone lengths, two capitals that may start an
 * IBAN or NINO, and the starts of e-mail local parts. The kClasses table sorts each ASCII unit for
 * that pass, so lower-case runs and punctuation are skipped quickly. The file also decodes UTF-8
 * to UTF-16 with an eight-bytes-at-a-time ASCII path, and it maps UTF-16 offsets back to UTF-8
 * byte offsets.
 */
#include "sensitive/internal/text_scan.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <cstring>

#include "platform/unicode.h"

namespace zelk::sensitive_internal {

namespace {

bool upper(char16_t c) { return c >= 'A' && c <= 'Z'; }
bool asciiDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool upperOrDigit(char16_t c) { return upper(c) || asciiDigit(c); }
// This is the same set as the local-part class [A-Za-z0-9._%+-] of the e-mail pattern.
bool emailLocal(char16_t c) {
  return upperOrDigit(c) || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '%' ||
         c == '+' || c == '-';
}

}  // namespace

// An index outside the text gives false. ASCII units are tested as 0-9, and other positions by
// u_isdigit on the code point starting at i.
bool digitAt(const icu::UnicodeString& text, int32_t i) {
  if (i < 0 || i >= text.length()) return false;
  char16_t c = text.charAt(i);
  if (c < 0x80) return asciiDigit(c);
  return u_isdigit(text.char32At(i));
}

namespace {

// ASCII characters by what the scan does with them; class 0 (lower-case letters, most
// punctuation) only ends runs.
enum : uint8_t { kDigit = 1, kMrz = 2, kUpper = 4, kAt = 8, kSeparator = 16 };

// Digits carry both kDigit and kMrz, capitals carry kMrz and kUpper, '<' carries only kMrz, and
// '@', '-' and ' ' have their own bits; every other ASCII unit stays 0.
constexpr std::array<uint8_t, 128> kClasses = [] {
  std::array<uint8_t, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit | kMrz;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kMrz | kUpper;
  t['<'] = kMrz;
  t['@'] = kAt;
  t['-'] = kSeparator;
  t[' '] = kSeparator;
  return t;
}();

}  // namespace

ShapePlaces scanShapes(const icu::UnicodeString& text) {
  ShapePlaces out;
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  if (!u) return out;
  // Room for the runs of ASCII digits at once: dense texts hold one every few characters.
  size_t asciiRuns = 0;
  for (int32_t i = 0; i < n; ++i) {
    asciiRuns += asciiDigit(u[i]) && (i == 0 || !asciiDigit(u[i - 1]));
  }
  out.digitRuns.reserve(asciiRuns);
  int32_t mrzRun = -1;          // start of the current run of [A-Z0-9<]
  bool afterRun = false;        // a digit run was seen
  bool onlySeparators = false;  // only "-" and " " since the last digit run
  // A closed run of 42 to 44 units is recorded as a possible second MRZ line, and one of 25 to 44
  // starting with 'P' as a possible first line; a 44-unit run starting with 'P' lands in both
  // lists.
  auto endMrzRun = [&](int32_t end) {
    int32_t len = end - mrzRun;
    if (len >= 42 && len <= 44) out.mrzLine2.push_back(mrzRun);
    if (len >= 25 && len <= 44 && u[mrzRun] == 'P') out.mrzLine1.push_back(mrzRun);
    mrzRun = -1;
  };
  // The code point at i is a decimal digit; its width in units.
  auto digitWidth = [&](int32_t i) -> int32_t {
    char16_t c = u[i];
    if (c < 0x80) return asciiDigit(c) ? 1 : 0;
    if (U16_IS_LEAD(c) && i + 1 < n && U16_IS_TRAIL(u[i + 1])) {
      return u_isdigit(U16_GET_SUPPLEMENTARY(c, u[i + 1])) ? 2 : 0;
    }
    return u_isdigit(c) ? 1 : 0;
  };
  for (int32_t i = 0; i < n;) {
    char16_t c = u[i];
    uint8_t k = c < 0x80 ? kClasses[c] : 0;
    int32_t width = (k & kDigit) ? 1 : (c < 0x80 ? 0 : digitWidth(i));
    if (width > 0) {
      DigitRun run;
      run.start = i;
      // A run is joined when an earlier digit run exists and only '-' and ' ' came since: "123-45
      // 6789" gives three runs, and the last two are joined.
      run.joined = afterRun && onlySeparators;
      run.count = 0;
      int32_t j = i;
      bool ascii = true;
      // The run extends over consecutive digits of any script. count counts code points while end
      // is a unit index, so a supplementary digit adds 1 to count and 2 to end.
      for (int32_t w = width; w > 0; w = j < n ? digitWidth(j) : 0) {
        if (u[j] >= 0x80) ascii = false;
        j += w;
        ++run.count;
      }
      run.end = j;
      out.digitRuns.push_back(run);
      afterRun = onlySeparators = true;
      // ASCII digits belong to [A-Z0-9<] runs, other digits end them.
      if (ascii) {
        if (mrzRun < 0) mrzRun = i;
      } else {
        // In a mixed run each ASCII digit starts or continues an MRZ run and every other unit ends
        // one.
        for (int32_t q = i; q < j; ++q) {
          if (asciiDigit(u[q])) {
            if (mrzRun < 0) mrzRun = q;
          } else if (mrzRun >= 0) {
            endMrzRun(q);
          }
        }
      }
      i = j;
      continue;
    }
    // An ASCII unit of class 0 breaks both the separator chain and any MRZ run, and the units of
    // class 0 after it are skipped in one step.
    if (k == 0 && c < 0x80) {
      onlySeparators = false;
      if (mrzRun >= 0) endMrzRun(i);
      for (++i; i < n && u[i] < 0x80 && kClasses[u[i]] == 0;) ++i;
      continue;
    }
    if (!(k & kSeparator)) onlySeparators = false;
    if (k & kMrz) {
      if (mrzRun < 0) mrzRun = i;
      // Two capitals at a word start (the unit before is not a capital or digit) followed by a
      // digit are recorded as both an IBAN and a NINO start: "GB82" gives both. Followed by a
      // space they are recorded only as a NINO start: "AB 12" gives only NINO.
      if ((k & kUpper) && i + 2 < n && upper(u[i + 1]) && (i == 0 || !upperOrDigit(u[i - 1]))) {
        bool digitNext = digitWidth(i + 2) > 0;
        if (digitNext) out.iban.push_back(i);
        if (digitNext || u[i + 2] == ' ') out.nino.push_back(i);
      }
    } else {
      if (mrzRun >= 0) endMrzRun(i);
      // From an '@' that follows a local-part character, the scan walks back to where the local
      // part starts. A start is kept only when it exceeds the last one kept, so the list stays
      // ascending without repeats even for "a@b@c".
      if (c == '@' && i > 0 && emailLocal(u[i - 1])) {
        int32_t s = i - 1;
        while (s > 0 && emailLocal(u[s - 1])) --s;
        if (out.emailStarts.empty() || out.emailStarts.back() < s) out.emailStarts.push_back(s);
      }
    }
    ++i;
  }
  // A run still open at the end of the text is closed at n.
  if (mrzRun >= 0) endMrzRun(n);
  return out;
}

// Returns true with out holding the decoded text. When the input is longer than INT32_MAX, no
// buffer is available or the input is ill-formed, out is filled by platform::toUnicode instead and
// the result is false.
bool decodeUtf8(std::string_view utf8, icu::UnicodeString& out) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(utf8.data());
  if (utf8.size() > static_cast<size_t>(INT32_MAX)) {
    out = platform::toUnicode(utf8);
    return false;
  }
  const int32_t n = static_cast<int32_t>(utf8.size());
  out.remove();
  // Never more UTF-16 units than UTF-8 bytes.
  char16_t* buffer = out.getBuffer(n > 0 ? n : 1);
  if (!buffer) {
    out = platform::toUnicode(utf8);
    return false;
  }
  int32_t i = 0, j = 0;
  bool wellFormed = true;
  while (i < n) {
    // Eight ASCII bytes at a time where the text allows.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      // Any byte with its high bit set stops the eight-byte copy, and the loop below decodes from
      // that byte.
      if (word & 0x8080808080808080ull) break;
      for (int k = 0; k < 8; ++k) buffer[j + k] = s[i + k];
      i += 8;
      j += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      buffer[j++] = s[i++];
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT gives a negative code point for an ill-formed sequence, which stops decoding.
    if (c < 0) {
      wellFormed = false;
      break;
    }
    U16_APPEND_UNSAFE(buffer, j, c);
  }
  // The buffer must be released before out is reassigned; it is released empty on failure.
  out.releaseBuffer(wellFormed ? j : 0);
  if (!wellFormed) out = platform::toUnicode(utf8);
  return wellFormed;
}

// For each UTF-16 offset in units, in ascending order since both counters only move forward, gives
// the matching UTF-8 byte offset. In "é1" unit 1 maps to byte 2, because the lead byte 0xC3 gives
// width 2.
std::optional<std::vector<size_t>> byteOffsets(std::string_view utf8,
                                               const std::vector<int32_t>& units) {
  std::vector<size_t> out;
  out.reserve(units.size());
  size_t byte = 0;
  int64_t unit = 0;
  for (int32_t target : units) {
    // Eight ASCII bytes at a time, while that does not pass the target.
    while (unit + 8 <= target && byte + 8 <= utf8.size()) {
      uint64_t word;
      std::memcpy(&word, utf8.data() + byte, 8);
      if (word & 0x8080808080808080ull) break;
      unit += 8;
      byte += 8;
    }
    while (unit < target && byte < utf8.size()) {
      unsigned char lead = static_cast<unsigned char>(utf8[byte]);
      // The width comes from the lead byte alone; only a 4-byte sequence counts as two UTF-16
      // units.
      size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      unit += width == 4 ? 2 : 1;
      byte += width;
    }
    // The unit count misses the target when the target falls between the two units of a surrogate
    // pair or lies past the text; the whole mapping then fails.
    if (unit != target) return std::nullopt;
    out.push_back(byte);
  }
  return out;
}

}  // namespace zelk::sensitive_internal
