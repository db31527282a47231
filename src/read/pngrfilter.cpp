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

using vorlix::paeth_predictor;

// The scalar loops start at byte `from`, so that a vector kernel can hand them the rest of a row.
// For one-byte pixels the left neighbour is carried in a variable: reading it back from the byte
// just stored would put a store-to-load delay on every byte.
void sub_scalar(uint8_t *row, size_t n, size_t bpp, size_t from) {
  if (bpp == 1 && from == 0) {
    uint8_t a = 0;
    for (size_t i = 0; i < n; ++i) row[i] = a = uint8_t(row[i] + a);
    return;
  }
  for (size_t i = from < bpp ? bpp : from; i < n; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
}

void up_scalar(uint8_t *row, const uint8_t *prev, size_t n, size_t from) {
  for (size_t i = from; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
}

void average_scalar(uint8_t *row, const uint8_t *prev, size_t n, size_t bpp, size_t from) {
  if (bpp == 1 && from == 0) {
    unsigned a = 0;
    for (size_t i = 0; i < n; ++i) row[i] = uint8_t(a = uint8_t(row[i] + ((a + prev[i]) >> 1)));
    return;
  }
  size_t i = from;
  for (; i < n && i < bpp; ++i) row[i] = uint8_t(row[i] + (prev[i] >> 1));
  for (; i < n; ++i) row[i] = uint8_t(row[i] + ((row[i - bpp] + prev[i]) >> 1));
}

void paeth_scalar(uint8_t *row, const uint8_t *prev, size_t n, size_t bpp, size_t from) {
  if (bpp == 1 && from == 0) {
    int a = 0, c = 0;
    for (size_t i = 0; i < n; ++i) {
      int b = prev[i];
      a = uint8_t(row[i] + paeth_predictor(a, b, c));
      row[i] = uint8_t(a);
      c = b;
    }
    return;
  }
  size_t i = from;
  for (; i < n && i < bpp; ++i) row[i] = uint8_t(row[i] + prev[i]);
  for (; i < n; ++i)
    row[i] = uint8_t(row[i] + paeth_predictor(row[i - bpp], prev[i], prev[i - bpp]));
}

#ifdef VORLIX_X86

// Loads and stores of exactly `Bytes` bytes into the low end of a register, built from
// power-of-two moves so that the compiler keeps them in registers.
template <unsigned Bytes>
inline __m128i load_bytes(const uint8_t *p) {
  if constexpr (Bytes == 8) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
  } else if constexpr (Bytes == 6) {
    uint32_t lo;
    uint16_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 2);
    return _mm_cvtsi64_si128(int64_t(uint64_t(lo) | uint64_t(hi) << 32));
  } else if constexpr (Bytes == 4) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
  } else if constexpr (Bytes == 3) {
    uint16_t lo;
    std::memcpy(&lo, p, 2);
    return _mm_cvtsi32_si128(int32_t(lo | uint32_t(p[2]) << 16));
  } else {
    static_assert(Bytes == 2);
    uint16_t v;
    std::memcpy(&v, p, 2);
    return _mm_cvtsi32_si128(v);
  }
}

template <unsigned Bytes>
inline void store_bytes(uint8_t *p, __m128i v) {
  if constexpr (Bytes == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
  } else if constexpr (Bytes == 6) {
    uint64_t u = uint64_t(_mm_cvtsi128_si64(v));
    uint32_t lo = uint32_t(u);
    uint16_t hi = uint16_t(u >> 32);
    std::memcpy(p, &lo, 4);
    std::memcpy(p + 4, &hi, 2);
  } else {
    uint32_t u = uint32_t(_mm_cvtsi128_si32(v));
    if constexpr (Bytes == 4) {
      std::memcpy(p, &u, 4);
    } else {
      uint16_t lo = uint16_t(u);
      std::memcpy(p, &lo, 2);
      if constexpr (Bytes == 3) p[2] = uint8_t(u >> 16);
    }
  }
}

// Pixels of 3 and 6 bytes move as 4 and 8 bytes wherever the row has room: the extra byte rides
// along in a lane whose result is never used.
constexpr unsigned wide_bytes(unsigned bpp) { return bpp == 3 ? 4 : bpp == 6 ? 8 : bpp; }

// Runs `step` over every whole pixel of the row and returns the number of bytes done. `step` gets
// the filtered pixel and the pixel above and returns the unfiltered pixel; it keeps the left
// neighbours itself. A wide store spills into the next pixel, so that pixel's bytes are loaded
// before the store; its own store rewrites them later.
template <unsigned BPP, class Step>
inline size_t each_pixel(uint8_t *row, const uint8_t *prev, size_t n, Step &step) {
  constexpr unsigned W = wide_bytes(BPP);
  if constexpr (W == BPP) {
    size_t i = 0;
    for (; i + BPP <= n; i += BPP)
      store_bytes<BPP>(row + i, step(load_bytes<BPP>(row + i), load_bytes<BPP>(prev + i)));
    return i;
  }
  if (n < BPP) return 0;
  __m128i x = W <= n ? load_bytes<W>(row) : load_bytes<BPP>(row);
  size_t i = 0;
  for (;;) {
    size_t next = i + BPP;
    bool more = next + BPP <= n;  // implies i + W <= n, since W <= 2 * BPP
    __m128i x_next = x;
    if (more) x_next = next + W <= n ? load_bytes<W>(row + next) : load_bytes<BPP>(row + next);
    __m128i b = i + W <= n ? load_bytes<W>(prev + i) : load_bytes<BPP>(prev + i);
    __m128i a = step(x, b);
    if (more)
      store_bytes<W>(row + i, a);
    else
      store_bytes<BPP>(row + i, a);
    if (!more) return next;
    i = next;
    x = x_next;
  }
}

inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

struct SubStep {
  __m128i a = _mm_setzero_si128();
  __m128i operator()(__m128i x, __m128i) { return a = _mm_add_epi8(a, x); }
};

// (a + b) / 2 rounded down: pavgb rounds up, and it rounded up exactly when a + b is odd.
struct AverageStep {
  __m128i a = _mm_setzero_si128();
  __m128i operator()(__m128i x, __m128i b) {
    __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    return a = _mm_add_epi8(_mm_sub_epi8(_mm_avg_epu8(a, b), odd), x);
  }
};

// Paeth in 16-bit lanes, where the distances cannot overflow. Only pb and pc depend on the left
// neighbour, so the choice is made as "b or c" first and "a or that" second, which keeps the
// serial chain from one pixel to the next short. a and c start at 0, which makes the predictor
// of the first pixel b, as the filter's definition requires.
inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

struct PaethStepSse2 {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  __m128i operator()(__m128i x8, __m128i b8) {
    const __m128i zero = _mm_setzero_si128();
    __m128i b = _mm_unpacklo_epi8(b8, zero);
    __m128i p_minus_a = _mm_sub_epi16(b, c);
    __m128i p_minus_b = _mm_sub_epi16(a, c);
    __m128i pa = abs16(p_minus_a);
    __m128i pb = abs16(p_minus_b);
    __m128i pc = abs16(_mm_add_epi16(p_minus_a, p_minus_b));
    __m128i b_or_c = select(_mm_cmpgt_epi16(pb, pc), c, b);
    __m128i pred = select(_mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)), b_or_c, a);
    a = _mm_and_si128(_mm_add_epi16(pred, _mm_unpacklo_epi8(x8, zero)), _mm_set1_epi16(0xff));
    c = b;
    return _mm_packus_epi16(a, a);
  }
};

// The same with pabsw, which takes an instruction off the serial chain twice per pixel.
struct PaethStepSsse3 {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  __attribute__((target("ssse3"))) __m128i operator()(__m128i x8, __m128i b8) {
    const __m128i zero = _mm_setzero_si128();
    __m128i b = _mm_unpacklo_epi8(b8, zero);
    __m128i p_minus_a = _mm_sub_epi16(b, c);
    __m128i p_minus_b = _mm_sub_epi16(a, c);
    __m128i pa = _mm_abs_epi16(p_minus_a);
    __m128i pb = _mm_abs_epi16(p_minus_b);
    __m128i pc = _mm_abs_epi16(_mm_add_epi16(p_minus_a, p_minus_b));
    __m128i b_or_c = select(_mm_cmpgt_epi16(pb, pc), c, b);
    __m128i pred = select(_mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)), b_or_c, a);
    a = _mm_and_si128(_mm_add_epi16(pred, _mm_unpacklo_epi8(x8, zero)), _mm_set1_epi16(0xff));
    c = b;
    return _mm_packus_epi16(a, a);
  }
};

// Processors with AVX2 also have pblendvb, which makes each choice a single instruction.
struct PaethStepAvx2 {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  __attribute__((target("avx2"))) __m128i operator()(__m128i x8, __m128i b8) {
    const __m128i zero = _mm_setzero_si128();
    __m128i b = _mm_unpacklo_epi8(b8, zero);
    __m128i p_minus_a = _mm_sub_epi16(b, c);
    __m128i p_minus_b = _mm_sub_epi16(a, c);
    __m128i pa = _mm_abs_epi16(p_minus_a);
    __m128i pb = _mm_abs_epi16(p_minus_b);
    __m128i pc = _mm_abs_epi16(_mm_add_epi16(p_minus_a, p_minus_b));
    __m128i b_or_c = _mm_blendv_epi8(b, c, _mm_cmpgt_epi16(pb, pc));
    __m128i pred = _mm_blendv_epi8(a, b_or_c, _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)));
    a = _mm_and_si128(_mm_add_epi16(pred, _mm_unpacklo_epi8(x8, zero)), _mm_set1_epi16(0xff));
    c = b;
    return _mm_packus_epi16(a, a);
  }
};

// The kernels proper. flatten pulls the loop and the step into one function, compiled for the
// kernel's instruction set.
template <unsigned BPP>
__attribute__((flatten)) void sub_sse2(uint8_t *row, const uint8_t *prev, size_t n) {
  SubStep step;
  sub_scalar(row, n, BPP, each_pixel<BPP>(row, prev, n, step));
}

template <unsigned BPP>
__attribute__((flatten)) void average_sse2(uint8_t *row, const uint8_t *prev, size_t n) {
  AverageStep step;
  average_scalar(row, prev, n, BPP, each_pixel<BPP>(row, prev, n, step));
}

template <unsigned BPP>
__attribute__((flatten)) void paeth_sse2(uint8_t *row, const uint8_t *prev, size_t n) {
  PaethStepSse2 step;
  paeth_scalar(row, prev, n, BPP, each_pixel<BPP>(row, prev, n, step));
}

template <unsigned BPP>
__attribute__((target("ssse3"), flatten)) void paeth_ssse3(uint8_t *row, const uint8_t *prev,
                                                          size_t n) {
  PaethStepSsse3 step;
  paeth_scalar(row, prev, n, BPP, each_pixel<BPP>(row, prev, n, step));
}

template <unsigned BPP>
__attribute__((target("avx2"), flatten)) void paeth_avx2(uint8_t *row, const uint8_t *prev,
                                                        size_t n) {
  PaethStepAvx2 step;
  paeth_scalar(row, prev, n, BPP, each_pixel<BPP>(row, prev, n, step));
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

using Kernel = void (*)(uint8_t *, const uint8_t *, size_t);

// Vector kernels exist for the pixel widths PNG has beyond one byte.
template <template <unsigned> class K>
Kernel by_width(size_t bpp) {
  switch (bpp) {
    case 2: return K<2>::run;
    case 3: return K<3>::run;
    case 4: return K<4>::run;
    case 6: return K<6>::run;
    case 8: return K<8>::run;
    default: return nullptr;
  }
}

template <unsigned B> struct SubSse2 { static constexpr Kernel run = sub_sse2<B>; };
template <unsigned B> struct AverageSse2 { static constexpr Kernel run = average_sse2<B>; };
template <unsigned B> struct PaethSse2 { static constexpr Kernel run = paeth_sse2<B>; };
template <unsigned B> struct PaethSsse3 { static constexpr Kernel run = paeth_ssse3<B>; };
template <unsigned B> struct PaethAvx2 { static constexpr Kernel run = paeth_avx2<B>; };

Kernel vector_kernel(int level, int filter, size_t bpp) {
  switch (filter) {
    case 1: return by_width<SubSse2>(bpp);
    case 2:
      return level >= vorlix::kSimdAvx2 ? up_avx2 : up_sse2;
    case 3: return by_width<AverageSse2>(bpp);
    case 4:
      if (level >= vorlix::kSimdAvx2) return by_width<PaethAvx2>(bpp);
      return level >= vorlix::kSimdSsse3 ? by_width<PaethSsse3>(bpp) : by_width<PaethSse2>(bpp);
    default: return nullptr;
  }
}

#endif  // VORLIX_X86

}  // namespace

void vorlix::unfilter_row(int filter, uint8_t *row, const uint8_t *prev, size_t n, uint32_t bpp) {
#ifdef VORLIX_X86
  int level = vorlix::simd_level();
  if (level >= vorlix::kSimdSse2) {
    if (Kernel kernel = vector_kernel(level, filter, bpp)) {
      kernel(row, prev, n);
      return;
    }
  }
#endif
  switch (filter) {
    case 1: sub_scalar(row, n, bpp, 0); break;
    case 2: up_scalar(row, prev, n, 0); break;
    case 3: average_scalar(row, prev, n, bpp, 0); break;
    case 4: paeth_scalar(row, prev, n, bpp, 0); break;
    default: break;
  }
}
