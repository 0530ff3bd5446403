/*
 * Decodes file bytes to UTF-8 and trims text ends by character class. Valid UTF-8 is kept as it
 * is, and anything else is read byte by byte as Latin-1. Trimming by Unicode class goes through
 * platform::trimCodePoints with the predicates below.
 */
#include "documents/text_util.h"

#include <unicode/uchar.h>

#include "platform/unicode.h"

namespace zelk::documents {
namespace {

bool isSpaceOrTab(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isLineBreak(UChar32 c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

}  // namespace

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  // Adds an eighth for the bytes at or above 0x80, which become two bytes each.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Two-byte UTF-8 form of U+0080–U+00FF. For example, 0xE9 gives 0xC3 (0xC0 | 3) and then
      // 0xA9 (0x80 | 0x29).
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string decodeText(std::string_view bytes) {
  if (platform::isValidUtf8(bytes)) return std::string(bytes);
  return latin1ToUtf8(bytes);
}

std::string_view trimWhitespace(std::string_view text) {
  return platform::trimCodePoints(text, isSpaceOrTab);
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  return platform::trimCodePoints(text,
                                  [](UChar32 c) { return isSpaceOrTab(c) || isLineBreak(c); });
}

// Works on bytes, not code points, so other Unicode spaces stay.
std::string_view trimSpacesAndTabs(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

}  // namespace zelk::documents
