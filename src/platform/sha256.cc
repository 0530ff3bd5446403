/*
 * Computes SHA-256: sha256 runs the input's whole 64-byte blocks through compress, pads the tail
 * into one or two last blocks, and writes the eight state words out as the digest. compress
 * chooses the SHA-instruction routine on x86-64 processors that report the sha and sse4.1
 * features, and the portable loop otherwise. Both advance the same eight-word state in place, so
 * either may process any run of blocks, and compressPortableForTest lets a test compare them.
 */
#include "platform/sha256.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/base64.h"

namespace zelk::platform {

namespace {

// One constant per round, added in both routines; the instruction path loads four per group.
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Every call here passes n from 2 to 25, so neither shift reaches 32, which is undefined for a
// 32-bit value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Bytes 01 02 03 04 give 0x01020304, whatever the host's byte order.
inline uint32_t loadBigEndian(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void compressPortable(uint32_t state[8], const unsigned char* data, size_t blocks) {
  uint32_t w[64];
  // data must hold blocks * 64 bytes. The state carries from block to block, so consecutive calls
  // chain like one call on all their blocks.
  for (; blocks > 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                    kRoundConstants[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)
// The processor's SHA instructions, five to ten times the portable loop: document digests cover
// every text zelk reads.
__attribute__((target("sha,sse4.1"))) void compressWithShaExtensions(uint32_t state[8],
                                                                     const unsigned char* data,
                                                                     size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // Turns the state from memory order a..h into the ABEF and CDGH lanes the round instructions
  // use; the last four statements turn it back.
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; blocks > 0; --blocks, data += 64) {
    // Added back after the 64 rounds, as the portable loop adds a..h into state.
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              byteSwap);
    }
    // Sixteen groups of four rounds. w is a ring of four registers holding the last 16 schedule
    // words: groups 0 to 3 use the block's own words, and each later group overwrites its slot,
    // the oldest, with the next four.
    for (int group = 0; group < 16; ++group) {
      __m128i& words = w[group & 3];
      if (group >= 4) {
        // words holds W[i-16..i-13]; the next three groups' slots hold the rest of the window.
        __m128i next = _mm_sha256msg1_epu32(words, w[(group + 1) & 3]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(group + 3) & 3], w[(group + 2) & 3], 4));
        words = _mm_sha256msg2_epu32(next, w[(group + 3) & 3]);
      }
      __m128i message = _mm_add_epi32(
          words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * group])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      // Each rnds2 does two rounds with the low two words of message. The shuffle brings words 2
      // and 3 down for the second pair, and the two calls swap the roles of the two state
      // registers.
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(message, 0x0E));
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

bool hasShaExtensions() {
  // The processor is asked once; the static keeps the answer.
  static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

void compress(uint32_t state[8], const unsigned char* data, size_t blocks) {
#if defined(__x86_64__)
  if (hasShaExtensions()) return compressWithShaExtensions(state, data, blocks);
#endif
  compressPortable(state, data, blocks);
}

}  // namespace

namespace sha256_internal {
void compressPortableForTest(uint32_t state[8], const unsigned char* data, size_t blocks) {
  compressPortable(state, data, blocks);
}
}  // namespace sha256_internal

std::array<unsigned char, 32> sha256(std::string_view data) {
  uint32_t state[8];
  std::memcpy(state, kInitialState, sizeof state);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t whole = data.size() / 64;
  compress(state, bytes, whole);

  // The tail, the 0x80 marker and the length in bits fill one or two last blocks.
  unsigned char last[128] = {};
  // Example: 100 bytes give whole 1 and rest 36, so 0x80 goes to last[36] and the bit count 800 to
  // last[56..63]. From rest 56 on, the count no longer fits after the marker: 60 bytes use two
  // blocks, with the count in last[120..127]. Empty input gives one block, with 0x80 at last[0].
  size_t rest = data.size() - whole * 64;
  if (rest > 0) std::memcpy(last, bytes + whole * 64, rest);
  last[rest] = 0x80;
  size_t lastBlocks = rest < 56 ? 1 : 2;
  // Stored with its low byte at the end, so the count is big-endian; last's zero fill pads between
  // the marker and the count.
  uint64_t bits = uint64_t(data.size()) * 8;
  for (int i = 0; i < 8; ++i)
    last[lastBlocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(state, last, lastBlocks);

  std::array<unsigned char, 32> digest;
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<unsigned char>(state[i] >> 24);
    digest[4 * i + 1] = static_cast<unsigned char>(state[i] >> 16);
    digest[4 * i + 2] = static_cast<unsigned char>(state[i] >> 8);
    digest[4 * i + 3] = static_cast<unsigned char>(state[i]);
  }
  return digest;
}

std::string sha256Hex(std::string_view data) {
  const std::array<unsigned char, 32> digest = sha256(data);
  return hexEncode({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

}  // namespace zelk::platform
