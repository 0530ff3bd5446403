// SHA-256, with the processor's SHA instructions where it has them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::platform {
// The 32-byte digest of data.
std::array<unsigned char, 32> sha256(std::string_view data);
// Lower-case hexadecimal digest of data.
std::string sha256Hex(std::string_view data);

namespace sha256_internal {
// The portable compression, which processors with the SHA instructions never run otherwise.
void compressPortableForTest(uint32_t state[8], const unsigned char* data, size_t blocks);
}  // namespace sha256_internal
}  // namespace zelk::platform
