// pngwfilter.cpp: building the filter candidates of a row and their costs, with vector kernels.
//
// On writing every input is known in advance (the raw row and the previous one), so all four
// filters are data-parallel: the kernels compute 16 or 32 candidate bytes per step and sum their
// cost in the same pass with psadbw. The first pixel, whose left neighbours are zero, and the
// bytes after the last full vector go through the scalar loop, which is also the reference the
// kernels are tested against. Costs are sums modulo 2^32, so adding in any order gives the same
// value.
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORLIX_X86 1
#endif

#include "../internal.h"

namespace {

// The byte read as a signed 8-bit number, without its sign.
inline uint32_t magnitude8(uint8_t v) { return v < 128 ? v : 256u - v; }

using vorlix::paeth_predictor;

// Candidate bytes from `from` to n; the caller adds the cost to what its kernel summed.
template <int Filter>
uint32_t candidate_scalar(uint8_t *out, const uint8_t *raw, const uint8_t *prior, size_t n,
                          size_t bpp, size_t from) {
  uint32_t cost = 0;
  for (size_t i = from; i < n; ++i) {
    int left = i >= bpp ? raw[i - bpp] : 0;
    uint8_t v;
    if constexpr (Filter == 1) {
      v = uint8_t(raw[i] - left);
    } else if constexpr (Filter == 2) {
      v = uint8_t(raw[i] - prior[i]);
    } else if constexpr (Filter == 3) {
      v = uint8_t(raw[i] - ((left + prior[i]) >> 1));
    } else {
      int corner = i >= bpp ? prior[i - bpp] : 0;
      v = uint8_t(raw[i] - paeth_predictor(left, prior[i], corner));
    }
    out[i] = v;
    cost += magnitude8(v);
  }
  return cost;
}

uint32_t cost_scalar(const uint8_t *row, size_t n) {
  uint32_t cost = 0;
  for (size_t i = 0; i < n; ++i) cost += magnitude8(row[i]);
  return cost;
}

#ifdef VORLIX_X86

inline __m128i load16(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Paeth predictor of 8 pixels' bytes in 16-bit lanes; ties as in the scalar version.
inline __m128i paeth16(__m128i left, __m128i above, __m128i corner) {
  __m128i d_left_s = _mm_sub_epi16(above, corner);
  __m128i d_above_s = _mm_sub_epi16(left, corner);
  __m128i d_corner = abs16(_mm_add_epi16(d_left_s, d_above_s));
  __m128i d_left = abs16(d_left_s), d_above = abs16(d_above_s);
  __m128i smallest = _mm_min_epi16(d_corner, _mm_min_epi16(d_left, d_above));
  return select(_mm_cmpeq_epi16(d_left, smallest), left,
                select(_mm_cmpeq_epi16(d_above, smallest), above, corner));
}

// Predictions for the 16 bytes at i >= bpp.
template <int Filter>
inline __m128i predict_sse2(const uint8_t *raw, const uint8_t *prior, size_t i, size_t bpp) {
  if constexpr (Filter == 1) {
    return load16(raw + i - bpp);
  } else if constexpr (Filter == 2) {
    return load16(prior + i);
  } else if constexpr (Filter == 3) {
    // pavgb rounds up; it did so exactly when the sum is odd.
    __m128i left = load16(raw + i - bpp), above = load16(prior + i);
    __m128i odd = _mm_and_si128(_mm_xor_si128(left, above), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(left, above), odd);
  } else {
    const __m128i zero = _mm_setzero_si128();
    __m128i left = load16(raw + i - bpp), above = load16(prior + i);
    __m128i corner = load16(prior + i - bpp);
    __m128i lo = paeth16(_mm_unpacklo_epi8(left, zero), _mm_unpacklo_epi8(above, zero),
                         _mm_unpacklo_epi8(corner, zero));
    __m128i hi = paeth16(_mm_unpackhi_epi8(left, zero), _mm_unpackhi_epi8(above, zero),
                         _mm_unpackhi_epi8(corner, zero));
    return _mm_packus_epi16(lo, hi);
  }
}

// |v| as a signed byte, for v = -128 too (gives 128), summed in the 64-bit halves.
inline __m128i cost16(__m128i v) {
  __m128i m = _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
  return _mm_sad_epu8(m, _mm_setzero_si128());
}

inline uint32_t fold(__m128i sums) {
  return uint32_t(_mm_cvtsi128_si64(sums)) +
         uint32_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

template <int Filter>
uint32_t candidate_sse2(uint8_t *out, const uint8_t *raw, const uint8_t *prior, size_t n,
                        size_t bpp) {
  size_t first = bpp < n ? bpp : n;
  uint32_t cost = candidate_scalar<Filter>(out, raw, prior, first, bpp, 0);
  __m128i sums = _mm_setzero_si128();
  size_t i = first;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_sub_epi8(load16(raw + i), predict_sse2<Filter>(raw, prior, i, bpp));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
    sums = _mm_add_epi64(sums, cost16(v));
  }
  return cost + fold(sums) + candidate_scalar<Filter>(out, raw, prior, n, bpp, i);
}

uint32_t cost_sse2(const uint8_t *row, size_t n) {
  __m128i sums = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) sums = _mm_add_epi64(sums, cost16(load16(row + i)));
  return fold(sums) + cost_scalar(row + i, n - i);
}

#define VORLIX_AVX2 __attribute__((target("avx2")))

VORLIX_AVX2 inline __m256i load32(const uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

VORLIX_AVX2 inline __m256i paeth16_avx2(__m256i left, __m256i above, __m256i corner) {
  __m256i d_left_s = _mm256_sub_epi16(above, corner);
  __m256i d_above_s = _mm256_sub_epi16(left, corner);
  __m256i d_corner = _mm256_abs_epi16(_mm256_add_epi16(d_left_s, d_above_s));
  __m256i d_left = _mm256_abs_epi16(d_left_s), d_above = _mm256_abs_epi16(d_above_s);
  __m256i smallest = _mm256_min_epi16(d_corner, _mm256_min_epi16(d_left, d_above));
  __m256i r = _mm256_blendv_epi8(corner, above, _mm256_cmpeq_epi16(d_above, smallest));
  return _mm256_blendv_epi8(r, left, _mm256_cmpeq_epi16(d_left, smallest));
}

// The unpack and pack instructions work within 128-bit halves, so unpacking low and high and
// packing them again restores the byte order.
template <int Filter>
VORLIX_AVX2 inline __m256i predict_avx2(const uint8_t *raw, const uint8_t *prior, size_t i,
                                        size_t bpp) {
  if constexpr (Filter == 1) {
    return load32(raw + i - bpp);
  } else if constexpr (Filter == 2) {
    return load32(prior + i);
  } else if constexpr (Filter == 3) {
    __m256i left = load32(raw + i - bpp), above = load32(prior + i);
    __m256i odd = _mm256_and_si256(_mm256_xor_si256(left, above), _mm256_set1_epi8(1));
    return _mm256_sub_epi8(_mm256_avg_epu8(left, above), odd);
  } else {
    const __m256i zero = _mm256_setzero_si256();
    __m256i left = load32(raw + i - bpp), above = load32(prior + i);
    __m256i corner = load32(prior + i - bpp);
    __m256i lo = paeth16_avx2(_mm256_unpacklo_epi8(left, zero), _mm256_unpacklo_epi8(above, zero),
                              _mm256_unpacklo_epi8(corner, zero));
    __m256i hi = paeth16_avx2(_mm256_unpackhi_epi8(left, zero), _mm256_unpackhi_epi8(above, zero),
                              _mm256_unpackhi_epi8(corner, zero));
    return _mm256_packus_epi16(lo, hi);
  }
}

VORLIX_AVX2 inline __m256i cost32(__m256i v) {
  return _mm256_sad_epu8(_mm256_abs_epi8(v), _mm256_setzero_si256());
}

VORLIX_AVX2 inline uint32_t fold_avx2(__m256i sums) {
  __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  return uint32_t(_mm_cvtsi128_si64(s)) + uint32_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}

template <int Filter>
VORLIX_AVX2 uint32_t candidate_avx2(uint8_t *out, const uint8_t *raw, const uint8_t *prior,
                                    size_t n, size_t bpp) {
  size_t first = bpp < n ? bpp : n;
  uint32_t cost = candidate_scalar<Filter>(out, raw, prior, first, bpp, 0);
  __m256i sums = _mm256_setzero_si256();
  size_t i = first;
  for (; i + 32 <= n; i += 32) {
    __m256i v = _mm256_sub_epi8(load32(raw + i), predict_avx2<Filter>(raw, prior, i, bpp));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), v);
    sums = _mm256_add_epi64(sums, cost32(v));
  }
  return cost + fold_avx2(sums) + candidate_scalar<Filter>(out, raw, prior, n, bpp, i);
}

VORLIX_AVX2 uint32_t cost_avx2(const uint8_t *row, size_t n) {
  __m256i sums = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) sums = _mm256_add_epi64(sums, cost32(load32(row + i)));
  return fold_avx2(sums) + cost_scalar(row + i, n - i);
}

#endif  // VORLIX_X86

template <int Filter>
uint32_t candidate(int level, uint8_t *out, const uint8_t *raw, const uint8_t *prior, size_t n,
                   size_t bpp) {
#ifdef VORLIX_X86
  if (level >= vorlix::kSimdAvx2) return candidate_avx2<Filter>(out, raw, prior, n, bpp);
  if (level >= vorlix::kSimdSse2) return candidate_sse2<Filter>(out, raw, prior, n, bpp);
#else
  (void)level;
#endif
  return candidate_scalar<Filter>(out, raw, prior, n, bpp, 0);
}

}  // namespace

uint32_t vorlix::filter_cost(const uint8_t *row, size_t n) {
#ifdef VORLIX_X86
  int level = vorlix::simd_level();
  if (level >= vorlix::kSimdAvx2) return cost_avx2(row, n);
  if (level >= vorlix::kSimdSse2) return cost_sse2(row, n);
#endif
  return cost_scalar(row, n);
}

uint32_t vorlix::filter_candidate(int filter, uint8_t *out, const uint8_t *raw,
                                  const uint8_t *prior, size_t n, uint32_t bpp) {
  int level = vorlix::simd_level();
  switch (filter) {
    case 1:
      return candidate<1>(level, out, raw, prior, n, bpp);
    case 2:
      return candidate<2>(level, out, raw, prior, n, bpp);
    case 3:
      return candidate<3>(level, out, raw, prior, n, bpp);
    case 4:
      return candidate<4>(level, out, raw, prior, n, bpp);
    default:
      return 0;
  }
}
