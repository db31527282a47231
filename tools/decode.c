/* decode.c: reading a PNG held in memory through the library, with the requested
 * transformations, into a tool_image. */
#include "decode.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chunks.h"
#include "conform.h"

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

/* The layout of the rows as the description record gives it. */
typedef struct row_layout {
  uint8_t color_type, bit_depth, channels;
  uint16_t num_trans;
} row_layout;

static row_layout layout_of(const png_info *info) {
  row_layout l = {info->color_type, info->bit_depth, info->channels, info->num_trans};
  return l;
}

/* Everything the decoder touches after setjmp lives here, behind one pointer that is not
 * changed after setjmp, so nothing depends on the values of automatic variables after the
 * long jump. */
typedef struct decoder {
  png_struct *png;
  png_info *info;
  png_info *end;
  /* the description as png_read_info left it, before png_read_update_info rewrote the
   * layout (its pointers are the context's) */
  png_info file;
  row_layout before, after;
  source src;
  uint8_t **rows;     /* the image's rows, or those of SCRATCH */
  uint8_t *scratch;   /* a block of rows when the image is not kept but its indices are read */
  uint32_t block;     /* rows per png_read_rows call */
  dither_plan chosen; /* the palette chosen from the image, when dithering */
  char chosen_error[256];
  read_plan plan;
  int copied; /* the header values are in the image */
  int passes;
  int index_rows; /* the rows are the file's palette indices (unpacked with PACKED zero) */
  int packed;
  const read_request *req;
} decoder;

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

/* ---- palette indices ----------------------------------------------------------------------- */

/* The library lets an index beyond the palette through (which colour it gets is its own
 * choice); the format forbids it. The first one is kept, with its place. Rows of a block that
 * are read again in a later pass of an interlaced image still hold pixels of earlier rows in
 * the columns the pass does not write: those were looked at before, so the first index found
 * is always a pixel of the row it is reported for. */
static void scan_indices(const decoder *dc, tool_image *img, uint32_t first, uint32_t count) {
  unsigned depth = dc->packed ? dc->file.bit_depth : 8, mask = (1u << depth) - 1;
  unsigned entries = dc->file.num_palette;
  for (uint32_t i = 0; i < count && img->bad_index == 0; i++) {
    const uint8_t *row = dc->rows[dc->scratch ? i : first + i];
    for (uint32_t x = 0; x < img->width; x++) {
      uint64_t bit = (uint64_t)x * depth;
      unsigned v = (row[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
      if (v >= entries) {
        img->bad_index = v + 1;
        img->bad_row = first + i;
        img->bad_column = x;
        break;
      }
    }
  }
}

static void warn_bad_index(png_struct *png, const tool_image *img, unsigned entries) {
  if (img->bad_index == 0) return;
  char text[160];
  snprintf(text, sizeof text,
           "IDAT: palette index %u at row %u, column %u is beyond the %u entries of PLTE",
           (unsigned)img->bad_index - 1, (unsigned)img->bad_row, (unsigned)img->bad_column,
           entries);
  tool_warning_fn(png, text);
}

/* A palette image whose rows reach the tool as something else (expanded, dithered) is read
 * once more as stored, for its indices. */
static void check_indices_as_stored(const char *name, const uint8_t *data, size_t size,
                                    tool_image *img) {
  tool_image stored = {0};
  diag sd;
  diag_init(&sd);
  decode_png(name, data, size, NULL, 0, &stored, &sd, NULL, 0);
  img->bad_index = stored.bad_index;
  img->bad_row = stored.bad_row;
  img->bad_column = stored.bad_column;
  image_free(&stored);
  diag_free(&sd);
}

/* ---- the rows ------------------------------------------------------------------------------ */

/* Rows go to the library a block at a time (the progress line moves between blocks). */
static void read_all_rows(decoder *dc, tool_image *img) {
  uint32_t height = dc->info->height;
  uint64_t total = (uint64_t)dc->passes * height, done = 0;
  g_progress_rows = (uint64_t)dc->info->width * height >= ((uint64_t)1 << 22);
  for (int pass = 0; pass < dc->passes; pass++) {
    for (uint32_t y = 0; y < height; y += dc->block) {
      uint32_t n = height - y < dc->block ? height - y : dc->block;
      uint8_t **rows = dc->rows == NULL ? NULL : dc->scratch ? dc->rows : dc->rows + y;
      png_read_rows(dc->png, rows, NULL, n);
      if (dc->scratch) scan_indices(dc, img, y, n);
      done += n;
      progress_rows(done, total);
    }
  }
}

/* Row pointers: into IMG's pixels when it keeps them, else into a scratch block when the
 * indices are looked at, else none (the library consumes the rows). 0, or -1. */
static int prepare_rows(decoder *dc, tool_image *img, int want_pixels, diag *d) {
  uint32_t rowbytes = dc->info->rowbytes ? dc->info->rowbytes : 1;
  uint32_t height = dc->info->height;
  dc->block = (1u << 20) / rowbytes;
  if (dc->block < 1) dc->block = 1;
  if (dc->block > height) dc->block = height;
  size_t count = want_pixels ? height : dc->index_rows ? dc->block : 0;
  if (count == 0) return 0;
  dc->rows = malloc(count * sizeof *dc->rows);
  if (!want_pixels) dc->scratch = calloc(count, rowbytes);
  if (dc->rows == NULL || (!want_pixels && dc->scratch == NULL)) {
    snprintf(d->error, sizeof d->error, "out of memory");
    d->failed = 1;
    return -1;
  }
  for (size_t y = 0; y < count; y++)
    dc->rows[y] = want_pixels ? img->pixels + y * img->rowbytes : dc->scratch + y * rowbytes;
  return 0;
}

/* ---- the description of the converted rows ------------------------------------------------- */

static void drop(tool_image *img, uint32_t bit, int named, const char *name) {
  if (!(img->valid & bit)) return;
  img->valid &= ~bit;
  if (!named) return;
  size_t n = strlen(img->dropped);
  snprintf(img->dropped + n, sizeof img->dropped - n, "%s%s", n ? ", " : "", name);
}

/* Whether compositing did anything: only pixels with alpha or a tRNS key meet the background. */
static int composited(const decoder *dc) {
  return dc->req->background &&
         ((dc->before.color_type & PNG_COLOR_MASK_ALPHA) || dc->before.num_trans > 0);
}

/* The requests that may change the values of samples (and so of tRNS and bKGD). */
static int values_changed(const decoder *dc) {
  const read_request *r = dc->req;
  return r->gamma || dc->plan.shifted || composited(dc) || dc->plan.dither || r->bgr ||
         r->invert_mono || dc->plan.strip_16 || dc->plan.expand || r->gray_to_rgb;
}

/* sBIT for the converted rows: it follows expansion (an alpha channel made from tRNS is
 * significant in full), BGR order, grey to RGB and the strip to 8 bits; it no longer holds
 * once the values were re-encoded (gamma, shift, compositing, dithering). */
static void carry_sig_bit(const decoder *dc, tool_image *img) {
  if (!(img->valid & PNG_INFO_sBIT)) return;
  if (dc->req->gamma || dc->plan.shifted || composited(dc) || dc->plan.dither) {
    drop(img, PNG_INFO_sBIT, 1, "sBIT");
    return;
  }
  png_color_8 *s = &img->sig_bit;
  int depth = img->color_type == PNG_COLOR_TYPE_PALETTE ? 8 : img->file_depth;
  if (dc->req->bgr && (img->color_type & PNG_COLOR_MASK_COLOR)) {
    uint8_t red = s->red;
    s->red = s->blue;
    s->blue = red;
  }
  if (!(img->src_color_type & PNG_COLOR_MASK_COLOR) && (img->color_type & PNG_COLOR_MASK_COLOR))
    s->red = s->green = s->blue = s->gray;
  if ((img->color_type & PNG_COLOR_MASK_ALPHA) && !(img->src_color_type & PNG_COLOR_MASK_ALPHA))
    s->alpha = (uint8_t)depth;
  uint8_t *bits[5] = {&s->red, &s->green, &s->blue, &s->gray, &s->alpha};
  for (int i = 0; i < 5; i++)
    if (*bits[i] > depth) *bits[i] = (uint8_t)depth;
}

/* tRNS and bKGD for the converted rows. A palette image's tRNS stays with its indices; a tRNS
 * grey level or colour and a bKGD are samples, and go through the requests as the pixels do
 * (carry.c). A tRNS that expansion or compositing turned into the rows is no loss; one whose
 * value now also stands for pixels that were opaque is, and is named. */
static void carry_samples(decoder *dc, const uint8_t *data, size_t size, const char *name,
                          tool_image *img) {
  int palette_rows = img->color_type == PNG_COLOR_TYPE_PALETTE;
  int untouched = !values_changed(dc) && img->color_type == img->src_color_type;
  int want_trans = 0, want_background = 0;
  if (img->valid & PNG_INFO_tRNS) {
    if (dc->after.num_trans == 0 || dc->plan.dither) {
      /* made alpha, composited, or dropped by dithering (which said so) */
      img->valid &= ~(uint32_t)PNG_INFO_tRNS;
      img->num_trans = 0;
    } else if (!palette_rows && !untouched) {
      want_trans = 1;
    }
  }
  if (img->valid & PNG_INFO_bKGD) {
    if (dc->plan.dither)
      drop(img, PNG_INFO_bKGD, 1, "bKGD");
    else if (!untouched)
      want_background = 1;
  }
  if (!want_trans && !want_background) return;
  if (carry_values(data, size, &dc->file, &dc->plan, img, want_trans, want_background) != 0) {
    if (want_trans) drop(img, PNG_INFO_tRNS, 1, "tRNS");
    if (want_background) drop(img, PNG_INFO_bKGD, 1, "bKGD");
    return;
  }
  if (want_trans && !trans_still_exact(name, data, size, &dc->file, img))
    drop(img, PNG_INFO_tRNS, 1, "tRNS");
}

/* What the conversion did to the samples, in the terms of the chunk copy rules. Steps that
 * change nothing in this image (bgr on grey, a background without transparency, ...) are not
 * counted; packing is undone by the writer and a filler dropped by it. */
static unsigned sample_changes(const decoder *dc, const tool_image *img) {
  int src = img->src_color_type;
  int colour_rows = (src & PNG_COLOR_MASK_COLOR) && img->color_type != PNG_COLOR_TYPE_PALETTE;
  const read_request *r = dc->req;
  unsigned changes = 0;
  int changed = r->gamma || dc->plan.dither || dc->plan.shifted || composited(dc) ||
                (r->bgr && colour_rows) ||
                (r->invert_mono && src == PNG_COLOR_TYPE_GRAY && img->file_depth == 1);
  if (img->color_type != src || img->file_depth != img->src_bit_depth || changed)
    changes |= CARRY_PIXELS_CHANGED;
  if (r->gamma) changes |= CARRY_GAMMA_CHANGED;
  if (!(src & PNG_COLOR_MASK_COLOR) && (img->color_type & PNG_COLOR_MASK_COLOR))
    changes |= CARRY_GREY_TO_COLOUR;
  return changes;
}

/* After png_read_update_info: the layout of the rows, from the description record as it was
 * before and is now. */
static int adopt_layout(decoder *dc, tool_image *img, diag *d) {
  png_info *info = dc->info;
  const read_request *req = dc->req;
  uint64_t rowbytes = ((uint64_t)info->width * info->pixel_depth + 7) / 8;
  if (rowbytes != info->rowbytes || rowbytes == 0) {
    snprintf(d->error, sizeof d->error, "image rows too large (%u pixels wide)",
             (unsigned)info->width);
    d->failed = 1;
    return -1;
  }
  const row_layout *was = &dc->before, *now = &dc->after;
  img->color_type = now->color_type;
  img->bit_depth = now->bit_depth;
  img->channels = now->channels;
  img->rowbytes = (size_t)rowbytes;
  /* RGB rows of four samples carry the filler byte */
  img->filler = now->color_type == PNG_COLOR_TYPE_RGB && now->channels == 4;
  img->filler_after = dc->plan.filler_after;
  if (req->filler && req->warn_idle) {
    const char *name = req->filler == 2 ? "xrgb" : req->filler == 3 ? "rgbx" : "filler";
    const char *why = !img->filler                ? "only 8-bit RGB rows get a filler"
                      : req->out_kind == PNM_NONE ? "PNG has no filler channel; the writer drops it"
                                                  : NULL;
    if (why != NULL) {
      char text[120];
      snprintf(text, sizeof text, "--%s has no effect: %s", name, why);
      tool_warning_fn(dc->png, text);
    }
  }
  /* Samples unpacked to bytes with their values kept go back to their depth when written;
   * expanded or dithered ones have become 8-bit values. */
  img->file_depth = now->bit_depth;
  if (was->bit_depth < 8 && now->bit_depth == 8 && now->color_type == was->color_type &&
      !dc->plan.expand && !dc->plan.dither)
    img->file_depth = was->bit_depth;

  if (now->color_type == PNG_COLOR_TYPE_PALETTE) {
    if (dc->plan.dither) {
      memcpy(img->palette, dc->plan.dither_palette,
             (size_t)dc->plan.dither_entries * sizeof(png_color));
      img->num_palette = dc->plan.dither_entries;
      drop(img, PNG_INFO_hIST, 1, "hIST");
    } else if (info->palette != NULL) {
      /* compositing corrected the palette in place at the row set-up: copy it again */
      int n = info->num_palette > 256 ? 256 : info->num_palette;
      memcpy(img->palette, info->palette, (size_t)n * sizeof(png_color));
      img->num_palette = n;
    }
    img->valid |= PNG_INFO_PLTE;
  } else if (img->src_color_type == PNG_COLOR_TYPE_PALETTE) {
    img->valid &= ~(uint32_t)PNG_INFO_PLTE; /* expanded into the rows */
    img->num_palette = 0;
    drop(img, PNG_INFO_hIST, 1, "hIST");
  } else if (img->src_palette_entries > 256) {
    /* a suggested palette too large to write whole */
    drop(img, PNG_INFO_PLTE, 1, "PLTE");
    drop(img, PNG_INFO_hIST, 1, "hIST");
    img->num_palette = 0;
  }
  carry_sig_bit(dc, img);
  if (dc->plan.shifted && req->for_pnm) {
    /* PNM says how many bits its samples hold: the maxval follows the shift */
    int depth = img->file_depth < 8 ? img->file_depth : img->bit_depth;
    int bits = shifted_bits(&dc->file, &dc->plan, depth);
    if (bits <= 0) {
      snprintf(d->error, sizeof d->error,
               "--shift leaves the channels with different numbers of bits, which PNM (one "
               "maxval for all samples) cannot hold: write .png");
      d->failed = d->usage = 1;
      return -1;
    }
    if (bits < depth) img->sig_shift = bits;
  }
  if (req->gamma) {
    /* the rows are now encoded for the screen; the primaries go with the old encoding */
    img->gamma = (float)(1.0 / req->screen_gamma);
    img->valid |= PNG_INFO_gAMA;
    drop(img, PNG_INFO_cHRM, 1, "cHRM");
  }
  img->changes = sample_changes(dc, img);
  return 0;
}

/* ---- decoding ------------------------------------------------------------------------------ */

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
    if (plan_dither(name, data, size, dc->req, &dc->chosen, &pd) != 0)
      snprintf(dc->chosen_error, sizeof dc->chosen_error, "%s", pd.error);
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
  dc->file = *dc->info;
  dc->before = layout_of(dc->info);
  copy_header(img, dc->info);
  dc->copied = 1;
  plan_requests(dc->png, &dc->file, dc->req, &dc->plan);
  dc->plan.chosen = &dc->chosen;
  dc->plan.chosen_error = dc->chosen_error;
  if (check_requests(dc->png, &dc->file, &dc->plan, d) != 0) goto done;
  if (make_requests(dc->png, &dc->file, &dc->plan, dc->req->dither_survey, applied, applied_size,
                    d) != 0)
    goto done;
  /* like every request, interlace handling must come before the row set-up, which
   * png_read_update_info runs */
  dc->passes = png_set_interlace_handling(dc->png);
  png_read_update_info(dc->png, dc->info);
  dc->after = layout_of(dc->info);
  dc->index_rows = dc->before.color_type == PNG_COLOR_TYPE_PALETTE &&
                   dc->after.color_type == PNG_COLOR_TYPE_PALETTE && !dc->plan.dither;
  dc->packed = dc->after.bit_depth == dc->before.bit_depth;
  if (want_pixels) {
    if (adopt_layout(dc, img, d) != 0) goto done;
    if (image_alloc_pixels(img, name) != 0) {
      snprintf(d->error, sizeof d->error, "cannot hold the image in memory");
      d->failed = 1;
      goto done;
    }
  }
  if (prepare_rows(dc, img, want_pixels, d) != 0) goto done;
  read_all_rows(dc, img);
  if (dc->index_rows && want_pixels) scan_indices(dc, img, 0, img->height);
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
  if (want_pixels && dc->before.color_type == PNG_COLOR_TYPE_PALETTE && !dc->index_rows)
    check_indices_as_stored(name, data, size, img);
  warn_bad_index(dc->png, img, dc->file.num_palette);
  /* PNM holds no chunks; the survey before dithering writes none */
  if (want_pixels && !dc->req->for_pnm && !dc->req->dither_survey)
    carry_samples(dc, data, size, name, img);
  status = 0;

done:
  g_progress_rows = 0;
  if (status != 0 && dc->png != NULL) warn_bad_index(dc->png, img, dc->file.num_palette);
  if (status != 0 && d->failed && !d->usage) conform_explain(data, size, d);
  /* what the header chunks before a failure left in the record is still worth showing */
  if (!dc->copied && dc->info != NULL && dc->info->width != 0) copy_header(img, dc->info);
  png_destroy_read_struct(&dc->png, &dc->info, &dc->end);
  free(dc->rows);
  free(dc->scratch);
  free(dc);
  if (status != 0 && !d->failed) {
    snprintf(d->error, sizeof d->error, "decoding failed");
    d->failed = 1;
  }
  return status;
}
