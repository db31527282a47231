// pngrfast.cpp: one-pass versions of the read chains callers ask for most (palette to RGB with a
// filler, RGB or grey to RGB with a filler, grey with tRNS alpha, 16 to 8 bits with grey to RGB
// and a filler). Each gives exactly the bytes and the row description that the separate steps give
// when run one after another, in one pass over the row instead of two or three.
//
// A kernel reads the row at `src` and writes the finished row at `dst`: another buffer (the
// caller's row, straight from the IDAT reader's strip) or the same one (a row in row_buf). It
// reads only the row's own bytes and writes only the finished row's, and the order it goes in
// (from the end back where a pixel grows, from the front where it shrinks) lets the finished
// pixels overwrite the row in place.
#include <atomic>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORLIX_X86 1
#endif

#include "../internal.h"

namespace {

// Four output bytes per pixel: three colour bytes and the filler, in the requested order.
inline void put_filled(uint8_t *d, uint8_t r, uint8_t g, uint8_t b, uint8_t filler, bool after) {
  if (after) {
    d[0] = r;
    d[1] = g;
    d[2] = b;
    d[3] = filler;
  } else {
    d[0] = filler;
    d[1] = r;
    d[2] = g;
    d[3] = b;
  }
}

using vorlix::packed_sample;

// The finished pixels (three colour bytes and the filler) of every index of a palette of
// 2^depth entries at most, made once per image when the chain is chosen. Indices past the
// palette become black, as in the expansion step.
void fill_palette_pixels(uint32_t *pixel, const png_color *palette, unsigned entries,
                         unsigned depth, uint8_t filler, bool after) {
  const unsigned size = 1u << depth;
  const unsigned used = entries < size ? entries : size;
  for (unsigned k = 0; k < size; ++k) {
    png_color c = k < used ? palette[k] : png_color{0, 0, 0};
    uint8_t px[4];
    put_filled(px, c.red, c.green, c.blue, filler, after);
    std::memcpy(&pixel[k], px, 4);
  }
}

// Palette indices to RGB plus filler, through the table of the 2^Depth finished pixels. Written
// from the last pixel back, since four bytes replace at most one. (The output pointer steps down
// on its own: indexing the table and the row with one counter made GCC 12 lose track of the
// stores to the row.)
template <unsigned Depth>
void palette_to_filled(const uint8_t *src, uint8_t *dst, uint32_t width,
                       const uint32_t *__restrict table) {
  uint8_t *d = dst + size_t(width) * 4;
  uint32_t i = width;
  if constexpr (Depth == 8) {
    // Eight indices in one load, and their pixels stored one by one past every index still to
    // be read (at 4i, these indices at i).
    while (i >= 8) {
      i -= 8;
      uint64_t idx;
      std::memcpy(&idx, src + i, 8);
      d -= 32;
      for (unsigned j = 0; j < 8; ++j) std::memcpy(d + 4 * j, &table[(idx >> (8 * j)) & 0xff], 4);
    }
  }
  while (i-- > 0) {
    d -= 4;
    std::memcpy(d, &table[packed_sample<Depth>(src, i)], 4);
  }
}

// Grey samples below 8 bits to grey-as-RGB plus filler, or to RGBA with the tRNS key's alpha,
// scaled to 8 bits as the expansion step scales them.
template <unsigned Depth>
void low_grey_to_rgba(const uint8_t *src, uint8_t *dst, uint32_t width, uint8_t filler, bool after,
                      bool keyed, uint32_t key) {
  constexpr unsigned scale = 255 / ((1u << Depth) - 1);
  for (uint32_t i = width; i-- > 0;) {
    unsigned v = packed_sample<Depth>(src, i);
    uint8_t g = uint8_t(v * scale);
    if (keyed) {
      uint8_t *d = dst + size_t(i) * 4;
      d[0] = d[1] = d[2] = g;
      d[3] = v == key ? 0 : 0xff;
    } else {
      put_filled(dst + size_t(i) * 4, g, g, g, filler, after);
    }
  }
}

// Grey samples of `Bytes` bytes (the high byte is kept) to grey-as-RGB plus filler.
template <unsigned Bytes>
void grey_to_filled(const uint8_t *src, uint8_t *dst, uint32_t width, uint8_t filler, bool after) {
  for (uint32_t i = width; i-- > 0;) {
    uint8_t g = src[size_t(i) * Bytes];
    put_filled(dst + size_t(i) * 4, g, g, g, filler, after);
  }
}

// Grey samples to grey-as-RGB (16-bit input, high byte kept).
void grey16_to_rgb8(const uint8_t *src, uint8_t *dst, uint32_t width) {
  for (uint32_t i = width; i-- > 0;) {
    uint8_t g = src[size_t(i) * 2];
    uint8_t *d = dst + size_t(i) * 3;
    d[0] = d[1] = d[2] = g;
  }
}

// Grey samples to RGBA whose alpha is 0 where the full-depth sample equals `key`.
template <unsigned Bytes>
void keyed_grey_to_rgba(const uint8_t *src, uint8_t *dst, uint32_t width, uint32_t key) {
  for (uint32_t i = width; i-- > 0;) {
    const uint8_t *s = src + size_t(i) * Bytes;
    uint32_t v = Bytes == 2 ? uint32_t(s[0] << 8 | s[1]) : s[0];
    uint8_t g = s[0];
    uint8_t *d = dst + size_t(i) * 4;
    d[0] = d[1] = d[2] = g;
    d[3] = v == key ? 0 : 0xff;
  }
}

// 16-bit grey with alpha to 8-bit RGBA; the same size per pixel, so each pixel is read whole
// before it is written.
void grey_alpha16_to_rgba8(const uint8_t *src, uint8_t *dst, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) {
    const uint8_t *s = src + size_t(i) * 4;
    uint8_t g = s[0], a = s[2];
    uint8_t *d = dst + size_t(i) * 4;
    d[0] = d[1] = d[2] = g;
    d[3] = a;
  }
}

// 16-bit RGB to 8-bit RGB plus filler, or to RGBA with the tRNS key's alpha. Six bytes become
// four, so the row is written front to back.
void rgb16_to_filled(const uint8_t *src, uint8_t *dst, uint32_t width, uint8_t filler, bool after) {
  for (uint32_t i = 0; i < width; ++i) {
    const uint8_t *s = src + size_t(i) * 6;
    uint8_t r = s[0], g = s[2], b = s[4];
    put_filled(dst + size_t(i) * 4, r, g, b, filler, after);
  }
}

void keyed_rgb16_to_rgba8(const uint8_t *src, uint8_t *dst, uint32_t width,
                          const png_color_16 &key) {
  for (uint32_t i = 0; i < width; ++i) {
    const uint8_t *s = src + size_t(i) * 6;
    uint32_t r = uint32_t(s[0] << 8 | s[1]), g = uint32_t(s[2] << 8 | s[3]),
             b = uint32_t(s[4] << 8 | s[5]);
    bool transparent = r == key.red && g == key.green && b == key.blue;
    uint8_t *d = dst + size_t(i) * 4;
    d[0] = uint8_t(r >> 8);
    d[1] = uint8_t(g >> 8);
    d[2] = uint8_t(b >> 8);
    d[3] = transparent ? 0 : 0xff;
  }
}

// 8-bit RGB plus filler: the one step photographs need on their way to RGBA. The vector kernel
// spreads four pixels per step with pshufb, from the end of the row back: block j reads bytes
// 12j to 12j + 15 and writes 16j to 16j + 15, so no block overwrites bytes still to be read in
// place. Its loads take four bytes beyond the block's pixels, so the blocks stop where those
// would lie past the row, and the last pixels go through the scalar loop.
void rgb8_to_filled_scalar(const uint8_t *src, uint8_t *dst, uint32_t from, uint32_t to,
                           uint8_t filler, bool after) {
  for (uint32_t i = to; i-- > from;) {
    const uint8_t *s = src + size_t(i) * 3;
    uint8_t r = s[0], g = s[1], b = s[2];
    put_filled(dst + size_t(i) * 4, r, g, b, filler, after);
  }
}

#ifdef VORLIX_X86
__attribute__((target("ssse3"))) void rgb8_to_filled_ssse3(const uint8_t *src, uint8_t *dst,
                                                           uint32_t width, uint8_t filler,
                                                           bool after) {
  // Block j's load ends at byte 12j + 16, within the row's 3 * width bytes.
  const uint32_t blocks = width >= 6 ? (width - 2) / 4 : 0;
  rgb8_to_filled_scalar(src, dst, blocks * 4, width, filler, after);
  const int8_t z = -128;  // pshufb writes 0 for an index with the top bit set
  __m128i spread = after ? _mm_setr_epi8(0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z)
                         : _mm_setr_epi8(z, 0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11);
  __m128i fill = _mm_set1_epi32(after ? int32_t(uint32_t(filler) << 24) : int32_t(filler));
  for (uint32_t j = blocks; j-- > 0;) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + size_t(j) * 12));
    v = _mm_or_si128(_mm_shuffle_epi8(v, spread), fill);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + size_t(j) * 16), v);
  }
}
#endif

std::atomic<bool> g_chains{true};

// The chains. Each stands for the walk it implements: the layout it starts from (colour type and
// the bit depths of `depths`, bit d for depth d), the steps that change the row on the way (by
// walk_layout; requested steps that leave the row alone do not count) and the colour type the
// row ends in, always at 8 bits. `pick` gives the kernel for the starting depth at the processor
// level the kernels use; the kernel makes the row's bytes, the description is the walk's end.
using vorlix::ChainKernel;
using vorlix::FastChain;

constexpr uint32_t kE = 1u << vorlix::kStepExpand, kS = 1u << vorlix::kStepStrip16,
                   kG = 1u << vorlix::kStepGrayToRgb, kF = 1u << vorlix::kStepFiller;

struct Chain {
  uint8_t color_type;
  uint32_t depths;
  uint32_t steps;
  uint8_t end_color_type;
  ChainKernel (*pick)(unsigned depth);
};

bool after(const png_struct *p) { return p->flags & PNG_FLAG_FILLER_AFTER; }

template <unsigned Depth>
void palette_kernel(const png_struct *, const FastChain *c, const uint8_t *src, uint8_t *dst,
                    uint32_t width) {
  palette_to_filled<Depth>(src, dst, width, c->pixel);
}
ChainKernel pick_palette(unsigned depth) {
  switch (depth) {
    case 1:
      return palette_kernel<1>;
    case 2:
      return palette_kernel<2>;
    case 4:
      return palette_kernel<4>;
    default:
      return palette_kernel<8>;
  }
}

template <bool Keyed, unsigned Depth>
void low_grey_kernel(const png_struct *p, const FastChain *, const uint8_t *src, uint8_t *dst,
                     uint32_t width) {
  low_grey_to_rgba<Depth>(src, dst, width, p->filler, after(p), Keyed, p->trans_values.gray);
}
template <bool Keyed>
ChainKernel pick_low_grey(unsigned depth) {
  switch (depth) {
    case 1:
      return low_grey_kernel<Keyed, 1>;
    case 2:
      return low_grey_kernel<Keyed, 2>;
    default:
      return low_grey_kernel<Keyed, 4>;
  }
}

template <unsigned Bytes>
void keyed_grey_kernel(const png_struct *p, const FastChain *, const uint8_t *src, uint8_t *dst,
                       uint32_t width) {
  keyed_grey_to_rgba<Bytes>(src, dst, width, p->trans_values.gray);
}
ChainKernel pick_keyed_grey(unsigned depth) {
  return depth == 8 ? keyed_grey_kernel<1> : keyed_grey_kernel<2>;
}

template <unsigned Bytes>
void grey_filled_kernel(const png_struct *p, const FastChain *, const uint8_t *src, uint8_t *dst,
                        uint32_t width) {
  grey_to_filled<Bytes>(src, dst, width, p->filler, after(p));
}
ChainKernel pick_grey_filled(unsigned depth) {
  return depth == 8 ? grey_filled_kernel<1> : grey_filled_kernel<2>;
}

ChainKernel pick_grey16_rgb(unsigned) {
  return [](const png_struct *, const FastChain *, const uint8_t *src, uint8_t *dst,
            uint32_t width) { grey16_to_rgb8(src, dst, width); };
}

ChainKernel pick_grey_alpha16(unsigned) {
  return [](const png_struct *, const FastChain *, const uint8_t *src, uint8_t *dst,
            uint32_t width) { grey_alpha16_to_rgba8(src, dst, width); };
}

ChainKernel pick_rgb8_filled(unsigned) {
#ifdef VORLIX_X86
  if (vorlix::simd_level() >= vorlix::kSimdSsse3)
    return [](const png_struct *p, const FastChain *, const uint8_t *src, uint8_t *dst,
              uint32_t width) { rgb8_to_filled_ssse3(src, dst, width, p->filler, after(p)); };
#endif
  return [](const png_struct *p, const FastChain *, const uint8_t *src, uint8_t *dst,
            uint32_t width) { rgb8_to_filled_scalar(src, dst, 0, width, p->filler, after(p)); };
}

ChainKernel pick_keyed_rgb16(unsigned) {
  return [](const png_struct *p, const FastChain *, const uint8_t *src, uint8_t *dst,
            uint32_t width) { keyed_rgb16_to_rgba8(src, dst, width, p->trans_values); };
}

ChainKernel pick_rgb16_filled(unsigned) {
  return [](const png_struct *p, const FastChain *, const uint8_t *src, uint8_t *dst,
            uint32_t width) { rgb16_to_filled(src, dst, width, p->filler, after(p)); };
}

constexpr uint32_t kLow = (1u << 1) | (1u << 2) | (1u << 4), k8 = 1u << 8, k16 = 1u << 16;
constexpr uint8_t kGrey = PNG_COLOR_TYPE_GRAY, kRgb = PNG_COLOR_TYPE_RGB,
                  kRgba = PNG_COLOR_TYPE_RGB_ALPHA;

// Palette to RGB plus filler; grey to RGB plus filler or, with the tRNS key's alpha, to RGBA;
// RGB with a filler; 16 bits to 8 on the way.
constexpr Chain kChains[] = {
    {PNG_COLOR_TYPE_PALETTE, kLow | k8, kE | kF, kRgb, pick_palette},
    {kGrey, kLow, kE | kG | kF, kRgb, pick_low_grey<false>},
    {kGrey, kLow, kE | kG, kRgba, pick_low_grey<true>},
    {kGrey, k8, kE | kG, kRgba, pick_keyed_grey},
    {kGrey, k16, kE | kS | kG, kRgba, pick_keyed_grey},
    {kGrey, k8, kG | kF, kRgb, pick_grey_filled},
    {kGrey, k16, kS | kG | kF, kRgb, pick_grey_filled},
    {kGrey, k16, kS | kG, kRgb, pick_grey16_rgb},
    {PNG_COLOR_TYPE_GRAY_ALPHA, k16, kS | kG, kRgba, pick_grey_alpha16},
    {kRgb, k8, kF, kRgb, pick_rgb8_filled},
    {kRgb, k16, kE | kS, kRgba, pick_keyed_rgb16},
    {kRgb, k16, kS | kF, kRgb, pick_rgb16_filled},
};

}  // namespace

bool vorlix::fast_chains(bool on) { return g_chains.exchange(on, std::memory_order_relaxed); }

bool vorlix::choose_fast_chain(const png_struct *png_ptr, const png_row_info &start,
                               FastChain *chain) {
  chain->kernel = nullptr;
  const uint32_t t = png_ptr->transformations;
  if (!(t & (PNG_EXPAND | PNG_STRIP_16 | PNG_GRAY_TO_RGB | PNG_FILLER)) ||
      !g_chains.load(std::memory_order_relaxed))
    return false;
  if (start.bit_depth > 16 || start.channels != vorlix::channels_of(start.color_type) ||
      start.pixel_depth != start.bit_depth * start.channels)
    return false;
  const LayoutWalk walk = vorlix::walk_layout(png_ptr, start);
  for (const Chain &c : kChains) {
    if (c.color_type != start.color_type || !(c.depths & (1u << start.bit_depth)) ||
        c.steps != walk.acting || c.end_color_type != walk.end.color_type ||
        walk.end.bit_depth != 8)
      continue;
    chain->kernel = c.pick(start.bit_depth);
    chain->end = walk.end;
    if (start.color_type == PNG_COLOR_TYPE_PALETTE) {
      const PaletteEntries pal = expansion_palette(png_ptr);
      fill_palette_pixels(chain->pixel, pal.entries, pal.count, start.bit_depth, png_ptr->filler,
                          after(png_ptr));
    }
    return true;
  }
  return false;
}

void vorlix::run_fast_chain(png_struct *png_ptr, const FastChain *chain, const uint8_t *src,
                            uint8_t *dst) {
  png_row_info *ri = &png_ptr->row_info;
  const uint32_t width = ri->width;
  chain->kernel(png_ptr, chain, src, dst, width);
  *ri = chain->end;
  ri->width = width;
  ri->rowbytes = uint32_t(vorlix::row_bytes(width, ri->pixel_depth));
}

bool vorlix::do_fast_chain(png_struct *png_ptr) {
  FastChain chain;
  if (!choose_fast_chain(png_ptr, png_ptr->row_info, &chain)) return false;
  run_fast_chain(png_ptr, &chain, png_ptr->row_buf + 1, png_ptr->row_buf + 1);
  return true;
}
