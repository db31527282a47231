/* carry.c: the ancillary values that are samples -- a tRNS grey level or colour, bKGD -- taken
 * through the read transformations exactly as the pixels are: the library reads them as the
 * pixels of a small image in the file's own format, with the same requests. */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "chunks.h"
#include "decode.h"

/* ---- samples in rows ----------------------------------------------------------------------- */

/* Sample K of pixel X in a row of CHANNELS samples of DEPTH bits. */
static uint32_t sample_at(const uint8_t *row, uint32_t x, unsigned k, unsigned channels,
                          unsigned depth) {
  uint64_t bit = ((uint64_t)x * channels + k) * depth;
  const uint8_t *p = row + (bit >> 3);
  if (depth == 16) return (uint32_t)p[0] << 8 | p[1];
  if (depth == 8) return p[0];
  return (p[0] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
}

static void put_sample(uint8_t *row, uint32_t x, unsigned k, unsigned channels, unsigned depth,
                       uint32_t v) {
  uint64_t bit = ((uint64_t)x * channels + k) * depth;
  uint8_t *p = row + (bit >> 3);
  if (depth == 16) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
  } else if (depth == 8) {
    p[0] = (uint8_t)v;
  } else {
    p[0] |= (uint8_t)(v << (8 - depth - (bit & 7)));
  }
}

/* Where the colour of a pixel starts in rows of this layout: after the filler byte of XRGB
 * rows, else first. */
static unsigned colour_offset(const tool_image *img) {
  return img->filler && !img->filler_after ? 1 : 0;
}

/* ---- the small image ----------------------------------------------------------------------- */

enum { PROBE_TRANS, PROBE_BACKGROUND, PROBE_PIXELS };

/* The file's header with one row of PROBE_PIXELS pixels: its tRNS value and its bKGD value, in
 * the file's own format (alpha opaque). The chunks the requests read from the stream (PLTE,
 * gAMA, sBIT) are copied; tRNS and bKGD are left out, so that neither pixel is transparent
 * and nothing is composited over its own colour. 0, or -1 when a value does not fit the
 * file's samples. */
static int build_probe(const uint8_t *data, size_t size, const png_info *file, int want_trans,
                       int want_background, membuf *out) {
  unsigned ct = file->color_type, depth = file->bit_depth, channels = file->channels;
  unsigned top = (1u << depth) - 1, colour = (ct & PNG_COLOR_MASK_COLOR) != 0;
  uint8_t row[1 + PROBE_PIXELS * 8] = {0}; /* the filter byte, then the pixels */
  const png_color_16 *t = &file->trans_values, *b = &file->background;
  if (ct == PNG_COLOR_TYPE_PALETTE) {
    if (want_background && b->index >= file->num_palette) return -1;
    put_sample(row + 1, PROBE_BACKGROUND, 0, 1, depth, want_background ? b->index : 0);
  } else {
    uint16_t v[PROBE_PIXELS][3] = {{0}};
    if (want_trans)
      v[PROBE_TRANS][0] = colour ? t->red : t->gray, v[PROBE_TRANS][1] = t->green,
      v[PROBE_TRANS][2] = t->blue;
    if (want_background)
      v[PROBE_BACKGROUND][0] = colour ? b->red : b->gray, v[PROBE_BACKGROUND][1] = b->green,
      v[PROBE_BACKGROUND][2] = b->blue;
    for (uint32_t x = 0; x < PROBE_PIXELS; x++) {
      for (unsigned k = 0; k < (colour ? 3u : 1u); k++) {
        if (v[x][k] > top) return -1;
        put_sample(row + 1, x, k, channels, depth, v[x][k]);
      }
      if (ct & PNG_COLOR_MASK_ALPHA) put_sample(row + 1, x, channels - 1, channels, depth, top);
    }
  }
  uint8_t ihdr[13] = {0, 0, 0, 0, 0, 0, 0, 1, (uint8_t)depth, (uint8_t)ct, 0, 0, 0};
  ihdr[3] = PROBE_PIXELS;
  uLong rowbytes = 1 + ((uLong)PROBE_PIXELS * channels * depth + 7) / 8;
  uint8_t z[64];
  uLongf zsize = sizeof z;
  if (compress(z, &zsize, row, rowbytes) != Z_OK) return -1;
  int status = membuf_append(out, data, 8); /* the signature: the file has been read */
  status |= chunk_append(out, (const uint8_t *)"IHDR", ihdr, sizeof ihdr);
  chunk_walk w;
  chunk_ref c;
  chunk_walk_start(&w, data, size);
  while (status == 0 && chunk_walk_next(&w, &c) == CHUNK_WHOLE && w.place != CHUNK_AFTER_IDAT)
    if (c.crc_ok &&
        (chunk_is(c.type, "PLTE") || chunk_is(c.type, "gAMA") || chunk_is(c.type, "sBIT")))
      status = membuf_append(out, data + c.offset, (size_t)c.length + 12);
  status |= chunk_append(out, (const uint8_t *)"IDAT", z, (uint32_t)zsize);
  status |= chunk_append(out, (const uint8_t *)"IEND", NULL, 0);
  return status == 0 ? 0 : -1;
}

typedef struct source_bytes {
  const uint8_t *data;
  size_t size, pos;
} source_bytes;

typedef struct probe {
  png_struct *png;
  png_info *info;
  source_bytes src;
  uint8_t *row;
  read_plan plan;
  diag d;
} probe;

static void read_probe(png_struct *png, uint8_t *out, uint32_t length) {
  source_bytes *s = png_get_io_ptr(png);
  if (length > s->size - s->pos) png_error(png, "Read Error");
  memcpy(out, s->data + s->pos, length);
  s->pos += length;
}

/* Reads the small image PNG with the requests of PLAN; PR->row and PR->info hold the row. */
static int read_through(probe *pr, const membuf *png, const png_info *file) {
  pr->png = png_create_read_struct(PNG_VORLIX_VER_STRING, &pr->d, tool_error_fn, tool_warning_fn);
  if (pr->png == NULL) return -1;
  pr->info = png_create_info_struct(pr->png);
  if (pr->info == NULL) return -1;
  if (setjmp(pr->png->jmpbuf)) return -1;
  pr->src.data = png->data;
  pr->src.size = png->size;
  png_set_read_fn(pr->png, &pr->src, read_probe);
  png_read_info(pr->png, pr->info);
  if (make_requests(pr->png, file, &pr->plan, 0, NULL, 0, &pr->d) != 0) return -1;
  png_read_update_info(pr->png, pr->info);
  pr->row = malloc(pr->info->rowbytes + 16);
  if (pr->row == NULL) return -1;
  png_read_row(pr->png, pr->row, NULL);
  return 0;
}

int carry_values(const uint8_t *data, size_t size, const png_info *file, const read_plan *p,
                 tool_image *img, int want_trans, int want_background) {
  membuf png = {0};
  probe *pr = calloc(1, sizeof *pr);
  int status = -1;
  if (pr == NULL || p->dither ||
      build_probe(data, size, file, want_trans, want_background, &png) != 0)
    goto done;
  diag_init(&pr->d);
  pr->plan = *p;
  if (read_through(pr, &png, file) != 0) goto done;
  const png_info *out = pr->info;
  /* the small image's rows have the converted image's layout, but for an alpha channel or a
   * filler that its own tRNS or the request would add */
  int colour = (out->color_type & PNG_COLOR_MASK_COLOR) != 0;
  if (colour != ((img->color_type & PNG_COLOR_MASK_COLOR) != 0) ||
      (out->color_type == PNG_COLOR_TYPE_PALETTE) != (img->color_type == PNG_COLOR_TYPE_PALETTE) ||
      out->bit_depth != img->bit_depth)
    goto done;
  unsigned first = out->color_type == PNG_COLOR_TYPE_RGB && out->channels == 4 && !p->filler_after;
  unsigned n = colour ? 3 : 1;
  uint32_t v[PROBE_PIXELS][3];
  for (uint32_t x = 0; x < PROBE_PIXELS; x++)
    for (unsigned k = 0; k < n; k++)
      v[x][k] = sample_at(pr->row, x, first + k, out->channels, out->bit_depth);
  if (want_background) {
    png_color_16 *b = &img->background;
    const uint32_t *s = v[PROBE_BACKGROUND];
    if (img->color_type == PNG_COLOR_TYPE_PALETTE) {
      b->index = (uint8_t)s[0];
    } else if (colour) {
      b->red = (uint16_t)s[0], b->green = (uint16_t)s[1], b->blue = (uint16_t)s[2];
    } else {
      b->gray = (uint16_t)s[0];
    }
  }
  if (want_trans) {
    png_color_16 *t = &img->trans_values;
    const uint32_t *s = v[PROBE_TRANS];
    if (colour)
      t->red = (uint16_t)s[0], t->green = (uint16_t)s[1], t->blue = (uint16_t)s[2];
    else
      t->gray = (uint16_t)s[0];
  }
  status = 0;

done:
  if (pr != NULL) {
    png_destroy_read_struct(&pr->png, &pr->info, NULL);
    free(pr->row);
    diag_free(&pr->d);
    free(pr);
  }
  membuf_free(&png);
  return status;
}

/* ---- the key still picks out the same pixels ----------------------------------------------- */

int trans_still_exact(const char *name, const uint8_t *data, size_t size, const png_info *file,
                      const tool_image *img) {
  static const read_request as_stored = {.packing = 1};
  tool_image src = {0};
  diag d;
  diag_init(&d);
  int exact = decode_png(name, data, size, &as_stored, 1, &src, &d, NULL, 0) == 0 &&
              src.width == img->width && src.height == img->height;
  unsigned n = (file->color_type & PNG_COLOR_MASK_COLOR) ? 3 : 1;
  const png_color_16 *was = &file->trans_values, *now = &img->trans_values;
  uint32_t key[3] = {n == 3 ? was->red : was->gray, was->green, was->blue};
  uint32_t mapped[3] = {n == 3 ? now->red : now->gray, now->green, now->blue};
  unsigned out_n = (img->color_type & PNG_COLOR_MASK_COLOR) ? 3 : 1, first = colour_offset(img);
  for (uint32_t y = 0; exact && y < img->height; y++) {
    const uint8_t *a = src.pixels + (size_t)y * src.rowbytes;
    const uint8_t *b = img->pixels + (size_t)y * img->rowbytes;
    for (uint32_t x = 0; exact && x < img->width; x++) {
      int was_key = 1, is_key = 1;
      for (unsigned k = 0; k < n; k++)
        was_key &= sample_at(a, x, k, src.channels, src.bit_depth) == key[k];
      for (unsigned k = 0; k < out_n; k++)
        is_key &= sample_at(b, x, first + k, img->channels, img->bit_depth) == mapped[k];
      exact = was_key == is_key;
    }
  }
  image_free(&src);
  diag_free(&d);
  return exact;
}
