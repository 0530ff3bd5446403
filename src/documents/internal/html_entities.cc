#include "documents/internal/html_entities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/unicode.h"

namespace zelk::documents {
namespace {

struct NamedReference {
  std::string_view name;
  std::string_view text;
};

constexpr NamedReference kNamedReferences[] = {
#include "documents/internal/html_entity_table.inc"
};

// Browsers accept a few old names without their semicolon; the longest is six letters.
constexpr size_t kLongestLegacyName = 6;
// Longer than any name of the table, so longer letter runs can stop being read.
constexpr size_t kLongestName = 32;

// Windows-1252 meanings of the C1 range, which pages written in that code page refer to by number.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t decodeNumeric(std::string_view text, size_t at, std::string& out) {
  size_t i = at + 2;  // past "&#"
  bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  size_t digitsStart = i;
  uint32_t value = 0;
  bool tooLarge = false;
  for (; i < text.size(); ++i) {
    int digit = hex ? hexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    if (value > 0x10FFFF) {
      tooLarge = true;
      value = 0x110000;  // stays above the limit however many digits follow
    }
  }
  if (i == digitsStart) return 0;
  if (i < text.size() && text[i] == ';') ++i;
  char32_t c = value;
  if (tooLarge || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
    c = 0xFFFD;
  } else if (value >= 0x80 && value <= 0x9F) {
    c = kWindows1252[value - 0x80];
  }
  platform::appendUtf8(c, out);
  return i - at;
}

}  // namespace

std::optional<std::string_view> namedCharacterReference(std::string_view name) {
  const NamedReference* end = std::end(kNamedReferences);
  const NamedReference* found = std::lower_bound(
      std::begin(kNamedReferences), end, name,
      [](const NamedReference& entry, std::string_view key) { return entry.name < key; });
  if (found == end || found->name != name) return std::nullopt;
  return found->text;
}

size_t decodeCharacterReference(std::string_view text, size_t at, std::string& out) {
  if (at + 1 >= text.size()) return 0;
  if (text[at + 1] == '#') return decodeNumeric(text, at, out);
  size_t run = at + 1;
  while (run < text.size() && run - at - 1 < kLongestName && isAsciiAlnum(text[run])) ++run;
  size_t letters = run - at - 1;
  if (letters == 0) return 0;
  if (run < text.size() && text[run] == ';') {
    if (auto found = namedCharacterReference(text.substr(at + 1, letters + 1))) {
      out.append(*found);
      return letters + 2;
    }
  }
  // The longest legacy name that begins the run, as a browser reads "&copy2024" or "&notit".
  for (size_t length = std::min(letters, kLongestLegacyName); length >= 2; --length) {
    if (auto found = namedCharacterReference(text.substr(at + 1, length))) {
      out.append(*found);
      return length + 1;
    }
  }
  return 0;
}

}  // namespace zelk::documents
