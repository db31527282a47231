// pngrfilter.cpp: undoing the row filters (Sub, Up, Average, Paeth), with vector kernels, for
// one row at a time and for many rows of an image held whole in memory.
//
// Sub, Average and Paeth are serial: every pixel needs its unfiltered left neighbour. The vector
// kernels (pngrfilter_simd.inc) therefore work one whole pixel per step with the left pixel kept
// in a register, which removes the per-byte loads, stores and branches of the scalar loop, and
// keep the chain of work from one pixel to the next short; Up has no such dependency and runs 16
// or 32 bytes per step, Sub with AVX2 as a prefix sum over 16 bytes. With several rows in memory,
// two rows run as a wavefront so that their two chains overlap. Pixels of 1, 5 and 7 bytes (and
// the bytes past the last whole pixel, which real rows never have) go through the scalar loops,
// which are also the reference the kernels are tested against.
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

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

using Kernel = void (*)(uint8_t *, const uint8_t *, size_t);
// Two rows: the first, the second, the row above the first, pixels per row.
using PairKernel = void (*)(uint8_t *, uint8_t *, const uint8_t *, size_t);
// Four consecutive rows (their first pixels), the upper row, the pixels.
using QuadKernel = void (*)(uint8_t *const *, const uint8_t *, size_t);

// Vector kernels exist for the pixel widths PNG has beyond one byte.
template <template <unsigned> class K>
Kernel by_width(size_t bpp) {
  switch (bpp) {
    case 2:
      return K<2>::run;
    case 3:
      return K<3>::run;
    case 4:
      return K<4>::run;
    case 6:
      return K<6>::run;
    case 8:
      return K<8>::run;
    default:
      return nullptr;
  }
}

// The kernels pass vector registers as template arguments (the bounds of a block of pixels);
// GCC warns that the type's may_alias attribute does not go along, which only matters for
// pointers to the type, and the kernels keep values only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif

namespace sse2 {
#define VORLIX_FILTER_AVX2 0
#include "pngrfilter_simd.inc"
#undef VORLIX_FILTER_AVX2
}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#define VORLIX_FILTER_AVX2 1
#include "pngrfilter_simd.inc"
#undef VORLIX_FILTER_AVX2
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

Kernel vector_row_kernel(int filter, size_t bpp) {
  int level = vorlix::simd_level();
  if (level >= vorlix::kSimdAvx2) return avx2::row_kernel(filter, bpp);
  if (level >= vorlix::kSimdSse2) return sse2::row_kernel(filter, bpp);
  return nullptr;
}

#endif  // VORLIX_X86

// The scalar loops as kernels of one filter and one pixel width each.
template <int Filter, unsigned BPP>
void scalar_kernel(uint8_t *row, const uint8_t *prev, size_t n) {
  if constexpr (Filter == 1) sub_scalar(row, n, BPP, 0);
  if constexpr (Filter == 2) up_scalar(row, prev, n, 0);
  if constexpr (Filter == 3) average_scalar(row, prev, n, BPP, 0);
  if constexpr (Filter == 4) paeth_scalar(row, prev, n, BPP, 0);
}

template <int Filter, size_t... W>
constexpr std::array<vorlix::RowKernel, 8> scalar_kernels(std::index_sequence<W...>) {
  return {scalar_kernel<Filter, unsigned(W + 1)>...};
}

constexpr std::array<std::array<vorlix::RowKernel, 8>, 4> kScalarKernels = {
    scalar_kernels<1>(std::make_index_sequence<8>()),
    scalar_kernels<2>(std::make_index_sequence<8>()),
    scalar_kernels<3>(std::make_index_sequence<8>()),
    scalar_kernels<4>(std::make_index_sequence<8>())};

// The first row of an image or pass has zeros above it: Up changes nothing, Paeth predicts the
// left neighbour as Sub does, and Average adds half of it.
void unfilter_first_row(int filter, uint8_t *row, size_t n, uint32_t bpp) {
  if (filter == 1 || filter == 4) {
    vorlix::unfilter_row(1, row, row, n, bpp);
  } else if (filter == 3) {
    for (size_t i = bpp; i < n; ++i) row[i] = uint8_t(row[i] + (row[i - bpp] >> 1));
  }
}

}  // namespace

vorlix::RowKernel vorlix::unfilter_kernel(int filter, uint32_t bpp) {
  if (filter < 1 || filter > 4 || bpp < 1 || bpp > 8) return nullptr;
#ifdef VORLIX_X86
  if (Kernel kernel = vector_row_kernel(filter, bpp)) return kernel;
#endif
  return kScalarKernels[size_t(filter - 1)][bpp - 1];
}

void vorlix::unfilter_row(int filter, uint8_t *row, const uint8_t *prev, size_t n, uint32_t bpp) {
  if (RowKernel kernel = unfilter_kernel(filter, bpp)) kernel(row, prev, n);
}

void vorlix::choose_unfilter_kernels(uint32_t bpp, UnfilterKernels *k) {
  k->bpp = bpp;
  for (int filter = 0; filter < 5; ++filter) k->row[filter] = unfilter_kernel(filter, bpp);
  k->pair = nullptr;
  k->quad = nullptr;
#ifdef VORLIX_X86
  const int level = vorlix::simd_level();
  if (level >= vorlix::kSimdAvx2) {
    k->pair = avx2::paeth_pair_kernel(bpp);
    k->quad = avx2::paeth_quad_kernel(bpp);
  } else if (level >= vorlix::kSimdSse2) {
    k->pair = sse2::paeth_pair_kernel(bpp);
  }
#endif
}

size_t vorlix::unfilter_rows(const UnfilterKernels &k, uint8_t *rows, size_t rowbytes,
                             const uint8_t *above, size_t count, uint8_t *rest, size_t split) {
  const size_t stride = rowbytes + 1;
  const size_t bpp = k.bpp;
  if (rest == nullptr || split > count) split = count;
  auto at = [&](size_t y) { return y < split ? rows + y * stride : rest + (y - split) * stride; };
  // The several-row kernels need whole pixels, enough of them for their lag.
  bool many = false;
#ifdef VORLIX_X86
  many = rowbytes % bpp == 0 && rowbytes / bpp >= sse2::kLag;
#endif
  const uint8_t *up = above;
  for (size_t y = 0; y < count;) {
    uint8_t *row = at(y);
    const int filter = row[0];
    if (filter > 4) return y;
    if (up == nullptr) {
      unfilter_first_row(filter, row + 1, rowbytes, uint32_t(bpp));
      up = row;
      ++y;
      continue;
    }
    if (many && filter == 4) {
      if (k.quad != nullptr && y + 3 < count && at(y + 1)[0] == 4 && at(y + 2)[0] == 4 &&
          at(y + 3)[0] == 4) {
        uint8_t *const four[4] = {row + 1, at(y + 1) + 1, at(y + 2) + 1, at(y + 3) + 1};
        k.quad(four, up + 1, rowbytes / bpp);
        up = at(y + 3);
        y += 4;
        continue;
      }
      if (k.pair != nullptr && y + 1 < count && at(y + 1)[0] == 4) {
        k.pair(row + 1, at(y + 1) + 1, up + 1, rowbytes / bpp);
        up = at(y + 1);
        y += 2;
        continue;
      }
    }
    if (filter != 0) k.row[filter](row + 1, up + 1, rowbytes);
    up = row;
    ++y;
  }
  return count;
}

size_t vorlix::unfilter_rows(uint8_t *image, size_t rowbytes, uint32_t bpp, size_t first,
                             size_t last) {
  UnfilterKernels k;
  choose_unfilter_kernels(bpp, &k);
  const size_t stride = rowbytes + 1;
  const uint8_t *above = first == 0 ? nullptr : image + (first - 1) * stride;
  return first + unfilter_rows(k, image + first * stride, rowbytes, above, last - first);
}
