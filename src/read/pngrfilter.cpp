// pngrfilter.cpp: undoing the row filters (Sub, Up, Average, Paeth), with vector kernels.
//
// Sub, Average and Paeth are serial: every pixel needs its unfiltered left neighbour. The vector
// kernels therefore work one whole pixel per step with the left pixel kept in a register, which
// removes the per-byte loads, stores and branches of the scalar loop; Up has no such dependency
// and runs 16 or 32 bytes per step. Pixels of 1, 5 and 7 bytes (and the bytes past the last
// whole pixel, which real rows never have) go through the scalar loops, which are also the
// reference the kernels are tested against.
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORLIX_X86 1
#endif

#include "../internal.h"

namespace {

inline int magnitude(int v) { return v < 0 ? -v : v; }

// Ties go to the left neighbour, then to the one above.
inline uint8_t paeth_predictor(int a, int b, int c) {
  int p_minus_a = b - c;
  int p_minus_b = a - c;
  int pa = magnitude(p_minus_a);
  int pb = magnitude(p_minus_b);
  int pc = magnitude(p_minus_a + p_minus_b);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// The scalar loops start at byte `from`, so that a vector kernel can hand them the rest of a row.
void sub_scalar(uint8_t *row, size_t n, size_t bpp, size_t from) {
  for (size_t i = from < bpp ? bpp : from; i < n; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
}

void up_scalar(uint8_t *row, const uint8_t *prev, size_t n, size_t from) {
  for (size_t i = from; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
}

void average_scalar(uint8_t *row, const uint8_t *prev, size_t n, size_t bpp, size_t from) {
  size_t i = from;
  for (; i < n && i < bpp; ++i) row[i] = uint8_t(row[i] + (prev[i] >> 1));
  for (; i < n; ++i) row[i] = uint8_t(row[i] + ((row[i - bpp] + prev[i]) >> 1));
}

void paeth_scalar(uint8_t *row, const uint8_t *prev, size_t n, size_t bpp, size_t from) {
  size_t i = from;
  for (; i < n && i < bpp; ++i) row[i] = uint8_t(row[i] + prev[i]);
  for (; i < n; ++i)
    row[i] = uint8_t(row[i] + paeth_predictor(row[i - bpp], prev[i], prev[i - bpp]));
}

#ifdef VORLIX_X86

// One pixel of BPP bytes in the low bytes of a register, the rest zero; never reads past it.
template <unsigned BPP>
inline __m128i load_pixel(const uint8_t *p) {
  if constexpr (BPP == 8) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
  } else if constexpr (BPP == 4) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
  } else {
    uint64_t v = 0;
    std::memcpy(&v, p, BPP);
    return _mm_cvtsi64_si128(int64_t(v));
  }
}

template <unsigned BPP>
inline void store_pixel(uint8_t *p, __m128i v) {
  if constexpr (BPP == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
  } else if constexpr (BPP == 4) {
    int32_t u = _mm_cvtsi128_si32(v);
    std::memcpy(p, &u, 4);
  } else {
    uint64_t u = uint64_t(_mm_cvtsi128_si64(v));
    std::memcpy(p, &u, BPP);  // x86 is little-endian: the low bytes are the pixel
  }
}

inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <unsigned BPP>
void sub_sse2(uint8_t *row, size_t n) {
  __m128i a = _mm_setzero_si128();
  size_t i = 0;
  for (; i + BPP <= n; i += BPP) {
    a = _mm_add_epi8(a, load_pixel<BPP>(row + i));
    store_pixel<BPP>(row + i, a);
  }
  sub_scalar(row, n, BPP, i);
}

void up_sse2(uint8_t *row, const uint8_t *prev, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(row + i), _mm_add_epi8(x, b));
  }
  up_scalar(row, prev, n, i);
}

__attribute__((target("avx2"))) void up_avx2(uint8_t *row, const uint8_t *prev, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prev + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(row + i), _mm256_add_epi8(x, b));
  }
  up_sse2(row + i, prev + i, n - i);
}

// (a + b) / 2 rounded down: pavgb rounds up, and it rounded up exactly when a + b is odd.
template <unsigned BPP>
void average_sse2(uint8_t *row, const uint8_t *prev, size_t n) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  size_t i = 0;
  for (; i + BPP <= n; i += BPP) {
    __m128i b = load_pixel<BPP>(prev + i);
    __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), one);
    __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), odd);
    a = _mm_add_epi8(avg, load_pixel<BPP>(row + i));
    store_pixel<BPP>(row + i, a);
  }
  average_scalar(row, prev, n, BPP, i);
}

// Paeth in 16-bit lanes, where the distances cannot overflow. With the smallest distance known,
// "a unless b unless c" becomes two equality masks. a and c are 0 for the first pixel, which
// makes the predictor b as the filter's definition requires.
inline __m128i abs16_sse2(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

template <unsigned BPP>
void paeth_sse2(uint8_t *row, const uint8_t *prev, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(0xff);
  __m128i a = zero, c = zero;
  size_t i = 0;
  for (; i + BPP <= n; i += BPP) {
    __m128i b = _mm_unpacklo_epi8(load_pixel<BPP>(prev + i), zero);
    __m128i x = _mm_unpacklo_epi8(load_pixel<BPP>(row + i), zero);
    __m128i p_minus_a = _mm_sub_epi16(b, c);
    __m128i p_minus_b = _mm_sub_epi16(a, c);
    __m128i pc = abs16_sse2(_mm_add_epi16(p_minus_a, p_minus_b));
    __m128i pa = abs16_sse2(p_minus_a);
    __m128i pb = abs16_sse2(p_minus_b);
    __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    __m128i pred = select(_mm_cmpeq_epi16(pa, smallest), a,
                          select(_mm_cmpeq_epi16(pb, smallest), b, c));
    a = _mm_and_si128(_mm_add_epi16(pred, x), low);
    store_pixel<BPP>(row + i, _mm_packus_epi16(a, a));
    c = b;
  }
  paeth_scalar(row, prev, n, BPP, i);
}

// The same with pabsw, which takes an instruction off the serial chain twice per pixel.
template <unsigned BPP>
__attribute__((target("ssse3"))) void paeth_ssse3(uint8_t *row, const uint8_t *prev, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(0xff);
  __m128i a = zero, c = zero;
  size_t i = 0;
  for (; i + BPP <= n; i += BPP) {
    __m128i b = _mm_unpacklo_epi8(load_pixel<BPP>(prev + i), zero);
    __m128i x = _mm_unpacklo_epi8(load_pixel<BPP>(row + i), zero);
    __m128i p_minus_a = _mm_sub_epi16(b, c);
    __m128i p_minus_b = _mm_sub_epi16(a, c);
    __m128i pc = _mm_abs_epi16(_mm_add_epi16(p_minus_a, p_minus_b));
    __m128i pa = _mm_abs_epi16(p_minus_a);
    __m128i pb = _mm_abs_epi16(p_minus_b);
    __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    __m128i pred = select(_mm_cmpeq_epi16(pa, smallest), a,
                          select(_mm_cmpeq_epi16(pb, smallest), b, c));
    a = _mm_and_si128(_mm_add_epi16(pred, x), low);
    store_pixel<BPP>(row + i, _mm_packus_epi16(a, a));
    c = b;
  }
  paeth_scalar(row, prev, n, BPP, i);
}

// Per-pixel kernels exist for the pixel widths PNG has beyond one byte.
template <template <unsigned> class K, class... Args>
bool by_width(size_t bpp, Args... args) {
  switch (bpp) {
    case 2: K<2>::run(args...); return true;
    case 3: K<3>::run(args...); return true;
    case 4: K<4>::run(args...); return true;
    case 6: K<6>::run(args...); return true;
    case 8: K<8>::run(args...); return true;
    default: return false;
  }
}

template <unsigned B> struct SubSse2 {
  static void run(uint8_t *row, const uint8_t *, size_t n) { sub_sse2<B>(row, n); }
};
template <unsigned B> struct AverageSse2 {
  static void run(uint8_t *row, const uint8_t *prev, size_t n) { average_sse2<B>(row, prev, n); }
};
template <unsigned B> struct PaethSse2 {
  static void run(uint8_t *row, const uint8_t *prev, size_t n) { paeth_sse2<B>(row, prev, n); }
};
template <unsigned B> struct PaethSsse3 {
  static void run(uint8_t *row, const uint8_t *prev, size_t n) { paeth_ssse3<B>(row, prev, n); }
};

bool unfilter_vector(int level, int filter, uint8_t *row, const uint8_t *prev, size_t n,
                     size_t bpp) {
  switch (filter) {
    case 1: return by_width<SubSse2>(bpp, row, prev, n);
    case 2:
      if (level >= PNG_SIMD_AVX2)
        up_avx2(row, prev, n);
      else
        up_sse2(row, prev, n);
      return true;
    case 3: return by_width<AverageSse2>(bpp, row, prev, n);
    case 4:
      if (level >= PNG_SIMD_SSSE3) return by_width<PaethSsse3>(bpp, row, prev, n);
      return by_width<PaethSse2>(bpp, row, prev, n);
    default: return false;
  }
}

#endif  // VORLIX_X86

}  // namespace

void png_unfilter_row(int filter, uint8_t *row, const uint8_t *prev, size_t n, uint32_t bpp) {
#ifdef VORLIX_X86
  int level = png_simd_level();
  if (level >= PNG_SIMD_SSE2 && unfilter_vector(level, filter, row, prev, n, bpp)) return;
#endif
  switch (filter) {
    case 1: sub_scalar(row, n, bpp, 0); break;
    case 2: up_scalar(row, prev, n, 0); break;
    case 3: average_scalar(row, prev, n, bpp, 0); break;
    case 4: paeth_scalar(row, prev, n, bpp, 0); break;
    default: break;
  }
}
