/* decode.c: reading a PNG held in memory through the library, with the requested
 * transformations, into a tool_image. */
#include <math.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chunks.h"
#include "quantize.h"
#include "tool.h"

typedef struct source {
  const uint8_t *data;
  size_t size;
  size_t pos;
  /* the chunk the reader is in, found by walking the framing as the reader advances: it ends
   * before chunk_end, where the next begins */
  chunk_walk walk;
  uint64_t chunk_end;
  uint8_t chunk_type[4];
} source;

/* Follows the chunk framing up to the byte at AT, so that messages can name the chunk the
 * library was reading; the library reads the stream in order, so this costs a step per
 * chunk. Only types of four letters are named. */
static void track_chunk(source *s, diag *d, uint64_t at) {
  if (s->chunk_end == 0) { /* the first chunk follows the signature */
    chunk_walk_start(&s->walk, s->data, s->size);
    s->walk.check_crc = 0; /* the library checks them */
    s->chunk_end = 8;
  }
  while (at >= s->chunk_end) {
    chunk_ref c;
    enum chunk_step step = chunk_walk_next(&s->walk, &c);
    memcpy(s->chunk_type, c.type, 4);
    if (step == CHUNK_END || s->size - c.offset < 8) { /* no header to name */
      s->chunk_end = UINT64_MAX;
      break;
    }
    s->chunk_end = c.offset + 12 + (uint64_t)c.length;
  }
  int letters = at >= 8;
  for (int i = 0; i < 4 && letters; i++) {
    uint8_t c = s->chunk_type[i] | 0x20;
    letters = c >= 'a' && c <= 'z';
  }
  if (letters)
    memcpy(d->chunk, s->chunk_type, 4);
  else
    d->chunk[0] = '\0';
  d->chunk[4] = '\0';
}

static void read_from_memory(png_struct *png, uint8_t *out, uint32_t length) {
  source *s = png_get_io_ptr(png);
  diag *d = png_get_error_ptr(png);
  if (length > s->size - s->pos) {
    track_chunk(s, d, s->pos);
    png_error(png, "Read Error: the file is truncated");
  }
  memcpy(out, s->data + s->pos, length);
  s->pos += length;
  if (length > 0) track_chunk(s, d, s->pos - 1);
}

/* Everything the decoder touches after setjmp lives here, behind one pointer that is not
 * changed after setjmp, so nothing depends on the values of automatic variables after the
 * long jump. */
typedef struct decoder {
  png_struct *png;
  png_info *info;
  png_info *end;
  source src;
  uint8_t **rows;
  png_color *dither_palette;
  int dither_entries;
  int dithered;
  dither_plan plan; /* the palette chosen from the image, when it has been */
  char plan_error[256];
  int stage;  /* 0 header, 1 rows, 2 end */
  int copied; /* the header values are in the image */
  int passes;
  const read_request *req;
} decoder;

static void append_applied(char *applied, size_t size, const char *what) {
  if (applied == NULL || size == 0) return;
  size_t n = strlen(applied);
  snprintf(applied + n, size - n, "%s%s", n ? ", " : "", what);
}

static void copy_text(tool_image *img, const png_info *info, int after_idat) {
  for (int32_t i = 0; i < info->num_text; i++) {
    const png_text *t = &info->text[i];
    if (t->key == NULL) continue;
    image_add_text(img, t->key, t->text, t->text ? t->text_length : 0, t->compression >= 0,
                   after_idat);
  }
}

static void copy_header(tool_image *img, const png_info *info) {
  img->width = info->width;
  img->height = info->height;
  img->color_type = img->src_color_type = info->color_type;
  img->bit_depth = img->src_bit_depth = info->bit_depth;
  img->file_depth = info->bit_depth;
  img->channels = info->channels;
  img->interlace = info->interlace_type;
  img->compression_type = info->compression_type;
  img->filter_type = info->filter_type;
  img->rowbytes = info->rowbytes;
  img->valid = info->valid;
  img->gamma = info->gamma;
  img->chrm[0] = info->x_white;
  img->chrm[1] = info->y_white;
  img->chrm[2] = info->x_red;
  img->chrm[3] = info->y_red;
  img->chrm[4] = info->x_green;
  img->chrm[5] = info->y_green;
  img->chrm[6] = info->x_blue;
  img->chrm[7] = info->y_blue;
  img->sig_bit = info->sig_bit;
  img->src_palette_entries = info->num_palette;
  img->num_palette = info->num_palette > 256 ? 256 : info->num_palette;
  if (info->palette != NULL && img->num_palette > 0)
    memcpy(img->palette, info->palette, (size_t)img->num_palette * sizeof(png_color));
  else
    img->num_palette = 0;
  img->num_trans = info->num_trans > 256 ? 256 : info->num_trans;
  if (info->color_type == PNG_COLOR_TYPE_PALETTE) {
    if (info->trans != NULL && img->num_trans > 0)
      memcpy(img->trans, info->trans, (size_t)img->num_trans);
    else
      img->num_trans = 0;
  }
  img->trans_values = info->trans_values;
  img->background = info->background;
  if (info->hist != NULL && img->num_palette > 0)
    memcpy(img->hist, info->hist, (size_t)img->num_palette * sizeof(uint16_t));
  img->phys_x = info->x_pixels_per_unit;
  img->phys_y = info->y_pixels_per_unit;
  img->phys_unit = info->phys_unit_type;
  img->offs_x = info->x_offset;
  img->offs_y = info->y_offset;
  img->offs_unit = info->offset_unit_type;
  img->mod_time = info->mod_time;
  copy_text(img, info, 0);
}

/* Keeps the MAX entries of PAL with the largest counts in HIST, in their order. */
static int keep_most_frequent(png_color *pal, const uint16_t *hist, int n, int max) {
  int kept = 0;
  for (int i = 0; i < n && kept < max; i++) {
    int above = 0; /* entries that rank before i: larger counts, or equal and earlier */
    for (int j = 0; j < n && above < max; j++)
      above += hist[j] > hist[i] || (hist[j] == hist[i] && j < i);
    if (above < max) pal[kept++] = pal[i];
  }
  return kept;
}

static uint16_t scale_sample(uint16_t v, int from16, int to16) {
  if (from16 == to16) return v;
  return to16 ? (uint16_t)(v * 257u) : (uint16_t)((v + 128u) / 257u);
}

/* Builds the background record from the command line's colour, in the form the row steps
 * expect for this image (see the tool's manual). Returns 0, or -1 with a message. */
static int make_background(const read_request *req, const png_info *info, png_color_16 *bg,
                           int *need_expand, char *err, size_t errsize) {
  memset(bg, 0, sizeof *bg);
  *need_expand = req->bg_need_expand;
  int palette = info->color_type == PNG_COLOR_TYPE_PALETTE;
  int colour = (info->color_type & PNG_COLOR_MASK_COLOR) != 0;
  if (req->bg_is_index) {
    if (!palette) {
      snprintf(err, errsize, "an index background needs a palette image");
      return -1;
    }
    if (req->bg.index >= info->num_palette) {
      snprintf(err, errsize, "background index %u is not in the palette of %u entries",
               (unsigned)req->bg.index, (unsigned)info->num_palette);
      return -1;
    }
    bg->index = req->bg.index;
    *need_expand = 1;
    return 0;
  }
  if (*need_expand) {
    /* The values are in the file's own format and the library takes them as given: a palette
     * image's background is an entry, a grey image's a level, neither wider than its samples. */
    *bg = req->bg;
    if (!colour) bg->gray = req->bg_is_gray ? req->bg.gray : req->bg.red;
    if (colour && req->bg_is_gray) bg->red = bg->green = bg->blue = req->bg.gray;
    int grey_from_colour = !colour && !req->bg_is_gray &&
                           (req->bg.green != req->bg.red || req->bg.blue != req->bg.red);
    if (palette || grey_from_colour) {
      snprintf(err, errsize, "with --background-expand the background of a %s",
               palette ? "palette image is an entry: give index:N"
                       : "grey image is a grey level: give grey:N or grey16:N");
      return -1;
    }
    unsigned top = (1u << info->bit_depth) - 1;
    if (colour ? bg->red > top || bg->green > top || bg->blue > top : bg->gray > top) {
      snprintf(err, errsize, "the background is beyond the %u-bit samples of the image (0 to %u)",
               (unsigned)info->bit_depth, top);
      return -1;
    }
    return 0;
  }
  /* Rows are composited at 16 bits only for 16-bit files; everything else meets the
   * background as 8-bit samples (palette entries, expanded low-depth grey). */
  int to16 = info->bit_depth == 16;
  uint16_t r = req->bg_is_gray ? req->bg.gray : req->bg.red;
  uint16_t g = req->bg_is_gray ? req->bg.gray : req->bg.green;
  uint16_t b = req->bg_is_gray ? req->bg.gray : req->bg.blue;
  r = scale_sample(r, req->bg_16bit, to16);
  g = scale_sample(g, req->bg_16bit, to16);
  b = scale_sample(b, req->bg_16bit, to16);
  bg->red = r;
  bg->green = g;
  bg->blue = b;
  if (r == g && g == b)
    bg->gray = r;
  else /* a colour over a grey image: its luminance */
    bg->gray = (uint16_t)lround(0.299 * r + 0.587 * g + 0.114 * b);
  return 0;
}

static void no_effect(png_struct *png, const char *option, const char *why) {
  char text[200];
  snprintf(text, sizeof text, "--%s has no effect: %s", option, why);
  tool_warning_fn(png, text);
}

/* The user's requests that would change nothing in this image are warned about; one that
 * would make an invalid file is refused. EXPAND and STRIP_16 are what will be asked of the
 * library, the user's requests widened by the tool. */
static int check_requests(png_struct *png, const png_info *info, const read_request *req,
                          int expand, int strip_16, diag *d) {
  int ct = info->color_type, depth = info->bit_depth, trans = info->num_trans > 0;
  int palette = ct == PNG_COLOR_TYPE_PALETTE, colour = (ct & PNG_COLOR_MASK_COLOR) != 0;
  if (!req->warn_idle) return 0;
  if (req->expand && !palette && depth >= 8 && !trans)
    no_effect(png, "expand", "the image has no palette, no samples below 8 bits and no tRNS");
  if (req->strip_16 && depth != 16) no_effect(png, "strip-16", "the image has no 16-bit samples");
  if (req->packing && depth >= 8) no_effect(png, "packing", "the image has no packed samples");
  if (req->gray_to_rgb && colour) no_effect(png, "gray-to-rgb", "the image is not grey");
  if (req->invert_mono && (colour || depth != 1 || expand))
    no_effect(png, "invert-mono",
              expand ? "the 1-bit samples are expanded first" : "the image is not 1-bit grey");
  if (req->bgr && (!colour || (palette && !expand)))
    no_effect(png, "bgr", palette ? "palette indices have no colour order" : "the image is grey");
  if (req->background && !(ct & PNG_COLOR_MASK_ALPHA) && !trans)
    no_effect(png, "background", "the image has no alpha channel and no tRNS");
  if (req->swap && depth == 16 && !strip_16) {
    snprintf(d->error, sizeof d->error,
             "--swap would write 16-bit samples little-endian, which %s does not allow",
             req->out_kind == PNM_NONE ? "PNG" : "PNM");
    d->failed = d->usage = 1;
    return -1;
  }
  if (req->swap) no_effect(png, "swap", "the samples are not 16-bit");
  return 0;
}

/* Makes the requests; called between png_read_info and png_read_update_info. */
static int apply_requests(decoder *dc, const read_request *req, char *applied, size_t asize,
                          diag *d) {
  png_struct *png = dc->png;
  png_info *info = dc->info;
  int palette = info->color_type == PNG_COLOR_TYPE_PALETTE;
  int grey = (info->color_type & PNG_COLOR_MASK_COLOR) == 0;
  int expand = req->expand, packing = req->packing, strip_16 = req->strip_16;
  int full_dither = req->full_dither;

  /* Some requests only make sense on rows the library can carry them out on; the tool
   * widens what it asks for rather than hand over rows the writer cannot store. */
  if (req->for_pnm && (palette || (info->bit_depth < 8 && !packing))) expand = 1;
  if (req->for_pnm && palette && packing) expand = 1;
  /* PNM has no tRNS: the transparency becomes an alpha channel (which PGM and PPM refuse) */
  if (req->for_pnm && info->num_trans > 0 && !req->background) expand = 1;
  /* RGB samples have 8 bits at least: unpacked low-depth levels would pass as 8-bit values */
  if (req->gray_to_rgb && grey && info->bit_depth < 8) expand = 1;
  /* the library composites and gamma-corrects grey of 8 bits and more only */
  if ((req->background || req->gamma) && grey && info->bit_depth < 8) expand = 1;
  int dither = req->dither;
  if (dither && grey) {
    tool_warning_fn(png, "dithering does nothing for a grey image");
    dither = 0;
  }
  if (dither && palette && req->full_dither) expand = 1; /* the cube maps RGB rows */
  if (dither) {
    if (palette && !expand) {
      full_dither = 0; /* the indices are remapped, at the image's own depth */
    } else {
      full_dither = 1;
      if (info->bit_depth == 16) strip_16 = 1;
    }
  }

  if (check_requests(png, info, req, expand, strip_16, d) != 0) return -1;

  if (expand) {
    png_set_expand(png);
    append_applied(applied, asize, "expand");
  }
  if (req->background) {
    png_color_16 bg;
    int need_expand = 0;
    char err[160];
    int code;
    if (req->background == 2) {
      if (!(info->valid & PNG_INFO_bKGD)) {
        snprintf(d->error, sizeof d->error, "the file has no bKGD chunk for --background=file");
        d->failed = 1;
        return -1;
      }
      bg = info->background;
      need_expand = 1;
      code = req->bg_code >= 0 ? req->bg_code : PNG_BACKGROUND_GAMMA_FILE;
    } else {
      if (make_background(req, info, &bg, &need_expand, err, sizeof err) != 0) {
        snprintf(d->error, sizeof d->error, "%s", err);
        d->failed = 1;
        return -1;
      }
      code = req->bg_code >= 0 ? req->bg_code : PNG_BACKGROUND_GAMMA_SCREEN;
    }
    png_set_background(png, &bg, code, need_expand, req->bg_gamma > 0 ? req->bg_gamma : 1.0);
    append_applied(applied, asize, "background");
  }
  if (req->gamma) {
    double file_gamma = req->file_gamma;
    if (file_gamma <= 0) file_gamma = (info->valid & PNG_INFO_gAMA) ? info->gamma : 0.45455;
    png_set_gamma(png, req->screen_gamma, file_gamma);
    append_applied(applied, asize, "gamma");
  }
  if (strip_16) {
    png_set_strip_16(png);
    append_applied(applied, asize, "strip-16");
  }
  if (req->dither_survey) return 0; /* the rows as they reach dithering */
  if (dither) {
    if (!req->background && (info->color_type & PNG_COLOR_MASK_ALPHA))
      tool_warning_fn(png, "dithering drops the alpha channel (--background composites it first)");
    else if (!req->background && info->num_trans != 0)
      tool_warning_fn(png,
                      "dithering drops the tRNS transparency (--background composites it "
                      "first)");
    int file_palette = info->palette != NULL && info->num_palette > 0 && info->num_palette <= 256;
    if (req->dither_histogram && !(file_palette && (info->valid & PNG_INFO_hIST)))
      tool_warning_fn(png, file_palette ? "the file has no hIST chunk; the palette is reduced "
                                          "by the image's own colour counts"
                                        : "the file suggests no palette; the palette is chosen "
                                          "from the image");
    png_color *pal = malloc(256 * sizeof *pal);
    if (pal == NULL) {
      snprintf(d->error, sizeof d->error, "out of memory");
      d->failed = 1;
      return -1;
    }
    int n;
    const uint16_t *hist;
    if (req->dither_histogram && file_palette && (info->valid & PNG_INFO_hIST)) {
      /* the file's palette, or the palette it suggests for an RGB image, by its hIST */
      n = info->num_palette;
      memcpy(pal, info->palette, (size_t)n * sizeof *pal);
      hist = info->hist;
    } else if (dc->plan.entries > 0 && dc->plan.indexed == (palette && !expand)) {
      n = dc->plan.entries;
      memcpy(pal, dc->plan.palette, (size_t)n * sizeof *pal);
      hist = dc->plan.hist;
    } else {
      free(pal);
      snprintf(d->error, sizeof d->error, "no palette could be chosen for dithering: %.200s",
               dc->plan_error[0] ? dc->plan_error : "the image changed between two readings");
      d->failed = 1;
      return -1;
    }
    dc->dither_palette = pal;
    dc->dither_entries = n;
    dc->dithered = 1;
    int given = n, most = req->dither;
    if (palette && full_dither) {
      /* png_set_dither cuts the count of the file's palette to the colours it keeps, and
       * the expansion before it would then turn every higher index black. So the palette
       * is shrunk here, and copies of entry 0, which the lookup never chooses over entry 0
       * itself, keep the count whole. */
      if (n > most) dc->dither_entries = n = keep_most_frequent(pal, hist, n, most);
      for (given = n; given < info->num_palette; given++) pal[given] = pal[0];
      most = given;
    }
    png_set_dither(png, pal, given, most, hist, full_dither);
    append_applied(applied, asize, full_dither ? "dither (full)" : "dither");
  }
  if (req->invert_mono) {
    png_set_invert_mono(png);
    append_applied(applied, asize, "invert-mono");
  }
  if (req->shift) {
    if (req->shift == 2 && !(info->valid & PNG_INFO_sBIT)) {
      tool_warning_fn(png, "the file has no sBIT chunk; --shift does nothing");
    } else {
      png_set_shift(png, req->shift == 2 ? &info->sig_bit : &req->shift_bits);
      append_applied(applied, asize, "shift");
    }
  }
  if (packing) {
    png_set_packing(png);
    append_applied(applied, asize, "packing");
  }
  if (req->bgr) {
    png_set_bgr(png);
    append_applied(applied, asize, "bgr");
  }
  if (req->gray_to_rgb) {
    png_set_gray_to_rgb(png);
    append_applied(applied, asize, "gray-to-rgb");
  }
  if (req->swap) {
    png_set_swap(png);
    append_applied(applied, asize, "swap");
  }
  if (req->filler == 1) {
    png_set_filler(png, req->filler_value, req->filler_location);
    append_applied(applied, asize,
                   req->filler_location == PNG_FILLER_AFTER ? "filler (after)" : "filler (before)");
  } else if (req->filler == 2) {
    png_set_xrgb(png);
    append_applied(applied, asize, "xrgb");
  } else if (req->filler == 3) {
    png_set_rgbx(png);
    append_applied(applied, asize, "rgbx");
  }
  return 0;
}

/* Names in IMG->dropped the interpreted chunks the conversion lost: those the rows no longer
 * fit, not those whose meaning went into the rows (tRNS made alpha or composited, bKGD
 * composited over, sBIT applied by --shift, a palette expanded). */
static void note_losses(tool_image *img, uint32_t had, int trans_left, uint32_t t) {
  static const struct {
    uint32_t bit;
    const char *name;
  } kinds[] = {{PNG_INFO_PLTE, "PLTE"}, {PNG_INFO_tRNS, "tRNS"}, {PNG_INFO_bKGD, "bKGD"},
               {PNG_INFO_hIST, "hIST"}, {PNG_INFO_sBIT, "sBIT"}, {PNG_INFO_cHRM, "cHRM"}};
  uint32_t lost = had & ~img->valid;
  if (img->src_color_type == PNG_COLOR_TYPE_PALETTE) lost &= ~(uint32_t)PNG_INFO_PLTE;
  if (!trans_left) lost &= ~(uint32_t)PNG_INFO_tRNS;
  if (t & PNG_BACKGROUND) lost &= ~(uint32_t)PNG_INFO_bKGD;
  if (t & PNG_SHIFT) lost &= ~(uint32_t)PNG_INFO_sBIT;
  img->dropped[0] = '\0';
  for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++) {
    if (!(lost & kinds[i].bit)) continue;
    size_t n = strlen(img->dropped);
    snprintf(img->dropped + n, sizeof img->dropped - n, "%s%s", n ? ", " : "", kinds[i].name);
  }
}

/* What the conversion did to the samples, in the terms of the chunk copy rules. Steps that
 * change nothing in this image (bgr on grey, a background without transparency, ...) are not
 * counted; packing is undone by the writer and a filler dropped by it. */
static unsigned sample_changes(const tool_image *img, uint32_t t, int had_trans) {
  int src = img->src_color_type,
      colour_rows = (src & PNG_COLOR_MASK_COLOR) && img->color_type != PNG_COLOR_TYPE_PALETTE;
  unsigned changes = 0;
  uint32_t changing = PNG_GAMMA | PNG_DITHER | PNG_SHIFT;
  if ((src & PNG_COLOR_MASK_ALPHA) || had_trans) changing |= PNG_BACKGROUND;
  if (colour_rows) changing |= PNG_BGR;
  if (img->src_color_type == PNG_COLOR_TYPE_GRAY && img->file_depth == 1)
    changing |= PNG_INVERT_MONO;
  if (img->color_type != src || img->file_depth != img->src_bit_depth || (t & changing))
    changes |= CARRY_PIXELS_CHANGED;
  if (t & PNG_GAMMA) changes |= CARRY_GAMMA_CHANGED;
  if (!(src & PNG_COLOR_MASK_COLOR) && (img->color_type & PNG_COLOR_MASK_COLOR))
    changes |= CARRY_GREY_TO_COLOUR;
  return changes;
}

/* The significant bits every sample of the rows keeps after the shift step, as that step
 * shifts (a palette by the file's sBIT, rows of 2 bits by one bit, of 4 bits by the grey
 * channel's); 0 when the channels keep different numbers of bits. */
static int shifted_bits(const png_struct *png, const png_info *info, const tool_image *img) {
  int palette = img->src_color_type == PNG_COLOR_TYPE_PALETTE;
  int depth = palette ? 8 : img->file_depth < 8 ? img->file_depth : info->bit_depth;
  const png_color_8 *s = palette ? &png->sig_bit : &png->shift;
  uint8_t sig[4];
  int n = 0;
  if (palette || (img->src_color_type & PNG_COLOR_MASK_COLOR)) {
    sig[n++] = s->red, sig[n++] = s->green, sig[n++] = s->blue;
  } else {
    sig[n++] = s->gray;
  }
  if (info->color_type & PNG_COLOR_MASK_ALPHA) sig[n++] = palette ? 0 : s->alpha;
  if (depth < 8) n = 1; /* packed rows are shifted by the grey channel alone */
  int bits = -1;
  for (int c = 0; c < n; c++) {
    int kept = sig[c] >= depth || (palette && sig[c] == 0) ? depth : sig[c];
    if (depth == 2 && kept < depth) kept = 1;
    if (bits >= 0 && kept != bits) return 0;
    bits = kept;
  }
  return bits;
}

/* After png_read_update_info: describe the rows and drop what no longer fits them. */
static int adopt_layout(decoder *dc, const read_request *req, tool_image *img, diag *d) {
  png_struct *png = dc->png;
  png_info *info = dc->info;
  uint64_t rowbytes = ((uint64_t)info->width * info->pixel_depth + 7) / 8;
  if (rowbytes != info->rowbytes || rowbytes == 0) {
    snprintf(d->error, sizeof d->error, "image rows too large (%u pixels wide)",
             (unsigned)info->width);
    d->failed = 1;
    return -1;
  }
  uint32_t t = png->transformations;
  img->color_type = info->color_type;
  img->bit_depth = info->bit_depth;
  img->channels = info->channels;
  img->rowbytes = (size_t)rowbytes;
  img->filler = (t & PNG_FILLER) && info->color_type == PNG_COLOR_TYPE_RGB && info->bit_depth == 8;
  if (req->filler && req->warn_idle) {
    const char *name = req->filler == 2 ? "xrgb" : req->filler == 3 ? "rgbx" : "filler";
    if (!img->filler)
      no_effect(png, name, "only 8-bit RGB rows get a filler");
    else if (req->out_kind == PNM_NONE)
      no_effect(png, name, "PNG has no filler channel; the writer drops it");
  }
  img->filler_after = (png->flags & PNG_FLAG_FILLER_AFTER) != 0;
  img->file_depth = info->bit_depth;
  /* Unpacked samples go back to their own depth when written, unless something changed
   * their meaning on the way. */
  if ((t & PNG_PACKING) && !(t & (PNG_EXPAND | PNG_DITHER)) && img->src_bit_depth < 8 &&
      (info->color_type == PNG_COLOR_TYPE_GRAY || info->color_type == PNG_COLOR_TYPE_PALETTE))
    img->file_depth = img->src_bit_depth;
  /* the file's tRNS, bKGD and sBIT still hold when the output keeps the file's layout */
  int same_layout =
      info->color_type == img->src_color_type && img->file_depth == img->src_bit_depth;
  uint32_t had = img->valid;

  if (info->color_type == PNG_COLOR_TYPE_PALETTE) {
    if (dc->dithered) {
      int n = png->num_palette;
      if (n > dc->dither_entries) n = dc->dither_entries;
      memcpy(img->palette, dc->dither_palette, (size_t)n * sizeof(png_color));
      img->num_palette = n;
      img->num_trans = 0;
      img->valid &= ~(uint32_t)(PNG_INFO_tRNS | PNG_INFO_hIST | PNG_INFO_bKGD);
    } else if (info->palette != NULL) {
      /* compositing corrected the palette in place at the row set-up: copy it again */
      int n = info->num_palette > 256 ? 256 : info->num_palette;
      memcpy(img->palette, info->palette, (size_t)n * sizeof(png_color));
      img->num_palette = n;
    }
    img->valid |= PNG_INFO_PLTE;
  } else if (!(info->valid & PNG_INFO_PLTE) || img->src_color_type == PNG_COLOR_TYPE_PALETTE ||
             img->src_palette_entries > 256) {
    /* no palette any more, or a suggested one too large to write whole */
    img->valid &= ~(uint32_t)(PNG_INFO_PLTE | PNG_INFO_hIST);
    img->num_palette = 0;
  }
  if (info->num_trans == 0 || !same_layout) {
    img->valid &= ~(uint32_t)PNG_INFO_tRNS;
    img->num_trans = 0;
  }
  /* Expansion widens palette entries and low-depth grey by bit replication, which keeps
   * their significant bits; an alpha channel it adds from tRNS is significant in full. */
  int widened =
      (t & PNG_EXPAND) && img->bit_depth == 8 &&
      (img->src_color_type == PNG_COLOR_TYPE_PALETTE || img->src_bit_depth < 8) &&
      (img->color_type & PNG_COLOR_MASK_COLOR) == (img->src_color_type & PNG_COLOR_MASK_COLOR) &&
      !(t & (PNG_STRIP_16 | PNG_DITHER | PNG_PACKING));
  if (widened && (img->valid & PNG_INFO_bKGD) && !(t & (PNG_BACKGROUND | PNG_GAMMA))) {
    /* the background follows the samples: the reader gave a palette entry's colour with
     * its index; a grey level widens like the rows */
    png_color_16 *b = &img->background;
    if (img->src_color_type != PNG_COLOR_TYPE_PALETTE)
      b->gray = (uint16_t)(b->gray * 255u / ((1u << img->src_bit_depth) - 1));
  } else if (!same_layout || (t & PNG_BACKGROUND)) {
    img->valid &= ~(uint32_t)PNG_INFO_bKGD;
  }
  if ((!same_layout && !widened) || (t & (PNG_SHIFT | PNG_GAMMA | PNG_BACKGROUND)))
    img->valid &= ~(uint32_t)PNG_INFO_sBIT;
  if ((t & PNG_SHIFT) && req->for_pnm) {
    /* PNM says how many bits its samples hold: the maxval follows the shift */
    int bits = shifted_bits(png, info, img);
    if (bits <= 0) {
      snprintf(d->error, sizeof d->error,
               "--shift leaves the channels with different numbers of bits, which PNM (one "
               "maxval for all samples) cannot hold: write .png");
      d->failed = 1;
      return -1;
    }
    if (bits < (img->file_depth < 8 ? img->file_depth : img->bit_depth)) img->sig_shift = bits;
  } else if (widened && (img->color_type & PNG_COLOR_MASK_ALPHA) &&
             !(img->src_color_type & PNG_COLOR_MASK_ALPHA))
    img->sig_bit.alpha = 8;
  if (t & PNG_GAMMA) {
    /* the rows are now encoded for the screen; the primaries go with the old encoding */
    img->gamma = (float)(1.0 / req->screen_gamma);
    img->valid |= PNG_INFO_gAMA;
    img->valid &= ~(uint32_t)PNG_INFO_cHRM;
  }
  /* dithering has said that it drops tRNS, and why */
  note_losses(img, had, info->num_trans != 0 && !dc->dithered, t);
  img->changes = sample_changes(img, t, (had & PNG_INFO_tRNS) != 0);
  return 0;
}

int decode_png(const char *name, const uint8_t *data, size_t size, const read_request *req,
               int want_pixels, tool_image *img, diag *d, char *applied, size_t applied_size) {
  static const read_request no_requests;
  if (applied && applied_size) applied[0] = '\0';
  decoder *dc = calloc(1, sizeof *dc);
  if (dc == NULL) {
    snprintf(d->error, sizeof d->error, "out of memory");
    d->failed = 1;
    return -1;
  }
  dc->req = req != NULL ? req : &no_requests;
  dc->src.data = data;
  dc->src.size = size;
  volatile int status = -1; /* set after setjmp, read after the long jump */
  if (dc->req->dither && want_pixels && !dc->req->dither_survey) {
    /* the palette comes from a first reading of the image; should that fail, the reading
     * below fails the same way and reports it */
    diag pd;
    diag_init(&pd);
    if (plan_dither(name, data, size, dc->req, &dc->plan, &pd) != 0)
      snprintf(dc->plan_error, sizeof dc->plan_error, "%s", pd.error);
    diag_free(&pd);
  }
  dc->png = png_create_read_struct(PNG_VORLIX_VER_STRING, d, read_error_fn, read_warning_fn);
  if (dc->png == NULL) {
    if (!d->failed) snprintf(d->error, sizeof d->error, "cannot create a read context");
    d->failed = 1;
    free(dc);
    return -1;
  }
  dc->info = png_create_info_struct(dc->png);
  dc->end = png_create_info_struct(dc->png);
  if (dc->info == NULL || dc->end == NULL) {
    snprintf(d->error, sizeof d->error, "out of memory");
    d->failed = 1;
    goto done;
  }
  if (setjmp(dc->png->jmpbuf)) goto done;

  png_set_read_fn(dc->png, &dc->src, read_from_memory);
  png_read_info(dc->png, dc->info);
  copy_header(img, dc->info);
  dc->copied = 1;
  if (apply_requests(dc, dc->req, applied, applied_size, d) != 0) goto done;
  /* like every request, interlace handling must come before the row set-up, which
   * png_read_update_info runs */
  dc->passes = png_set_interlace_handling(dc->png);
  png_read_update_info(dc->png, dc->info);
  if (want_pixels) {
    if (adopt_layout(dc, dc->req, img, d) != 0) goto done;
    if (image_alloc_pixels(img, name) != 0) {
      snprintf(d->error, sizeof d->error, "cannot hold the image in memory");
      d->failed = 1;
      goto done;
    }
    dc->rows = malloc((size_t)img->height * sizeof *dc->rows);
    if (dc->rows == NULL) {
      snprintf(d->error, sizeof d->error, "out of memory");
      d->failed = 1;
      goto done;
    }
    for (uint32_t y = 0; y < img->height; y++)
      dc->rows[y] = img->pixels + (size_t)y * img->rowbytes;
  }
  dc->stage = 1;
  {
    /* png_read_image does the same; the loop is spelled out for the progress line. */
    int passes = dc->passes;
    uint64_t total = (uint64_t)passes * dc->info->height;
    uint64_t done = 0;
    g_progress_rows = (uint64_t)dc->info->width * dc->info->height >= ((uint64_t)1 << 22);
    for (int pass = 0; pass < passes; pass++) {
      for (uint32_t y = 0; y < dc->info->height; y++) {
        png_read_row(dc->png, dc->rows ? dc->rows[y] : NULL, NULL);
        if ((++done & 63) == 0) progress_rows(done, total);
      }
    }
    progress_rows(total, total);
  }
  dc->stage = 2;
  png_read_end(dc->png, dc->end);
  if (dc->src.pos < dc->src.size) {
    char text[80];
    snprintf(text, sizeof text, "%zu bytes of data after IEND", dc->src.size - dc->src.pos);
    tool_warning_fn(dc->png, text);
  }
  copy_text(img, dc->end, 1);
  if ((dc->end->valid & PNG_INFO_tIME) && !(img->valid & PNG_INFO_tIME)) {
    img->mod_time = dc->end->mod_time;
    img->valid |= PNG_INFO_tIME;
  }
  status = 0;

done:
  g_progress_rows = 0;
  /* what the header chunks before a failure left in the record is still worth showing */
  if (!dc->copied && dc->info != NULL && dc->info->width != 0) copy_header(img, dc->info);
  png_destroy_read_struct(&dc->png, &dc->info, &dc->end);
  free(dc->rows);
  free(dc->dither_palette);
  free(dc);
  if (status != 0 && !d->failed) {
    snprintf(d->error, sizeof d->error, "decoding failed");
    d->failed = 1;
  }
  return status;
}
