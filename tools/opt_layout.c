/* opt_layout.c: the samples of a decoded image in one comparable form, what they need, and the
 * lossless layouts (colour type, bit depth, palette) that `vorlix optimize` tries. */
#include <stdlib.h>
#include <string.h>

#include "optimize.h"

/* ---- samples ------------------------------------------------------------------------------- */

static uint32_t sample_at(const uint8_t *row, size_t i, int depth) {
  /* Below 16 bits a sample takes one whole byte and keeps its file value, so a 2-bit sample comes
     back as 0 to 3; 16-bit samples are two bytes, high byte first. */
  return depth == 16 ? (uint32_t)row[2 * i] << 8 | row[2 * i + 1] : row[i];
}

/* The factor that takes a sample of DEPTH bits exactly to the 16-bit scale. */
static uint32_t scale_to_16(int depth) { return depth == 16 ? 1 : 65535u / ((1u << depth) - 1); }

/* Expands row Y to four 16-bit values per pixel (red, green, blue, alpha), so OUT needs room for 4
   * width values. Scaling is exact: a 4-bit grey 7 becomes 7 * 4369 = 30583 in all three colour
   channels. Returns -1 for a palette index past the palette or an unknown colour type, and then
   OUT may be partly written. */
int opt_canonical_row(const tool_image *img, uint32_t y, uint16_t *out) {
  const uint8_t *p = img->pixels + (size_t)y * img->rowbytes;
  const int depth = img->file_depth;
  const uint32_t k = scale_to_16(depth);
  const int trns = (img->valid & PNG_INFO_tRNS) != 0;
  const png_color_16 *tv = &img->trans_values;
  for (uint32_t x = 0; x < img->width; x++, out += 4) {
    uint32_t r, g, b, a = 65535;
    switch (img->color_type) {
      case PNG_COLOR_TYPE_GRAY:
        r = g = b = sample_at(p, x, depth);
        /* The tRNS level is in the file's own depth, so it is compared with the raw sample, before
           the scaling below the switch. */
        if (trns && r == tv->gray) a = 0;
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        r = g = b = sample_at(p, 2 * (size_t)x, depth);
        a = sample_at(p, 2 * (size_t)x + 1, depth) * k;
        break;
      case PNG_COLOR_TYPE_RGB:
        r = sample_at(p, 3 * (size_t)x, depth);
        g = sample_at(p, 3 * (size_t)x + 1, depth);
        b = sample_at(p, 3 * (size_t)x + 2, depth);
        if (trns && r == tv->red && g == tv->green && b == tv->blue) a = 0;
        break;
      case PNG_COLOR_TYPE_RGB_ALPHA:
        r = sample_at(p, 4 * (size_t)x, depth);
        g = sample_at(p, 4 * (size_t)x + 1, depth);
        b = sample_at(p, 4 * (size_t)x + 2, depth);
        a = sample_at(p, 4 * (size_t)x + 3, depth) * k;
        break;
      case PNG_COLOR_TYPE_PALETTE: {
        uint32_t i = p[x];
        if ((int)i >= img->num_palette) return -1;
        out[0] = (uint16_t)(img->palette[i].red * 257u);
        out[1] = (uint16_t)(img->palette[i].green * 257u);
        out[2] = (uint16_t)(img->palette[i].blue * 257u);
        /* tRNS may be shorter than the palette; entries past its end are opaque. Palette values
           are 8-bit whatever the index depth, hence the fixed 257 (255 * 257 = 65535) instead of
           k. */
        out[3] = (uint16_t)(((int)i < img->num_trans ? img->trans[i] : 255u) * 257u);
        continue;
      }
      default:
        return -1;
    }
    out[0] = (uint16_t)(r * k);
    out[1] = (uint16_t)(g * k);
    out[2] = (uint16_t)(b * k);
    out[3] = (uint16_t)a;
  }
  return 0;
}

/* Compares the images row by row in canonical form, so a palette image can equal an RGB one. The
   colour under alpha 0 counts too. A zero result also covers a zero width, a failed allocation and
   an unreadable row, so it means "not shown to be the same". */
int opt_same_image(const tool_image *a, const tool_image *b) {
  if (a->width != b->width || a->height != b->height || a->width == 0) return 0;
  size_t n = (size_t)a->width * 4;
  uint16_t *ra = malloc(n * sizeof *ra), *rb = malloc(n * sizeof *rb);
  int same = ra != NULL && rb != NULL;
  for (uint32_t y = 0; same && y < a->height; y++) {
    same = opt_canonical_row(a, y, ra) == 0 && opt_canonical_row(b, y, rb) == 0 &&
           memcmp(ra, rb, n * sizeof *ra) == 0;
  }
  free(ra);
  free(rb);
  return same;
}

/* ---- what the image needs ------------------------------------------------------------------ */

static uint64_t pack_rgba(const uint16_t *px) {
  /* Red ends up in the top 16 bits and alpha in the lowest 16. The sort functions and the palette
     builders below take these keys apart with fixed shifts and rely on this order. */
  return (uint64_t)px[0] << 48 | (uint64_t)px[1] << 32 | (uint64_t)px[2] << 16 | px[3];
}

/* A small open-addressing table from RGBA values to palette positions. */
typedef struct colour_table {
  /* A key has meaning only where the matching slot is not -1, which is why clearing the table
     leaves the keys alone. */
  uint64_t keys[1024];
  int16_t slots[1024]; /* -1: empty */
} colour_table;

/* Filling with 0xff bytes makes each int16_t slot -1, the empty mark. This must run before the
   first lookup in a table that comes from malloc or still holds another palette. */
static void table_clear(colour_table *t) { memset(t->slots, 0xff, sizeof t->slots); }

/* Keeps the top 10 bits of the product, a start position from 0 to 1023 that matches the table's
   1024 slots. */
static size_t table_hash(uint64_t key) {
  key *= 0x9E3779B97F4A7C15ull;
  return (size_t)(key >> 54);
}

/* The value stored for KEY, or -1; with INSERT >= 0 an absent key gets that value. */
static int table_find(colour_table *t, uint64_t key, int insert) {
  /* Linear probing that wraps from 1023 to 0. The search ends at the key or at an empty slot, so
     the table must never fill up; its users put in at most 257 keys. */
  for (size_t h = table_hash(key);; h = (h + 1) & 1023) {
    if (t->slots[h] < 0) {
      if (insert < 0) return -1;
      t->keys[h] = key;
      t->slots[h] = (int16_t)insert;
      return insert;
    }
    if (t->keys[h] == key) return t->slots[h];
  }
}

/* The fewest bits (1, 2, 4, 8 or 16) that hold a 16-bit-scale grey level exactly. */
static int bits_for_level(uint32_t v) {
  /* Each divisor is 65535 / (2^bits - 1), tried from the fewest bits up. Level 21845 is not a
     multiple of 65535 but is one of 21845, so it needs 2 bits; 13107 = 3 * 4369 needs 4; 0 needs
     1. */
  if (v % 65535 == 0) return 1;
  if (v % 21845 == 0) return 2;
  if (v % 4369 == 0) return 4;
  if (v % 257 == 0) return 8;
  return 16;
}

static int max_int(int a, int b) { return a > b ? a : b; }

/* Working state of one opt_analyse run. What the caller gets goes into st; the table maps a packed
   colour to its position in st->colours, and row is reused for each image row. */
typedef struct analysis {
  const tool_image *img;
  opt_stats *st;
  colour_table table;
  uint16_t *row;
  int binary; /* alpha 0 or 65535 only, one colour under alpha 0 */
  /* Set once st->key_rgb holds the colour of the first pixel with alpha 0; later such pixels are
     compared with it. */
  int have_key;
} analysis;

/* Narrows the statistics for one pixel. The flags start at 1 and are only ever cleared here, and
   grey_depth only grows, so seeing the same colour twice changes nothing and opt_analyse can skip
   repeats. */
static void note_pixel(analysis *an, const uint16_t *px) {
  opt_stats *st = an->st;
  if (px[0] != px[1] || px[1] != px[2]) st->grey = 0;
  /* Once a coloured pixel has cleared the flag the depth is no longer kept up; opt_analyse sets it
     to 0 at the end. */
  if (st->grey) st->grey_depth = max_int(st->grey_depth, bits_for_level(px[0]));
  if (px[3] != 65535) {
    st->opaque = 0;
    if (px[3] != 0) {
      an->binary = 0;
    } else if (!an->have_key) {
      /* A canonical pixel starts with its three colour values, so copying or comparing the size of
         key_rgb leaves the alpha out. */
      memcpy(st->key_rgb, px, sizeof st->key_rgb);
      an->have_key = 1;
    } else if (memcmp(st->key_rgb, px, sizeof st->key_rgb) != 0) {
      an->binary = 0;
    }
  }
  /* A multiple of 257 has equal high and low bytes, so it survives a cut to 8 bits. 0x8080 passes;
     0x8081 clears the flag. Alpha is held to the same test. */
  if (px[0] % 257 || px[1] % 257 || px[2] % 257 || px[3] % 257) st->depth8 = 0;
}

/* Gives each new colour the next position, so st->colours ends up in order of first appearance,
   and counts its uses. After the 256-colour limit is passed num_colours stays at 257 and nothing
   more is recorded. */
static void note_colour(analysis *an, const uint16_t *px) {
  opt_stats *st = an->st;
  if (st->num_colours > 256) return;
  uint64_t c = pack_rgba(px);
  /* A new colour gets the current count as its position, which is how it is told from a known one
     below. With 256 colours already stored a further new one gets 256, a value no real position
     has. */
  int i = table_find(&an->table, c, st->num_colours < 256 ? st->num_colours : 256);
  if (i == 256) {
    st->num_colours = 257; /* too many for a palette */
    return;
  }
  if (i == st->num_colours) {
    st->colours[i] = c;
    st->num_colours++;
  }
  st->counts[i]++;
}

/* A transparent colour stands for the alpha only if no opaque pixel has it. */
static int key_is_unique(analysis *an) {
  /* Needs a second pass over the image, since an opaque pixel of the key colour may come before
     the first transparent one. It runs only when alpha is 0 or 65535 throughout, so a nonzero
     alpha here means opaque. It overwrites an->row. */
  const tool_image *img = an->img;
  for (uint32_t y = 0; y < img->height; y++) {
    opt_canonical_row(img, y, an->row);
    for (uint32_t x = 0; x < img->width; x++) {
      const uint16_t *px = an->row + 4 * (size_t)x;
      if (px[3] != 0 && memcmp(px, an->st->key_rgb, sizeof an->st->key_rgb) == 0) return 0;
    }
  }
  return 1;
}

/* Reads the whole image once to fill ST, and again through key_is_unique when a transparent colour
   is possible. Returns 0, or -1 with a text in MESSAGE. Since it rejects palette indices beyond
   the palette, later code ignores the result of opt_canonical_row for the same image. */
int opt_analyse(const tool_image *img, opt_stats *st, char *message, size_t message_size) {
  memset(st, 0, sizeof *st);
  /* The flags begin as true and the depth at its minimum; pixels can only disprove them. */
  st->grey = st->opaque = st->depth8 = 1;
  st->grey_depth = 1;
  analysis *an = calloc(1, sizeof *an);
  if (an == NULL || img->width == 0) {
    free(an);
    snprintf(message, message_size, "out of memory");
    return -1;
  }
  an->img = img;
  an->st = st;
  an->binary = 1;
  table_clear(&an->table);
  an->row = malloc((size_t)img->width * 4 * sizeof *an->row);
  int status = an->row != NULL ? 0 : -1;
  if (status != 0) snprintf(message, message_size, "out of memory");
  for (uint32_t y = 0; status == 0 && y < img->height; y++) {
    if (opt_canonical_row(img, y, an->row) != 0) {
      snprintf(message, message_size, "row %u uses a palette index beyond the palette",
               (unsigned)y);
      status = -1;
      break;
    }
    uint64_t last = 0;
    for (uint32_t x = 0; x < img->width; x++) {
      const uint16_t *px = an->row + 4 * (size_t)x;
      /* runs of one colour are common: skip the work for a repeated pixel */
      uint64_t c = pack_rgba(px);
      /* The repeat still has to be counted, because the palette order by use depends on the
         counts. The lookup cannot miss: while num_colours is at most 256, the previous pixel's
         colour is in the table. */
      if (x > 0 && c == last) {
        if (st->num_colours <= 256) st->counts[table_find(&an->table, c, -1)]++;
        continue;
      }
      last = c;
      note_pixel(an, px);
      note_colour(an, px);
    }
  }
  /* The cheap tests come first, so the second pass is made only if some pixel is transparent and
     one colour could stand for all of them. */
  if (status == 0) st->key = !st->opaque && an->binary && key_is_unique(an);
  if (!st->grey) st->grey_depth = 0;
  free(an->row);
  free(an);
  return status;
}

/* ---- the chunks that follow the layout ----------------------------------------------------- */

/* A colour of the source description (bKGD or the tRNS colour) on the 16-bit scale. */
static void source_colour(const tool_image *img, const png_color_16 *c, uint16_t rgb[3]) {
  /* Non-palette colours are stored in the file's depth: a 2-bit grey 1 becomes 21845. A palette
     source names its background by index instead, and an index past the palette falls back to
     entry 0. */
  uint32_t k = scale_to_16(img->file_depth);
  if (img->color_type == PNG_COLOR_TYPE_PALETTE) {
    const png_color *e = &img->palette[c->index < img->num_palette ? c->index : 0];
    rgb[0] = (uint16_t)(e->red * 257u);
    rgb[1] = (uint16_t)(e->green * 257u);
    rgb[2] = (uint16_t)(e->blue * 257u);
  } else if (img->color_type & PNG_COLOR_MASK_COLOR) {
    rgb[0] = (uint16_t)(c->red * k);
    rgb[1] = (uint16_t)(c->green * k);
    rgb[2] = (uint16_t)(c->blue * k);
  } else {
    rgb[0] = rgb[1] = rgb[2] = (uint16_t)(c->gray * k);
  }
}

static int rgb_is_grey(const uint16_t rgb[3]) { return rgb[0] == rgb[1] && rgb[1] == rgb[2]; }

static int rgb_fits8(const uint16_t rgb[3]) {
  return rgb[0] % 257 == 0 && rgb[1] % 257 == 0 && rgb[2] % 257 == 0;
}

/* Keeps a significant-bit count within 1 to DEPTH, so a source count of 8 becomes 4 in a 4-bit
   grey layout and a 0 becomes 1. */
static uint8_t clamp_bits(int v, int depth) {
  if (v < 1) v = 1;
  return (uint8_t)(v > depth ? depth : v);
}

/* sBIT for the layout: the source's significant bits per channel, no more than it holds. */
static void map_sig_bit(const tool_image *img, opt_layout *l) {
  const png_color_8 *s = &img->sig_bit;
  int src_colour = (img->color_type & PNG_COLOR_MASK_COLOR) != 0;
  int src_alpha = (img->color_type & PNG_COLOR_MASK_ALPHA) != 0;
  /* Palette entries hold 8 bits per channel whatever the width of the indices, so that is the
     limit there. */
  int depth = l->color_type == PNG_COLOR_TYPE_PALETTE ? 8 : l->bit_depth;
  /* When a colour source turns into grey, the channel with the most significant bits decides, so
     the count is not understated: 5, 6, 5 gives 6. */
  int grey = src_colour ? max_int(s->red, max_int(s->green, s->blue)) : s->gray;
  memset(&l->sig_bit, 0, sizeof l->sig_bit);
  if (l->color_type & PNG_COLOR_MASK_COLOR) {
    l->sig_bit.red = clamp_bits(src_colour ? s->red : s->gray, depth);
    l->sig_bit.green = clamp_bits(src_colour ? s->green : s->gray, depth);
    l->sig_bit.blue = clamp_bits(src_colour ? s->blue : s->gray, depth);
  } else {
    l->sig_bit.gray = clamp_bits(grey, depth);
  }
  /* the alpha of a palette or tRNS source has 8 or the full depth's bits */
  if (l->color_type & PNG_COLOR_MASK_ALPHA)
    l->sig_bit.alpha = clamp_bits(src_alpha ? s->alpha : 8, depth);
  l->valid |= PNG_INFO_sBIT;
}

/* ---- building a layout --------------------------------------------------------------------- */

static const uint8_t pass_x0[7] = {0, 4, 0, 2, 0, 1, 0}, pass_dx[7] = {8, 8, 4, 4, 2, 2, 1};
/* Together these give the first column and row of each Adam7 pass and the steps between its
   pixels. alloc_planes and fill_planes must use the same values, or rows would be written outside
   their plane. */
static const uint8_t pass_y0[7] = {0, 0, 4, 0, 2, 0, 1}, pass_dy[7] = {8, 8, 8, 4, 4, 2, 2};

static int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

/* Sizes and allocates the planes: one for the whole image, or the non-empty Adam7 passes. */
static int alloc_planes(opt_layout *l) {
  /* Bits per pixel, so that rows narrower than a byte per pixel are packed: 10 pixels of 1 bit
     take (10 + 7) / 8 = 2 bytes. */
  int bits = l->bit_depth * channels_of(l->color_type);
  l->num_planes = 0;
  l->total_rows = 0;
  for (int p = 0; p < (l->interlace ? 7 : 1); p++) {
    uint32_t w = l->width, h = l->height;
    if (l->interlace) {
      /* Rounds up the number of columns the pass reaches. For a width of 8 the second pass gives
         (8 - 4 + 7) / 8 = 1. A width of 4 or less has no column there, and the test avoids an
         unsigned wrap. */
      w = l->width > pass_x0[p] ? (l->width - pass_x0[p] + pass_dx[p] - 1) / pass_dx[p] : 0;
      h = l->height > pass_y0[p] ? (l->height - pass_y0[p] + pass_dy[p] - 1) / pass_dy[p] : 0;
    }
    if (w == 0 || h == 0) continue;
    /* The plane is counted before its memory is requested, so after a failure layout_free still
       reaches the planes already allocated; freeing the NULL one does nothing. */
    opt_plane *pl = &l->plane[l->num_planes++];
    pl->width = w;
    pl->height = h;
    pl->rowbytes = (size_t)(((uint64_t)w * (uint64_t)bits + 7) / 8);
    /* The rows must start as zeros because put_sample ORs samples below 8 bits into their byte. */
    pl->data = calloc(1, pl->rowbytes * h);
    if (pl->data == NULL) return -1;
    l->total_rows += h;
  }
  return 0;
}

static void put_sample(uint8_t *row, size_t i, int depth, uint32_t v) {
  switch (depth) {
    case 16:
      row[2 * i] = (uint8_t)(v >> 8);
      row[2 * i + 1] = (uint8_t)v;
      break;
    case 8:
      row[i] = (uint8_t)v;
      break;
    default: {
      /* The first sample goes into the highest bits. At depth 2, sample 5 is the second one in
         byte 1, so the shift is 8 - 2 * 2 = 4. V must already fit in DEPTH bits, or it would spill
         into its neighbour. */
      size_t per_byte = 8 / (size_t)depth;
      unsigned shift = (unsigned)(8 - depth * (int)(i % per_byte + 1));
      row[i / per_byte] |= (uint8_t)(v << shift);
    }
  }
}

/* What builds the samples of one pixel of the layout. */
typedef struct pixel_map {
  const opt_layout *l;
  /* Must hold the colours of this layout's palette with their final positions while fill_planes
     runs; palette_from_colours leaves it that way. */
  colour_table *table; /* palette layouts from colours */
  /* The source row being converted, moved on by fill_planes; put_pixel reads it only when indices
     are kept. */
  const uint8_t *src_index;
  int keep_indices; /* palette layouts that keep the source's indices */
} pixel_map;

/* X is the position in the output row and SRC_X the column in the source; they differ in
   interlaced passes. PX is the canonical pixel. */
static void put_pixel(const pixel_map *m, uint8_t *row, uint32_t x, const uint16_t *px,
                      uint32_t src_x) {
  const opt_layout *l = m->l;
  int depth = l->bit_depth;
  if (l->color_type == PNG_COLOR_TYPE_PALETTE) {
    uint32_t i =
        m->keep_indices ? m->src_index[src_x] : (uint32_t)table_find(m->table, pack_rgba(px), -1);
    put_sample(row, x, depth, i);
    return;
  }
  /* The divisions below are exact as long as the layout's depth was chosen to hold the samples, as
     plain_layout does: 30583 / 4369 = 7 for a 4-bit grey. */
  uint32_t k = scale_to_16(depth);
  int n = channels_of(l->color_type);
  size_t i = (size_t)x * (size_t)n;
  if (l->color_type & PNG_COLOR_MASK_COLOR) {
    put_sample(row, i, depth, px[0] / k);
    put_sample(row, i + 1, depth, px[1] / k);
    put_sample(row, i + 2, depth, px[2] / k);
  } else {
    put_sample(row, i, depth, px[0] / k);
  }
  if (l->color_type & PNG_COLOR_MASK_ALPHA) put_sample(row, i + (size_t)n - 1, depth, px[3] / k);
}

/* Writes every pixel of IMG into the layout's planes (the passes' own rows when interlaced).
 * Under a tRNS colour the transparent pixels are that colour already. */
static int fill_planes(const tool_image *img, opt_layout *l, pixel_map *m) {
  /* May return -1 with some planes allocated. They stay in the layout, and the caller frees them
     through opt_layouts_free. */
  if (alloc_planes(l) != 0) return -1;
  uint16_t *row = malloc((size_t)img->width * 4 * sizeof *row);
  if (row == NULL) return -1;
  for (uint32_t y = 0; y < img->height; y++) {
    opt_canonical_row(img, y, row);
    m->src_index = img->pixels + (size_t)y * img->rowbytes;
    int plane = 0;
    for (int p = 0; p < (l->interlace ? 7 : 1); p++) {
      uint32_t x0 = 0, dx = 1, y0 = 0, dy = 1;
      if (l->interlace) x0 = pass_x0[p], dx = pass_dx[p], y0 = pass_y0[p], dy = pass_dy[p];
      /* passes without pixels have no plane */
      if (l->width <= x0 || l->height <= y0) continue;
      /* PLANE advances past each pass that has pixels, even if this row is not part of it, so it
         stays in step with the numbering of alloc_planes. The step must therefore come before the
         row test. */
      opt_plane *pl = &l->plane[plane++];
      if (y < y0 || (y - y0) % dy != 0) continue;
      /* Turns the image row into the row within the pass: in the fifth pass, with start 2 and step
         4, image row 6 is row 1. */
      uint8_t *out = pl->data + (size_t)((y - y0) / dy) * pl->rowbytes;
      for (uint32_t x = x0, j = 0; x < img->width; x += dx, j++)
        put_pixel(m, out, j, row + 4 * (size_t)x, x);
    }
  }
  free(row);
  return 0;
}

/* Clears the structure as well, so no pointer to freed memory remains and a second call has
   nothing to free. */
static void layout_free(opt_layout *l) {
  for (int p = 0; p < l->num_planes; p++) free(l->plane[p].data);
  for (int h = 0; h < OPT_ROW_HEURISTICS; h++) free(l->row_filters[h]);
  memset(l, 0, sizeof *l);
}

/* Frees the first COUNT items, so a layout has to be counted before its planes are allocated if a
   failure is to be cleaned up here. */
void opt_layouts_free(opt_layout_set *set) {
  for (int i = 0; i < set->count; i++) layout_free(&set->items[i]);
  set->count = 0;
}

/* ---- choosing the layouts ------------------------------------------------------------------ */

/* What of the source, besides its pixels, a layout must be able to hold. */
typedef struct source_facts {
  int palette, colour;
  int iccp;      /* the profile is grey or colour like the source */
  int suggested; /* a colour image with a suggested palette */
  int hist;
  int bkgd;
  uint16_t bkgd_rgb[3];
  /* Still has to be kept: the file's tRNS chunk survives although it makes no pixel transparent,
     and its colour can rule out a layout or raise its depth. */
  int free_key; /* a tRNS colour that no pixel has */
  uint16_t free_key_rgb[3];
  int max_index; /* palette sources: the largest index the rows use */
} source_facts;

static void learn_source(const tool_image *img, const opt_stats *st, unsigned file_chunks,
                         source_facts *f) {
  /* Collects the facts that the three *_allowed functions weigh. ST must come from opt_analyse on
     the same image, as st->opaque decides whether a tRNS colour is unused. */
  memset(f, 0, sizeof *f);
  f->palette = img->color_type == PNG_COLOR_TYPE_PALETTE;
  f->colour = (img->color_type & PNG_COLOR_MASK_COLOR) != 0;
  f->iccp = (file_chunks & OPT_HAS_ICCP) != 0;
  f->suggested = !f->palette && (img->valid & PNG_INFO_PLTE) && img->num_palette > 0;
  f->hist = (img->valid & PNG_INFO_hIST) && (img->valid & PNG_INFO_PLTE);
  if (img->valid & PNG_INFO_bKGD) {
    f->bkgd = 1;
    source_colour(img, &img->background, f->bkgd_rgb);
  }
  if (!f->palette && (img->valid & PNG_INFO_tRNS) && st->opaque) {
    f->free_key = 1;
    source_colour(img, &img->trans_values, f->free_key_rgb);
  }
  /* The scan finds how much of the palette is needed, so that palette_from_source can drop unused
     entries at the end. */
  if (f->palette) {
    for (uint32_t y = 0; y < img->height; y++) {
      const uint8_t *p = img->pixels + (size_t)y * img->rowbytes;
      for (uint32_t x = 0; x < img->width; x++)
        if (p[x] > f->max_index) f->max_index = p[x];
    }
  }
}

/* Grey pixels are not enough: a colour ICC profile, a palette or histogram to carry along, or a
   background or unused tRNS colour that is not grey each keep the image out of a grey layout. */
static int grey_allowed(const opt_stats *st, const source_facts *f) {
  return st->grey && !(f->iccp && f->colour) && !f->suggested && !f->hist &&
         (!f->bkgd || rgb_is_grey(f->bkgd_rgb)) && (!f->free_key || rgb_is_grey(f->free_key_rgb));
}

/* Refuses RGB where a grey profile would no longer match, and where a palette source has a
   histogram, which needs its palette. */
static int colour_allowed(const source_facts *f) {
  int grey_source = !f->colour && !f->palette;
  return !(f->iccp && grey_source) && !(f->hist && f->palette);
}

/* Entries have 8 bits per channel, so the pixels and the background must fit that. An unused tRNS
   colour is refused as well, since a palette's tRNS lists alphas and not a colour. */
static int palette_allowed(const opt_stats *st, const source_facts *f) {
  return st->num_colours <= 256 && st->depth8 && !(f->iccp && !f->colour) && !f->suggested &&
         !f->free_key && (!f->bkgd || rgb_fits8(f->bkgd_rgb));
}

/* Stores the colour in the layout's own depth, so bit_depth must be set first. Both the grey and
   the RGB fields are filled, and for a grey layout rgb[0] is the level. */
static void set_key(opt_layout *l, const uint16_t rgb[3]) {
  uint32_t k = scale_to_16(l->bit_depth);
  l->trans_values.red = (uint16_t)(rgb[0] / k);
  l->trans_values.green = (uint16_t)(rgb[1] / k);
  l->trans_values.blue = (uint16_t)(rgb[2] / k);
  l->trans_values.gray = (uint16_t)(rgb[0] / k);
  l->num_trans = 1;
  l->valid |= PNG_INFO_tRNS;
}

/* The source's whole palette, and its hIST, unchanged. */
static void copy_palette(const tool_image *img, const source_facts *f, opt_layout *l) {
  memcpy(l->palette, img->palette, (size_t)img->num_palette * sizeof *l->palette);
  l->num_palette = img->num_palette;
  l->valid |= PNG_INFO_PLTE;
  if (f->hist) {
    memcpy(l->hist, img->hist, (size_t)img->num_palette * sizeof *l->hist);
    l->valid |= PNG_INFO_hIST;
  }
}

/* Grey, grey with a tRNS level, grey+alpha, RGB (with a tRNS colour) or RGBA: the smallest of
 * them that the samples and the source's chunks allow. */
static int plain_layout(const tool_image *img, const opt_stats *st, const source_facts *f,
                        opt_layout *l) {
  /* True if no alpha channel is needed: either all pixels are opaque, or one otherwise unused
     colour marks the transparent ones. */
  int tRNS_ok = st->opaque || st->key;
  int depth;
  if (grey_allowed(st, f)) {
    l->color_type = tRNS_ok ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_GRAY_ALPHA;
    /* Without an alpha channel the levels alone set the depth. With one, depth8 decides, because
       it covers the alpha values too; PNG has grey+alpha at 8 and 16 bits only. */
    depth = tRNS_ok ? st->grey_depth : st->depth8 ? 8 : 16;
    /* The background must be exact as well: a black and white image needs 1 bit, but a background
       level of 21845 raises it to 2. */
    if (f->bkgd) depth = max_int(depth, bits_for_level(f->bkgd_rgb[0]));
    if (f->free_key) depth = max_int(depth, bits_for_level(f->free_key_rgb[0]));
    if (depth < 8 && !tRNS_ok) depth = 8;
  } else if (colour_allowed(f)) {
    l->color_type = tRNS_ok ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
    depth = st->depth8 ? 8 : 16;
    if (f->bkgd && !rgb_fits8(f->bkgd_rgb)) depth = 16;
    if (f->free_key && !rgb_fits8(f->free_key_rgb)) depth = 16;
  } else {
    return -1; /* the palette layouts keep a palette source's palette */
  }
  l->bit_depth = (uint8_t)(depth < 8 && l->color_type != PNG_COLOR_TYPE_GRAY ? 8 : depth);
  if (l->color_type == PNG_COLOR_TYPE_GRAY || l->color_type == PNG_COLOR_TYPE_RGB) {
    /* The two cases exclude each other, because free_key is set only for an image that is opaque
       throughout. */
    if (st->key && !st->opaque)
      set_key(l, st->key_rgb);
    else if (f->free_key)
      set_key(l, f->free_key_rgb);
  }
  if (f->bkgd) {
    uint32_t k = scale_to_16(l->bit_depth);
    l->background.red = (uint16_t)(f->bkgd_rgb[0] / k);
    l->background.green = (uint16_t)(f->bkgd_rgb[1] / k);
    l->background.blue = (uint16_t)(f->bkgd_rgb[2] / k);
    l->background.gray = (uint16_t)(f->bkgd_rgb[0] / k);
    l->valid |= PNG_INFO_bKGD;
  }
  if (f->suggested) copy_palette(img, f, l); /* only colour layouts are left: it goes along */
  snprintf(l->name, sizeof l->name, "%s %d-bit%s", color_type_name(l->color_type), l->bit_depth,
           (l->valid & PNG_INFO_tRNS) ? " + tRNS" : "");
  return 0;
}

/* Gives the smallest PNG index width for the count: 3 entries need 2 bits, 17 already need 8. */
static int palette_depth(int entries) {
  return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
}

/* Weighted brightness from the high byte of each channel, which is the full value since palettes
   need depth8. White gives 1000 * 255 = 255000, so 32 bits are plenty. */
static uint32_t luma(uint64_t c) {
  return 299u * (uint32_t)(c >> 56) + 587u * (uint32_t)((c >> 40) & 0xff) +
         114u * (uint32_t)((c >> 24) & 0xff);
}

/* Transparent entries first (tRNS stays short), then darker before lighter. */
static int by_alpha_then_luma(const void *pa, const void *pb) {
  uint64_t a = *(const uint64_t *)pa, b = *(const uint64_t *)pb;
  uint32_t aa = (uint32_t)(a & 0xffff), ab = (uint32_t)(b & 0xffff);
  if (aa != ab) return aa < ab ? -1 : 1;
  uint32_t la = luma(a), lb = luma(b);
  if (la != lb) return la < lb ? -1 : 1;
  /* Equal brightness is settled by the packed value, so distinct colours never compare as equal
     and the result does not depend on how qsort treats ties. */
  return a < b ? -1 : a > b;
}

enum palette_order {
  ORDER_SORTED,
  ORDER_APPEARANCE,
  ORDER_SOURCE,
  ORDER_FREQUENCY,
  ORDER_NEIGHBOURS
};

/* Entry I of the colours by use, transparent entries first; then by first appearance. */
static int by_alpha_then_count(const opt_stats *st, int a, int b) {
  /* Any alpha below full counts as transparent here, so partly transparent entries also go in
     front. */
  int ta = (st->colours[a] & 0xffff) != 0xffff, tb = (st->colours[b] & 0xffff) != 0xffff;
  if (ta != tb) return ta ? -1 : 1;
  if (st->counts[a] != st->counts[b]) return st->counts[a] > st->counts[b] ? -1 : 1;
  return a < b ? -1 : a > b;
}

/* Fills ORDER with positions in st->colours, one for each place in the palette. */
static void order_by_frequency(const opt_stats *st, int *order) {
  int n = st->num_colours;
  for (int i = 0; i < n; i++) order[i] = i;
  for (int i = 1; i < n; i++) { /* insertion sort: at most 256 entries */
    int v = order[i], j = i;
    for (; j > 0 && by_alpha_then_count(st, order[j - 1], v) > 0; j--) order[j] = order[j - 1];
    order[j] = v;
  }
}

/* A chain of colours in which each follows the colour it borders most often (left and above
 * neighbours, counted over the image), starting from the most used: neighbouring pixels get
 * near indices, which the filters can use. Transparent colours form the chain's start. */
static int order_by_neighbours(const tool_image *img, const opt_stats *st, colour_table *table,
                               int *order) {
  int n = st->num_colours;
  /* Row A, column B counts how often colour A stands left of or above colour B. The chain adds
     both directions. With 256 colours this is 65536 counters. */
  uint32_t *pairs = calloc((size_t)n * (size_t)n, sizeof *pairs);
  uint8_t *above = malloc(img->width), *here = malloc(img->width);
  uint16_t *row = malloc((size_t)img->width * 4 * sizeof *row);
  int status = pairs && above && here && row ? 0 : -1;
  /* Here the table maps to positions in st->colours, not to palette indices; palette_from_colours
     refills it afterwards. */
  table_clear(table);
  for (int i = 0; i < n; i++) table_find(table, st->colours[i], i);
  for (uint32_t y = 0; status == 0 && y < img->height; y++) {
    opt_canonical_row(img, y, row);
    for (uint32_t x = 0; x < img->width; x++) {
      int c = table_find(table, pack_rgba(row + 4 * (size_t)x), -1);
      here[x] = (uint8_t)c;
      if (x > 0 && here[x - 1] != c) pairs[(size_t)here[x - 1] * (size_t)n + (size_t)c]++;
      if (y > 0 && above[x] != c) pairs[(size_t)above[x] * (size_t)n + (size_t)c]++;
    }
    /* Swapping the buffers makes this row the next one's upper neighbour. The first row never
       reads above, which holds nothing yet. */
    uint8_t *t = above;
    above = here, here = t;
  }
  if (status == 0) {
    int frequent[256];
    uint8_t placed[256] = {0};
    order_by_frequency(st, frequent);
    int last = -1;
    for (int k = 0; k < n; k++) {
      int next = -1;
      uint32_t best = 0;
      /* The frequency order has the transparent colours in front, so this is true for exactly as
         many places as there are such colours, and opaque ones are held back until those are
         placed. */
      int transparent_left = (st->colours[frequent[k]] & 0xffff) != 0xffff;
      for (int j = 0; last >= 0 && j < n; j++) {
        int c = frequent[j];
        if (placed[c] || (transparent_left && (st->colours[c] & 0xffff) == 0xffff)) continue;
        uint32_t w = pairs[(size_t)last * (size_t)n + (size_t)c] +
                     pairs[(size_t)c * (size_t)n + (size_t)last];
        /* Only a strictly larger weight replaces the choice. Candidates come in order of use, so a
           tie goes to the more used colour. */
        if (next < 0 || w > best) next = c, best = w;
      }
      if (next < 0 || best == 0) /* nothing borders the last: the most used left */
        for (int j = 0; j < n && (next < 0 || best == 0); j++)
          if (!placed[frequent[j]]) next = frequent[j], best = 1;
      order[k] = next;
      placed[next] = 1;
      last = next;
    }
  }
  free(pairs);
  free(above);
  free(here);
  free(row);
  return status;
}

static int palette_from_colours(const tool_image *img, const opt_stats *st, const source_facts *f,
                                enum palette_order order, opt_layout *l, colour_table *table) {
  /* One more than the 256 colours there can be; a background that is not among the pixels takes
     the place after the last one. */
  uint64_t entries[257];
  int n = st->num_colours;
  memcpy(entries, st->colours, (size_t)n * sizeof *entries);
  if (order == ORDER_SORTED) {
    qsort(entries, (size_t)n, sizeof *entries, by_alpha_then_luma);
  } else if (order == ORDER_FREQUENCY || order == ORDER_NEIGHBOURS) {
    int by[256];
    if (order == ORDER_FREQUENCY)
      order_by_frequency(st, by);
    else if (order_by_neighbours(img, st, table, by) != 0)
      return -1;
    for (int i = 0; i < n; i++) entries[i] = st->colours[by[i]];
  } else { /* the order of first appearance, transparent entries first */
    int k = 0;
    for (int opaque = 0; opaque < 2; opaque++)
      for (int i = 0; i < n; i++)
        if (((st->colours[i] & 0xffff) == 0xffff) == opaque) entries[k++] = st->colours[i];
  }
  int bkgd_index = -1;
  /* A background needs an index. An entry with the same red, green and blue serves, whatever its
     alpha; otherwise an opaque one is added at the end, where it does not lengthen tRNS. With 4
     colours that makes 5 entries and raises the depth from 2 to 4 bits. */
  if (f->bkgd) {
    for (int i = 0; i < n && bkgd_index < 0; i++)
      if ((uint16_t)(entries[i] >> 48) == f->bkgd_rgb[0] &&
          (uint16_t)(entries[i] >> 32) == f->bkgd_rgb[1] &&
          (uint16_t)(entries[i] >> 16) == f->bkgd_rgb[2])
        bkgd_index = i;
    if (bkgd_index < 0) {
      if (n == 256) return -1; /* no room for the background colour */
      entries[n] = (uint64_t)f->bkgd_rgb[0] << 48 | (uint64_t)f->bkgd_rgb[1] << 32 |
                   (uint64_t)f->bkgd_rgb[2] << 16 | 0xffff;
      bkgd_index = n++;
    }
    l->background.index = (uint8_t)bkgd_index;
    l->valid |= PNG_INFO_bKGD;
  }
  /* The table must map to the final palette positions, because put_pixel looks up the indices in
     it; order_by_neighbours may have left other numbers there. */
  table_clear(table);
  l->num_trans = 0;
  for (int i = 0; i < n; i++) {
    l->palette[i].red = (uint8_t)(entries[i] >> 56);
    l->palette[i].green = (uint8_t)(entries[i] >> 40);
    l->palette[i].blue = (uint8_t)(entries[i] >> 24);
    l->trans[i] = (uint8_t)(entries[i] >> 8);
    /* Ends at the last entry that is not opaque. As those come first in all the orders built here,
       tRNS has no opaque entries in it. */
    if (l->trans[i] != 255) l->num_trans = i + 1;
    table_find(table, entries[i], i);
  }
  l->num_palette = n;
  l->bit_depth = (uint8_t)palette_depth(n);
  return 0;
}

static int palette_from_source(const tool_image *img, const source_facts *f, opt_layout *l) {
  /* Keeps the entries up to the largest index used, or up to the background's. With a largest
     index of 9 and background 12, 13 entries remain and 4 bits are enough. Earlier unused entries
     stay, so the source's indices remain valid. */
  int n = f->max_index + 1;
  if (f->bkgd && img->background.index >= n) n = img->background.index + 1;
  if (n > img->num_palette) return -1;
  memcpy(l->palette, img->palette, (size_t)n * sizeof *l->palette);
  l->num_palette = n;
  /* The alphas are cut to the kept entries, and then opaque ones at the end are dropped, since a
     missing alpha means opaque. */
  l->num_trans = img->num_trans < n ? img->num_trans : n;
  memcpy(l->trans, img->trans, (size_t)l->num_trans);
  while (l->num_trans > 0 && l->trans[l->num_trans - 1] == 255) l->num_trans--;
  if (f->bkgd) {
    l->background.index = img->background.index;
    l->valid |= PNG_INFO_bKGD;
  }
  if (f->hist) {
    memcpy(l->hist, img->hist, (size_t)n * sizeof *l->hist);
    l->valid |= PNG_INFO_hIST;
  }
  l->bit_depth = (uint8_t)palette_depth(n);
  return 0;
}

static int palette_layout(const tool_image *img, const opt_stats *st, const source_facts *f,
                          enum palette_order order, opt_layout *l, colour_table *table) {
  /* Expects L zeroed, as the flags in valid are added one by one. Returns -1 if this order cannot
     be built, which opt_layouts treats as a layout to leave out and not as an error. */
  l->color_type = PNG_COLOR_TYPE_PALETTE;
  int status = order == ORDER_SOURCE ? palette_from_source(img, f, l)
                                     : palette_from_colours(img, st, f, order, l, table);
  if (status != 0) return -1;
  l->valid |= PNG_INFO_PLTE;
  if (l->num_trans > 0) l->valid |= PNG_INFO_tRNS;
  /* Indexed by enum palette_order, so the strings must stay in the order of its constants. */
  static const char *const names[] = {"sorted", "in order of use", "as the file's",
                                      "most used first", "by neighbours"};
  snprintf(l->name, sizeof l->name, "palette %d-bit, %s", l->bit_depth, names[order]);
  return 0;
}

/* The file's own layout, chunk for chunk: for files whose chunks the tool cannot tell are
 * independent of it. */
static void source_layout(const tool_image *img, const source_facts *f, opt_layout *l) {
  l->color_type = img->color_type;
  l->bit_depth = (uint8_t)img->file_depth;
  if (img->valid & PNG_INFO_PLTE) copy_palette(img, f, l);
  if (img->valid & PNG_INFO_tRNS) {
    memcpy(l->trans, img->trans, (size_t)img->num_trans);
    l->num_trans = img->num_trans;
    l->trans_values = img->trans_values;
    l->valid |= PNG_INFO_tRNS;
  }
  if (img->valid & PNG_INFO_bKGD) {
    l->background = img->background;
    l->valid |= PNG_INFO_bKGD;
  }
  snprintf(l->name, sizeof l->name, "%s %d-bit, as the file's", color_type_name(l->color_type),
           l->bit_depth);
}

/* The last step for each layout: colour type, depth and palette must be set by now, because the
   sBIT values, the plane sizes and the samples all follow from them. A failure here is an
   allocation failure. */
static int finish_layout(const tool_image *img, opt_layout *l, colour_table *table,
                         int keep_indices, uint8_t interlace) {
  l->width = img->width;
  l->height = img->height;
  l->interlace = interlace;
  if (img->valid & PNG_INFO_sBIT) map_sig_bit(img, l);
  pixel_map m = {l, table, NULL, keep_indices};
  return fill_planes(img, l, &m);
}

/* Fills SET with the plain layout first, if one is allowed, and then palette layouts until there
   are MOST. Returns -1 if memory runs out, and then the set is emptied. The caller releases the
   planes with opt_layouts_free. */
int opt_layouts(const tool_image *img, const opt_stats *st, unsigned file_chunks, int most,
                opt_layout_set *set) {
  source_facts f;
  learn_source(img, st, file_chunks, &f);
  colour_table *table = malloc(sizeof *table);
  if (table == NULL) return -1;
  memset(set, 0, sizeof *set);
  opt_layout *l = &set->items[0];
  int status = 0, plain_small = 0;
  /* The flag drops interlacing for the layouts tried below; the branch that keeps the file's
     layout passes the image's own setting instead. */
  uint8_t interlace = (file_chunks & OPT_NO_INTERLACE) ? 0 : img->interlace;
  if (file_chunks & OPT_KEEP_LAYOUT) {
    source_layout(img, &f, l);
    /* Counted before the planes are built, so that opt_layouts_free can release a half-built one.
       The same order is kept for the layouts below. */
    set->count = 1;
    status = finish_layout(img, l, table, f.palette, img->interlace);
    free(table);
    if (status != 0) opt_layouts_free(set);
    return status;
  }
  if (plain_layout(img, st, &f, l) == 0) {
    set->count++;
    if (finish_layout(img, l, table, 0, interlace) != 0) status = -1;
    /* a grey image below 8 bits is already as small as a palette of its levels */
    plain_small = l->color_type == PNG_COLOR_TYPE_GRAY && l->bit_depth < 8;
  } else {
    /* A refused layout may have left fields set, and the next one uses the same slot and adds to
       its flags, so it has to be zero again. */
    memset(l, 0, sizeof *l);
  }
  /* The source's order comes first, so it is the palette layout that remains when MOST leaves
     little room. */
  static const enum palette_order orders[] = {ORDER_SOURCE, ORDER_SORTED, ORDER_APPEARANCE,
                                              ORDER_FREQUENCY, ORDER_NEIGHBOURS};
  for (size_t i = 0; status == 0 && i < sizeof orders / sizeof orders[0]; i++) {
    enum palette_order order = orders[i];
    /* Keeping the source's indices requires a palette source. The other orders rearrange the
       palette, so they are out if it has a histogram, whose counts go with the entries by
       position. */
    if (order == ORDER_SOURCE ? !f.palette : (!palette_allowed(st, &f) || (f.palette && f.hist)))
      continue;
    if (plain_small && order != ORDER_SOURCE) continue;
    if (set->count >= most || set->count >= OPT_MAX_LAYOUTS) break;
    l = &set->items[set->count];
    if (palette_layout(img, st, &f, order, l, table) != 0) {
      memset(l, 0, sizeof *l);
      continue;
    }
    set->count++;
    /* For the source's order the indices are copied from the rows, since the table is not filled
       for it; the other orders look up each colour. */
    if (finish_layout(img, l, table, order == ORDER_SOURCE, interlace) != 0) status = -1;
  }
  free(table);
  if (status != 0) opt_layouts_free(set);
  return status;
}
