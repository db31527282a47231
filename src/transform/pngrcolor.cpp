// pngrcolor.cpp: colour work on read: the one-time set-up of background, gamma tables and
// palette, gamma correction, background compositing and palette dithering.
//
// Everything expensive (every pow(), every table) happens once per image in the set-up or in
// png_set_dither; the row steps only look values up and never allocate (they are not even given
// the context).
#include <cmath>
#include <cstdlib>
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
  const uint32_t mask = (1u << depth) - 1;
  const uint32_t fill = bg_gray & mask;
  for (uint32_t x = 0; x < width; ++x) {
    const uint64_t bit = uint64_t(x) * depth;
    uint8_t &byte = row[bit >> 3];
    const uint32_t shift = 8 - depth - uint32_t(bit & 7);
    if (((byte >> shift) & mask) == trans->gray)
      byte = uint8_t((byte & ~(mask << shift)) | (fill << shift));
  }
}

void drop_alpha(png_row_info *row_info) {
  row_info->channels = uint8_t(row_info->channels - 1);
  row_info->pixel_depth = uint8_t(row_info->channels * row_info->bit_depth);
  row_info->rowbytes = uint32_t((uint64_t(row_info->pixel_depth) * row_info->width + 7) / 8);
  row_info->color_type = uint8_t(row_info->color_type & ~PNG_COLOR_MASK_ALPHA);
}

// ---- gamma row step ---------------------------------------------------------------------------

// Corrects the first `colours` samples of every pixel of `stride` samples.
template <bool Wide>
void correct_row(uint8_t *row, uint32_t width, unsigned stride, unsigned colours,
                 const Tables &t) {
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

// ---- dithering --------------------------------------------------------------------------------

inline int colour_distance(const png_color &a, const png_color &b) {
  return std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue);
}

constexpr int kMaxDistance = 768;  // list heads 0..768 cover every distance (at most 765)
constexpr int kLimitStep = 96;
constexpr uint32_t kNoPair = 0xffffffffu;

struct PairRecord {
  uint32_t next;
  uint32_t left;
  uint32_t right;
};

// State of the merging reduction. `index` is the working index map (image index to slot), null
// with full dithering; it is kept in 32 bits so that palettes of more than 256 colours merge
// correctly before the result is narrowed to bytes.
struct MergeState {
  png_color *palette;
  uint32_t *index;
  uint32_t num_palette;
  uint32_t *index_to_slot;
  uint32_t *slot_to_index;
  uint32_t *heads;  // kMaxDistance + 1 list heads
  PairRecord *pairs;
  uint32_t live;
};

// Removes image index `removed`, whose colour is replaced by that of `kept`: the colour in the
// last live slot moves into the freed slot and the maps follow it.
void merge_colours(MergeState &s, uint32_t removed, uint32_t kept) {
  const uint32_t slot = s.index_to_slot[removed];
  const uint32_t kept_slot = s.index_to_slot[kept];
  s.live -= 1;
  const uint32_t last = s.live;
  s.palette[slot] = s.palette[last];
  if (s.index != nullptr) {
    for (uint32_t k = 0; k < s.num_palette; ++k)
      if (s.index[k] == slot) s.index[k] = kept_slot;
    for (uint32_t k = 0; k < s.num_palette; ++k)
      if (s.index[k] == last) s.index[k] = slot;
  }
  const uint32_t moved = s.slot_to_index[last];
  s.index_to_slot[moved] = slot;
  s.slot_to_index[slot] = moved;
  s.index_to_slot[removed] = last;
  s.slot_to_index[last] = removed;
}

// Merges colours pairwise, closest first, in stages of growing distance limit, until `target`
// colours are live. Pairs are listed by image index (with the colours those indices live in at
// the stage's start), the same key they are tested and merged by. Live indices only ever die,
// so once the limit covers every distance each pair of still-live colours has an unvisited
// record, and the stage at limit 768 always reaches the target.
void merge_palette(MergeState &s, uint32_t target) {
  for (int limit = kLimitStep; s.live > target; limit += kLimitStep) {
    const int top = limit < kMaxDistance ? limit : kMaxDistance;
    for (int d = 0; d <= kMaxDistance; ++d) s.heads[d] = kNoPair;
    uint32_t used = 0;
    const uint32_t live_at_start = s.live;
    for (uint32_t i = 0; i < s.num_palette; ++i) {
      if (s.index_to_slot[i] >= live_at_start) continue;
      for (uint32_t j = i + 1; j < s.num_palette; ++j) {
        if (s.index_to_slot[j] >= live_at_start) continue;
        const int d =
            colour_distance(s.palette[s.index_to_slot[i]], s.palette[s.index_to_slot[j]]);
        if (d > top) continue;
        s.pairs[used] = PairRecord{s.heads[d], i, j};
        s.heads[d] = used++;
      }
    }
    for (int d = 0; d <= top && s.live > target; ++d) {
      for (uint32_t p = s.heads[d]; p != kNoPair && s.live > target; p = s.pairs[p].next) {
        const PairRecord &r = s.pairs[p];
        if (s.index_to_slot[r.left] >= s.live || s.index_to_slot[r.right] >= s.live) continue;
        if (s.live & 1)
          merge_colours(s, r.left, r.right);
        else
          merge_colours(s, r.right, r.left);
      }
    }
    if (top == kMaxDistance) break;
  }
  // Not reached, by the argument above; it only makes the end of the reduction independent of
  // that argument: whatever is left folds into the colour in slot 0.
  while (s.live > target && s.live > 1)
    merge_colours(s, s.slot_to_index[s.live - 1], s.slot_to_index[0]);
}

// Orders palette positions by falling histogram count (a bubble sort that stops early; only the
// first `target` places are final) and moves the most used colours into the first `target`
// slots: copied with full dithering, otherwise exchanged with the index map following and every
// colour left outside mapped to its nearest kept colour. `order` is scratch of num_palette
// entries; `index` the working index map or null.
void shrink_by_histogram(png_color *palette, uint32_t num_palette, uint32_t target,
                         const uint16_t *histogram, uint32_t *order, uint32_t *index) {
  for (uint32_t i = 0; i < num_palette; ++i) order[i] = i;
  for (uint32_t i = num_palette - 1; i >= target; --i) {
    bool swapped = false;
    for (uint32_t j = 0; j < i; ++j) {
      if (histogram[order[j + 1]] > histogram[order[j]]) {
        const uint32_t t = order[j];
        order[j] = order[j + 1];
        order[j + 1] = t;
        swapped = true;
      }
    }
    if (!swapped) break;
  }

  // Place i < target holds a much used colour that sits at position order[i] >= target, and
  // some place j >= target a little used one at position order[j] < target. It is the colours
  // at those positions that move, so that the kept range ends up holding the most used ones.
  uint32_t j = num_palette;
  for (uint32_t i = 0; i < target; ++i) {
    if (order[i] < target) continue;
    do --j;
    while (j > 0 && order[j] >= target);
    const uint32_t from = order[i];
    const uint32_t to = order[j];
    if (index == nullptr) {
      palette[to] = palette[from];
    } else {
      const png_color t = palette[to];
      palette[to] = palette[from];
      palette[from] = t;
      index[from] = to;
      index[to] = from;
    }
  }

  if (index == nullptr) return;
  for (uint32_t k = 0; k < num_palette; ++k) {
    if (index[k] < target) continue;
    uint32_t best = 0;
    if (target > 1) {
      int best_distance = 1 << 30;
      const png_color &want = palette[index[k]];
      for (uint32_t p = 0; p < target; ++p) {
        const int d = colour_distance(palette[p], want);
        if (d < best_distance) {
          best_distance = d;
          best = p;
        }
      }
    }
    index[k] = best;
  }
}

void build_dither_lookup(png_struct *png_ptr, const png_color *palette, uint32_t num_palette) {
  constexpr uint32_t cells = 32 * 32 * 32;
  auto *lookup = static_cast<uint8_t *>(png_large_malloc(png_ptr, cells));
  std::memset(lookup, 0, cells);
  png_ptr->dither_lookup = lookup;
  auto *best = static_cast<uint8_t *>(png_large_malloc(png_ptr, cells));
  std::memset(best, 255, cells);  // above the largest distance, 31 * 3 + 31
  for (uint32_t p = 0; p < num_palette; ++p) {
    const int r5 = palette[p].red >> 3, g5 = palette[p].green >> 3, b5 = palette[p].blue >> 3;
    for (int ir = 0; ir < 32; ++ir) {
      const int dr = std::abs(ir - r5);
      for (int ig = 0; ig < 32; ++ig) {
        const int dg = std::abs(ig - g5);
        const int drg_max = dr > dg ? dr : dg;
        uint8_t *cell_best = best + (ir << 10) + (ig << 5);
        uint8_t *cell = lookup + (ir << 10) + (ig << 5);
        for (int ib = 0; ib < 32; ++ib) {
          const int db = std::abs(ib - b5);
          const int d = dr + dg + db + (drg_max > db ? drg_max : db);
          if (d < cell_best[ib]) {
            cell_best[ib] = uint8_t(d);
            cell[ib] = uint8_t(p);
          }
        }
      }
    }
  }
  png_large_free(png_ptr, best);
}

}  // namespace

// ---- set-up -----------------------------------------------------------------------------------

void png_init_read_transformations(png_struct *png_ptr) {
  const uint32_t tr = png_ptr->transformations;
  const int color_type = png_ptr->color_type;
  const int bit_depth = png_ptr->bit_depth;
  png_color_16 &bg = png_ptr->background;
  const bool palette_image = color_type == PNG_COLOR_TYPE_PALETTE && png_ptr->palette != nullptr;

  // A background given in the file's own format is brought to that of the expanded rows.
  if (tr & PNG_BACKGROUND_EXPAND) {
    if (color_type == PNG_COLOR_TYPE_GRAY) {
      // Masked first: a level that does not fit the depth would otherwise scale past 8 bits.
      switch (bit_depth) {
        case 1: bg.gray = uint16_t((bg.gray & 0x1) * 255); break;
        case 2: bg.gray = uint16_t((bg.gray & 0x3) * 85); break;
        case 4: bg.gray = uint16_t((bg.gray & 0xf) * 17); break;
        default: break;
      }
      bg.red = bg.green = bg.blue = bg.gray;
    } else if (color_type == PNG_COLOR_TYPE_PALETTE) {
      // An index past the palette (only a caller can give one; the bKGD reader checks its own)
      // leaves the colour the caller gave.
      if (png_ptr->palette != nullptr && bg.index < png_ptr->num_palette) {
        const png_color &c = png_ptr->palette[bg.index];
        bg.red = c.red;
        bg.green = c.green;
        bg.blue = c.blue;
      }
    }
  }

  // Without gamma correction the linear background is the background itself.
  png_ptr->background_linear = bg;

  // The palette carries the corrections of palette images itself; png_do_read_transformations
  // keeps the row steps away from expanded palette rows so they are not corrected again.
  png_color *palette = png_ptr->palette;
  const uint32_t num_palette = png_ptr->num_palette;
  const uint32_t num_trans = png_ptr->trans != nullptr ? png_ptr->num_trans : 0;
  if (tr & PNG_GAMMA) {
    png_build_gamma_table(png_ptr);
    const uint8_t *gt = png_ptr->gamma_table;
    const uint8_t *to_lin = png_ptr->gamma_to_linear;
    const uint8_t *from_lin = png_ptr->gamma_from_linear;

    if ((tr & PNG_BACKGROUND) && palette_image) {
      if (gt != nullptr && to_lin != nullptr && from_lin != nullptr) {
        // The background's colour is indexed by its low byte: a caller's value above 255 must
        // not read past the 256-entry tables.
        uint32_t b[3], b_lin[3];
        for (int k = 0; k < 3; ++k) {
          b[k] = gt[low_byte(bg_channel(bg, k))];
          b_lin[k] = to_lin[low_byte(bg_channel(bg, k))];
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
      }
    } else if ((tr & PNG_BACKGROUND) && color_type != PNG_COLOR_TYPE_PALETTE) {
      if (png_ptr->background_gamma_type != PNG_BACKGROUND_GAMMA_NONE) {
        // The level is on the scale of the rows it is composited into: 8 bits for grey of 1, 2
        // or 4 bits that is expanded (whether the level was scaled up above or given for the
        // expanded rows), the file's depth otherwise.
        const bool eight_bit_rows = (tr & (PNG_EXPAND | PNG_BACKGROUND_EXPAND)) && bit_depth < 8;
        const int depth = eight_bit_rows ? 8 : bit_depth;
        const double m = double((1u << depth) - 1);
        const double file_gamma = png_ptr->gamma;
        const double screen_gamma = png_ptr->screen_gamma;
        double g = 1.0, gs = 1.0;
        switch (png_ptr->background_gamma_type) {
          case PNG_BACKGROUND_GAMMA_SCREEN:
            g = screen_gamma;
            gs = 1.0;
            break;
          case PNG_BACKGROUND_GAMMA_FILE:
            g = 1.0 / file_gamma;
            gs = 1.0 / (file_gamma * screen_gamma);
            break;
          case PNG_BACKGROUND_GAMMA_UNIQUE:
            g = 1.0 / double(png_ptr->background_gamma);
            gs = 1.0 / (double(png_ptr->background_gamma) * screen_gamma);
            break;
          default:
            break;
        }
        if (color_type & PNG_COLOR_MASK_COLOR) {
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
    } else if (!(tr & PNG_BACKGROUND) && palette_image && gt != nullptr) {
      for (uint32_t i = 0; i < num_palette; ++i)
        for (int k = 0; k < 3; ++k) channel(palette[i], k) = gt[channel(palette[i], k)];
    }
  } else if ((tr & PNG_BACKGROUND) && palette_image) {
    // Compositing without gamma; opaque entries stay as they are.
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

  // The palette is shifted by the file's significant bits, not the caller's.
  if ((tr & PNG_SHIFT) && palette_image) {
    int shift[3] = {8 - png_ptr->sig_bit.red, 8 - png_ptr->sig_bit.green,
                    8 - png_ptr->sig_bit.blue};
    for (int &s : shift)
      if (s < 0 || s > 8) s = 0;
    for (uint32_t i = 0; i < num_palette; ++i)
      for (int k = 0; k < 3; ++k)
        channel(palette[i], k) = uint8_t(channel(palette[i], k) >> shift[k]);
  }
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
    case PNG_COLOR_TYPE_GRAY: stride = 1, colours = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: stride = 2, colours = 1; break;
    case PNG_COLOR_TYPE_RGB: stride = 3, colours = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: stride = 4, colours = 3; break;
    default: return;  // palette rows: the palette itself was corrected
  }
  if (row_info->bit_depth == 8 && gamma_table != nullptr)
    correct_row<false>(row, row_info->width, stride, colours, t);
  else if (row_info->bit_depth == 16 && gamma16_table != nullptr)
    correct_row<true>(row, row_info->width, stride, colours, t);
  // Grey rows of 1, 2 and 4 bits are corrected only once expanded to 8 bits.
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
  const Tables t{gamma_table,   gamma_from_linear,   gamma_to_linear, gamma16_table,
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
        replace_transparent_packed(row, width, row_info->bit_depth, trans_values,
                                   background->gray);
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
      drop_alpha(row_info);
      return;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      if (wide)
        composite_alpha<true, 3>(row, width, bg, bgl, t);
      else if (row_info->bit_depth == 8)
        composite_alpha<false, 3>(row, width, bg, bgl, t);
      else
        return;
      drop_alpha(row_info);
      return;
    default:
      return;  // palette rows: the palette was composited at set-up
  }
}

// ---- dithering --------------------------------------------------------------------------------

VORLIX_API void png_set_dither(png_struct *png_ptr, png_color *palette, int num_palette,
                               int maximum_colors, const uint16_t *histogram, int full_dither) {
  // Like every other request, refused once the rows have been set up for the earlier ones.
  if (png_ptr->flags & PNG_FLAG_ROWS_STARTED) {
    png_warning(png_ptr, "Transformation requested after the row set-up ignored");
    return;
  }
  png_ptr->transformations |= PNG_DITHER;
  const uint32_t n = num_palette > 0 && palette != nullptr ? uint32_t(num_palette) : 0;
  // The tables hold byte indices, so at most 256 colours can be kept; and at least one, or the
  // stored palette size would wrap.
  const uint32_t target = maximum_colors < 1     ? 1u
                          : maximum_colors > 256 ? 256u
                                                 : uint32_t(maximum_colors);
  const bool shrink = n > target;
  const uint32_t kept = shrink ? target : n;

  // Tables from an earlier call are replaced, not leaked.
  png_large_free(png_ptr, png_ptr->dither_index);
  png_large_free(png_ptr, png_ptr->dither_lookup);
  png_ptr->dither_index = nullptr;
  png_ptr->dither_lookup = nullptr;

  uint8_t *dither_index = nullptr;
  if (!full_dither) {
    // Palette rows index this with any byte, and a damaged file may hold bytes past its
    // palette: 256 entries at least, those past the palette naming colour 0, which every
    // shrunk palette keeps.
    const uint32_t size = n > 256 ? n : 256;
    dither_index = static_cast<uint8_t *>(png_large_malloc(png_ptr, size));
    std::memset(dither_index, 0, size);
    for (uint32_t i = 0; i < n && i < 256; ++i) dither_index[i] = uint8_t(i);
    png_ptr->dither_index = dither_index;
  }

  if (shrink) {
    // All working storage in one block, allocated after everything the context keeps, so that
    // a failed allocation leaks nothing. Sizes are counted in 64 bits: n is the caller's.
    const bool merge = histogram == nullptr;
    const uint64_t words = uint64_t(n) * (dither_index != nullptr ? 3 : 2) +
                           (merge ? kMaxDistance + 1 : 0);
    const uint64_t pair_bytes = merge ? uint64_t(n) * (n - 1) / 2 * sizeof(PairRecord) : 0;
    const uint64_t bytes = words * sizeof(uint32_t) + pair_bytes;
    if (bytes > 0xffffffffu) png_error(png_ptr, "Out of Memory");
    auto *block = static_cast<uint32_t *>(png_large_malloc(png_ptr, uint32_t(bytes)));
    uint32_t *index = nullptr;
    if (dither_index != nullptr) {
      index = block + 2 * uint64_t(n);
      for (uint32_t i = 0; i < n; ++i) index[i] = i;
    }
    if (merge) {
      MergeState s{palette,
                   index,
                   n,
                   block,
                   block + n,
                   block + uint64_t(n) * (index != nullptr ? 3 : 2),
                   nullptr,
                   n};
      s.pairs = reinterpret_cast<PairRecord *>(s.heads + kMaxDistance + 1);
      for (uint32_t i = 0; i < n; ++i) s.index_to_slot[i] = s.slot_to_index[i] = i;
      merge_palette(s, target);
    } else {
      shrink_by_histogram(palette, n, target, histogram, block, index);
    }
    // Every entry now names one of the kept slots, below 256.
    for (uint32_t i = 0; index != nullptr && i < n; ++i) dither_index[i] = uint8_t(index[i]);
    png_large_free(png_ptr, block);
  }

  // The count describes the context's palette. When that is a palette read from PLTE and not
  // the one given here, a count larger than that array would let later steps index past it.
  if (png_ptr->palette == nullptr) png_ptr->palette = palette;
  if (png_ptr->palette == palette || kept < png_ptr->num_palette)
    png_ptr->num_palette = uint16_t(kept);

  if (full_dither) build_dither_lookup(png_ptr, palette, kept);
}

void png_do_dither(png_row_info *row_info, uint8_t *row, const uint8_t *dither_lookup,
                   const uint8_t *dither_index) {
  if (row_info == nullptr || row == nullptr) return;
  const uint32_t width = row_info->width;
  if (row_info->color_type == PNG_COLOR_TYPE_PALETTE && dither_index != nullptr &&
      (row_info->bit_depth == 1 || row_info->bit_depth == 2 || row_info->bit_depth == 4)) {
    // Packed palette rows are remapped too: the palette has been shrunk, and an index left
    // as it was could name a colour past the new palette size.
    const uint32_t depth = row_info->bit_depth, mask = (1u << depth) - 1;
    for (uint32_t x = 0; x < width; ++x) {
      const uint64_t bit = uint64_t(x) * depth;
      uint8_t &byte = row[bit >> 3];
      const uint32_t shift = 8 - depth - uint32_t(bit & 7);
      const uint32_t mapped = dither_index[(byte >> shift) & mask] & mask;
      byte = uint8_t((byte & ~(mask << shift)) | (mapped << shift));
    }
    return;
  }
  if (row_info->bit_depth != 8) return;
  if ((row_info->color_type == PNG_COLOR_TYPE_RGB ||
       row_info->color_type == PNG_COLOR_TYPE_RGB_ALPHA) &&
      dither_lookup != nullptr) {
    const uint32_t stride = row_info->color_type == PNG_COLOR_TYPE_RGB ? 3 : 4;
    const uint8_t *in = row;
    for (uint32_t x = 0; x < width; ++x, in += stride)
      row[x] = dither_lookup[((in[0] >> 3) << 10) | ((in[1] >> 3) << 5) | (in[2] >> 3)];
    row_info->color_type = PNG_COLOR_TYPE_PALETTE;
    row_info->channels = 1;
    row_info->pixel_depth = 8;
    row_info->rowbytes = width;
  } else if (row_info->color_type == PNG_COLOR_TYPE_PALETTE && dither_index != nullptr) {
    // dither_index always has 256 entries or more (png_set_dither), so any byte is in bounds.
    for (uint32_t x = 0; x < width; ++x) row[x] = dither_index[row[x]];
  }
}
