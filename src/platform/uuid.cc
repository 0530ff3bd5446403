/*
 * Random values from the kernel: randomBytes fills a buffer, and randomHex and randomUUID format
 * what it gives. canonicalUUID checks a UUID given as text and upper-cases it, so UUIDs compare in
 * one form.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <random>

#include "platform/base64.h"

namespace zelk::platform {

void randomBytes(unsigned char* out, size_t size) {
  size_t filled = 0;
  // getrandom may return fewer bytes than asked, or fail with EINTR on a signal; the loop asks
  // again for the rest.
  while (filled < size) {
    ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Only a kernel older than getrandom(2) gets here; std::random_device reads /dev/urandom.
      std::random_device device;
      // Fills every remaining byte, ending the loop; each byte takes the low byte of one draw.
      for (; filled < size; ++filled) out[filled] = static_cast<unsigned char>(device());
    }
  }
}

std::string randomHex(size_t bytes) {
  std::string random(bytes, '\0');
  randomBytes(reinterpret_cast<unsigned char*>(random.data()), bytes);
  return hexEncode(random);
}

std::string randomUUID() {
  unsigned char b[16];
  randomBytes(b, sizeof(b));
  // Sets version 4 in the top nibble of byte 6 and the variant bits 10 at the top of byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> canonicalUUID(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes sit at positions 8, 13, 18 and 23 of the 36 characters; every other position must be
    // a hex digit of either case.
    if (dash ? out[i] != '-' : !std::isxdigit(static_cast<unsigned char>(out[i]))) {
      return std::nullopt;
    }
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
  }
  return out;
}

}  // namespace zelk::platform
