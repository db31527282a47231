/* requests.c: the read transformations the tool asks of the library for one image: the
 * user's requests widened where the rows need it, checked against the image, and made. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "decode.h"

/* ---- what is asked ------------------------------------------------------------------------- */

void plan_requests(png_struct *png, const png_info *file, const read_request *req, read_plan *p) {
  int palette = file->color_type == PNG_COLOR_TYPE_PALETTE;
  int grey = (file->color_type & PNG_COLOR_MASK_COLOR) == 0;
  int low_grey = grey && file->bit_depth < 8;
  memset(p, 0, sizeof *p);
  p->req = req;
  p->expand = req->expand;
  p->packing = req->packing;
  p->strip_16 = req->strip_16;
  p->dither = req->dither;
  p->full_dither = req->full_dither;

  /* Some requests only make sense on rows the library can carry them out on; the tool
   * widens what it asks for rather than hand over rows the writer cannot store. */
  if (req->for_pnm && palette) p->expand = 1;
  /* PNM has no tRNS: the transparency becomes an alpha channel (which PGM and PPM refuse) */
  if (req->for_pnm && file->num_trans > 0 && !req->background) p->expand = 1;
  /* low-depth grey becomes 8-bit samples for PNM, unless its levels are to stay as they are:
   * with --packing, and for 1-bit grey written as a bitmap (PBM, or .pnm, which picks it) or
   * inverted by --invert-mono, which works on 1-bit samples */
  if (req->for_pnm && low_grey && !p->expand) {
    int bitmap = file->bit_depth == 1 &&
                 (req->out_kind == PNM_PBM || req->out_kind == PNM_ANY || req->invert_mono);
    if (req->packing || bitmap)
      p->packing = 1;
    else
      p->expand = 1;
  }
  /* RGB samples have 8 bits at least: unpacked low-depth levels would pass as 8-bit values */
  if (req->gray_to_rgb && low_grey) p->expand = 1;
  /* the library composites and gamma-corrects grey of 8 bits and more only */
  if ((req->background || req->gamma) && low_grey) p->expand = 1;
  if (p->dither && grey) {
    tool_warning_fn(png, "dithering does nothing for a grey image");
    p->dither = 0;
  }
  if (p->dither && palette && req->full_dither) p->expand = 1; /* the cube maps RGB rows */
  if (p->dither) {
    if (palette && !p->expand) {
      p->full_dither = 0; /* the indices are remapped, at the image's own depth */
    } else {
      p->full_dither = 1;
      if (file->bit_depth == 16) p->strip_16 = 1;
    }
  }
  /* the survey reads the rows as dithering will see them, without dithering them */
  if (req->dither_survey) p->dither = 0;
  p->filler_after = req->filler == 2 ? 0 : req->filler == 3 ? 1 : req->filler_location;
}

/* ---- checks -------------------------------------------------------------------------------- */

static void no_effect(png_struct *png, const char *option, const char *why) {
  char text[200];
  snprintf(text, sizeof text, "--%s has no effect: %s", option, why);
  tool_warning_fn(png, text);
}

/* A request this image cannot honour: the command line's fault, as the tool's manual counts
 * it (exit status 2). */
static int refuse(diag *d, const char *message) {
  snprintf(d->error, sizeof d->error, "%s", message);
  d->failed = d->usage = 1;
  return -1;
}

int check_requests(png_struct *png, const png_info *file, const read_plan *p, diag *d) {
  const read_request *req = p->req;
  int ct = file->color_type, depth = file->bit_depth, trans = file->num_trans > 0;
  int palette = ct == PNG_COLOR_TYPE_PALETTE, colour = (ct & PNG_COLOR_MASK_COLOR) != 0;
  if (req->swap && depth == 16 && !p->strip_16)
    return refuse(
        d, req->out_kind == PNM_NONE
               ? "--swap would write 16-bit samples little-endian, which PNG does not allow"
               : "--swap would write 16-bit samples little-endian, which PNM does not allow");
  if (req->out_kind == PNM_PBM && (colour || palette || (depth != 1 && !req->shift)))
    return refuse(d, "PBM holds 1-bit grey images only: write .pgm, .ppm or .pam");
  if (!req->warn_idle) return 0;
  if (req->expand && !palette && depth >= 8 && !trans)
    no_effect(png, "expand", "the image has no palette, no samples below 8 bits and no tRNS");
  if (req->strip_16 && depth != 16) no_effect(png, "strip-16", "the image has no 16-bit samples");
  if (req->packing && depth >= 8) no_effect(png, "packing", "the image has no packed samples");
  if (req->gray_to_rgb && colour) no_effect(png, "gray-to-rgb", "the image is not grey");
  if (req->invert_mono && (colour || depth != 1 || p->expand))
    no_effect(png, "invert-mono",
              p->expand ? "the 1-bit samples are expanded first" : "the image is not 1-bit grey");
  if (req->bgr && (!colour || (palette && !p->expand)))
    no_effect(png, "bgr", palette ? "palette indices have no colour order" : "the image is grey");
  if (req->background && !(ct & PNG_COLOR_MASK_ALPHA) && !trans)
    no_effect(png, "background", "the image has no alpha channel and no tRNS");
  if (req->swap) no_effect(png, "swap", "the samples are not 16-bit");
  return 0;
}

/* ---- the background ------------------------------------------------------------------------ */

static uint16_t scale_sample(uint16_t v, int from16, int to16) {
  if (from16 == to16) return v;
  return to16 ? (uint16_t)(v * 257u) : (uint16_t)((v + 128u) / 257u);
}

/* The background record from the command line's colour, in the form the row steps expect for
 * this image (see the tool's manual). Returns 0, or -1 with a message in D. */
static int given_background(const read_request *req, const png_info *file, png_color_16 *bg,
                            int *need_expand, diag *d) {
  memset(bg, 0, sizeof *bg);
  *need_expand = req->bg_need_expand;
  int palette = file->color_type == PNG_COLOR_TYPE_PALETTE;
  int colour = (file->color_type & PNG_COLOR_MASK_COLOR) != 0;
  if (req->bg_is_index) {
    if (!palette) return refuse(d, "an index background needs a palette image");
    if (req->bg.index >= file->num_palette) {
      char text[120];
      snprintf(text, sizeof text, "background index %u is not in the palette of %u entries",
               (unsigned)req->bg.index, (unsigned)file->num_palette);
      return refuse(d, text);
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
    if (palette)
      return refuse(d,
                    "with --background-expand the background of a palette image is an entry: "
                    "give index:N");
    if (grey_from_colour)
      return refuse(d,
                    "with --background-expand the background of a grey image is a grey level: "
                    "give grey:N or grey16:N");
    unsigned top = (1u << file->bit_depth) - 1;
    if (colour ? bg->red > top || bg->green > top || bg->blue > top : bg->gray > top) {
      char text[120];
      snprintf(text, sizeof text,
               "the background is beyond the %u-bit samples of the image (0 to %u)",
               (unsigned)file->bit_depth, top);
      return refuse(d, text);
    }
    return 0;
  }
  /* Rows are composited at 16 bits only for 16-bit files; everything else meets the
   * background as 8-bit samples (palette entries, expanded low-depth grey). */
  int to16 = file->bit_depth == 16;
  uint16_t r = req->bg_is_gray ? req->bg.gray : req->bg.red;
  uint16_t g = req->bg_is_gray ? req->bg.gray : req->bg.green;
  uint16_t b = req->bg_is_gray ? req->bg.gray : req->bg.blue;
  bg->red = r = scale_sample(r, req->bg_16bit, to16);
  bg->green = g = scale_sample(g, req->bg_16bit, to16);
  bg->blue = b = scale_sample(b, req->bg_16bit, to16);
  if (r == g && g == b)
    bg->gray = r;
  else /* a colour over a grey image: its luminance */
    bg->gray = (uint16_t)lround(0.299 * r + 0.587 * g + 0.114 * b);
  return 0;
}

static int ask_background(png_struct *png, const png_info *file, const read_request *req, diag *d) {
  png_color_16 bg;
  int need_expand, code;
  if (req->background == 2) {
    if (!(file->valid & PNG_INFO_bKGD))
      return refuse(d, "the file has no bKGD chunk for --background=file");
    bg = file->background;
    need_expand = 1;
    code = req->bg_code >= 0 ? req->bg_code : PNG_BACKGROUND_GAMMA_FILE;
  } else {
    if (given_background(req, file, &bg, &need_expand, d) != 0) return -1;
    code = req->bg_code >= 0 ? req->bg_code : PNG_BACKGROUND_GAMMA_SCREEN;
  }
  png_set_background(png, &bg, code, need_expand, req->bg_gamma > 0 ? req->bg_gamma : 1.0);
  return 0;
}

/* ---- dithering ----------------------------------------------------------------------------- */

static int ask_dither(png_struct *png, const png_info *file, read_plan *p, diag *d) {
  const read_request *req = p->req;
  const dither_plan *chosen = p->chosen;
  int palette = file->color_type == PNG_COLOR_TYPE_PALETTE;
  if (!req->background && (file->color_type & PNG_COLOR_MASK_ALPHA))
    tool_warning_fn(png, "dithering drops the alpha channel (--background composites it first)");
  else if (!req->background && file->num_trans != 0)
    tool_warning_fn(png,
                    "dithering drops the tRNS transparency (--background composites it first)");
  int file_palette = file->palette != NULL && file->num_palette > 0 && file->num_palette <= 256;
  int by_hist = req->dither_histogram && file_palette && (file->valid & PNG_INFO_hIST);
  if (req->dither_histogram && !by_hist)
    tool_warning_fn(png, file_palette ? "the file has no hIST chunk; the palette is reduced "
                                        "by the image's own colour counts"
                                      : "the file suggests no palette; the palette is chosen "
                                        "from the image");
  int n;
  const uint16_t *hist;
  if (by_hist) {
    /* the file's palette, or the palette it suggests for an RGB image, by its hIST */
    n = file->num_palette;
    memcpy(p->dither_palette, file->palette, (size_t)n * sizeof(png_color));
    hist = file->hist;
  } else if (chosen != NULL && chosen->entries > 0 && chosen->indexed == (palette && !p->expand)) {
    n = chosen->entries;
    memcpy(p->dither_palette, chosen->palette, (size_t)n * sizeof(png_color));
    hist = chosen->hist;
  } else {
    snprintf(d->error, sizeof d->error, "no palette could be chosen for dithering: %.200s",
             p->chosen_error && p->chosen_error[0] ? p->chosen_error
                                                   : "the image changed between two readings");
    d->failed = 1;
    return -1;
  }
  const int most = req->dither;
  png_set_dither(png, p->dither_palette, n, most, hist, p->full_dither);
  /* the palette is shrunk in place to at most MOST entries */
  p->dither_entries = n < most ? n : most;
  return 0;
}

/* ---- making the requests ------------------------------------------------------------------- */

static void append_applied(char *applied, size_t size, const char *what) {
  if (applied == NULL || size == 0) return;
  size_t n = strlen(applied);
  snprintf(applied + n, size - n, "%s%s", n ? ", " : "", what);
}

int make_requests(png_struct *png, const png_info *file, read_plan *p, int survey, char *applied,
                  size_t asize, diag *d) {
  const read_request *req = p->req;
  if (p->expand) {
    png_set_expand(png);
    append_applied(applied, asize, "expand");
  }
  if (req->background) {
    if (ask_background(png, file, req, d) != 0) return -1;
    append_applied(applied, asize, "background");
  }
  if (req->gamma) {
    double file_gamma = req->file_gamma;
    if (file_gamma <= 0) file_gamma = (file->valid & PNG_INFO_gAMA) ? file->gamma : 0.45455;
    png_set_gamma(png, req->screen_gamma, file_gamma);
    append_applied(applied, asize, "gamma");
  }
  if (p->strip_16) {
    png_set_strip_16(png);
    append_applied(applied, asize, "strip-16");
  }
  if (survey) return 0; /* the rows as they reach dithering */
  if (p->dither) {
    if (ask_dither(png, file, p, d) != 0) return -1;
    append_applied(applied, asize, p->full_dither ? "dither (full)" : "dither");
  }
  if (req->invert_mono) {
    png_set_invert_mono(png);
    append_applied(applied, asize, "invert-mono");
  }
  if (req->shift) {
    if (req->shift == 2 && !(file->valid & PNG_INFO_sBIT)) {
      tool_warning_fn(png, "the file has no sBIT chunk; --shift does nothing");
    } else {
      png_set_shift(png, req->shift == 2 ? &file->sig_bit : &req->shift_bits);
      p->shifted = 1;
      append_applied(applied, asize, "shift");
    }
  }
  if (p->packing) {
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

/* The significant bits every sample keeps after the shift step: each channel's bits as asked
 * (a palette image is shifted by its sBIT), at most the depth of the rows it shifts; 0 when
 * the channels keep different numbers. */
int shifted_bits(const png_info *file, const read_plan *p, int depth) {
  const read_request *req = p->req;
  int palette = file->color_type == PNG_COLOR_TYPE_PALETTE;
  const png_color_8 *s = palette || req->shift == 2 ? &file->sig_bit : &req->shift_bits;
  uint8_t sig[4];
  int n = 0;
  if (palette || (file->color_type & PNG_COLOR_MASK_COLOR)) {
    sig[n++] = s->red, sig[n++] = s->green, sig[n++] = s->blue;
  } else {
    sig[n++] = s->gray;
  }
  if (file->color_type & PNG_COLOR_MASK_ALPHA) sig[n++] = s->alpha;
  int bits = -1;
  for (int c = 0; c < n; c++) {
    int kept = sig[c] == 0 || sig[c] >= depth ? depth : sig[c];
    if (bits >= 0 && kept != bits) return 0;
    bits = kept;
  }
  return bits;
}
