// pngwtran.cpp: the write-side row steps that bring the caller's row layout to the file's
// (filler removal, packing, significant-bit widening), and the order in which all run.
#include "../internal.h"

namespace {

// Widens a sample holding `bits` significant low bits to `depth` bits by repeating the bit
// pattern downwards (abcde -> abcdeabc at depth 8). Callers guarantee bits >= 1, which ends the
// term sequence; more bits than the depth only shifts right.
constexpr uint32_t widen(uint32_t v, int depth, int bits) {
  uint32_t out = 0;
  for (int j = depth - bits; j > -bits; j -= bits) {
    if (j > 0)
      out |= v << j;
    else if (-j < 32)
      out |= v >> -j;
  }
  return out & ((1u << depth) - 1);
}

static_assert(widen(0x1f, 8, 5) == 0xff && widen(0x10, 8, 5) == 0x84);
static_assert(widen(0x3ff, 16, 10) == 0xffff && widen(0x200, 16, 10) == 0x8020);

// Rows of 1, 2 or 4 bits are widened a byte at a time; right-shifted terms are masked so that no
// bit crosses into the neighbouring sample of the same byte.
uint8_t widen_packed_byte(uint8_t v, int depth, int bits) {
  unsigned mask = 0xff;
  if (depth == 2 && bits == 1) mask = 0x55;
  if (depth == 4 && bits == 3) mask = 0x11;
  unsigned out = 0;
  for (int j = depth - bits; j > -bits; j -= bits) {
    if (j > 0)
      out |= (unsigned(v) << j) & 0xff;
    else if (-j < 8)
      out |= (unsigned(v) >> -j) & mask;
  }
  return uint8_t(out);
}

}  // namespace

void png_do_write_filler(png_row_info *row_info, uint8_t *row, uint32_t flags) {
  if (row_info == nullptr || row == nullptr) return;
  // A filler request made before the header was written leaves 3-byte pixels (the header
  // resets the caller's layout); only rows that really carry the filler byte are compacted.
  if (row_info->color_type != PNG_COLOR_TYPE_RGB || row_info->bit_depth != 8 ||
      row_info->channels != 4)
    return;
  const uint8_t *in = row + ((flags & PNG_FLAG_FILLER_AFTER) ? 0 : 1);
  uint8_t *out = row;
  for (uint32_t i = 0; i < row_info->width; ++i, in += 4, out += 3) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
  }
  row_info->channels = 3;
  row_info->pixel_depth = 24;
  row_info->rowbytes = row_info->width * 3;
}

void png_do_pack(png_row_info *row_info, uint8_t *row, uint32_t bit_depth) {
  if (row_info == nullptr || row == nullptr) return;
  if (row_info->bit_depth != 8 || row_info->channels != 1) return;
  if (bit_depth == 1 || bit_depth == 2 || bit_depth == 4) {
    const unsigned mask = (1u << bit_depth) - 1;
    const unsigned top = 8 - bit_depth;
    uint8_t *out = row;
    unsigned acc = 0;
    unsigned shift = top;
    for (uint32_t i = 0; i < row_info->width; ++i) {
      unsigned value = bit_depth == 1 ? (row[i] != 0) : (row[i] & mask);
      acc |= value << shift;
      if (shift == 0) {
        *out++ = uint8_t(acc);
        acc = 0;
        shift = top;
      } else {
        shift -= bit_depth;
      }
    }
    if (shift != top) *out = uint8_t(acc);
  }
  row_info->bit_depth = uint8_t(bit_depth);
  row_info->pixel_depth = uint8_t(bit_depth * row_info->channels);
  row_info->rowbytes = uint32_t(vorlix::row_bytes(row_info->width, row_info->pixel_depth));
}

// A channel whose significant-bit count is 0 cannot be widened (the repetition would never end)
// and is left as the caller gave it.
void png_do_shift(png_row_info *row_info, uint8_t *row, const png_color_8 *bit_depth) {
  if (row_info == nullptr || row == nullptr || bit_depth == nullptr) return;
  if (row_info->color_type == PNG_COLOR_TYPE_PALETTE) return;

  int bits[4];
  int count = 0;
  if (row_info->color_type & PNG_COLOR_MASK_COLOR) {
    bits[count++] = bit_depth->red;
    bits[count++] = bit_depth->green;
    bits[count++] = bit_depth->blue;
  } else {
    bits[count++] = bit_depth->gray;
  }
  if (row_info->color_type & PNG_COLOR_MASK_ALPHA) bits[count++] = bit_depth->alpha;

  const int depth = row_info->bit_depth;
  if (depth < 8) {
    if (bits[0] == 0 || count != 1) return;
    uint8_t table[256];
    for (unsigned v = 0; v < 256; ++v) table[v] = widen_packed_byte(uint8_t(v), depth, bits[0]);
    for (uint32_t i = 0; i < row_info->rowbytes; ++i) row[i] = table[row[i]];
    return;
  }

  const unsigned pixel_bytes = row_info->pixel_depth / 8u;
  if (depth == 8) {
    if (unsigned(count) > pixel_bytes) return;
    uint8_t tables[4][256];
    for (int c = 0; c < count; ++c)
      for (unsigned v = 0; v < 256; ++v)
        tables[c][v] = bits[c] == 0 ? uint8_t(v) : uint8_t(widen(v, 8, bits[c]));
    for (uint32_t i = 0; i < row_info->width; ++i, row += pixel_bytes)
      for (int c = 0; c < count; ++c) row[c] = tables[c][row[c]];
  } else if (depth == 16) {
    if (unsigned(count) * 2 > pixel_bytes) return;
    for (uint32_t i = 0; i < row_info->width; ++i, row += pixel_bytes) {
      for (int c = 0; c < count; ++c) {
        if (bits[c] == 0) continue;
        uint8_t *s = row + 2 * c;
        uint32_t v = widen(uint32_t(s[0]) << 8 | s[1], 16, bits[c]);
        s[0] = uint8_t(v >> 8);
        s[1] = uint8_t(v);
      }
    }
  }
}

void png_do_write_transformations(png_struct *png_ptr) {
  if (png_ptr == nullptr || png_ptr->row_buf == nullptr) return;
  png_row_info *row_info = &png_ptr->row_info;
  uint8_t *row = png_ptr->row_buf + 1;
  const uint32_t t = png_ptr->transformations;
  if (t & PNG_FILLER) png_do_write_filler(row_info, row, png_ptr->flags);
  if (t & PNG_PACKING) png_do_pack(row_info, row, png_ptr->bit_depth);
  // The significant-bit counts are per channel of the file, and the widening reads 16-bit
  // samples most significant byte first: the samples are put in file order before they are
  // shifted.
  if (t & PNG_SWAP) png_do_swap(row_info, row);
  if (t & PNG_BGR) png_do_bgr(row_info, row);
  if (t & PNG_SHIFT) png_do_shift(row_info, row, &png_ptr->shift);
  if (t & PNG_INVERT_MONO) png_do_invert(row_info, row);
}
