/* cmd_demo.c: `vorlix demo`: the whole library at work in one command. It builds images of
 * every colour type and bit depth, with transparency, text and a modification time, writes
 * them, reads them back through chains of transformations and checks every sample against
 * what it computes on its own. */
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "tool.h"

/* The command builds one synthetic image per row of the case table, encodes it in memory, saves a
   copy to disk, then decodes the in-memory bytes under different requests and compares the result
   with plain arithmetic. A single demo_state carries the sources, the encoded bytes, the
   directory, one fixed time and the failure count from step to step. encode_all has to run first,
   because the checks read what it leaves there. source_sample is the common reference: it fills
   the images and later predicts what a decode should give. Failures add up instead of stopping the
   run, and their count decides the exit status. */
static const char demo_help[] =
    "usage: vorlix demo [OPTIONS]\n"
    "\n"
    "Builds an image of every colour type and bit depth (grey 1 to 16 bits, RGB, palette\n"
    "with tRNS, grey and RGB with alpha; half of them Adam7-interlaced, with tEXt, zTXt and\n"
    "tIME), writes them as PNG, reads them back with chains of transformations (expansion to\n"
    "8-bit RGBA, compositing over a background, gamma correction, dithering to a palette),\n"
    "verifies every sample and prints what it did. The files stay in the directory it names.\n"
    "\n"
    "Options:\n"
    "  -o, --out=DIR    write into DIR (created if missing); default: a new directory under\n"
    "                   $TMPDIR or /tmp\n"
    "  -q, --quiet      print nothing unless a check fails\n"
    "  -h, --help       show this help\n"
    "      --version    show the library's version\n";

/* At 1 bit a 61-pixel row takes 8 bytes with 3 bits left over, so partly filled bytes are covered
   too. W must stay above 1, because source_sample divides by W - 1. */
enum { W = 61, H = 37 }; /* odd sizes, so that every interlace pass has ragged edges */

/* The position of a row in the table is also the index into demo_state's files and sources, and
   encode_all picks the write method by that index, so reordering the rows changes which image gets
   which treatment. */
typedef struct demo_case {
  /* Doubles as the stem of the file name and as the key for find_case and for the gamma setting in
     build_source; a renamed case must be renamed there as well. */
  const char *name;
  uint8_t color_type;
  /* Bits per sample in the file. In memory, depths below 8 still use a whole byte per sample. */
  uint8_t depth;
  uint8_t interlace;
  int filters; /* UNSET: the library's choice */
  /* Nonzero asks for transparency: a table of alphas for palette images, one transparent colour
     for grey and RGB. The types with an alpha channel leave it 0. */
  int trns;
} demo_case;

/* clang-format off */
static const demo_case cases[] = {
    {"grey-1", PNG_COLOR_TYPE_GRAY, 1, 1, UNSET, 0},
    {"grey-2", PNG_COLOR_TYPE_GRAY, 2, 0, UNSET, 0},
    {"grey-4", PNG_COLOR_TYPE_GRAY, 4, 1, UNSET, 1},
    {"grey-8", PNG_COLOR_TYPE_GRAY, 8, 0, PNG_FILTER_PAETH, 1},
    {"grey-16", PNG_COLOR_TYPE_GRAY, 16, 1, UNSET, 0},
    {"rgb-8", PNG_COLOR_TYPE_RGB, 8, 0, UNSET, 1},
    {"rgb-16", PNG_COLOR_TYPE_RGB, 16, 1, PNG_FILTER_SUB | PNG_FILTER_UP, 1},
    {"palette-1", PNG_COLOR_TYPE_PALETTE, 1, 0, UNSET, 0},
    {"palette-2", PNG_COLOR_TYPE_PALETTE, 2, 1, UNSET, 1},
    {"palette-4", PNG_COLOR_TYPE_PALETTE, 4, 0, UNSET, 1},
    {"palette-8", PNG_COLOR_TYPE_PALETTE, 8, 1, PNG_FILTER_NONE, 1},
    {"grey-alpha-8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 0, PNG_FILTER_AVERAGE, 0},
    {"grey-alpha-16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 1, UNSET, 0},
    {"rgba-8", PNG_COLOR_TYPE_RGB_ALPHA, 8, 0, UNSET, 0},
    {"rgba-16", PNG_COLOR_TYPE_RGB_ALPHA, 16, 1, UNSET, 0},
};
/* clang-format on */
enum { NCASES = sizeof cases / sizeof cases[0] };

/* Copied from g_quiet in cmd_demo before the first message. It silences progress lines, not
   failures, which go through fail to standard error. */
static int quiet_say;

/* The attribute lets the compiler check the arguments against the format string, which is argument
   1, with the values starting at argument 2. */
static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
  /* Leaving before va_start means no va_end is owed on the quiet path. */
  if (quiet_say) return;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
}

/* ---- the source images --------------------------------------------------------------------- */

static unsigned channels_of(int ct) {
  /* The palette type is 3, which has the colour bit (2) set, so it must be singled out before the
     bit tests or it would count as 3 channels. For the rest the bits add up: type 4 gives 1 + 1 =
     2, type 6 gives 3 + 1 = 4. */
  return ct == PNG_COLOR_TYPE_PALETTE ? 1 : ((ct & 2) ? 3 : 1) + ((ct & 4) ? 1 : 0);
}

/* A sample value that varies in x, y and channel and covers the whole range of the depth;
 * the alpha channel runs from fully transparent to opaque across the image. */
static unsigned source_sample(const demo_case *c, unsigned x, unsigned y, unsigned ch) {
  /* The largest sample of the depth: 1, 3, 15, 255 or 65535. */
  unsigned max = c->depth == 16 ? 65535u : (1u << c->depth) - 1;
  unsigned nch = channels_of(c->color_type);
  /* Alpha is the last channel, index 1 for grey with alpha and 3 for RGBA. */
  if ((c->color_type & PNG_COLOR_MASK_ALPHA) && ch == nch - 1) {
    /* The two edge columns return early because the XOR below would spoil the exact ends: at x =
       0, y = 1 it would turn 0 into 1. */
    if (x == 0) return 0;
    if (x == W - 1) return max;
    /* A ramp along the row, with the two low bits varied down the column. At depth 8, x = 30 gives
       255 * 30 / 60 = 127, and row 1 turns that into 126. */
    return (unsigned)((uint64_t)max * x / (W - 1)) ^ (y & 3);
  }
  /* The product term keeps the pattern from being a plain linear ramp. Pixel (0, 0) gets 0, 61 and
     122 in its three channels, which become the transparent colour of rgb-8. */
  unsigned v = x * 7 + y * 13 + ch * 61 + (x * y) % 17;
  /* The multipliers spread the value over both bytes, so a swapped or dropped byte shows up. Pixel
     (1, 0) has v = 7 and gives 6979 + 131 = 7110, or 0x1BC6. */
  if (c->depth == 16) return (v * 997u + x * 131u) & 0xFFFF;
  if (c->color_type == PNG_COLOR_TYPE_PALETTE && c->depth == 8) return v % 256;
  /* The mask keeps the sample within the depth. For the low-depth palettes it also keeps the index
     inside the palette, which build_source makes 1 << depth entries long. */
  return v & max;
}

/* Colours come from a formula, so build_source and expected_rgba agree without sharing a table.
   The casts wrap modulo 256: entry 5 is red 196, green 458 - 256 = 202 and blue 255 - 265 = -10,
   stored as 246. */
static png_color palette_entry(unsigned i) {
  png_color p;
  p.red = (uint8_t)(i * 37 + 11);
  p.green = (uint8_t)(i * 91 + 3);
  p.blue = (uint8_t)(255 - i * 53);
  return p;
}

/* Both ends and three partial alphas. Palettes longer than this table leave the remaining entries
   opaque, so the short tRNS case is covered as well. */
static const uint8_t palette_alpha[5] = {0, 64, 128, 200, 255};

/* The index counts samples, not bytes. A 16-bit sample is stored high byte first, as PNG has it:
   0x1BC6 at index 3 puts 0x1B in byte 6 and 0xC6 in byte 7. */
static void put_sample(uint8_t *row, unsigned depth, unsigned index, unsigned v) {
  if (depth == 16) {
    row[2 * index] = (uint8_t)(v >> 8);
    row[2 * index + 1] = (uint8_t)v;
  } else {
    row[index] = (uint8_t)v; /* low depths: one sample to a byte, the writer packs them */
  }
}

/* Returns 0, or -1 when the pixels or a text entry cannot be added. On -1 the image keeps what it
   already holds, and cmd_demo frees it at the end with the others. */
static int build_source(const demo_case *c, tool_image *img) {
  /* Clearing comes first because the valid bits are built up with |= below. */
  memset(img, 0, sizeof *img);
  img->width = W;
  img->height = H;
  img->color_type = img->src_color_type = c->color_type;
  img->channels = (uint8_t)channels_of(c->color_type);
  /* The depth in memory is 8 or 16, while file_depth carries the real one to the writer. For
     grey-1 the rows are 61 bytes long here; for rgb-16 they are 61 * 3 * 2 = 366. */
  img->bit_depth = c->depth == 16 ? 16 : 8;
  img->file_depth = c->depth;
  img->interlace = c->interlace;
  img->rowbytes = (size_t)W * img->channels * (img->bit_depth / 8);
  if (image_alloc_pixels(img, c->name) != 0) return -1;
  for (unsigned y = 0; y < H; y++) {
    uint8_t *row = img->pixels + y * img->rowbytes;
    for (unsigned x = 0; x < W; x++)
      for (unsigned ch = 0; ch < img->channels; ch++)
        put_sample(row, img->bit_depth, x * img->channels + ch, source_sample(c, x, y, ch));
  }
  if (c->color_type == PNG_COLOR_TYPE_PALETTE) {
    /* Every index the depth can express gets an entry: 2, 4, 16 or 256. */
    img->num_palette = 1 << c->depth;
    for (int i = 0; i < img->num_palette; i++) img->palette[i] = palette_entry((unsigned)i);
    img->valid |= PNG_INFO_PLTE;
    if (c->trns) {
      /* The alpha count may not exceed the palette: palette-2 has 4 entries and takes 4 alphas,
         palette-4 has 16 and takes 5. */
      img->num_trans = img->num_palette < 5 ? img->num_palette : 5;
      memcpy(img->trans, palette_alpha, (size_t)img->num_trans);
      img->valid |= PNG_INFO_tRNS;
    }
  } else if (c->trns) {
    /* the colour of pixel (0, 0) is the transparent one, and it recurs in the pattern */
    img->trans_values.gray = img->trans_values.red = (uint16_t)source_sample(c, 0, 0, 0);
    /* Grey images get these two values as well, but expected_rgba compares just the gray field for
       them. For rgb-16 the colour is 0, 60817 and 56098, the last being 122 * 997 wrapped to 16
       bits. */
    img->trans_values.green = (uint16_t)source_sample(c, 0, 0, 1);
    img->trans_values.blue = (uint16_t)source_sample(c, 0, 0, 2);
    img->num_trans = 1;
    img->valid |= PNG_INFO_tRNS;
  }
  /* check_gamma puts the same 1.0 into its exponent, so the two must change together. */
  if (strcmp(c->name, "grey-8") == 0) {
    img->gamma = 1.0f; /* linear samples, for the gamma check */
    img->valid |= PNG_INFO_gAMA;
  }
  char title[64];
  snprintf(title, sizeof title, "vorlix demo: %s", c->name);
  static const char description[] =
      "An image built by 'vorlix demo' to show the library encoding and decoding every "
      "colour type and bit depth. This text is long enough to be worth compressing, so it "
      "is stored in a zTXt chunk; the title is a plain tEXt chunk. ";
  /* Four times the size leaves room for the three copies joined below and their NUL, so nothing is
     cut. */
  char longtext[4 * sizeof description];
  snprintf(longtext, sizeof longtext, "%s%s%s", description, description, description);
  /* The last two arguments are the compressed and after-IDAT flags. The three entries cover a
     plain chunk, a compressed one and one placed after the image data, and check_rgba compares
     both flags on the way back. */
  if (image_add_text(img, "Title", title, strlen(title), 0, 0) != 0 ||
      image_add_text(img, "Description", longtext, strlen(longtext), 1, 0) != 0 ||
      image_add_text(img, "Software", "vorlix " PNG_VORLIX_VER_STRING, 11, 0, 1) != 0)
    return -1;
  return 0;
}

/* ---- what the reader must deliver ---------------------------------------------------------- */

static unsigned to8(const demo_case *c, unsigned v) {
  /* Stripping keeps the high byte without rounding: 0x1BC6 becomes 0x1B. */
  if (c->depth == 16) return v >> 8;
  /* A palette sample is an index, not a brightness, and scaling it would point at another entry. */
  if (c->depth == 8 || c->color_type == PNG_COLOR_TYPE_PALETTE) return v;
  /* A 4-bit sample of 9 becomes 9 * 17 = 153, and the top value 15 becomes 255. */
  return v * (255u / ((1u << c->depth) - 1)); /* 255, 85 and 17: the expansion's factors */
}

/* The 8-bit RGBA that expand + strip-16 + gray-to-rgb + rgbx must produce. */
static void expected_rgba(const demo_case *c, const tool_image *src, unsigned x, unsigned y,
                          unsigned out[4]) {
  /* Samples stay at the file's depth until to8, because transparency is decided on these raw
     values. */
  unsigned s0 = source_sample(c, x, y, 0);
  switch (c->color_type) {
    case PNG_COLOR_TYPE_PALETTE: {
      png_color p = palette_entry(s0);
      out[0] = p.red, out[1] = p.green, out[2] = p.blue;
      /* Indices at or past num_trans are opaque: in palette-4 index 3 has alpha 200 and index 7
         has 255. */
      out[3] = c->trns && (int)s0 < src->num_trans ? src->trans[s0] : 255;
      return;
    }
    case PNG_COLOR_TYPE_GRAY:
      out[0] = out[1] = out[2] = to8(c, s0);
      out[3] = c->trns && s0 == src->trans_values.gray ? 0 : 255;
      return;
    case PNG_COLOR_TYPE_RGB: {
      unsigned s1 = source_sample(c, x, y, 1), s2 = source_sample(c, x, y, 2);
      out[0] = to8(c, s0), out[1] = to8(c, s1), out[2] = to8(c, s2);
      /* All three channels must match at full depth. After to8, 0x1B00 and 0x1BC6 would look the
         same, and a 16-bit colour could be taken for the transparent one by mistake. */
      out[3] = c->trns && s0 == src->trans_values.red && s1 == src->trans_values.green &&
                       s2 == src->trans_values.blue
                   ? 0
                   : 255;
      return;
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      out[0] = out[1] = out[2] = to8(c, s0);
      out[3] = to8(c, source_sample(c, x, y, 1));
      return;
    /* From the table, RGBA is what remains here; its four channels already stand in output order. */
    default:
      for (unsigned k = 0; k < 4; k++) out[k] = to8(c, source_sample(c, x, y, k));
  }
}

/* Weighted mean of sample v and background b with alpha a. Adding 127 before the division rounds
   to nearest: v = 200, a = 128, b = 96 gives (25600 + 12192 + 127) / 255 = 148. */
static unsigned blend8(unsigned v, unsigned a, unsigned b) {
  if (a == 255) return v;
  if (a == 0) return b;
  return (v * a + b * (255 - a) + 127) / 255;
}

/* ---- steps --------------------------------------------------------------------------------- */

typedef struct demo_state {
  char *dir;
  /* The encoded bytes, which the checks decode instead of reading the disk. A size of 0 marks a
     case that was not encoded, and the checks skip it. */
  membuf files[NCASES];
  /* Kept for the whole run, because the expected values need the transparency data and the text
     entries. */
  tool_image sources[NCASES];
  int failures;
  /* Read once, so that the time written and the time expected are the same second even if the run
     takes longer. */
  time_t now;
} demo_state;

/* Returns a new string that the caller frees, or NULL when memory runs out. The extra bytes are
   the slash and the NUL. */
static char *join(const char *dir, const char *name) {
  size_t n = strlen(dir) + 1 + strlen(name) + 1;
  char *p = malloc(n);
  if (p) snprintf(p, n, "%s/%s", dir, name);
  return p;
}

static void fail(demo_state *s, const char *what, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Prints even in quiet mode and adds one failure per call. The sample loops call it for their
   first mismatch alone, so one broken image does not flood the output. */
static void fail(demo_state *s, const char *what, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "vorlix: demo: %s: ", what);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  s->failures++;
}

/* The value is a mask, and just the exact values used in the table have names; another combination
   shows as custom. */
static const char *filters_text(int f) {
  if (f == UNSET) return "default";
  if (f == PNG_FILTER_PAETH) return "paeth";
  if (f == PNG_FILTER_NONE) return "none";
  if (f == PNG_FILTER_AVERAGE) return "average";
  if (f == (PNG_FILTER_SUB | PNG_FILTER_UP)) return "sub,up";
  return "custom";
}

/* Decodes the in-memory bytes of case i. On 0 the caller owns out and must free it; applied may be
   NULL with a size of 0. */
static int decode_file(demo_state *s, int i, const read_request *rq, tool_image *out, char *applied,
                       size_t asize) {
  diag d;
  diag_init(&d);
  memset(out, 0, sizeof *out);
  int ok = decode_png(cases[i].name, s->files[i].data, s->files[i].size, rq, 1, out, &d, applied,
                      asize) == 0;
  if (!ok) fail(s, cases[i].name, "decoding failed: %s", d.error);
  /* Warnings count as failures but leave the return value alone, so the samples are still
     compared. */
  for (size_t k = 0; k < d.warnings.count; k++)
    fail(s, cases[i].name, "unexpected warning: %s", d.warnings.items[k]);
  diag_free(&d);
  return ok ? 0 : -1;
}

/* Each case is built, encoded into s->files and then written out. A case that fails is counted and
   the loop goes on with the next. */
static void encode_all(demo_state *s) {
  say("Encoding %d images of %d x %d pixels, each with tEXt, zTXt and tIME chunks:\n", NCASES, W,
      H);
  for (int i = 0; i < NCASES; i++) {
    const demo_case *c = &cases[i];
    tool_image *img = &s->sources[i];
    if (build_source(c, img) != 0) {
      fail(s, c->name, "cannot build the image");
      continue;
    }
    write_request wq;
    write_request_init(&wq);
    wq.filters = c->filters;
    wq.time_mode = 3;
    /* check_rgba converts the same s->now in the same way to get the time it expects. */
    png_convert_from_time_t(&wq.time, s->now);
    wq.use_write_image = i % 2; /* half through png_write_image, half row by row */
    /* Index 6 is rgb-16. Being even, it goes through the row-by-row path. */
    if (i == 6) wq.flush = 8;   /* and one with a flush every 8 rows */
    diag d;
    diag_init(&d);
    int ok = encode_png(c->name, img, &wq, &s->files[i], &d) == 0;
    if (!ok) fail(s, c->name, "encoding failed: %s", d.error);
    for (size_t k = 0; k < d.warnings.count; k++)
      fail(s, c->name, "unexpected warning: %s", d.warnings.items[k]);
    /* Both are released before the test below, so the failure path leaves nothing behind. The
       messages in d must have been reported by now. */
    diag_free(&d);
    write_request_free(&wq);
    if (!ok) continue;
    char file[64];
    snprintf(file, sizeof file, "%s.png", c->name);
    char *path = join(s->dir, file);
    /* A failed write raises the count, but the later checks still run because they work from
       memory. A NULL path is caught before write_output sees it. */
    if (path == NULL || write_output(path, s->files[i].data, s->files[i].size, NULL) != 0)
      s->failures++;
    free(path);
    char kind[40];
    snprintf(kind, sizeof kind, "%u-bit %s%s", c->depth, color_type_name(c->color_type),
             c->trns ? " + tRNS" : "");
    say("  %-18s %-24s %-7s filters %-8s %6zu bytes\n", file, kind,
        c->interlace ? "Adam7" : "plain", filters_text(c->filters), s->files[i].size);
  }
}

/* These transformations bring the different colour types to one layout of 4 bytes per pixel, so a
   single loop can compare them all with expected_rgba. */
static void check_rgba(demo_state *s) {
  say("\nDecoding each into 8-bit RGBA (expand, strip-16, gray-to-rgb, rgbx):\n");
  read_request rq;
  memset(&rq, 0, sizeof rq);
  rq.expand = rq.strip_16 = rq.gray_to_rgb = 1;
  rq.filler = 3;
  for (int i = 0; i < NCASES; i++) {
    const demo_case *c = &cases[i];
    if (s->files[i].size == 0) continue;
    tool_image out;
    char applied[256];
    if (decode_file(s, i, &rq, &out, applied, sizeof applied) != 0) continue;
    long bad = 0;
    /* The layout has to be settled before the loop, which steps 4 bytes per pixel and would run
       past the end of narrower rows. */
    if (out.channels != 4 || out.bit_depth != 8 || out.width != W || out.height != H) {
      fail(s, c->name, "delivered %u channels of %u bits, not 8-bit RGBA", out.channels,
           out.bit_depth);
      image_free(&out);
      continue;
    }
    for (unsigned y = 0; y < H; y++)
      for (unsigned x = 0; x < W; x++) {
        unsigned want[4];
        expected_rgba(c, &s->sources[i], x, y, want);
        const uint8_t *p = out.pixels + y * out.rowbytes + x * 4;
        /* bad counts every mismatch, but the test on its old value lets just the first one be
           reported. */
        for (int k = 0; k < 4; k++)
          if (p[k] != want[k] && bad++ == 0)
            fail(s, c->name, "pixel (%u, %u) sample %d is %u, expected %u", x, y, k, p[k], want[k]);
      }
    /* the metadata came back as it was written */
    int text_ok = out.num_text == s->sources[i].num_text;
    /* The counts were compared first, so k is a valid index into both lists. The loop stops at the
       first entry that differs. */
    for (size_t k = 0; text_ok && k < out.num_text; k++) {
      const tool_text *a = &out.text[k], *b = &s->sources[i].text[k];
      /* Lengths are compared before memcmp, which reads a->length bytes from both texts. */
      text_ok = strcmp(a->key, b->key) == 0 && a->length == b->length &&
                memcmp(a->text, b->text, a->length) == 0 && a->compressed == b->compressed &&
                a->after_idat == b->after_idat;
    }
    png_time t;
    png_convert_from_time_t(&t, s->now);
    /* field by field: png_time has a padding byte that neither side sets */
    int time_ok = (out.valid & PNG_INFO_tIME) && out.mod_time.year == t.year &&
                  out.mod_time.month == t.month && out.mod_time.day == t.day &&
                  out.mod_time.hour == t.hour && out.mod_time.minute == t.minute &&
                  out.mod_time.second == t.second;
    if (!text_ok)
      fail(s, c->name, "the text entries did not come back as written (%zu vs %zu)", out.num_text,
           s->sources[i].num_text);
    if (!time_ok) fail(s, c->name, "the tIME chunk did not come back as written");
    if (bad == 0 && text_ok && time_ok)
      say("  %-18s %d pixels match; %zu text entries and tIME intact\n", c->name, W * H,
          out.num_text);
    image_free(&out);
  }
}

/* The callers pass names from the table and use the result directly as an index, so the names
   there and here must stay in step. */
static int find_case(const char *name) {
  for (int i = 0; i < NCASES; i++)
    if (strcmp(cases[i].name, name) == 0) return i;
  return -1;
}

/* expected_rgba supplies colour and alpha, and blend8 mixes them with the background. The three
   cases cover a transparent colour, grey with alpha and RGBA. */
static void check_background(demo_state *s) {
  static const char *const names[] = {"rgb-8", "grey-alpha-8", "rgba-8"};
  const unsigned bg[3] = {0x20, 0x60, 0xa0};
  say("\nCompositing over a background (expand, background #2060a0; grey over 96):\n");
  for (int n = 0; n < 3; n++) {
    int i = find_case(names[n]);
    const demo_case *c = &cases[i];
    if (s->files[i].size == 0) continue;
    read_request rq;
    memset(&rq, 0, sizeof rq);
    rq.expand = 1;
    rq.background = 1;
    rq.bg_code = -1;
    /* The colour bit decides which background fields are filled and how many channels are
       expected. */
    int grey = !(c->color_type & PNG_COLOR_MASK_COLOR);
    if (grey) {
      rq.bg_is_gray = 1;
      rq.bg.gray = 96;
    } else {
      rq.bg.red = (uint16_t)bg[0], rq.bg.green = (uint16_t)bg[1], rq.bg.blue = (uint16_t)bg[2];
    }
    tool_image out;
    if (decode_file(s, i, &rq, &out, NULL, 0) != 0) continue;
    /* Compositing uses up the alpha, so 1 or 3 channels remain. The check below must pass before
       the loop indexes by nch. */
    unsigned nch = grey ? 1 : 3;
    if (out.channels != nch || out.bit_depth != 8) {
      fail(s, c->name, "composited rows have %u channels, expected %u", out.channels, nch);
      image_free(&out);
      continue;
    }
    long bad = 0;
    for (unsigned y = 0; y < H; y++)
      for (unsigned x = 0; x < W; x++) {
        unsigned want[4];
        expected_rgba(c, &s->sources[i], x, y, want);
        const uint8_t *p = out.pixels + y * out.rowbytes + x * nch;
        for (unsigned k = 0; k < nch; k++) {
          /* In rgba-8, pixel (30, 0) has red 210 and alpha 127. Over 32 it gives (26670 + 4096 +
             127) / 255 = 121. With a transparent colour, alpha is 0 or 255, and the result is the
             background or the sample itself. */
          unsigned w = blend8(want[k], want[3], grey ? 96 : bg[k]);
          if (p[k] != w && bad++ == 0)
            fail(s, c->name, "composited pixel (%u, %u) sample %u is %u, expected %u", x, y, k,
                 p[k], w);
        }
      }
    if (bad == 0)
      say("  %-18s %d pixels match (%s)\n", c->name, W * H,
          c->trns ? "the tRNS colour becomes the background" : "alpha blended");
    image_free(&out);
  }
}

static void check_gamma(demo_state *s) {
  int i = find_case("grey-8");
  if (s->files[i].size == 0) return;
  read_request rq;
  memset(&rq, 0, sizeof rq);
  rq.gamma = 1;
  rq.screen_gamma = 2.2;
  tool_image out;
  if (decode_file(s, i, &rq, &out, NULL, 0) != 0) return;
  /* the library forms the exponent from its single-precision gamma fields */
  double g = 1.0 / ((double)1.0f * (double)(float)2.2);
  long bad = 0;
  for (unsigned y = 0; y < H; y++)
    for (unsigned x = 0; x < W; x++) {
      unsigned v = source_sample(&cases[i], x, y, 0);
      /* The exponent is about 0.4545, and adding 0.5 rounds to nearest: a sample of 64 becomes
         136, while 0 and 255 stay as they are. */
      unsigned want = (unsigned)(pow(v / 255.0, g) * 255.0 + 0.5);
      /* No expansion or filler is requested, so the rows are read as one grey byte per pixel. */
      unsigned got = out.pixels[y * out.rowbytes + x];
      if (got != want && bad++ == 0)
        fail(s, "grey-8", "gamma-corrected pixel (%u, %u) is %u, expected %u", x, y, got, want);
    }
  if (bad == 0)
    say("\nGamma correction of grey-8.png (gAMA 1.0 for a 2.2 screen): %d pixels match\n", W * H);
  image_free(&out);
}

/* Dithered colours have no exact expected value here, so the check covers the palette size and the
   range of the indices, then writes the image out again as a palette PNG. */
static void check_dither(demo_state *s) {
  int i = find_case("rgb-8");
  if (s->files[i].size == 0) return;
  read_request rq;
  memset(&rq, 0, sizeof rq);
  rq.dither = 16;
  /* dithering keeps no transparency: the tRNS colour is composited over white first */
  rq.background = 1;
  rq.bg_is_gray = 1;
  rq.bg.gray = 255;
  tool_image out;
  if (decode_file(s, i, &rq, &out, NULL, 0) != 0) return;
  /* The upper bound repeats the 16 colours asked for above. */
  if (out.color_type != PNG_COLOR_TYPE_PALETTE || out.num_palette < 1 || out.num_palette > 16) {
    fail(s, "rgb-8", "dithering gave %s rows with %d palette entries",
         color_type_name(out.color_type), out.num_palette);
    image_free(&out);
    return;
  }
  long bad = 0;
  /* k runs over pixels, not bytes, so that rowbytes is respected: k = 62 is row 1, column 1. */
  for (size_t k = 0; k < (size_t)W * H; k++)
    if (out.pixels[(k / W) * out.rowbytes + k % W] >= out.num_palette) bad++;
  if (bad) fail(s, "rgb-8", "%ld dithered pixels index outside the palette", bad);
  /* Starting empty lets membuf_free run at the end even when encoding fails. */
  membuf png = {0};
  write_request wq;
  write_request_init(&wq);
  diag d;
  diag_init(&d);
  char *path = join(s->dir, "rgb-8-dithered.png");
  /* The order matters: the bytes must exist before they are written, and path is tested before it
     is used. */
  int ok = encode_png("rgb-8-dithered.png", &out, &wq, &png, &d) == 0 && path &&
           write_output(path, png.data, png.size, NULL) == 0;
  /* d.failed separates an encoding error, which has its own message, from a path or write failure,
     which does not touch d. */
  if (!ok) fail(s, "rgb-8-dithered.png", "%s", d.failed ? d.error : "cannot be written");
  if (bad == 0 && ok)
    say("Dithering rgb-8.png over white to 16 colours: a %d-entry palette, every index valid "
        "(rgb-8-dithered.png, %zu bytes)\n",
        out.num_palette, png.size);
  free(path);
  diag_free(&d);
  write_request_free(&wq);
  membuf_free(&png);
  image_free(&out);
}

/* No transformation is requested, so the 16-bit RGBA samples go through as decoded; PAM can hold
   the alpha channel too. */
static void check_pnm(demo_state *s) {
  int i = find_case("rgba-16");
  if (s->files[i].size == 0) return;
  read_request rq;
  memset(&rq, 0, sizeof rq);
  tool_image out, back;
  if (decode_file(s, i, &rq, &out, NULL, 0) != 0) return;
  membuf pam = {0};
  char *path = join(s->dir, "rgba-16.pam");
  char why[200];
  /* Reading back comes last in the chain, so back is filled in just when every step before it
     worked. That is why it is freed in the success branch alone. */
  int ok = pnm_write("rgba-16.pam", &out, PNM_PAM, &pam, why, sizeof why) == 0 && path &&
           write_output(path, pam.data, pam.size, NULL) == 0 &&
           pnm_read("rgba-16.pam", pam.data, pam.size, &back) == 0;
  if (!ok) {
    fail(s, "rgba-16.pam", "cannot be written or read back");
  } else {
    /* Equal row sizes are required before memcmp, which takes its length from out. Here that is
       488 * 37 = 18056 bytes. */
    if (back.rowbytes != out.rowbytes ||
        memcmp(back.pixels, out.pixels, out.rowbytes * out.height) != 0)
      fail(s, "rgba-16.pam", "the samples differ from the PNG's");
    else
      say("Writing rgba-16.pam (16-bit PAM) and reading it back: %d pixels match\n", W * H);
    image_free(&back);
  }
  free(path);
  membuf_free(&pam);
  image_free(&out);
}

/* Returns a heap string that the caller frees on both paths, or NULL on failure. */
static char *make_dir(const char *requested) {
  if (requested != NULL) {
    /* An existing directory is accepted. mkdir makes just the last component, so the parents must
       be there already. */
    if (mkdir(requested, 0777) != 0 && errno != EEXIST) {
      report_error(requested, "cannot create the directory: %s", strerror(errno));
      return NULL;
    }
    struct stat st;
    /* EEXIST is also what a plain file of that name gives, so the type is checked separately. stat
       follows a symbolic link, and a link to a directory passes. */
    if (stat(requested, &st) != 0 || !S_ISDIR(st.st_mode)) {
      report_error(requested, "is not a directory");
      return NULL;
    }
    return xstrdup(requested);
  }
  const char *tmp = getenv("TMPDIR");
  /* An unset, empty or relative TMPDIR falls back to /tmp. */
  if (tmp == NULL || tmp[0] != '/') tmp = "/tmp";
  /* mkdtemp needs the six X at the end and overwrites them in place, so the template has to be
     writable memory and becomes the result. */
  char *templ = join(tmp, "vorlix-demo-XXXXXX");
  if (templ == NULL) return NULL;
  if (mkdtemp(templ) == NULL) {
    report_error(tmp, "cannot create a directory: %s", strerror(errno));
    free(templ);
    return NULL;
  }
  return templ;
}

/* Option ids of the command itself start at OPT_OWN, which keeps them apart from the common ones
   handled in the same switch. */
enum { O_OUT = OPT_OWN };

int cmd_demo(int argc, char **argv) {
  static const opt_def defs[] = {
      {"help", 0, OPT_HELP}, {"h", 0, OPT_HELP}, {"quiet", 0, OPT_QUIET},     {"q", 0, OPT_QUIET},
      {"out", 1, O_OUT},     {"o", 1, O_OUT},    {"version", 0, OPT_VERSION}, {NULL, 0, 0}};
  opt_state st = {argc, argv, 1, 0, NULL};
  const char *dir = NULL;
  const char *v;
  for (int id; (id = next_opt(&st, defs, &v)) != OPT_END;) {
    /* A status of 0 or more means the option ended the command; a negative one leaves the id to
       the switch below. */
    int status = common_option(id, demo_help);
    if (status >= 0) return status;
    switch (id) {
      case OPT_ERROR:
        return EXIT_USAGE;
      case OPT_OPERAND:
        return usage_error("demo takes no files ('%s')", v);
      case O_OUT:
        /* When the option is repeated, the last directory wins. */
        dir = v;
        break;
    }
  }
  quiet_say = g_quiet;
  /* calloc leaves every buffer and image empty, so the checks can recognise cases that were not
     encoded and the final loop can free them all. */
  demo_state *s = calloc(1, sizeof *s);
  if (s == NULL) return EXIT_FAILED;
  s->now = time(NULL);
  s->dir = make_dir(dir);
  if (s->dir == NULL) {
    free(s);
    return EXIT_FAILED;
  }
  say("vorlix %s demo, writing into %s\n\n", png_vorlix_ver, s->dir);
  encode_all(s);
  check_rgba(s);
  check_background(s);
  check_gamma(s);
  check_dither(s);
  check_pnm(s);
  /* Taken before s is freed, because the return below still needs it. */
  int status = s->failures ? EXIT_FAILED : EXIT_OK;
  if (s->failures)
    fprintf(stderr, "vorlix: demo: %d check%s failed; the files are in %s\n", s->failures,
            s->failures == 1 ? "" : "s", s->dir);
  else
    say("\nAll checks passed. The files are in %s\n", s->dir);
  for (int i = 0; i < NCASES; i++) {
    membuf_free(&s->files[i]);
    image_free(&s->sources[i]);
  }
  free(s->dir);
  free(s);
  return finish_stdout(status);
}
