// Random (version 4) UUIDs in the canonical upper-case 36-character form, and the kernel's
// random bytes they are made of.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zelk::platform {
// size bytes from the kernel's cryptographic random source.
void randomBytes(unsigned char* out, size_t size);
// `bytes` random bytes as lower-case hexadecimal digits: a token for a file or a URL.
std::string randomHex(size_t bytes);
std::string randomUUID();
// The UUID in upper case, or nullopt when the text is not 8-4-4-4-12 hexadecimal digits.
std::optional<std::string> canonicalUUID(const std::string& text);
}  // namespace zelk::platform
