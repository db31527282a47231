// pngrinterlace.cpp: widening the rows of Adam7 passes to image width and merging rows into the
// caller's buffers by the pass masks.
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORLIX_X86 1
#endif

#include "../internal.h"

using vorlix::row_bytes;

// ---- interlace --------------------------------------------------------------------------------

namespace {

// Widens packed pixels of `Depth` bits (1, 2 or 4), right to left, replacing only the bit
// field of each destination pixel.
// The bytes past the pass row that the widened row reaches are cleared first: pixels are then
// only ever merged into bytes that hold data, and the bits past the widened row's last pixel,
// which a display row receives with the last whole byte, are zeros rather than whatever the
// buffer held.
template <unsigned Depth>
void widen_packed(uint8_t *row, uint32_t width, uint32_t inc) {
  const uint64_t have = row_bytes(width, Depth), need = row_bytes(uint64_t(width) * inc, Depth);
  if (need > have) std::memset(row + have, 0, size_t(need - have));
  for (uint64_t i = width; i-- > 0;) {
    const unsigned v = vorlix::packed_sample<Depth>(row, i);
    for (uint64_t j = i * inc + inc; j-- > i * inc;) vorlix::put_packed_sample(row, j, Depth, v);
  }
}

template <unsigned Bytes>
void widen_bytes(uint8_t *row, uint32_t width, uint32_t inc) {
  for (uint64_t i = width; i-- > 0;) {
    uint8_t pixel[Bytes];
    std::memcpy(pixel, row + i * Bytes, Bytes);
    for (uint64_t j = i * inc + inc; j-- > i * inc;) std::memcpy(row + j * Bytes, pixel, Bytes);
  }
}

// Puts pass pixel c at image column start + c * Inc.
template <unsigned Bytes, unsigned Inc>
void scatter_bytes(uint8_t *row, const uint8_t *src, uint32_t width, uint32_t start) {
  uint8_t *dst = row + size_t(start) * Bytes;
  for (uint32_t c = 0; c < width; ++c)
    std::memcpy(dst + size_t(c) * Inc * Bytes, src + size_t(c) * Bytes, Bytes);
}

template <unsigned Bytes>
void scatter_bytes(uint8_t *row, const uint8_t *src, uint32_t width, uint32_t start, uint32_t inc) {
  if (inc == 8)
    scatter_bytes<Bytes, 8>(row, src, width, start);
  else if (inc == 4)
    scatter_bytes<Bytes, 4>(row, src, width, start);
  else
    scatter_bytes<Bytes, 2>(row, src, width, start);
}

#ifdef VORLIX_X86
// One-byte pixels of a pass whose columns lie Inc = 2 or 4 apart, 16 at a time: pixel c goes to
// byte c * Inc from `dst` (the pass's first column), the first byte of a lane of Inc bytes whose
// others are kept. A block of 16 pixels touches 16 * Inc bytes, up to Inc - 1 beyond its last
// pixel's column, so the blocks stop before the row's last pixel (whose column is in the image
// row) and the rest goes through the byte loop. Returns the pixels done.
template <unsigned Inc>
uint32_t scatter_bytes_sse2(uint8_t *dst, const uint8_t *src, uint32_t width) {
  static_assert(Inc == 2 || Inc == 4);
  const uint32_t blocks = width > 0 ? (width - 1) / 16 : 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i keep = Inc == 2 ? _mm_set1_epi16(int16_t(0xff00)) : _mm_set1_epi32(~0xff);
  for (uint32_t k = 0; k < blocks; ++k) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + size_t(k) * 16));
    __m128i lanes[Inc] = {_mm_unpacklo_epi8(s, zero), _mm_unpackhi_epi8(s, zero)};
    if constexpr (Inc == 4) {
      const __m128i lo = lanes[0], hi = lanes[1];
      lanes[0] = _mm_unpacklo_epi16(lo, zero);
      lanes[1] = _mm_unpackhi_epi16(lo, zero);
      lanes[2] = _mm_unpacklo_epi16(hi, zero);
      lanes[3] = _mm_unpackhi_epi16(hi, zero);
    }
    __m128i *d = reinterpret_cast<__m128i *>(dst + size_t(k) * 16 * Inc);
    for (unsigned j = 0; j < Inc; ++j)
      _mm_storeu_si128(d + j, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(d + j), keep), lanes[j]));
  }
  return blocks * 16;
}
#endif

// The one-byte pixels of a pass; with vectors where their columns lie 2 or 4 apart.
template <bool Vectors>
void scatter_bytes1(uint8_t *row, const uint8_t *src, uint32_t width, uint32_t start,
                    uint32_t inc) {
#ifdef VORLIX_X86
  if constexpr (Vectors) {
    if (inc == 2 || inc == 4) {
      uint8_t *dst = row + start;
      const uint32_t done = inc == 2 ? scatter_bytes_sse2<2>(dst, src, width)
                                     : scatter_bytes_sse2<4>(dst, src, width);
      for (uint32_t c = done; c < width; ++c) dst[size_t(c) * inc] = src[c];
      return;
    }
  }
#endif
  scatter_bytes<1>(row, src, width, start, inc);
}

template <unsigned Depth>
void scatter_packed(uint8_t *row, const uint8_t *src, uint32_t width, uint32_t start,
                    uint32_t inc) {
  for (uint32_t c = 0; c < width; ++c)
    vorlix::put_packed_sample(row, start + uint64_t(c) * inc, Depth,
                              vorlix::packed_sample<Depth>(src, c));
}

template <unsigned Depth>
void combine_packed(uint8_t *dst, const uint8_t *src, uint32_t width, unsigned mask_bits) {
  for (uint32_t i = 0; i < width; ++i)
    if (mask_bits & (0x80u >> (i & 7)))
      vorlix::put_packed_sample(dst, i, Depth, vorlix::packed_sample<Depth>(src, i));
}

}  // namespace

void png_do_read_interlace(png_row_info *row_info, uint8_t *row, int pass) {
  if (row_info == nullptr || row == nullptr || pass < 0 || pass > 5) return;
  uint32_t inc = uint32_t(png_pass_inc[pass]);
  uint32_t w = row_info->width;
  switch (row_info->pixel_depth) {
    case 1:
      widen_packed<1>(row, w, inc);
      break;
    case 2:
      widen_packed<2>(row, w, inc);
      break;
    case 4:
      widen_packed<4>(row, w, inc);
      break;
    case 8:
      widen_bytes<1>(row, w, inc);
      break;
    case 16:
      widen_bytes<2>(row, w, inc);
      break;
    case 24:
      widen_bytes<3>(row, w, inc);
      break;
    case 32:
      widen_bytes<4>(row, w, inc);
      break;
    case 48:
      widen_bytes<6>(row, w, inc);
      break;
    case 64:
      widen_bytes<8>(row, w, inc);
      break;
    default:
      return;
  }
  row_info->width = w * inc;
  row_info->rowbytes = uint32_t(row_bytes(row_info->width, row_info->pixel_depth));
}

// The pixels are the row_info's: after the transformations and any widening. A pass row read
// without interlace handling is narrower than the image, and only its own pixels are copied.
void vorlix::combine_row(const png_struct *png_ptr, const uint8_t *src, uint8_t *row, int mask) {
  const unsigned depth = png_ptr->row_info.pixel_depth;
  const uint32_t width =
      png_ptr->row_info.width < png_ptr->width ? png_ptr->row_info.width : png_ptr->width;
  if (mask == 0xff) {
    std::memcpy(row, src, size_t(row_bytes(width, depth)));
    return;
  }
  switch (depth) {
    case 1:
      combine_packed<1>(row, src, width, unsigned(mask));
      return;
    case 2:
      combine_packed<2>(row, src, width, unsigned(mask));
      return;
    case 4:
      combine_packed<4>(row, src, width, unsigned(mask));
      return;
    default:
      break;
  }
  const size_t bytes = depth / 8;
  for (uint32_t i = 0; i < width; ++i) {
    if (mask & (0x80 >> (i & 7)))
      std::memcpy(row + size_t(i) * bytes, src + size_t(i) * bytes, bytes);
  }
}

// The pixels of the pass row go to their own columns of the image row; the others are left as
// they are. This is what widening the pass row and merging it by the pass's mask gives, without
// the widening.
namespace {

template <bool Vectors>
void scatter_at(const png_row_info *ri, const uint8_t *src, uint8_t *row, int pass) {
  const uint32_t start = uint32_t(png_pass_start[pass]), inc = uint32_t(png_pass_inc[pass]);
  const uint32_t width = ri->width;
  if (inc == 1) {
    std::memcpy(row, src, size_t(row_bytes(width, ri->pixel_depth)));
    return;
  }
  switch (ri->pixel_depth) {
    case 1:
      return scatter_packed<1>(row, src, width, start, inc);
    case 2:
      return scatter_packed<2>(row, src, width, start, inc);
    case 4:
      return scatter_packed<4>(row, src, width, start, inc);
    case 8:
      return scatter_bytes1<Vectors>(row, src, width, start, inc);
    case 16:
      return scatter_bytes<2>(row, src, width, start, inc);
    case 24:
      return scatter_bytes<3>(row, src, width, start, inc);
    case 32:
      return scatter_bytes<4>(row, src, width, start, inc);
    case 48:
      return scatter_bytes<6>(row, src, width, start, inc);
    case 64:
      return scatter_bytes<8>(row, src, width, start, inc);
    default:
      return;
  }
}

}  // namespace

vorlix::ScatterKernel vorlix::scatter_kernel() {
  return vorlix::simd_level() >= vorlix::kSimdSse2 ? scatter_at<true> : scatter_at<false>;
}

void vorlix::scatter_pass_row(const png_row_info *ri, const uint8_t *src, uint8_t *row, int pass) {
  scatter_kernel()(ri, src, row, pass);
}

void png_combine_row(png_struct *png_ptr, uint8_t *row, int mask) {
  vorlix::combine_row(png_ptr, png_ptr->row_buf + 1, row, mask);
}
