// pngrtran.cpp: read transformations: the requests, the description update, the row pipeline
// and the format steps (expansion, unpacking, unshifting, 16-to-8, grey to RGB, filler).
#include <cstring>

#include "../internal.h"

namespace {

// The row buffers are sized at the row set-up for the requests made until then; a request
// that came later would make rows the buffers were not sized for, so it is refused.
bool too_late(png_struct *png_ptr) {
  if (!(png_ptr->flags & PNG_FLAG_ROWS_STARTED)) return false;
  png_warning(png_ptr, "Transformation requested after the row set-up ignored");
  return true;
}

}  // namespace

// ---- requests ---------------------------------------------------------------------------------

VORLIX_API void png_set_expand(png_struct *png_ptr) {
  if (too_late(png_ptr)) return;
  png_ptr->transformations |= PNG_EXPAND;
}

VORLIX_API void png_set_gray_to_rgb(png_struct *png_ptr) {
  if (too_late(png_ptr)) return;
  png_ptr->transformations |= PNG_GRAY_TO_RGB;
}

VORLIX_API void png_set_strip_16(png_struct *png_ptr) {
  if (too_late(png_ptr)) return;
  png_ptr->transformations |= PNG_STRIP_16;
}

VORLIX_API void png_set_gamma(png_struct *png_ptr, double screen_gamma, double file_gamma) {
  if (too_late(png_ptr)) return;
  png_ptr->transformations |= PNG_GAMMA;
  png_ptr->screen_gamma = float(screen_gamma);
  png_ptr->gamma = float(file_gamma);
}

VORLIX_API void png_set_background(png_struct *png_ptr, const png_color_16 *background_color,
                                   int background_gamma_code, int need_expand,
                                   double background_gamma) {
  if (too_late(png_ptr)) return;
  png_ptr->transformations |= PNG_BACKGROUND;
  png_ptr->background = *background_color;
  png_ptr->background_gamma_type = uint8_t(background_gamma_code);
  png_ptr->background_gamma = float(background_gamma);
  if (need_expand) png_ptr->transformations |= PNG_BACKGROUND_EXPAND;
}

// ---- description update -----------------------------------------------------------------------

void png_read_transform_info(png_struct *png_ptr, png_info *info_ptr) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  uint32_t t = png_ptr->transformations;

  if (t & PNG_EXPAND) {
    if (info_ptr->color_type == PNG_COLOR_TYPE_PALETTE) {
      info_ptr->color_type =
          png_ptr->num_trans != 0 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
      info_ptr->bit_depth = 8;
    } else {
      if (png_ptr->num_trans != 0) info_ptr->color_type |= PNG_COLOR_MASK_ALPHA;
      if (info_ptr->bit_depth < 8) info_ptr->bit_depth = 8;
    }
    info_ptr->num_trans = 0;
  }

  if (t & PNG_BACKGROUND) {
    info_ptr->color_type &= uint8_t(~PNG_COLOR_MASK_ALPHA);
    info_ptr->num_trans = 0;
    info_ptr->background = png_ptr->background;
  }

  if ((t & PNG_STRIP_16) && info_ptr->bit_depth == 16) info_ptr->bit_depth = 8;

  if ((t & PNG_DITHER) &&
      (info_ptr->color_type == PNG_COLOR_TYPE_RGB ||
       info_ptr->color_type == PNG_COLOR_TYPE_RGB_ALPHA) &&
      png_ptr->dither_lookup != nullptr && info_ptr->bit_depth == 8)
    info_ptr->color_type = PNG_COLOR_TYPE_PALETTE;

  if ((t & PNG_PACKING) && info_ptr->bit_depth < 8) info_ptr->bit_depth = 8;

  // The grey-to-RGB step converts only 8- and 16-bit rows, so packed grey stays grey here too:
  // the description must match the rows the caller receives.
  if ((t & PNG_GRAY_TO_RGB) && !(info_ptr->color_type & PNG_COLOR_MASK_COLOR) &&
      info_ptr->bit_depth >= 8)
    info_ptr->color_type |= PNG_COLOR_MASK_COLOR;

  uint8_t channels = vorlix::channels_of(info_ptr->color_type);
  if ((t & PNG_FILLER) && info_ptr->color_type == PNG_COLOR_TYPE_RGB && info_ptr->bit_depth == 8)
    channels = 4;
  info_ptr->channels = channels;
  info_ptr->pixel_depth = uint8_t(info_ptr->bit_depth * channels);
  // The row set-up refused images whose widest transformed row does not fit in 32 bits.
  info_ptr->rowbytes = uint32_t(vorlix::row_bytes(info_ptr->width, info_ptr->pixel_depth));
}

// ---- pipeline ---------------------------------------------------------------------------------

void png_do_read_transformations(png_struct *png_ptr) {
  if (vorlix::do_fast_chain(png_ptr)) return;
  png_row_info *ri = &png_ptr->row_info;
  uint8_t *row = png_ptr->row_buf + 1;
  uint32_t t = png_ptr->transformations;
  const png_color_16 *trans_values = png_ptr->num_trans != 0 ? &png_ptr->trans_values : nullptr;
  // A palette image gets its gamma, background and shift corrections in the palette itself at
  // the set-up, so its expanded rows skip those steps instead of being corrected twice; once
  // composited, the palette is opaque and expands without alpha.
  const bool palette_file = png_ptr->color_type == PNG_COLOR_TYPE_PALETTE;

  if (t & PNG_EXPAND) {
    if (ri->color_type == PNG_COLOR_TYPE_PALETTE)
      png_do_expand_palette(ri, row, png_ptr->palette, png_ptr->num_palette, png_ptr->trans,
                            (t & PNG_BACKGROUND) ? 0 : png_ptr->num_trans);
    else
      png_do_expand(ri, row, trans_values);
  }
  if ((t & PNG_BACKGROUND) && !palette_file)
    png_do_background(ri, row, trans_values, &png_ptr->background, &png_ptr->background_linear,
                      png_ptr->gamma_table, png_ptr->gamma_from_linear, png_ptr->gamma_to_linear,
                      png_ptr->gamma16_table, png_ptr->gamma16_from_linear,
                      png_ptr->gamma16_to_linear, png_ptr->gamma_shift);
  if ((t & PNG_GAMMA) && !(t & PNG_BACKGROUND) && !palette_file)
    png_do_gamma(ri, row, png_ptr->gamma_table, png_ptr->gamma16_table, png_ptr->gamma_shift);
  if (t & PNG_STRIP_16) png_do_chop(ri, row);
  if (t & PNG_DITHER) png_do_dither(ri, row, png_ptr->dither_lookup, png_ptr->dither_index);
  if (t & PNG_INVERT_MONO) png_do_invert(ri, row);
  if ((t & PNG_SHIFT) && !palette_file) png_do_unshift(ri, row, &png_ptr->shift);
  if (t & PNG_PACKING) png_do_unpack(ri, row);
  if (t & PNG_BGR) png_do_bgr(ri, row);
  if (t & PNG_GRAY_TO_RGB) png_do_gray_to_rgb(ri, row);
  if (t & PNG_SWAP) png_do_swap(ri, row);
  if (t & PNG_FILLER) png_do_read_filler(ri, row, png_ptr->filler, png_ptr->flags);
}

// ---- format steps -----------------------------------------------------------------------------

namespace {

using vorlix::packed_sample;

// Spreads `count` packed samples into one byte each, from the last backwards so that the
// output may overwrite the input; `scale` maps a sample onto the byte's range (1 keeps it).
template <unsigned Depth>
void spread_packed(uint8_t *row, uint32_t count, unsigned scale) {
  for (uint32_t i = count; i-- > 0;) row[i] = uint8_t(packed_sample<Depth>(row, i) * scale);
}

void spread(uint8_t *row, uint32_t count, unsigned depth, unsigned scale) {
  switch (depth) {
    case 1:
      spread_packed<1>(row, count, scale);
      break;
    case 2:
      spread_packed<2>(row, count, scale);
      break;
    case 4:
      spread_packed<4>(row, count, scale);
      break;
    default:
      break;
  }
}

void set_layout(png_row_info *ri, uint8_t color_type, uint8_t bit_depth, uint8_t channels) {
  ri->color_type = color_type;
  ri->bit_depth = bit_depth;
  ri->channels = channels;
  ri->pixel_depth = uint8_t(bit_depth * channels);
  ri->rowbytes = uint32_t(vorlix::row_bytes(ri->width, ri->pixel_depth));
}

// Appends an alpha sample to every pixel of `Channels` samples of `Bytes` bytes each, from the
// last pixel backwards; the alpha is 0 where the pixel equals `key`, full elsewhere.
template <unsigned Channels, unsigned Bytes>
void add_key_alpha(uint8_t *row, uint32_t width, const uint32_t *key) {
  constexpr unsigned in = Channels * Bytes;
  constexpr unsigned out = in + Bytes;
  for (uint32_t i = width; i-- > 0;) {
    const uint8_t *s = row + size_t(i) * in;
    uint8_t *d = row + size_t(i) * out;
    bool transparent = true;
    for (unsigned c = 0; c < Channels; ++c) {
      uint32_t v = Bytes == 2 ? uint32_t(s[2 * c] << 8 | s[2 * c + 1]) : s[c];
      if (v != key[c]) transparent = false;
    }
    uint8_t alpha = transparent ? 0 : 0xff;
    for (unsigned b = 0; b < Bytes; ++b) d[in + b] = alpha;
    std::memmove(d, s, in);
  }
}

}  // namespace

void png_do_expand_palette(png_row_info *row_info, uint8_t *row, const png_color *palette,
                           int num_palette, const uint8_t *trans, int num_trans) {
  if (row_info == nullptr || row == nullptr) return;
  if (row_info->color_type != PNG_COLOR_TYPE_PALETTE) return;
  uint32_t width = row_info->width;

  if (row_info->bit_depth < 8) {
    if (row_info->bit_depth != 1 && row_info->bit_depth != 2 && row_info->bit_depth != 4) return;
    spread(row, width, row_info->bit_depth, 1);
    row_info->bit_depth = 8;
    row_info->pixel_depth = 8;
    row_info->rowbytes = width;
  }
  if (row_info->bit_depth != 8) return;

  // An index past the palette (a damaged file) becomes opaque black, or takes its alpha from
  // the tRNS bytes when they reach that far; nothing is read outside either array.
  unsigned entries = palette != nullptr && num_palette > 0 ? unsigned(num_palette) : 0;
  unsigned alphas = trans != nullptr && num_trans > 0 ? unsigned(num_trans) : 0;
  if (num_trans > 0) {
    for (uint32_t i = width; i-- > 0;) {
      unsigned k = row[i];
      uint8_t *d = row + size_t(i) * 4;
      uint8_t alpha = k < alphas ? trans[k] : 0xff;
      if (k < entries) {
        d[0] = palette[k].red;
        d[1] = palette[k].green;
        d[2] = palette[k].blue;
      } else {
        d[0] = d[1] = d[2] = 0;
      }
      d[3] = alpha;
    }
    set_layout(row_info, PNG_COLOR_TYPE_RGB_ALPHA, 8, 4);
  } else {
    for (uint32_t i = width; i-- > 0;) {
      unsigned k = row[i];
      uint8_t *d = row + size_t(i) * 3;
      if (k < entries) {
        d[0] = palette[k].red;
        d[1] = palette[k].green;
        d[2] = palette[k].blue;
      } else {
        d[0] = d[1] = d[2] = 0;
      }
    }
    set_layout(row_info, PNG_COLOR_TYPE_RGB, 8, 3);
  }
}

void png_do_expand(png_row_info *row_info, uint8_t *row, const png_color_16 *trans_value) {
  if (row_info == nullptr || row == nullptr) return;
  uint32_t width = row_info->width;

  if (row_info->color_type == PNG_COLOR_TYPE_GRAY) {
    uint32_t gray = trans_value != nullptr ? trans_value->gray : 0;
    if (row_info->bit_depth < 8) {
      unsigned scale;
      switch (row_info->bit_depth) {
        case 1:
          scale = 255;
          break;
        case 2:
          scale = 85;
          break;
        case 4:
          scale = 17;
          break;
        default:
          return;
      }
      spread(row, width, row_info->bit_depth, scale);
      gray *= scale;
      row_info->bit_depth = 8;
      row_info->pixel_depth = 8;
      row_info->rowbytes = width;
    }
    if (trans_value == nullptr) return;
    if (row_info->bit_depth == 8)
      add_key_alpha<1, 1>(row, width, &gray);
    else if (row_info->bit_depth == 16)
      add_key_alpha<1, 2>(row, width, &gray);
    else
      return;
    set_layout(row_info, PNG_COLOR_TYPE_GRAY_ALPHA, row_info->bit_depth, 2);
  } else if (row_info->color_type == PNG_COLOR_TYPE_RGB && trans_value != nullptr) {
    uint32_t key[3] = {trans_value->red, trans_value->green, trans_value->blue};
    if (row_info->bit_depth == 8)
      add_key_alpha<3, 1>(row, width, key);
    else if (row_info->bit_depth == 16)
      add_key_alpha<3, 2>(row, width, key);
    else
      return;
    set_layout(row_info, PNG_COLOR_TYPE_RGB_ALPHA, row_info->bit_depth, 4);
  }
}

void png_do_unpack(png_row_info *row_info, uint8_t *row) {
  if (row_info == nullptr || row == nullptr) return;
  unsigned depth = row_info->bit_depth;
  if (depth != 1 && depth != 2 && depth != 4) return;
  uint32_t samples = uint32_t(uint64_t(row_info->width) * row_info->channels);
  spread(row, samples, depth, 1);
  row_info->bit_depth = 8;
  row_info->pixel_depth = uint8_t(8 * row_info->channels);
  row_info->rowbytes = samples;
}

void png_do_unshift(png_row_info *row_info, uint8_t *row, const png_color_8 *sig_bits) {
  if (row_info == nullptr || row == nullptr || sig_bits == nullptr) return;
  if (row_info->color_type == PNG_COLOR_TYPE_PALETTE) return;
  int depth = row_info->bit_depth;
  if (depth != 2 && depth != 4 && depth != 8 && depth != 16) return;

  int shift[4];
  unsigned n = 0;
  if (row_info->color_type & PNG_COLOR_MASK_COLOR) {
    shift[n++] = depth - sig_bits->red;
    shift[n++] = depth - sig_bits->green;
    shift[n++] = depth - sig_bits->blue;
  } else {
    shift[n++] = depth - sig_bits->gray;
  }
  if (row_info->color_type & PNG_COLOR_MASK_ALPHA) shift[n++] = depth - sig_bits->alpha;

  bool any = false;
  for (unsigned c = 0; c < n; ++c) {
    if (shift[c] <= 0) shift[c] = 0;
    if (shift[c] > 0) any = true;
  }
  if (!any) return;

  uint32_t width = row_info->width;
  switch (depth) {
    case 2:
      for (uint32_t i = 0; i < row_info->rowbytes; ++i) row[i] = uint8_t((row[i] >> 1) & 0x55);
      break;
    case 4: {
      unsigned s = unsigned(shift[0]);
      uint8_t mask = uint8_t(((0xf0u >> s) & 0xf0u) | (0x0fu >> s));
      for (uint32_t i = 0; i < row_info->rowbytes; ++i) row[i] = uint8_t((row[i] >> s) & mask);
      break;
    }
    case 8:
      for (uint32_t i = 0; i < width; ++i) {
        uint8_t *p = row + size_t(i) * row_info->channels;
        for (unsigned c = 0; c < n && c < row_info->channels; ++c) p[c] = uint8_t(p[c] >> shift[c]);
      }
      break;
    case 16:
      for (uint32_t i = 0; i < width; ++i) {
        uint8_t *p = row + size_t(i) * row_info->channels * 2;
        for (unsigned c = 0; c < n && c < row_info->channels; ++c) {
          unsigned v = unsigned(p[2 * c] << 8 | p[2 * c + 1]) >> shift[c];
          p[2 * c] = uint8_t(v >> 8);
          p[2 * c + 1] = uint8_t(v);
        }
      }
      break;
  }
}

void png_do_chop(png_row_info *row_info, uint8_t *row) {
  if (row_info == nullptr || row == nullptr || row_info->bit_depth != 16) return;
  uint32_t samples = uint32_t(uint64_t(row_info->width) * row_info->channels);
  for (uint32_t i = 0; i < samples; ++i) row[i] = row[2 * size_t(i)];
  row_info->bit_depth = 8;
  row_info->pixel_depth = uint8_t(8 * row_info->channels);
  row_info->rowbytes = samples;
}

namespace {

template <unsigned Bytes, bool Alpha>
void grey_to_rgb(uint8_t *row, uint32_t width) {
  constexpr unsigned in = Bytes * (Alpha ? 2 : 1);
  constexpr unsigned out = Bytes * (Alpha ? 4 : 3);
  for (uint32_t i = width; i-- > 0;) {
    const uint8_t *s = row + size_t(i) * in;
    uint8_t *d = row + size_t(i) * out;
    uint8_t g[Bytes], a[Bytes];
    std::memcpy(g, s, Bytes);
    if (Alpha) std::memcpy(a, s + Bytes, Bytes);
    std::memcpy(d, g, Bytes);
    std::memcpy(d + Bytes, g, Bytes);
    std::memcpy(d + 2 * Bytes, g, Bytes);
    if (Alpha) std::memcpy(d + 3 * Bytes, a, Bytes);
  }
}

}  // namespace

void png_do_gray_to_rgb(png_row_info *row_info, uint8_t *row) {
  if (row_info == nullptr || row == nullptr) return;
  if (row_info->color_type & PNG_COLOR_MASK_COLOR) return;
  bool alpha = row_info->color_type & PNG_COLOR_MASK_ALPHA;
  if (alpha != (row_info->channels == 2)) return;
  uint32_t width = row_info->width;
  if (row_info->bit_depth == 8) {
    if (alpha)
      grey_to_rgb<1, true>(row, width);
    else
      grey_to_rgb<1, false>(row, width);
  } else if (row_info->bit_depth == 16) {
    if (alpha)
      grey_to_rgb<2, true>(row, width);
    else
      grey_to_rgb<2, false>(row, width);
  } else {
    return;
  }
  set_layout(row_info, uint8_t(row_info->color_type | PNG_COLOR_MASK_COLOR), row_info->bit_depth,
             uint8_t(row_info->channels + 2));
}

void png_do_read_filler(png_row_info *row_info, uint8_t *row, uint8_t filler, uint32_t flags) {
  if (row_info == nullptr || row == nullptr) return;
  if (row_info->color_type != PNG_COLOR_TYPE_RGB || row_info->bit_depth != 8 ||
      row_info->channels != 3)
    return;
  uint32_t width = row_info->width;
  if (flags & PNG_FLAG_FILLER_AFTER) {
    for (uint32_t i = width; i-- > 0;) {
      const uint8_t *s = row + size_t(i) * 3;
      uint8_t *d = row + size_t(i) * 4;
      uint8_t r = s[0], g = s[1], b = s[2];
      d[0] = r;
      d[1] = g;
      d[2] = b;
      d[3] = filler;
    }
  } else {
    for (uint32_t i = width; i-- > 0;) {
      const uint8_t *s = row + size_t(i) * 3;
      uint8_t *d = row + size_t(i) * 4;
      uint8_t r = s[0], g = s[1], b = s[2];
      d[0] = filler;
      d[1] = r;
      d[2] = g;
      d[3] = b;
    }
  }
  row_info->channels = 4;
  row_info->pixel_depth = 32;
  row_info->rowbytes = uint32_t(uint64_t(width) * 4);
}
