/* encode.c: writing a tool_image as PNG through the library, into memory. */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tool.h"

/* Turns a tool_image and the user's write options into a PNG stream in a growing memory buffer. A
   write_request is first set to its unset state, then filled by the caller and released at the
   end. encode_png gathers text entries, row pointers and header values into one encoder record,
   then drives the library in a fixed order: options, header, row conversions, rows, end. Success
   and library errors both leave through the same cleanup, which frees what the encoder made and
   leaves the image's pixels and tables alone. */
void write_request_init(write_request *w) {
  memset(w, 0, sizeof *w);
  w->interlace = w->filters = UNSET;
  w->level = w->mem_level = w->strategy = w->window_bits = w->method = UNSET;
  w->flush = UNSET;
}

void write_request_free(write_request *w) {
  strlist_free(&w->text);
  strlist_free(&w->ztext);
}

/* Bytes reach the buffer as the library produces them, so after a failed write it may already hold
   the start of a stream. A failed append goes through png_error, which ends in the jump back to
   encode_png. */
static void write_to_memory(png_struct *png, const uint8_t *data, uint32_t length) {
  membuf *b = png_get_io_ptr(png);
  if (membuf_append(b, data, length) != 0) png_error(png, "Out of Memory");
}

/* Nothing to do: write_to_memory has already put each byte in the buffer. */
static void flush_memory(png_struct *png) { (void)png; }

/* As in decode.c: one pointer, unchanged after setjmp, to everything the writer touches. */
typedef struct encoder {
  png_struct *png;
  png_info *info;
  png_info *end;
  png_text *text; /* entries before the image data, then those after it */
  size_t num_before, num_after;
  char **owned; /* keys and texts the tool made for the entries */
  size_t num_owned;
  uint8_t **rows;
} encoder;

/* Records S for release at cleanup and passes a null through for the caller to test. There is no
   bounds check: build_text allots two slots per entry, one for the key and one for the text. */
static char *own(encoder *e, char *s) {
  if (s == NULL) return NULL;
  e->owned[e->num_owned++] = s;
  return s;
}

/* The library may shorten a keyword in place (to 80 characters), so every entry gets a
 * keyword buffer of its own rather than the image's. */
static int build_text(encoder *e, const tool_image *img, const write_request *req) {
  size_t kept = req->drop_text ? 0 : img->num_text;
  size_t total = kept + req->text.count + req->ztext.count;
  if (total == 0) return 0;
  e->text = calloc(total, sizeof *e->text);
  e->owned = calloc(total * 2, sizeof *e->owned);
  if (e->text == NULL || e->owned == NULL) return -1;
  size_t n = 0;
  /* The first round takes the image's entries from before the image data and then the command
     line's; the second takes the later ones. With three image entries, one of them after the data,
     plus one text and one ztext, num_before becomes 4 and num_after 1. */
  for (int after = 0; after < 2; after++) {
    for (size_t i = 0; i < kept; i++) {
      const tool_text *t = &img->text[i];
      if (t->after_idat != after) continue;
      png_text *p = &e->text[n++];
      p->compression = t->compressed ? 0 : -1;
      p->key = own(e, xstrdup(t->key));
      p->text = own(e, xmemdup0(t->text, t->length));
      p->text_length = (uint32_t)t->length;
      if (p->key == NULL || p->text == NULL) return -1;
    }
    if (after == 0) {
      /* text given on the command line goes before the image data */
      for (int z = 0; z < 2; z++) {
        const strlist *l = z ? &req->ztext : &req->text;
        for (size_t i = 0; i < l->count; i++) {
          /* Only the first equals sign splits: "Title=a=b" gives the key "Title" and the text
             "a=b". Without one, the whole item is the key and the text is empty. */
          const char *eq = strchr(l->items[i], '=');
          size_t klen = eq ? (size_t)(eq - l->items[i]) : strlen(l->items[i]);
          const char *value = eq ? eq + 1 : "";
          png_text *p = &e->text[n++];
          p->compression = z ? 0 : -1;
          p->key = own(e, xmemdup0(l->items[i], klen));
          p->text = own(e, xstrdup(value));
          p->text_length = (uint32_t)strlen(value);
          if (p->key == NULL || p->text == NULL) return -1;
        }
      }
      e->num_before = n;
    }
  }
  e->num_after = n - e->num_before;
  return 0;
}

static void fill_info(png_info *info, const tool_image *img, const write_request *req) {
  info->width = img->width;
  info->height = img->height;
  /* The header takes the file's depth, not that of the rows: 2-bit samples held one per byte are
     declared as 2 bits, and encode_png asks for packing to match. */
  info->bit_depth = (uint8_t)img->file_depth;
  info->color_type = img->color_type;
  info->interlace_type = (uint8_t)(req->interlace == UNSET ? img->interlace : req->interlace);
  info->valid =
      img->valid & (PNG_INFO_gAMA | PNG_INFO_sBIT | PNG_INFO_cHRM | PNG_INFO_PLTE | PNG_INFO_tRNS |
                    PNG_INFO_bKGD | PNG_INFO_hIST | PNG_INFO_pHYs | PNG_INFO_oFFs | PNG_INFO_tIME);
  info->gamma = img->gamma;
  info->x_white = img->chrm[0];
  info->y_white = img->chrm[1];
  info->x_red = img->chrm[2];
  info->y_red = img->chrm[3];
  info->x_green = img->chrm[4];
  info->y_green = img->chrm[5];
  info->x_blue = img->chrm[6];
  info->y_blue = img->chrm[7];
  info->sig_bit = img->sig_bit;
  if (img->num_palette > 0 && (img->valid & PNG_INFO_PLTE)) {
    info->palette = (png_color *)img->palette; /* only read by the writer */
    info->num_palette = (uint16_t)img->num_palette;
  } else {
    /* A histogram counts palette entries, so it cannot stay when no palette is written. */
    info->valid &= ~(uint32_t)(PNG_INFO_PLTE | PNG_INFO_hIST);
  }
  /* These tables are lent, not copied, and the casts only drop const. The cleanup in encode_png
     has to clear the record before releasing it. */
  info->trans = (uint8_t *)img->trans;
  info->num_trans = (uint16_t)img->num_trans;
  info->trans_values = img->trans_values;
  info->background = img->background;
  info->hist = (uint16_t *)img->hist;
  info->x_pixels_per_unit = img->phys_x;
  info->y_pixels_per_unit = img->phys_y;
  info->phys_unit_type = img->phys_unit;
  info->x_offset = img->offs_x;
  info->y_offset = img->offs_y;
  info->offset_unit_type = img->offs_unit;
  info->mod_time = img->mod_time;
  /* Mode 1 stamps the current time, 2 leaves tIME out and 3 uses the requested time; any other
     value keeps what the image had. */
  if (req->time_mode == 1) {
    png_convert_from_time_t(&info->mod_time, time(NULL));
    info->valid |= PNG_INFO_tIME;
  } else if (req->time_mode == 2) {
    info->valid &= ~(uint32_t)PNG_INFO_tIME;
  } else if (req->time_mode == 3) {
    info->mod_time = req->time;
    info->valid |= PNG_INFO_tIME;
  }
}

int encode_png(const char *name, const tool_image *img, const write_request *req, membuf *out,
               diag *d) {
  (void)name;
  /* Zeroed memory lets the cleanup run from any point, since whatever was not yet made is null or
     counted as 0. */
  encoder *e = calloc(1, sizeof *e);
  if (e == NULL) {
    snprintf(d->error, sizeof d->error, "out of memory");
    d->failed = 1;
    return -1;
  }
  volatile int status = -1; /* set after setjmp, read after the long jump */
  e->png = png_create_write_struct(PNG_VORLIX_VER_STRING, d, tool_error_fn, tool_warning_fn);
  if (e->png == NULL) {
    if (!d->failed) snprintf(d->error, sizeof d->error, "cannot create a write context");
    d->failed = 1;
    free(e);
    return -1;
  }
  e->info = png_create_info_struct(e->png);
  e->end = png_create_info_struct(e->png);
  /* An image without rows still asks for one pointer, because malloc(0) may return null and would
     be mistaken for exhausted memory. */
  e->rows = malloc((size_t)(img->height ? img->height : 1) * sizeof *e->rows);
  if (e->info == NULL || e->end == NULL || e->rows == NULL || build_text(e, img, req) != 0) {
    snprintf(d->error, sizeof d->error, "out of memory");
    d->failed = 1;
    goto done;
  }
  for (uint32_t y = 0; y < img->height; y++) e->rows[y] = img->pixels + (size_t)y * img->rowbytes;
  /* A library error further down returns here with status still -1. The goto above, taken before
     this point, reaches the same cleanup. */
  if (setjmp(e->png->jmpbuf)) goto done;

  png_set_write_fn(e->png, out, write_to_memory, flush_memory);
  /* An option left UNSET makes no call, so the library's own default stands. */
  if (req->filters != UNSET) png_set_filter(e->png, 0, (uint8_t)req->filters);
  if (req->level != UNSET) png_set_compression_level(e->png, req->level);
  if (req->mem_level != UNSET) png_set_compression_mem_level(e->png, req->mem_level);
  if (req->strategy != UNSET) png_set_compression_strategy(e->png, req->strategy);
  if (req->window_bits != UNSET) png_set_compression_window_bits(e->png, req->window_bits);
  if (req->method != UNSET) png_set_compression_method(e->png, req->method);
  if (req->flush != UNSET) png_set_flush(e->png, req->flush);

  fill_info(e->info, img, req);
  /* Both records share one array: info gets the first num_before entries, and end starts right
     after them. */
  e->info->text = e->text;
  e->info->num_text = (int32_t)e->num_before;
  e->info->max_text = (int32_t)e->num_before;
  e->end->text = e->text ? e->text + e->num_before : NULL;
  e->end->num_text = (int32_t)e->num_after;
  e->end->max_text = (int32_t)e->num_after;
  png_write_info(e->png, e->info);

  /* The conversions of the tool's rows to the file layout (after the header: they read it). */
  if (img->bit_depth == 8 && img->file_depth < 8) png_set_packing(e->png);
  /* One bit count serves every channel, whichever of them the colour type uses; 0 means no shift
     is needed. */
  if (img->sig_shift > 0) {
    png_color_8 bits;
    bits.red = bits.green = bits.blue = bits.gray = bits.alpha = (uint8_t)img->sig_shift;
    png_set_shift(e->png, &bits);
  }
  if (img->filler)
    png_set_filler(e->png, 0, img->filler_after ? PNG_FILLER_AFTER : PNG_FILLER_BEFORE);

  if (req->use_write_image) {
    png_write_image(e->png, e->rows);
  } else {
    /* Each pass is handed all the rows, so the total is passes times height: 7 passes over 100
       rows make 700 steps. */
    int passes = png_set_interlace_handling(e->png);
    uint64_t total = (uint64_t)passes * img->height, done = 0;
    /* The progress line is for images of at least 4194304 pixels, which 2048 by 2048 just reaches. */
    g_progress_rows = (uint64_t)img->width * img->height >= ((uint64_t)1 << 22);
    for (int pass = 0; pass < passes; pass++) {
      for (uint32_t y = 0; y < img->height; y++) {
        png_write_row(e->png, e->rows[y]);
        if ((++done & 63) == 0) progress_rows(done, total);
      }
    }
    /* The loop reports only at multiples of 64, so 100 rows would stop at 64 without this last
       call. */
    progress_rows(total, total);
  }
  png_write_end(e->png, e->num_after ? e->end : NULL);
  status = 0;

done:
  /* An error can jump out of the row loop, so the flag is reset here for both outcomes. */
  g_progress_rows = 0;
  /* The records point at the tool's memory: detach it before they are released. */
  if (e->info) memset(e->info, 0, sizeof *e->info);
  if (e->end) memset(e->end, 0, sizeof *e->end);
  png_destroy_write_struct(&e->png, &e->info);
  if (e->end) png_destroy_struct(e->end);
  for (size_t i = 0; i < e->num_owned; i++) free(e->owned[i]);
  free(e->owned);
  free(e->text);
  free(e->rows);
  free(e);
  /* A failure that left no message of its own still gets one. */
  if (status != 0 && !d->failed) {
    snprintf(d->error, sizeof d->error, "encoding failed");
    d->failed = 1;
  }
  return status;
}
