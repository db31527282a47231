// pngrtran.cpp: read transformations: the requests, the description update, the row pipeline
// and the format steps (expansion, unpacking, unshifting, 16-to-8, grey to RGB, filler).
#include <bit>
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

// ---- the steps in order, and the walk over their layouts ----------------------------------------

namespace {

using vorlix::ReadStep;

// Rows of a palette file get their gamma, background and shift corrections in the palette at the
// set-up, so those steps leave its expanded rows alone instead of correcting them twice; once
// composited, the palette is opaque and expands without alpha.
bool palette_file(const png_struct *png_ptr) {
  return png_ptr->color_type == PNG_COLOR_TYPE_PALETTE;
}

int expansion_alphas(const png_struct *png_ptr) {
  return (png_ptr->transformations & PNG_BACKGROUND) ? 0 : png_ptr->num_trans;
}

const png_color_16 *transparent_colour(const png_struct *png_ptr) {
  return png_ptr->num_trans != 0 ? &png_ptr->trans_values : nullptr;
}

// The one ordered list of the pipeline's steps: calls `visit` with each step that is requested
// and whose condition holds, in the order the steps run. The row pipeline runs them; the walk
// only works out what they do to a row's layout.
template <class Visit>
inline void each_step(const png_struct *png_ptr, Visit &&visit) {
  const uint32_t t = png_ptr->transformations;
  const bool pf = palette_file(png_ptr);
  if (t & PNG_EXPAND) visit(vorlix::kStepExpand);
  if ((t & PNG_BACKGROUND) && !pf) visit(vorlix::kStepBackground);
  if ((t & PNG_GAMMA) && !(t & PNG_BACKGROUND) && !pf) visit(vorlix::kStepGamma);
  if (t & PNG_STRIP_16) visit(vorlix::kStepStrip16);
  if (t & PNG_DITHER) visit(vorlix::kStepDither);
  if (t & PNG_INVERT_MONO) visit(vorlix::kStepInvert);
  if ((t & PNG_SHIFT) && !pf) visit(vorlix::kStepShift);
  if (t & PNG_PACKING) visit(vorlix::kStepUnpack);
  if (t & PNG_BGR) visit(vorlix::kStepBgr);
  if (t & PNG_GRAY_TO_RGB) visit(vorlix::kStepGrayToRgb);
  if (t & PNG_SWAP) visit(vorlix::kStepSwap);
  if (t & PNG_FILLER) visit(vorlix::kStepFiller);
}

void run_step(png_struct *png_ptr, ReadStep step, png_row_info *ri, uint8_t *row) {
  switch (step) {
    case vorlix::kStepExpand:
      if (ri->color_type == PNG_COLOR_TYPE_PALETTE) {
        const vorlix::PaletteEntries pal = vorlix::expansion_palette(png_ptr);
        png_do_expand_palette(ri, row, pal.entries, int(pal.count), png_ptr->trans,
                              expansion_alphas(png_ptr));
      } else {
        png_do_expand(ri, row, transparent_colour(png_ptr));
      }
      return;
    case vorlix::kStepBackground:
      png_do_background(ri, row, transparent_colour(png_ptr), &png_ptr->background,
                        &png_ptr->background_linear, png_ptr->gamma_table,
                        png_ptr->gamma_from_linear, png_ptr->gamma_to_linear,
                        png_ptr->gamma16_table, png_ptr->gamma16_from_linear,
                        png_ptr->gamma16_to_linear, png_ptr->gamma_shift);
      return;
    case vorlix::kStepGamma:
      png_do_gamma(ri, row, png_ptr->gamma_table, png_ptr->gamma16_table, png_ptr->gamma_shift);
      return;
    case vorlix::kStepStrip16:
      png_do_chop(ri, row);
      return;
    case vorlix::kStepDither:
      png_do_dither(ri, row, png_ptr->dither_lookup, png_ptr->dither_index);
      return;
    case vorlix::kStepInvert:
      png_do_invert(ri, row);
      return;
    case vorlix::kStepShift:
      png_do_unshift(ri, row, &png_ptr->shift);
      return;
    case vorlix::kStepUnpack:
      png_do_unpack(ri, row);
      return;
    case vorlix::kStepBgr:
      png_do_bgr(ri, row);
      return;
    case vorlix::kStepGrayToRgb:
      png_do_gray_to_rgb(ri, row);
      return;
    case vorlix::kStepSwap:
      png_do_swap(ri, row);
      return;
    case vorlix::kStepFiller:
      png_do_read_filler(ri, row, png_ptr->filler, png_ptr->flags);
      return;
    case vorlix::kStepCount:
      return;
  }
}

bool is_grey(const png_row_info *ri) { return !(ri->color_type & PNG_COLOR_MASK_COLOR); }

// What a step does to the layout, and whether it changes the row. Steps that keep the layout say
// exactly when they touch a row where the one-pass chains depend on it (byte order, channel
// order, inversion) and otherwise that they may.
bool layout_step(const png_struct *png_ptr, ReadStep step, png_row_info *ri) {
  switch (step) {
    case vorlix::kStepExpand:
      if (ri->color_type == PNG_COLOR_TYPE_PALETTE)
        return vorlix::layout_expand_palette(ri, expansion_alphas(png_ptr));
      return vorlix::layout_expand(ri, transparent_colour(png_ptr) != nullptr);
    case vorlix::kStepBackground:
      return vorlix::layout_background(ri);
    case vorlix::kStepStrip16:
      return vorlix::layout_chop(ri);
    case vorlix::kStepDither:
      return vorlix::layout_dither(ri, png_ptr->dither_lookup, png_ptr->dither_index);
    case vorlix::kStepInvert:
      return ri->color_type == PNG_COLOR_TYPE_GRAY && ri->bit_depth == 1;
    case vorlix::kStepUnpack:
      return vorlix::layout_unpack(ri);
    case vorlix::kStepBgr:
      return !is_grey(ri) && ri->color_type != PNG_COLOR_TYPE_PALETTE &&
             (ri->bit_depth == 8 || ri->bit_depth == 16);
    case vorlix::kStepGrayToRgb:
      return vorlix::layout_gray_to_rgb(ri);
    case vorlix::kStepSwap:
      return ri->bit_depth == 16;
    case vorlix::kStepFiller:
      return vorlix::layout_filler(ri);
    case vorlix::kStepGamma:
    case vorlix::kStepShift:
      return true;
    case vorlix::kStepCount:
      break;
  }
  return false;
}

}  // namespace

vorlix::LayoutWalk vorlix::walk_layout(const png_struct *png_ptr, const png_row_info &start) {
  LayoutWalk w{start, 0, start.pixel_depth};
  each_step(png_ptr, [&](ReadStep step) {
    if (layout_step(png_ptr, step, &w.end)) w.acting |= 1u << step;
    if (w.end.pixel_depth > w.widest_depth) w.widest_depth = w.end.pixel_depth;
  });
  return w;
}

png_row_info vorlix::file_row(const png_struct *png_ptr, uint32_t width) {
  png_row_info ri;
  ri.width = width;
  ri.color_type = png_ptr->color_type;
  ri.bit_depth = png_ptr->bit_depth;
  ri.channels = png_ptr->channels;
  ri.pixel_depth = png_ptr->pixel_depth;
  ri.rowbytes = uint32_t(vorlix::row_bytes(width, png_ptr->pixel_depth));
  return ri;
}

// ---- description update -----------------------------------------------------------------------

// The rows the caller receives are full-width rows at the end of the walk.
void png_read_transform_info(png_struct *png_ptr, png_info *info_ptr) {
  if (png_ptr == nullptr || info_ptr == nullptr) return;
  const uint32_t t = png_ptr->transformations;
  const png_row_info end =
      vorlix::walk_layout(png_ptr, vorlix::file_row(png_ptr, info_ptr->width)).end;
  info_ptr->color_type = end.color_type;
  info_ptr->bit_depth = end.bit_depth;
  info_ptr->channels = end.channels;
  info_ptr->pixel_depth = end.pixel_depth;
  // The row set-up refused images whose widest transformed row does not fit in 32 bits.
  info_ptr->rowbytes = uint32_t(vorlix::row_bytes(info_ptr->width, end.pixel_depth));
  if (t & (PNG_EXPAND | PNG_BACKGROUND)) info_ptr->num_trans = 0;
  if (t & PNG_BACKGROUND) info_ptr->background = png_ptr->background;
}

// ---- pipeline ---------------------------------------------------------------------------------

void vorlix::plan_read_transformations(const png_struct *png_ptr, const png_row_info &start,
                                       TransformPlan *plan) {
  plan->steps = 0;
  if (!choose_fast_chain(png_ptr, start, &plan->chain))
    each_step(png_ptr, [&](ReadStep step) { plan->steps |= 1u << step; });
  plan->made = true;
}

namespace {

void run_plan(png_struct *png_ptr, const vorlix::TransformPlan *plan) {
  png_row_info *ri = &png_ptr->row_info;
  uint8_t *row = png_ptr->row_buf + 1;
  if (plan->chain.kernel != nullptr) return vorlix::run_fast_chain(png_ptr, &plan->chain, row, row);
  for (uint32_t steps = plan->steps; steps != 0; steps &= steps - 1)
    run_step(png_ptr, ReadStep(std::countr_zero(steps)), ri, row);
}

}  // namespace

// The rows of an image run the plan of its row set-up; a row of a context without one (the tests
// run the steps on rows of their own) gets a plan of its own.
void png_do_read_transformations(png_struct *png_ptr) {
  const vorlix::ContextState *st = vorlix::state(png_ptr);
  if (st != nullptr && st->plan.transform.made) return run_plan(png_ptr, &st->plan.transform);
  vorlix::TransformPlan plan;
  vorlix::plan_read_transformations(png_ptr, png_ptr->row_info, &plan);
  run_plan(png_ptr, &plan);
}

// ---- format steps -----------------------------------------------------------------------------

namespace {

void set_layout(png_row_info *ri, uint8_t color_type, uint8_t bit_depth, uint8_t channels) {
  ri->color_type = color_type;
  ri->bit_depth = bit_depth;
  ri->channels = channels;
  ri->pixel_depth = uint8_t(bit_depth * channels);
  ri->rowbytes = uint32_t(vorlix::row_bytes(ri->width, ri->pixel_depth));
}

bool packed_depth(unsigned depth) { return depth == 1 || depth == 2 || depth == 4; }

// Samples of 1, 2 or 4 bits become bytes.
void to_bytes(png_row_info *ri) {
  ri->bit_depth = 8;
  ri->pixel_depth = uint8_t(8 * ri->channels);
  ri->rowbytes = uint32_t(uint64_t(ri->width) * ri->channels);
}

}  // namespace

// The layout rules of the steps that change a row's layout: each steps and the walk take them
// from here.

bool vorlix::layout_expand_palette(png_row_info *ri, int num_trans) {
  if (ri->color_type != PNG_COLOR_TYPE_PALETTE) return false;
  if (!packed_depth(ri->bit_depth) && ri->bit_depth != 8) return false;
  if (num_trans > 0)
    set_layout(ri, PNG_COLOR_TYPE_RGB_ALPHA, 8, 4);
  else
    set_layout(ri, PNG_COLOR_TYPE_RGB, 8, 3);
  return true;
}

bool vorlix::layout_expand(png_row_info *ri, bool keyed) {
  if (ri->color_type == PNG_COLOR_TYPE_GRAY) {
    bool changed = false;
    if (ri->bit_depth < 8) {
      if (!packed_depth(ri->bit_depth)) return false;
      ri->bit_depth = 8;
      ri->pixel_depth = 8;
      ri->rowbytes = ri->width;
      changed = true;
    }
    if (keyed && (ri->bit_depth == 8 || ri->bit_depth == 16)) {
      set_layout(ri, PNG_COLOR_TYPE_GRAY_ALPHA, ri->bit_depth, 2);
      changed = true;
    }
    return changed;
  }
  if (ri->color_type == PNG_COLOR_TYPE_RGB && keyed &&
      (ri->bit_depth == 8 || ri->bit_depth == 16)) {
    set_layout(ri, PNG_COLOR_TYPE_RGB_ALPHA, ri->bit_depth, 4);
    return true;
  }
  return false;
}

bool vorlix::layout_unpack(png_row_info *ri) {
  if (!packed_depth(ri->bit_depth)) return false;
  to_bytes(ri);
  return true;
}

bool vorlix::layout_chop(png_row_info *ri) {
  if (ri->bit_depth != 16) return false;
  to_bytes(ri);
  return true;
}

bool vorlix::layout_gray_to_rgb(png_row_info *ri) {
  if (ri->color_type & PNG_COLOR_MASK_COLOR) return false;
  const bool alpha = ri->color_type & PNG_COLOR_MASK_ALPHA;
  if (alpha != (ri->channels == 2)) return false;
  if (ri->bit_depth != 8 && ri->bit_depth != 16) return false;
  set_layout(ri, uint8_t(ri->color_type | PNG_COLOR_MASK_COLOR), ri->bit_depth,
             uint8_t(ri->channels + 2));
  return true;
}

bool vorlix::layout_filler(png_row_info *ri) {
  if (ri->color_type != PNG_COLOR_TYPE_RGB || ri->bit_depth != 8 || ri->channels != 3) return false;
  ri->channels = 4;
  ri->pixel_depth = 32;
  ri->rowbytes = uint32_t(uint64_t(ri->width) * 4);
  return true;
}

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
  png_row_info out = *row_info;
  if (!vorlix::layout_expand_palette(&out, num_trans)) return;
  const uint32_t width = row_info->width;
  spread(row, width, row_info->bit_depth, 1);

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
  }
  *row_info = out;
}

void png_do_expand(png_row_info *row_info, uint8_t *row, const png_color_16 *trans_value) {
  if (row_info == nullptr || row == nullptr) return;
  png_row_info out = *row_info;
  if (!vorlix::layout_expand(&out, trans_value != nullptr)) return;
  const uint32_t width = row_info->width;

  if (row_info->color_type == PNG_COLOR_TYPE_GRAY) {
    uint32_t gray = trans_value != nullptr ? trans_value->gray : 0;
    if (row_info->bit_depth < 8) {
      // The scaling to the full 8-bit range is what sets expansion apart from unpacking.
      const unsigned scale = 255 / ((1u << row_info->bit_depth) - 1);
      spread(row, width, row_info->bit_depth, scale);
      gray *= scale;
    }
    if (out.color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
      if (out.bit_depth == 8)
        add_key_alpha<1, 1>(row, width, &gray);
      else
        add_key_alpha<1, 2>(row, width, &gray);
    }
  } else {
    const uint32_t key[3] = {trans_value->red, trans_value->green, trans_value->blue};
    if (out.bit_depth == 8)
      add_key_alpha<3, 1>(row, width, key);
    else
      add_key_alpha<3, 2>(row, width, key);
  }
  *row_info = out;
}

void png_do_unpack(png_row_info *row_info, uint8_t *row) {
  if (row_info == nullptr || row == nullptr) return;
  png_row_info out = *row_info;
  if (!vorlix::layout_unpack(&out)) return;
  spread(row, out.rowbytes, row_info->bit_depth, 1);
  *row_info = out;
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
  if (row_info == nullptr || row == nullptr) return;
  png_row_info out = *row_info;
  if (!vorlix::layout_chop(&out)) return;
  for (uint32_t i = 0; i < out.rowbytes; ++i) row[i] = row[2 * size_t(i)];
  *row_info = out;
}

namespace {

// Pixels are widened in place from the last one down. GCC 12 at -O2 reads a 4-byte pixel
// (16-bit grey with alpha) with an 8-byte load that starts at the pixel before it, which for the
// first pixel is before the row; so that pixel is widened on its own, after the loop.
template <unsigned Bytes, bool Alpha>
void grey_to_rgb(uint8_t *row, uint32_t width) {
  constexpr unsigned in = Bytes * (Alpha ? 2 : 1);
  constexpr unsigned out = Bytes * (Alpha ? 4 : 3);
  constexpr uint32_t first = in == 4 ? 1 : 0;  // pixels the loop leaves
  for (uint32_t i = width; i-- > first;) {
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
  if (first != 0 && width != 0) {
    uint8_t p[in];
    std::memcpy(p, row, in);
    for (unsigned c = 0; c < 3; ++c) std::memcpy(row + c * Bytes, p, Bytes);
    if (Alpha) std::memcpy(row + 3 * Bytes, p + Bytes, Bytes);
  }
}

}  // namespace

void png_do_gray_to_rgb(png_row_info *row_info, uint8_t *row) {
  if (row_info == nullptr || row == nullptr) return;
  png_row_info out = *row_info;
  if (!vorlix::layout_gray_to_rgb(&out)) return;
  const bool alpha = row_info->channels == 2;
  const uint32_t width = row_info->width;
  if (row_info->bit_depth == 8) {
    if (alpha)
      grey_to_rgb<1, true>(row, width);
    else
      grey_to_rgb<1, false>(row, width);
  } else {
    if (alpha)
      grey_to_rgb<2, true>(row, width);
    else
      grey_to_rgb<2, false>(row, width);
  }
  *row_info = out;
}

void png_do_read_filler(png_row_info *row_info, uint8_t *row, uint8_t filler, uint32_t flags) {
  if (row_info == nullptr || row == nullptr) return;
  png_row_info out = *row_info;
  if (!vorlix::layout_filler(&out)) return;
  const uint32_t width = row_info->width;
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
  *row_info = out;
}
