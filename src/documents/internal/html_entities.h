// HTML character references in text: the named references of HTML5 and numeric ones, decoded the
// way a browser decodes them in text content.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::documents {

// The UTF-8 text of a named reference, given as written after '&' ("copy;", or "copy" for the
// legacy names a browser accepts without a semicolon); nothing for an unknown name.
std::optional<std::string_view> namedCharacterReference(std::string_view name);

// Decodes the reference that starts at text[at] (an '&') and appends its characters to `out`.
// Returns the number of bytes it used, or 0 when no reference starts there (the '&' is then
// plain text). Numeric references follow HTML5: 0, surrogates and values past U+10FFFF give
// U+FFFD; 0x80-0x9F are read as Windows-1252.
size_t decodeCharacterReference(std::string_view text, size_t at, std::string& out);

}  // namespace zelk::documents
