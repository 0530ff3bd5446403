/*
 * Turns bytes into padded standard Base64 or lower-case hexadecimal, and turns Base64 back into
 * bytes. The encoder packs each three bytes into a 24-bit value and emits four 6-bit digits; the
 * decoder reverses this four digits at a time.
 */
#include "platform/base64.h"

namespace zelk::platform {

std::string base64Encode(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The output is sized for whole groups and filled with '=' in advance, so a partial last group
  // overwrites only its real digits: 4 input bytes give 8 characters, and the last two stay '='.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];  // else the '=' already there
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t padding = 0;
  // Padding is counted only at the very end; a '=' anywhere else fails value() and rejects the
  // whole text.
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Pad positions count as zero bits, and the bytes they would carry are left out below: a
      // final group with two pad marks yields one byte, and one with one pad mark yields two.
      const bool pad = last && k >= 4 - padding;
      int d = pad ? 0 : value(text[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (!last || padding < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (!last || padding < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* o = out.data();
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    *o++ = hex[byte >> 4];
    *o++ = hex[byte & 0x0F];
  }
  return out;
}

}  // namespace zelk::platform
