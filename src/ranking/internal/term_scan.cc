#include "ranking/internal/term_scan.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>
#include <unordered_set>

#include "platform/unicode.h"

namespace zelk::ranking {

bool extendsCharacter(UChar32 c) {
  if (c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF)) return true;
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  return u_charType(c) == U_COMBINING_SPACING_MARK;
}

// A character that begins with this scalar is a letter or a number.
bool isWordScalar(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

void lowerInto(std::string_view token, bool ascii, std::string& out) {
  out.clear();
  if (ascii) {
    out.resize(token.size());
    for (size_t i = 0; i < token.size(); ++i) out[i] = kAscii.lower[uint8_t(token[i])];
    return;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(token.data(), int32_t(token.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

// Calls emit(term) for every term of the text: lower-cased runs of letters and digits of at
// least 2 characters. `scratch` holds the lower-cased term.

// The user-perceived characters of a short text, each as its UTF-8 bytes.
std::vector<std::string_view> characterList(std::string_view text) {
  std::vector<std::string_view> out;
  if (platform::isAscii(text)) {
    for (size_t i = 0; i < text.size(); ++i) {
      size_t n = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
      out.push_back(text.substr(i, n));
      i += n - 1;
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::UnicodeString u = platform::toUnicode(text);
  if (U_FAILURE(status) || !it) {
    out.push_back(text);
    return out;
  }
  it->setText(u);
  // The iterator's boundaries are UTF-16 offsets: walk the UTF-8 text in step with them.
  std::vector<int32_t> bounds;
  for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) bounds.push_back(b);
  size_t byte = 0;
  int32_t unit = 0;
  size_t bi = 1;
  size_t startByte = 0;
  while (byte < text.size() && bi < bounds.size()) {
    int32_t at = int32_t(byte);
    UChar32 c;
    U8_NEXT(text.data(), at, int32_t(text.size()), c);
    unit += (c >= 0x10000) ? 2 : 1;
    byte = size_t(at);
    if (unit >= bounds[bi]) {
      out.push_back(text.substr(startByte, byte - startByte));
      startByte = byte;
      ++bi;
    }
  }
  if (startByte < text.size()) out.push_back(text.substr(startByte));
  return out;
}

bool onlyDigits(std::string_view term) {
  if (term.empty()) return false;
  int32_t i = 0, n = int32_t(term.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(term.data(), i, n, c);
    if (c < 0 || !u_isdigit(c)) return false;
  }
  return true;
}

std::string firstCharacters(std::string_view term, size_t count) {
  std::string out;
  if (platform::isAscii(term)) return std::string(term.substr(0, count));
  auto chars = characterList(term);
  for (size_t i = 0; i < chars.size() && i < count; ++i) out += chars[i];
  return out;
}

// Distinct terms of a list, in first-occurrence order.
std::vector<std::string> distinct(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : terms) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

}  // namespace zelk::ranking
