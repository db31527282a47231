// pngrcolor.cpp: colour work on read: the one-time set-up of background, gamma tables and
// palette, gamma correction and background compositing.
//
// Everything expensive (every pow(), every table) happens once per image in the set-up; the row
// steps only look values up and never allocate (they are not even given the context).
#include <cmath>
#include <cstring>

#include "../internal.h"

namespace {

// ---- numbers ---------------------------------------------------------------------------------

// Truncates x to an integer in 0..max. Non-positive or absurd gammas make pow() return 0,
// infinities or NaN; clamping here is what keeps every table entry (and every bound derived
// from one) inside its range whatever the gammas are.
uint32_t clamp_level(double x, uint32_t max) {
  if (!(x > 0.0)) return 0;  // also NaN
  if (x >= double(max)) return max;
  return uint32_t(x);
}

// The corrected level of fraction f (0..1) of full scale `max` under exponent g, rounded.
uint32_t corrected(double f, double g, uint32_t max) {
  return clamp_level(std::pow(f, g) * double(max) + 0.5, max);
}

constexpr uint32_t low_byte(uint32_t v) { return v & 0xffu; }

inline uint32_t get16(const uint8_t *p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline void put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// A 16-bit table distinguishes the high byte fully and the top (8 - shift) bits of the low byte.
inline uint32_t look16(uint16_t *const *table, uint32_t v, int shift) {
  return table[(v & 0xffu) >> shift][v >> 8];
}

// ---- gamma tables ----------------------------------------------------------------------------

uint8_t *build_table8(png_struct *png_ptr, double g) {
  auto *table = static_cast<uint8_t *>(png_large_malloc(png_ptr, 256));
  for (uint32_t i = 0; i < 256; ++i) table[i] = uint8_t(corrected(i / 255.0, g, 255));
  return table;
}

// Allocates the row array of a 16-bit table and stores it in `*slot` at once, rows still null,
// so that an allocation failure while the rows are filled leaves a table that
// png_read_destroy can free row by row.
uint16_t **attach_table16(png_struct *png_ptr, uint16_t ***slot, uint32_t rows) {
  auto *table = static_cast<uint16_t **>(png_large_malloc(png_ptr, rows * sizeof(uint16_t *)));
  std::memset(table, 0, rows * sizeof(uint16_t *));
  *slot = table;
  return table;
}

// Row i stands for the low byte (i * step) / 16; column j for the high byte j. At shift 1 and 2
// the last rows stand for low bytes a little above 255, so the top column could compute a value
// above 65535: clamp_level limits it rather than letting the store wrap it to a dark value.
void build_table16(png_struct *png_ptr, uint16_t ***slot, int shift, double g) {
  const uint32_t rows = 1u << (8 - shift);
  uint16_t **table = attach_table16(png_ptr, slot, rows);
  for (uint32_t i = 0; i < rows; ++i) {
    table[i] = static_cast<uint16_t *>(png_large_malloc(png_ptr, 256 * sizeof(uint16_t)));
    const uint32_t base = shift < 8 ? (i * png_gamma16_row_step[shift]) / 16 : 0;
    for (uint32_t j = 0; j < 256; ++j)
      table[i][j] = uint16_t(corrected((base + 256.0 * j) / 65535.0, g, 65535));
  }
}

// The table for rows that are cut to 8 bits afterwards: only the output level matters, so the
// correction is inverted at the 256 output levels (256 pow() calls) and the samples between two
// level boundaries all get that level in both bytes. Index j is the sample shifted right by
// `shift`; it lives in row j mod n, column j / n, where look16 finds it.
void build_inverted_table16(png_struct *png_ptr, int shift, double exponent) {
  const uint32_t rows = 1u << (8 - shift);
  const uint32_t entries = rows * 256;
  uint16_t **table = attach_table16(png_ptr, &png_ptr->gamma16_table, rows);
  for (uint32_t i = 0; i < rows; ++i)
    table[i] = static_cast<uint16_t *>(png_large_malloc(png_ptr, 256 * sizeof(uint16_t)));

  uint32_t last = 0;
  for (uint32_t level = 0; level < 256; ++level) {
    // A zero or negative exponent would put the bound at or past the end of the table.
    const uint32_t bound =
        clamp_level(std::pow((level + 0.5) / 256.0, exponent) * entries, entries - 1);
    if (bound < last) continue;
    for (uint32_t j = last; j <= bound; ++j) table[j % rows][j / rows] = uint16_t(level * 257);
    last = bound + 1;
  }
  for (uint32_t j = last; j < entries; ++j) table[j % rows][j / rows] = 65535;
}

// ---- background compositing -------------------------------------------------------------------

// The tables one sample width blends with; `gamma` alone corrects opaque samples, the linear
// pair is needed for partial alpha.
struct Tables {
  const uint8_t *gamma;
  const uint8_t *from_linear;
  const uint8_t *to_linear;
  uint16_t *const *gamma16;
  uint16_t *const *from_linear16;
  uint16_t *const *to_linear16;
  int shift;
};

template <bool Wide>
inline uint32_t read_sample(const uint8_t *p) {
  if constexpr (Wide)
    return get16(p);
  else
    return *p;
}

template <bool Wide>
inline void write_sample(uint8_t *p, uint32_t v) {
  if constexpr (Wide)
    put16(p, v);
  else
    *p = uint8_t(v);
}

// Gamma-corrects one opaque sample when the table for this width exists.
template <bool Wide>
inline uint32_t correct_sample(uint32_t v, const Tables &t) {
  if constexpr (Wide)
    return t.gamma16 != nullptr ? look16(t.gamma16, v, t.shift) : v;
  else
    return t.gamma != nullptr ? t.gamma[v] : v;
}

// Flattens grey-alpha (Colours 1) or RGB-alpha (Colours 3) pixels onto the background and drops
// the alpha sample. The output pixel is narrower than the input one and starts no later, so
// writing forward never overtakes unread input.
template <bool Wide, unsigned Colours>
void composite_alpha(uint8_t *row, uint32_t width, const uint32_t bg[3], const uint32_t bgl[3],
                     const Tables &t) {
  constexpr uint32_t bytes = Wide ? 2 : 1;
  constexpr uint32_t full = Wide ? 65535 : 255;
  const bool linear = Wide ? (t.gamma16 && t.from_linear16 && t.to_linear16)
                           : (t.gamma && t.from_linear && t.to_linear);
  const uint8_t *in = row;
  uint8_t *out = row;
  for (uint32_t x = 0; x < width; ++x, in += (Colours + 1) * bytes, out += Colours * bytes) {
    const uint32_t a = read_sample<Wide>(in + Colours * bytes);
    for (unsigned c = 0; c < Colours; ++c) {
      const uint32_t v = read_sample<Wide>(in + c * bytes);
      uint32_t result;
      if (a == full) {
        result = linear ? correct_sample<Wide>(v, t) : v;
      } else if (a == 0) {
        result = bg[c];
      } else if (linear) {
        // Partial alpha blends light, not encoded values: into linear light, mix with the
        // linear background, back to the screen. The sum stays within 32 bits because the two
        // weights add up to `full`.
        uint32_t lin, w;
        if constexpr (Wide) {
          lin = look16(t.to_linear16, v, t.shift);
          w = (lin * a + bgl[c] * (full - a) + full / 2) / full;
          result = look16(t.from_linear16, w, t.shift);
        } else {
          lin = t.to_linear[v];
          w = (lin * a + bgl[c] * (full - a) + full / 2) / full;
          result = t.from_linear[w];
        }
      } else {
        result = (v * a + bg[c] * (full - a) + full / 2) / full;
      }
      write_sample<Wide>(out + c * bytes, result);
    }
  }
}

// Replaces the pixels equal to the transparent colour by the background and gamma-corrects the
// others, for grey (Colours 1) and RGB (Colours 3) rows of 8 or 16 bits.
template <bool Wide, unsigned Colours>
void replace_transparent(uint8_t *row, uint32_t width, const png_color_16 *trans,
                         const uint32_t bg[3], const Tables &t) {
  constexpr uint32_t bytes = Wide ? 2 : 1;
  uint32_t key[3] = {0, 0, 0};
  if (trans != nullptr) {
    if constexpr (Colours == 1) {
      key[0] = trans->gray;
    } else {
      key[0] = trans->red;
      key[1] = trans->green;
      key[2] = trans->blue;
    }
  }
  for (uint32_t x = 0; x < width; ++x, row += Colours * bytes) {
    bool transparent = trans != nullptr;
    for (unsigned c = 0; transparent && c < Colours; ++c)
      transparent = read_sample<Wide>(row + c * bytes) == key[c];
    for (unsigned c = 0; c < Colours; ++c) {
      uint8_t *p = row + c * bytes;
      write_sample<Wide>(p, transparent ? bg[c] : correct_sample<Wide>(read_sample<Wide>(p), t));
    }
  }
}

// Grey rows of 1, 2 or 4 bits: only transparent pixels change. The background level is masked
// to the pixel's depth so that a level that does not fit cannot spill into the pixels to its
// left in the same byte.
void replace_transparent_packed(uint8_t *row, uint32_t width, uint32_t depth,
                                const png_color_16 *trans, uint32_t bg_gray) {
  if (trans == nullptr) return;
  const uint32_t fill = bg_gray & ((1u << depth) - 1);
  for (uint32_t x = 0; x < width; ++x)
    if (vorlix::packed_sample(row, x, depth) == trans->gray)
      vorlix::put_packed_sample(row, x, depth, fill);
}

// ---- gamma row step ---------------------------------------------------------------------------

// Corrects the first `colours` samples of every pixel of `stride` samples.
template <bool Wide>
void correct_row(uint8_t *row, uint32_t width, unsigned stride, unsigned colours, const Tables &t) {
  constexpr uint32_t bytes = Wide ? 2 : 1;
  for (uint32_t x = 0; x < width; ++x, row += stride * bytes) {
    for (unsigned c = 0; c < colours; ++c) {
      uint8_t *p = row + c * bytes;
      write_sample<Wide>(p, correct_sample<Wide>(read_sample<Wide>(p), t));
    }
  }
}

// ---- palette set-up ---------------------------------------------------------------------------

inline uint8_t &channel(png_color &c, int k) { return k == 0 ? c.red : k == 1 ? c.green : c.blue; }

inline uint16_t bg_channel(const png_color_16 &c, int k) {
  return k == 0 ? c.red : k == 1 ? c.green : c.blue;
}

inline uint16_t &bg_channel(png_color_16 &c, int k) {
  return k == 0 ? c.red : k == 1 ? c.green : c.blue;
}

// Converts a background value of full scale m from one space to another by exponent g. The
// result is stored in 16 bits; limiting it there (not at m) keeps a caller's level that is
// larger than m, such as an 8-bit level given without need_expand for a 4-bit grey file, close
// to what the formula gives.
uint16_t convert_background(uint32_t b, double m, double g) {
  return uint16_t(clamp_level(m * std::pow(b / m, g) + 0.5, 65535));
}

}  // namespace

// ---- set-up -----------------------------------------------------------------------------------

namespace {

// The palette work of the set-up is done on the palette the rows are expanded from.
bool has_palette(const png_struct *png_ptr) {
  return png_ptr->color_type == PNG_COLOR_TYPE_PALETTE &&
         vorlix::expansion_palette(png_ptr).entries != nullptr;
}

// A background given in the file's own format (need_expand) is brought to that of the expanded
// rows: a grey level scaled to 8 bits, a palette index replaced by its colour.
void background_to_row_format(png_struct *png_ptr) {
  png_color_16 &bg = png_ptr->background;
  if (png_ptr->color_type == PNG_COLOR_TYPE_GRAY) {
    // Masked first: a level that does not fit the depth would otherwise scale past 8 bits.
    switch (png_ptr->bit_depth) {
      case 1:
        bg.gray = uint16_t((bg.gray & 0x1) * 255);
        break;
      case 2:
        bg.gray = uint16_t((bg.gray & 0x3) * 85);
        break;
      case 4:
        bg.gray = uint16_t((bg.gray & 0xf) * 17);
        break;
      default:
        break;
    }
    bg.red = bg.green = bg.blue = bg.gray;
  } else if (png_ptr->color_type == PNG_COLOR_TYPE_PALETTE) {
    // An index past the palette (only a caller can give one; the bKGD reader checks its own)
    // leaves the colour the caller gave.
    const vorlix::PaletteEntries pal = vorlix::expansion_palette(png_ptr);
    if (pal.entries != nullptr && bg.index < pal.count) {
      const png_color &c = pal.entries[bg.index];
      bg.red = c.red;
      bg.green = c.green;
      bg.blue = c.blue;
    }
  }
}

// The exponents that take a background given in the space its gamma code names into linear
// light (`g`) and into the screen's space (`gs`). A code that names no space (none, or one this
// library does not know) has the colour used as given: it is shown unchanged where alpha is 0,
// which makes it a colour of the screen's space, so its linear value is the screen's and partial
// alpha blends towards that same colour.
void background_exponents(const png_struct *png_ptr, double *g, double *gs) {
  const double file_gamma = png_ptr->gamma;
  const double screen_gamma = png_ptr->screen_gamma;
  switch (png_ptr->background_gamma_type) {
    case PNG_BACKGROUND_GAMMA_FILE:
      *g = 1.0 / file_gamma;
      *gs = 1.0 / (file_gamma * screen_gamma);
      return;
    case PNG_BACKGROUND_GAMMA_UNIQUE:
      *g = 1.0 / double(png_ptr->background_gamma);
      *gs = 1.0 / (double(png_ptr->background_gamma) * screen_gamma);
      return;
    default:  // the screen's, named or implied
      *g = screen_gamma;
      *gs = 1.0;
      return;
  }
}

// The background of a grey or colour image, given in the space its gamma code names, moved into
// linear light (background_linear) and into the screen's space (background).
void background_gamma(png_struct *png_ptr) {
  png_color_16 &bg = png_ptr->background;
  // The level is on the scale of the rows it is composited into: 8 bits for grey of 1, 2 or 4
  // bits that is expanded (whether the level was scaled up above or given for the expanded
  // rows), the file's depth otherwise.
  const bool eight_bit_rows =
      (png_ptr->transformations & (PNG_EXPAND | PNG_BACKGROUND_EXPAND)) && png_ptr->bit_depth < 8;
  const int depth = eight_bit_rows ? 8 : png_ptr->bit_depth;
  const double m = double((1u << depth) - 1);
  double g, gs;
  background_exponents(png_ptr, &g, &gs);
  if (png_ptr->color_type & PNG_COLOR_MASK_COLOR) {
    for (int k = 0; k < 3; ++k) {
      const uint32_t b = bg_channel(bg, k);
      bg_channel(png_ptr->background_linear, k) = convert_background(b, m, g);
      bg_channel(bg, k) = convert_background(b, m, gs);
    }
  } else {
    const uint32_t b = bg.gray;
    png_ptr->background_linear.gray = convert_background(b, m, g);
    bg.gray = convert_background(b, m, gs);
  }
}

// Flattens the palette's transparent entries onto the background. With gamma correction the
// blend is made in linear light and every entry is corrected; without it opaque entries stay.
void composite_palette(png_struct *png_ptr) {
  const vorlix::PaletteEntries pal = vorlix::expansion_palette(png_ptr);
  png_color *palette = pal.entries;
  const png_color_16 &bg = png_ptr->background;
  const uint32_t num_palette = pal.count;
  const uint32_t num_trans = png_ptr->trans != nullptr ? png_ptr->num_trans : 0;
  if (png_ptr->transformations & PNG_GAMMA) {
    const uint8_t *gt = png_ptr->gamma_table;
    const uint8_t *to_lin = png_ptr->gamma_to_linear;
    const uint8_t *from_lin = png_ptr->gamma_from_linear;
    if (gt == nullptr || to_lin == nullptr || from_lin == nullptr) return;
    // The background is converted by its gamma code as an 8-bit colour image's is, so that a
    // picture composites alike stored with a palette and with alpha. Its low byte is taken (a
    // caller's value above 255 has no meaning here), and the results stay within 255: the
    // linear value indexes the 256-entry table below.
    double g, gs;
    background_exponents(png_ptr, &g, &gs);
    uint32_t b[3], b_lin[3];
    for (int k = 0; k < 3; ++k) {
      const uint32_t raw = low_byte(bg_channel(bg, k));
      b[k] = corrected(raw / 255.0, gs, 255);
      b_lin[k] = corrected(raw / 255.0, g, 255);
    }
    for (uint32_t i = 0; i < num_palette; ++i) {
      const uint32_t a = i < num_trans ? png_ptr->trans[i] : 255;
      for (int k = 0; k < 3; ++k) {
        uint8_t &v = channel(palette[i], k);
        if (a == 0)
          v = uint8_t(b[k]);
        else if (a < 255)
          v = from_lin[(a * to_lin[v] + (255 - a) * b_lin[k] + 127) / 255];
        else
          v = gt[v];
      }
    }
    return;
  }
  uint32_t b[3];
  for (int k = 0; k < 3; ++k) b[k] = low_byte(bg_channel(bg, k));
  for (uint32_t i = 0; i < num_trans && i < num_palette; ++i) {
    const uint32_t a = png_ptr->trans[i];
    if (a == 255) continue;
    for (int k = 0; k < 3; ++k) {
      uint8_t &v = channel(palette[i], k);
      v = a == 0 ? uint8_t(b[k]) : uint8_t((a * v + (255 - a) * b[k] + 127) / 255);
    }
  }
}

void palette_gamma(png_struct *png_ptr) {
  const uint8_t *gt = png_ptr->gamma_table;
  if (gt == nullptr) return;
  const vorlix::PaletteEntries pal = vorlix::expansion_palette(png_ptr);
  for (uint32_t i = 0; i < pal.count; ++i)
    for (int k = 0; k < 3; ++k) channel(pal.entries[i], k) = gt[channel(pal.entries[i], k)];
}

// The palette is shifted by the file's significant bits, not the caller's. A count of 0 (no
// sBIT) says nothing about the channel, which is left as it is.
void palette_shift(png_struct *png_ptr) {
  const png_color_8 &sig = png_ptr->sig_bit;
  int shift[3] = {sig.red != 0 ? 8 - sig.red : 0, sig.green != 0 ? 8 - sig.green : 0,
                  sig.blue != 0 ? 8 - sig.blue : 0};
  for (int &s : shift)
    if (s < 0 || s > 8) s = 0;
  const vorlix::PaletteEntries pal = vorlix::expansion_palette(png_ptr);
  for (uint32_t i = 0; i < pal.count; ++i)
    for (int k = 0; k < 3; ++k)
      channel(pal.entries[i], k) = uint8_t(channel(pal.entries[i], k) >> shift[k]);
}

}  // namespace

// The palette carries the corrections of palette images itself; png_do_read_transformations
// keeps the row steps away from expanded palette rows so they are not corrected again.
void png_init_read_transformations(png_struct *png_ptr) {
  const uint32_t tr = png_ptr->transformations;
  const bool palette_type = png_ptr->color_type == PNG_COLOR_TYPE_PALETTE;

  if (tr & PNG_BACKGROUND_EXPAND) background_to_row_format(png_ptr);
  // Without gamma correction the linear background is the background itself.
  png_ptr->background_linear = png_ptr->background;
  if (tr & PNG_GAMMA) png_build_gamma_table(png_ptr);

  if ((tr & PNG_BACKGROUND) && has_palette(png_ptr)) {
    composite_palette(png_ptr);
  } else if ((tr & PNG_BACKGROUND) && !palette_type) {
    if (tr & PNG_GAMMA) background_gamma(png_ptr);
  } else if (!(tr & PNG_BACKGROUND) && (tr & PNG_GAMMA) && has_palette(png_ptr)) {
    palette_gamma(png_ptr);
  }

  if ((tr & PNG_SHIFT) && has_palette(png_ptr)) palette_shift(png_ptr);
}

void png_build_gamma_table(png_struct *png_ptr) {
  const double file_gamma = png_ptr->gamma;
  const double screen_gamma = png_ptr->screen_gamma;
  const double product = file_gamma * screen_gamma;
  const bool background = png_ptr->transformations & PNG_BACKGROUND;

  if (png_ptr->bit_depth <= 8) {
    png_ptr->gamma_table = build_table8(png_ptr, 1.0 / product);
    if (background) {
      png_ptr->gamma_to_linear = build_table8(png_ptr, 1.0 / file_gamma);
      png_ptr->gamma_from_linear = build_table8(png_ptr, 1.0 / screen_gamma);
    }
    return;
  }

  const png_color_8 &sb = png_ptr->sig_bit;
  int sig = sb.gray;
  if (png_ptr->color_type & PNG_COLOR_MASK_COLOR) {
    sig = sb.red;
    if (sb.green > sig) sig = sb.green;
    if (sb.blue > sig) sig = sb.blue;
  }
  int shift = sig > 0 ? 16 - sig : 0;
  if ((png_ptr->transformations & PNG_STRIP_16) && shift < 5) shift = 5;
  if (shift < 0) shift = 0;
  if (shift > 8) shift = 8;
  // Set before any table exists: png_read_destroy frees the rows by this count.
  png_ptr->gamma_shift = shift;

  if ((png_ptr->transformations & PNG_STRIP_16) && !background) {
    build_inverted_table16(png_ptr, shift, product);
  } else {
    build_table16(png_ptr, &png_ptr->gamma16_table, shift, 1.0 / product);
    if (background) {
      build_table16(png_ptr, &png_ptr->gamma16_to_linear, shift, 1.0 / file_gamma);
      build_table16(png_ptr, &png_ptr->gamma16_from_linear, shift, 1.0 / screen_gamma);
    }
  }
}

// ---- row steps --------------------------------------------------------------------------------

void png_do_gamma(png_row_info *row_info, uint8_t *row, const uint8_t *gamma_table,
                  uint16_t *const *gamma16_table, int gamma_shift) {
  if (row_info == nullptr || row == nullptr || gamma_shift < 0 || gamma_shift > 8) return;
  const Tables t{gamma_table, nullptr, nullptr, gamma16_table, nullptr, nullptr, gamma_shift};
  unsigned stride, colours;
  switch (row_info->color_type) {
    case PNG_COLOR_TYPE_GRAY:
      stride = 1, colours = 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      stride = 2, colours = 1;
      break;
    case PNG_COLOR_TYPE_RGB:
      stride = 3, colours = 3;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      stride = 4, colours = 3;
      break;
    default:
      return;  // palette rows: the palette itself was corrected
  }
  if (row_info->bit_depth == 8 && gamma_table != nullptr)
    correct_row<false>(row, row_info->width, stride, colours, t);
  else if (row_info->bit_depth == 16 && gamma16_table != nullptr)
    correct_row<true>(row, row_info->width, stride, colours, t);
  // Grey rows of 1, 2 and 4 bits are corrected only once expanded to 8 bits.
}

// Compositing drops the alpha channel of 8- and 16-bit rows; it keeps the layout of the others,
// whose transparent pixels it replaces (of palette rows, the palette did that at the set-up).
bool vorlix::layout_background(png_row_info *ri) {
  if (ri->color_type == PNG_COLOR_TYPE_PALETTE) return false;
  if ((ri->color_type & PNG_COLOR_MASK_ALPHA) && (ri->bit_depth == 8 || ri->bit_depth == 16)) {
    ri->channels = uint8_t(ri->channels - 1);
    ri->pixel_depth = uint8_t(ri->channels * ri->bit_depth);
    ri->rowbytes = uint32_t(vorlix::row_bytes(ri->width, ri->pixel_depth));
    ri->color_type = uint8_t(ri->color_type & ~PNG_COLOR_MASK_ALPHA);
  }
  return true;
}

void png_do_background(png_row_info *row_info, uint8_t *row, const png_color_16 *trans_values,
                       const png_color_16 *background, const png_color_16 *background_linear,
                       const uint8_t *gamma_table, const uint8_t *gamma_from_linear,
                       const uint8_t *gamma_to_linear, uint16_t *const *gamma16_table,
                       uint16_t *const *gamma16_from_linear, uint16_t *const *gamma16_to_linear,
                       int gamma_shift) {
  if (row_info == nullptr || row == nullptr || background == nullptr) return;
  if (gamma_shift < 0 || gamma_shift > 8) {  // not a shift any 16-bit table was built with
    gamma_shift = 0;
    gamma16_table = gamma16_from_linear = gamma16_to_linear = nullptr;
  }
  if (background_linear == nullptr) background_linear = background;
  const Tables t{gamma_table,         gamma_from_linear, gamma_to_linear, gamma16_table,
                 gamma16_from_linear, gamma16_to_linear, gamma_shift};
  const uint32_t width = row_info->width;
  const bool wide = row_info->bit_depth == 16;
  const uint32_t keep = wide ? 0xffffu : 0xffu;  // 8-bit rows use the low byte
  const bool grey = !(row_info->color_type & PNG_COLOR_MASK_COLOR);
  uint32_t bg[3] = {0, 0, 0}, bgl[3] = {0, 0, 0};
  if (grey) {
    bg[0] = background->gray & keep;
    bgl[0] = background_linear->gray & keep;
  } else {
    for (int k = 0; k < 3; ++k) {
      bg[k] = bg_channel(*background, k) & keep;
      bgl[k] = bg_channel(*background_linear, k) & keep;
    }
  }

  switch (row_info->color_type) {
    case PNG_COLOR_TYPE_GRAY:
      if (row_info->bit_depth < 8)
        replace_transparent_packed(row, width, row_info->bit_depth, trans_values, background->gray);
      else if (wide)
        replace_transparent<true, 1>(row, width, trans_values, bg, t);
      else if (row_info->bit_depth == 8)
        replace_transparent<false, 1>(row, width, trans_values, bg, t);
      return;
    case PNG_COLOR_TYPE_RGB:
      if (wide)
        replace_transparent<true, 3>(row, width, trans_values, bg, t);
      else if (row_info->bit_depth == 8)
        replace_transparent<false, 3>(row, width, trans_values, bg, t);
      return;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      if (wide)
        composite_alpha<true, 1>(row, width, bg, bgl, t);
      else if (row_info->bit_depth == 8)
        composite_alpha<false, 1>(row, width, bg, bgl, t);
      else
        return;
      vorlix::layout_background(row_info);
      return;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      if (wide)
        composite_alpha<true, 3>(row, width, bg, bgl, t);
      else if (row_info->bit_depth == 8)
        composite_alpha<false, 3>(row, width, bg, bgl, t);
      else
        return;
      vorlix::layout_background(row_info);
      return;
    default:
      return;  // palette rows: the palette was composited at set-up
  }
}
