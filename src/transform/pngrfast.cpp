// pngrfast.cpp: one-pass versions of the read chains callers ask for most (palette to RGB with a
// filler, RGB or grey to RGB with a filler, grey with tRNS alpha, 16 to 8 bits with grey to RGB
// and a filler). Each gives exactly the bytes and the row description that the separate steps give
// when run one after another, in one pass over the row instead of two or three.
#include <atomic>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORLIX_X86 1
#endif

#include "../internal.h"

namespace {

// Requests that leave these chains' rows alone: unpacking and byte swapping only act on rows
// below 8 or at 16 bits, which the chains never hand them, and interlace handling is no step.
constexpr uint32_t kChainBits = PNG_EXPAND | PNG_STRIP_16 | PNG_GRAY_TO_RGB | PNG_FILLER |
                                PNG_SWAP | PNG_PACKING | PNG_INTERLACE_HANDLING;

void describe(png_row_info *ri, uint8_t color_type, uint8_t channels, uint8_t channels_stored) {
  ri->color_type = color_type;
  ri->bit_depth = 8;
  ri->channels = channels;
  ri->pixel_depth = uint8_t(8 * channels_stored);
  ri->rowbytes = uint32_t(uint64_t(ri->width) * channels_stored);
}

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

// Palette indices to RGB plus filler, through a table of the 2^Depth finished pixels. Indices
// past the palette become black, as in the expansion step. Written from the last pixel back,
// since four bytes replace at most one. (The output pointer steps down on its own: indexing the
// table and the row with one counter made GCC 12 lose track of the stores to the row.)
template <unsigned Depth>
void palette_to_filled(uint8_t *row, uint32_t width, const png_color *palette, unsigned entries,
                       uint8_t filler, bool after) {
  uint32_t table[1u << Depth];
  for (unsigned k = 0; k < (1u << Depth); ++k) {
    png_color c = k < entries ? palette[k] : png_color{0, 0, 0};
    uint8_t px[4];
    put_filled(px, c.red, c.green, c.blue, filler, after);
    std::memcpy(&table[k], px, 4);
  }
  uint8_t *d = row + size_t(width) * 4;
  for (uint32_t i = width; i-- > 0;) {
    d -= 4;
    std::memcpy(d, &table[packed_sample<Depth>(row, i)], 4);
  }
}

// Grey samples below 8 bits to grey-as-RGB plus filler, or to RGBA with the tRNS key's alpha,
// scaled to 8 bits as the expansion step scales them.
template <unsigned Depth>
void low_grey_to_rgba(uint8_t *row, uint32_t width, uint8_t filler, bool after, bool keyed,
                      uint32_t key) {
  constexpr unsigned scale = 255 / ((1u << Depth) - 1);
  for (uint32_t i = width; i-- > 0;) {
    unsigned v = packed_sample<Depth>(row, i);
    uint8_t g = uint8_t(v * scale);
    if (keyed) {
      uint8_t *d = row + size_t(i) * 4;
      d[0] = d[1] = d[2] = g;
      d[3] = v == key ? 0 : 0xff;
    } else {
      put_filled(row + size_t(i) * 4, g, g, g, filler, after);
    }
  }
}

// Grey samples of `Bytes` bytes (the high byte is kept) to grey-as-RGB plus filler.
template <unsigned Bytes>
void grey_to_filled(uint8_t *row, uint32_t width, uint8_t filler, bool after) {
  for (uint32_t i = width; i-- > 0;) {
    uint8_t g = row[size_t(i) * Bytes];
    put_filled(row + size_t(i) * 4, g, g, g, filler, after);
  }
}

// Grey samples to grey-as-RGB (16-bit input, high byte kept).
void grey16_to_rgb8(uint8_t *row, uint32_t width) {
  for (uint32_t i = width; i-- > 0;) {
    uint8_t g = row[size_t(i) * 2];
    uint8_t *d = row + size_t(i) * 3;
    d[0] = d[1] = d[2] = g;
  }
}

// Grey samples to RGBA whose alpha is 0 where the full-depth sample equals `key`.
template <unsigned Bytes>
void keyed_grey_to_rgba(uint8_t *row, uint32_t width, uint32_t key) {
  for (uint32_t i = width; i-- > 0;) {
    const uint8_t *s = row + size_t(i) * Bytes;
    uint32_t v = Bytes == 2 ? uint32_t(s[0] << 8 | s[1]) : s[0];
    uint8_t g = s[0];
    uint8_t *d = row + size_t(i) * 4;
    d[0] = d[1] = d[2] = g;
    d[3] = v == key ? 0 : 0xff;
  }
}

// 16-bit grey with alpha to 8-bit RGBA; the same size per pixel, so each pixel is read whole
// before it is written.
void grey_alpha16_to_rgba8(uint8_t *row, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) {
    uint8_t *p = row + size_t(i) * 4;
    uint8_t g = p[0], a = p[2];
    p[0] = p[1] = p[2] = g;
    p[3] = a;
  }
}

// 16-bit RGB to 8-bit RGB plus filler, or to RGBA with the tRNS key's alpha. Six bytes become
// four, so the row is written front to back.
void rgb16_to_filled(uint8_t *row, uint32_t width, uint8_t filler, bool after) {
  for (uint32_t i = 0; i < width; ++i) {
    const uint8_t *s = row + size_t(i) * 6;
    uint8_t r = s[0], g = s[2], b = s[4];
    put_filled(row + size_t(i) * 4, r, g, b, filler, after);
  }
}

void keyed_rgb16_to_rgba8(uint8_t *row, uint32_t width, const png_color_16 &key) {
  for (uint32_t i = 0; i < width; ++i) {
    const uint8_t *s = row + size_t(i) * 6;
    uint32_t r = uint32_t(s[0] << 8 | s[1]), g = uint32_t(s[2] << 8 | s[3]),
             b = uint32_t(s[4] << 8 | s[5]);
    bool transparent = r == key.red && g == key.green && b == key.blue;
    uint8_t *d = row + size_t(i) * 4;
    d[0] = uint8_t(r >> 8);
    d[1] = uint8_t(g >> 8);
    d[2] = uint8_t(b >> 8);
    d[3] = transparent ? 0 : 0xff;
  }
}

// 8-bit RGB plus filler: the one step photographs need on their way to RGBA. The vector kernel
// spreads four pixels per step with pshufb, from the end of the row back: block j reads bytes
// 12j to 12j + 15 and writes 16j to 16j + 15, so no block overwrites bytes still to be read
// (the row buffer has room for four bytes per pixel, so the reads stay inside it).
void rgb8_to_filled_scalar(uint8_t *row, uint32_t from, uint32_t to, uint8_t filler, bool after) {
  for (uint32_t i = to; i-- > from;) {
    const uint8_t *s = row + size_t(i) * 3;
    uint8_t r = s[0], g = s[1], b = s[2];
    put_filled(row + size_t(i) * 4, r, g, b, filler, after);
  }
}

#ifdef VORLIX_X86
__attribute__((target("ssse3"))) void rgb8_to_filled_ssse3(uint8_t *row, uint32_t width,
                                                           uint8_t filler, bool after) {
  uint32_t blocks = width / 4;
  rgb8_to_filled_scalar(row, blocks * 4, width, filler, after);
  const int8_t z = -128;  // pshufb writes 0 for an index with the top bit set
  __m128i spread = after ? _mm_setr_epi8(0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z)
                         : _mm_setr_epi8(z, 0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11);
  __m128i fill = _mm_set1_epi32(after ? int32_t(uint32_t(filler) << 24) : int32_t(filler));
  for (uint32_t j = blocks; j-- > 0;) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + size_t(j) * 12));
    v = _mm_or_si128(_mm_shuffle_epi8(v, spread), fill);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(row + size_t(j) * 16), v);
  }
}
#endif

void rgb8_to_filled(uint8_t *row, uint32_t width, uint8_t filler, bool after) {
#ifdef VORLIX_X86
  if (vorlix::simd_level() >= vorlix::kSimdSsse3) {
    rgb8_to_filled_ssse3(row, width, filler, after);
    return;
  }
#endif
  rgb8_to_filled_scalar(row, 0, width, filler, after);
}

}  // namespace

namespace {
std::atomic<bool> g_chains{true};
}  // namespace

bool vorlix::fast_chains(bool on) { return g_chains.exchange(on, std::memory_order_relaxed); }

bool vorlix::do_fast_chain(png_struct *png_ptr) {
  uint32_t t = png_ptr->transformations;
  if ((t & ~kChainBits) != 0 || !g_chains.load(std::memory_order_relaxed)) return false;
  png_row_info *ri = &png_ptr->row_info;
  uint8_t *row = png_ptr->row_buf + 1;
  uint32_t width = ri->width;
  bool expand = t & PNG_EXPAND, strip = t & PNG_STRIP_16, grey_to_rgb = t & PNG_GRAY_TO_RGB,
       filler = t & PNG_FILLER;
  bool after = png_ptr->flags & PNG_FLAG_FILLER_AFTER;
  bool keyed = expand && png_ptr->num_trans != 0;  // tRNS becomes alpha
  uint8_t fill = png_ptr->filler;

  switch (ri->color_type) {
    case PNG_COLOR_TYPE_PALETTE: {
      if (!expand || png_ptr->num_trans != 0 || !filler) return false;
      unsigned entries = png_ptr->palette != nullptr ? png_ptr->num_palette : 0;
      switch (ri->bit_depth) {
        case 1:
          palette_to_filled<1>(row, width, png_ptr->palette, entries, fill, after);
          break;
        case 2:
          palette_to_filled<2>(row, width, png_ptr->palette, entries, fill, after);
          break;
        case 4:
          palette_to_filled<4>(row, width, png_ptr->palette, entries, fill, after);
          break;
        case 8:
          palette_to_filled<8>(row, width, png_ptr->palette, entries, fill, after);
          break;
        default:
          return false;
      }
      describe(ri, PNG_COLOR_TYPE_RGB, 4, 4);
      return true;
    }

    case PNG_COLOR_TYPE_GRAY:
      if (!grey_to_rgb) return false;
      if (ri->bit_depth < 8) {
        // Below 8 bits only the expansion makes 8-bit samples of them.
        if (!expand || (!keyed && !filler)) return false;
        uint32_t key = png_ptr->trans_values.gray;
        switch (ri->bit_depth) {
          case 1:
            low_grey_to_rgba<1>(row, width, fill, after, keyed, key);
            break;
          case 2:
            low_grey_to_rgba<2>(row, width, fill, after, keyed, key);
            break;
          case 4:
            low_grey_to_rgba<4>(row, width, fill, after, keyed, key);
            break;
          default:
            return false;
        }
        describe(ri, keyed ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, 4, 4);
        return true;
      }
      if (ri->bit_depth != 8 && !(ri->bit_depth == 16 && strip)) return false;
      if (keyed) {
        uint32_t key = png_ptr->trans_values.gray;
        if (ri->bit_depth == 8)
          keyed_grey_to_rgba<1>(row, width, key);
        else
          keyed_grey_to_rgba<2>(row, width, key);
        describe(ri, PNG_COLOR_TYPE_RGB_ALPHA, 4, 4);
      } else if (filler) {
        if (ri->bit_depth == 8)
          grey_to_filled<1>(row, width, fill, after);
        else
          grey_to_filled<2>(row, width, fill, after);
        describe(ri, PNG_COLOR_TYPE_RGB, 4, 4);
      } else {
        if (ri->bit_depth != 16) return false;  // grey 8 to RGB is one pass already
        grey16_to_rgb8(row, width);
        describe(ri, PNG_COLOR_TYPE_RGB, 3, 3);
      }
      return true;

    case PNG_COLOR_TYPE_GRAY_ALPHA:
      if (ri->bit_depth != 16 || !strip || !grey_to_rgb) return false;
      grey_alpha16_to_rgba8(row, width);
      describe(ri, PNG_COLOR_TYPE_RGB_ALPHA, 4, 4);
      return true;

    case PNG_COLOR_TYPE_RGB:
      if (ri->bit_depth == 8 && filler && !keyed) {
        rgb8_to_filled(row, width, fill, after);
        describe(ri, PNG_COLOR_TYPE_RGB, 4, 4);
        return true;
      }
      if (ri->bit_depth != 16 || !strip) return false;
      if (keyed) {
        keyed_rgb16_to_rgba8(row, width, png_ptr->trans_values);
        describe(ri, PNG_COLOR_TYPE_RGB_ALPHA, 4, 4);
      } else {
        if (!filler) return false;  // stripping alone is one pass already
        rgb16_to_filled(row, width, fill, after);
        describe(ri, PNG_COLOR_TYPE_RGB, 4, 4);
      }
      return true;

    default:
      return false;
  }
}
