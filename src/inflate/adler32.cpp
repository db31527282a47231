// adler32.cpp: the Adler-32 of inflated data (RFC 1950): a scalar loop and vector ones for
// SSSE3 and AVX2, chosen by the processor's level within the kernels' cap (core/pngsimd.cpp).
#include <cstring>

#include "../internal.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORLIX_ADLER_VECTORS 1
#endif

namespace {

constexpr uint32_t kBase = 65521;
// The most bytes after which the sums, reduced before, still fit in 32 bits.
constexpr size_t kMaxRun = 5552;

uint32_t adler_scalar(uint32_t adler, const uint8_t *p, size_t n) {
  uint32_t a = adler & 0xffff, b = adler >> 16;
  while (n != 0) {
    size_t run = n < kMaxRun ? n : kMaxRun;
    n -= run;
    for (; run >= 8; run -= 8, p += 8) {
      a += p[0];
      b += a;
      a += p[1];
      b += a;
      a += p[2];
      b += a;
      a += p[3];
      b += a;
      a += p[4];
      b += a;
      a += p[5];
      b += a;
      a += p[6];
      b += a;
      a += p[7];
      b += a;
    }
    for (; run != 0; --run) {
      a += *p++;
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return b << 16 | a;
}

#ifdef VORLIX_ADLER_VECTORS

// Over a run of whole blocks of W bytes: a grows by the sum of the bytes; b by W times the a
// before each block, plus each byte weighted by its distance from the block's end (W down to 1).
// The vector loops keep the byte sums, the sum of the a's before each block (as byte sums), and
// the weighted sums in lanes, and fold them into a and b at the end of the run.
__attribute__((target("ssse3"))) uint32_t adler_ssse3(uint32_t adler, const uint8_t *p,
                                                      size_t n) {
  uint64_t a = adler & 0xffff, b = adler >> 16;
  const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i zero = _mm_setzero_si128();
  while (n >= 16) {
    size_t blocks = (n < kMaxRun ? n : kMaxRun) / 16;
    n -= blocks * 16;
    b += a * 16 * blocks;
    __m128i sums = zero, before = zero, weighted = zero;
    for (; blocks != 0; --blocks, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      before = _mm_add_epi64(before, sums);
      sums = _mm_add_epi64(sums, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(v, weights), ones));
    }
    uint64_t s[2], bf[2];
    uint32_t w[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(s), sums);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bf), before);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w), weighted);
    a += s[0] + s[1];
    b += 16 * (bf[0] + bf[1]) + uint64_t(w[0]) + w[1] + w[2] + w[3];
    a %= kBase;
    b %= kBase;
  }
  return adler_scalar(uint32_t(b << 16 | a), p, n);
}

__attribute__((target("avx2"))) uint32_t adler_avx2(uint32_t adler, const uint8_t *p, size_t n) {
  uint64_t a = adler & 0xffff, b = adler >> 16;
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (n >= 32) {
    size_t blocks = (n < kMaxRun ? n : kMaxRun) / 32;
    n -= blocks * 32;
    b += a * 32 * blocks;
    __m256i sums = zero, before = zero, weighted = zero;
    for (; blocks != 0; --blocks, p += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
      before = _mm256_add_epi64(before, sums);
      sums = _mm256_add_epi64(sums, _mm256_sad_epu8(v, zero));
      weighted =
          _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    uint64_t s[4], bf[4];
    uint32_t w[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(s), sums);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(bf), before);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(w), weighted);
    a += s[0] + s[1] + s[2] + s[3];
    b += 32 * (bf[0] + bf[1] + bf[2] + bf[3]);
    for (uint32_t x : w) b += x;
    a %= kBase;
    b %= kBase;
  }
  return adler_scalar(uint32_t(b << 16 | a), p, n);
}

#endif

}  // namespace

uint32_t vorlix::adler32_update(uint32_t adler, const uint8_t *p, size_t n) {
#ifdef VORLIX_ADLER_VECTORS
  // Short pieces (a row's tail, a literal) are not worth the vector loop's set-up.
  if (n >= 64) {
    const int level = vorlix::simd_level();
    if (level >= vorlix::kSimdAvx2) return adler_avx2(adler, p, n);
    if (level >= vorlix::kSimdSsse3) return adler_ssse3(adler, p, n);
  }
#endif
  return adler_scalar(adler, p, n);
}
