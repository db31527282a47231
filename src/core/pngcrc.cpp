// pngcrc.cpp: the CRC-32 of chunks (reflected polynomial 0xEDB88320, as zlib's crc32).
//
// Two ways to the same value. The table loop folds eight bytes per step through eight
// compile-time tables. Where the processor multiplies without carries (PCLMULQDQ), long runs are
// folded instead: the message is a polynomial over GF(2), and a 128-bit block D bits ahead of the
// end contributes block * x^D mod P, which two carry-less multiplications by constants compute
// without the bits in between. Four (SSE) or eight (AVX2 with VPCLMULQDQ) blocks are folded
// side by side; the folded 16 bytes and the bytes after the last whole block then go through
// the table loop, which gives the final remainder.
#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORLIX_X86 1
#endif

#include "../internal.h"

namespace {

constexpr uint32_t kCrcPolynomial = 0xedb88320u;

// The tables are computed by the compiler, so there is nothing to build at run time and nothing
// for concurrent first users to race on. Table 0 is the classic byte-at-a-time table; tables 1..7
// let the loop fold eight bytes per step with exactly the same result.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t v = n;
    for (int k = 0; k < 8; ++k) v = (v & 1u) ? (v >> 1) ^ kCrcPolynomial : v >> 1;
    t[0][n] = v;
  }
  for (uint32_t n = 0; n < 256; ++n)
    for (size_t k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xffu];
  return t;
}

constexpr CrcTables kCrc = make_crc_tables();

static_assert(kCrc[0][1] == 0x77073096u, "CRC table entry 1");
static_assert(kCrc[0][255] == 0x2d02ef8du, "CRC table entry 255");

inline uint32_t load_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t crc_tables(uint32_t crc, const uint8_t *ptr, size_t length) {
  while (length >= 8) {
    uint32_t lo = crc ^ load_le32(ptr);
    uint32_t hi = load_le32(ptr + 4);
    crc = kCrc[7][lo & 0xff] ^ kCrc[6][(lo >> 8) & 0xff] ^ kCrc[5][(lo >> 16) & 0xff] ^
          kCrc[4][lo >> 24] ^ kCrc[3][hi & 0xff] ^ kCrc[2][(hi >> 8) & 0xff] ^
          kCrc[1][(hi >> 16) & 0xff] ^ kCrc[0][hi >> 24];
    ptr += 8;
    length -= 8;
  }
  while (length--) crc = kCrc[0][(crc ^ *ptr++) & 0xff] ^ (crc >> 8);
  return crc;
}

#ifdef VORLIX_X86

// ---- folding constants ------------------------------------------------------------------------
//
// In a little-endian 128-bit load of reflected data, bit j stands for x^(127 - j): the low
// 64-bit half holds the higher powers. A carry-less product of a 64-bit half (bit j: x^(63 - j))
// and a constant stored as 33 bits (bit k: x^(32 - k)) has bit l standing for x^(95 - l), that
// is, x^32 times the product in the frame of the 128-bit block. So folding a block D bits
// forward multiplies its high half by x^(D + 32) mod P and its low half by x^(D - 32) mod P,
// each stored that way: bit-reversed in 32 bits, shifted left by one.

// x^n mod P, with P = x^32 + 0x04C11DB7 in plain bit order (bit i: x^i).
constexpr uint32_t x_pow_mod(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
  return r;
}

constexpr uint64_t reflect33(uint32_t v) {
  uint64_t out = 0;
  for (int i = 0; i < 32; ++i)
    if (v >> i & 1u) out |= uint64_t(1) << (32 - i);
  return out;
}

struct FoldConstants {
  uint64_t high, low;  // for the high (low qword) and low (high qword) halves of a block
};

constexpr FoldConstants fold_by(unsigned bits) {
  return {reflect33(x_pow_mod(bits + 32)), reflect33(x_pow_mod(bits - 32))};
}

constexpr FoldConstants kFold128 = fold_by(128);
constexpr FoldConstants kFold512 = fold_by(512);
constexpr FoldConstants kFold1024 = fold_by(1024);

// The values published for this polynomial in the usual descriptions of the method.
static_assert(kFold128.high == 0x1751997d0u && kFold128.low == 0x0ccaa009eu, "fold by 128");
static_assert(kFold512.high == 0x154442bd4u && kFold512.low == 0x1c6e41596u, "fold by 512");

// A block folded forward by the distance `k` was made for, added to `next`.
__attribute__((target("sse2,pclmul"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

__attribute__((target("sse2,pclmul"))) inline __m128i constants(const FoldConstants &c) {
  return _mm_set_epi64x(int64_t(c.low), int64_t(c.high));
}

__attribute__((target("sse2,pclmul"))) inline __m128i load16(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The remainder of the folded block (the running value is already inside it), then the rest.
__attribute__((target("sse2,pclmul"))) uint32_t finish(__m128i x, const uint8_t *rest,
                                                       size_t length) {
  uint8_t block[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(block), x);
  return crc_tables(crc_tables(0, block, 16), rest, length);
}

// Needs length >= 64.
__attribute__((target("sse2,pclmul"))) uint32_t crc_clmul(uint32_t crc, const uint8_t *p,
                                                          size_t length) {
  __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(int32_t(crc)));
  __m128i x1 = load16(p + 16), x2 = load16(p + 32), x3 = load16(p + 48);
  p += 64;
  length -= 64;
  const __m128i k512 = constants(kFold512);
  for (; length >= 64; p += 64, length -= 64) {
    x0 = fold(x0, k512, load16(p));
    x1 = fold(x1, k512, load16(p + 16));
    x2 = fold(x2, k512, load16(p + 32));
    x3 = fold(x3, k512, load16(p + 48));
  }
  const __m128i k128 = constants(kFold128);
  __m128i x = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
  for (; length >= 16; p += 16, length -= 16) x = fold(x, k128, load16(p));
  return finish(x, p, length);
}

#define VORLIX_WIDE __attribute__((target("avx2,pclmul,vpclmulqdq")))

VORLIX_WIDE inline __m256i load32(const uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

VORLIX_WIDE inline __m256i fold2(__m256i y, __m256i k, __m256i next) {
  __m256i hi = _mm256_clmulepi64_epi128(y, k, 0x00);
  __m256i lo = _mm256_clmulepi64_epi128(y, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(hi, lo), next);
}

// The same, two blocks per register: eight blocks side by side, 128 bytes per step. Needs
// length >= 128.
VORLIX_WIDE uint32_t crc_vpclmul(uint32_t crc, const uint8_t *p, size_t length) {
  __m256i y0 = _mm256_xor_si256(load32(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(int32_t(crc))));
  __m256i y1 = load32(p + 32), y2 = load32(p + 64), y3 = load32(p + 96);
  p += 128;
  length -= 128;
  const __m256i k1024 = _mm256_set_epi64x(int64_t(kFold1024.low), int64_t(kFold1024.high),
                                          int64_t(kFold1024.low), int64_t(kFold1024.high));
  for (; length >= 128; p += 128, length -= 128) {
    y0 = fold2(y0, k1024, load32(p));
    y1 = fold2(y1, k1024, load32(p + 32));
    y2 = fold2(y2, k1024, load32(p + 64));
    y3 = fold2(y3, k1024, load32(p + 96));
  }
  // The eight blocks in stream order, folded into one.
  const __m128i k128 = constants(kFold128);
  __m128i x = _mm256_castsi256_si128(y0);
  x = fold(x, k128, _mm256_extracti128_si256(y0, 1));
  x = fold(x, k128, _mm256_castsi256_si128(y1));
  x = fold(x, k128, _mm256_extracti128_si256(y1, 1));
  x = fold(x, k128, _mm256_castsi256_si128(y2));
  x = fold(x, k128, _mm256_extracti128_si256(y2, 1));
  x = fold(x, k128, _mm256_castsi256_si128(y3));
  x = fold(x, k128, _mm256_extracti128_si256(y3, 1));
  for (; length >= 16; p += 16, length -= 16) x = fold(x, k128, load16(p));
  return finish(x, p, length);
}

#undef VORLIX_WIDE

#endif  // VORLIX_X86

}  // namespace

uint32_t vorlix::crc_update(uint32_t crc, const uint8_t *ptr, size_t length) {
#ifdef VORLIX_X86
  if (length >= 64) {
    int level = vorlix::simd_level();
    if (level >= vorlix::kSimdAvx2 && length >= 128 && vorlix::simd_has(vorlix::kSimdVpclmul))
      return crc_vpclmul(crc, ptr, length);
    if (level >= vorlix::kSimdSse2 && vorlix::simd_has(vorlix::kSimdPclmul))
      return crc_clmul(crc, ptr, length);
  }
#endif
  return crc_tables(crc, ptr, length);
}

void png_reset_crc(png_struct *png_ptr) { png_ptr->crc = 0xffffffffu; }

void png_calculate_crc(png_struct *png_ptr, const uint8_t *ptr, uint32_t length) {
  png_ptr->crc = vorlix::crc_update(png_ptr->crc, ptr, length);
}
