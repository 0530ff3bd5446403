// Byte encodings: Base64 (standard alphabet, padded) and hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::platform {
std::string base64Encode(std::string_view bytes);
// The bytes of a standard, padded Base64 text; nullopt for any other character (line breaks
// included), a wrong length or misplaced padding.
std::optional<std::string> base64Decode(std::string_view text);
// The bytes as lower-case hexadecimal digits, two per byte.
std::string hexEncode(std::string_view bytes);
}  // namespace zelk::platform
