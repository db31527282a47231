/* pnm.c: the netpbm formats, read (P1 to P7: plain and raw PBM, PGM and PPM, and PAM) and
 * written (P5, P6, P7), so that the tool fits in pipelines with the netpbm programs. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tool.h"

/* Looks at the two magic bytes only, so a match says nothing about the rest of the header. The
   size test comes first, which also lets pnm_read take data[1] as the type digit once this has
   returned 1. */
int is_pnm_data(const uint8_t *data, size_t size) {
  return size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7';
}

/* Only S is folded to lower case, so SUFFIX must be given in lower case: "A.PGM" matches ".pgm",
   but a suffix of ".PGM" would match no name. */
static int ends_with(const char *s, const char *suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  if (n < m) return 0;
  for (size_t i = 0; i < m; i++)
    if (tolower((unsigned char)s[n - m + i]) != suffix[i]) return 0;
  return 1;
}

/* PNM_ANY names no format by itself: pnm_write picks one from the image. PNM_NONE means that the
   name has none of the netpbm extensions. */
enum pnm_kind pnm_kind_for_name(const char *name) {
  if (ends_with(name, ".pbm")) return PNM_PBM;
  if (ends_with(name, ".pgm")) return PNM_PGM;
  if (ends_with(name, ".ppm")) return PNM_PPM;
  if (ends_with(name, ".pam")) return PNM_PAM;
  if (ends_with(name, ".pnm")) return PNM_ANY;
  return PNM_NONE;
}

/* The unread part of the input. P moves up to END and not beyond it: the header and plain-sample
   readers test for the end before each byte, while the raw rasters rely on the size check in
   pnm_read. */
typedef struct cursor {
  const uint8_t *p;
  const uint8_t *end;
} cursor;

/* Skips whitespace and '#' comments between header tokens. */
static void skip_space(cursor *c) {
  while (c->p < c->end) {
    /* The comment's newline is left in place, and the next round takes it as ordinary whitespace. */
    if (*c->p == '#') {
      while (c->p < c->end && *c->p != '\n') c->p++;
    } else if (isspace(*c->p)) {
      c->p++;
    } else {
      break;
    }
  }
}

/* Reads one decimal number after optional whitespace and comments. It returns -1 when no digit
   follows or the value is above 2^31 - 1. The cursor stops right behind the last digit, so the
   whitespace that ends a raw header is still there for pnm_read to check. */
static int read_number(cursor *c, uint32_t *out) {
  skip_space(c);
  if (c->p >= c->end || !isdigit(*c->p)) return -1;
  uint64_t v = 0;
  while (c->p < c->end && isdigit(*c->p)) {
    v = v * 10 + (uint64_t)(*c->p - '0');
    /* Tested after every digit, so V is at most 2^31 - 1 before each multiplication and the 64-bit
       sum cannot wrap, however many digits follow. */
    if (v > 0x7FFFFFFF) return -1;
    c->p++;
  }
  *out = (uint32_t)v;
  return 0;
}

/* One line of a PAM header, without comments; returns 0 at a line, -1 at the end. */
static int read_line(cursor *c, char *line, size_t size) {
  /* Blank and comment lines go round again. The first call after the magic meets the rest of the
     "P7" line, which is normally empty and is passed over in this way. */
  for (;;) {
    if (c->p >= c->end) return -1;
    size_t n = 0;
    while (c->p < c->end && *c->p != '\n') {
      /* An overlong line is cut to SIZE - 1 characters, but the cursor still runs on to the
         newline, so the next call starts on a new line. */
      if (n + 1 < size) line[n++] = (char)*c->p;
      c->p++;
    }
    /* The last line of the data may lack its newline, hence the test. After ENDHDR this step
       leaves the cursor on the first byte of the samples. */
    if (c->p < c->end) c->p++;
    line[n] = '\0';
    char *s = line;
    while (isspace((unsigned char)*s)) s++;
    if (*s == '#' || *s == '\0') continue;
    /* The trimmed text overlaps its old place in the same buffer, which memmove allows and strcpy
       would not. */
    memmove(line, s, strlen(s) + 1);
    n = strlen(line);
    while (n > 0 && isspace((unsigned char)line[n - 1])) line[--n] = '\0';
    return 0;
  }
}

/* Reads keyword lines in any order up to ENDHDR. When a keyword is repeated, the later value wins.
   The range of the numbers is left to pnm_read, apart from the limit of 2^31 - 1. Errors are
   reported here, so the caller just returns. */
static int parse_pam_header(const char *name, cursor *c, uint32_t *w, uint32_t *h, uint32_t *depth,
                            uint32_t *maxval) {
  char line[256], tupltype[64] = "";
  int have = 0;
  for (;;) {
    if (read_line(c, line, sizeof line) != 0) {
      report_error(name, "PAM header has no ENDHDR line");
      return -1;
    }
    if (strcmp(line, "ENDHDR") == 0) break;
    char key[32];
    unsigned long v;
    if (sscanf(line, "%31s", key) != 1) continue;
    /* read_line has removed leading blanks, so the keyword starts at line[0] and its length is
       also the offset of what follows it. */
    const char *rest = line + strlen(key);
    while (isspace((unsigned char)*rest)) rest++;
    if (strcmp(key, "TUPLTYPE") == 0) {
      snprintf(tupltype, sizeof tupltype, "%s", rest);
      continue;
    }
    char *endp;
    v = strtoul(rest, &endp, 10);
    /* Rejects a missing number, text after the number, and values too large for the later
       arithmetic. An overflow in strtoul gives ULONG_MAX, which the last test catches as well.
       Trailing blanks do no harm, as read_line has cut them. */
    if (endp == rest || *endp != '\0' || v > 0x7FFFFFFF) {
      report_error(name, "bad PAM header line '%s'", line);
      return -1;
    }
    if (strcmp(key, "WIDTH") == 0)
      *w = (uint32_t)v, have |= 1;
    else if (strcmp(key, "HEIGHT") == 0)
      *h = (uint32_t)v, have |= 2;
    else if (strcmp(key, "DEPTH") == 0)
      *depth = (uint32_t)v, have |= 4;
    else if (strcmp(key, "MAXVAL") == 0)
      *maxval = (uint32_t)v, have |= 8;
    else {
      report_error(name, "unknown PAM header line '%s'", line);
      return -1;
    }
  }
  /* Each of the four required keywords sets its own bit, and 1 + 2 + 4 + 8 = 15 means that all
     were seen. TUPLTYPE is not among them. */
  if (have != 15) {
    report_error(name, "PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL");
    return -1;
  }
  static const struct {
    const char *name;
    uint32_t depth;
  } types[] = {{"GRAYSCALE", 1},           {"BLACKANDWHITE", 1}, {"GRAYSCALE_ALPHA", 2},
               {"BLACKANDWHITE_ALPHA", 2}, {"RGB", 3},           {"RGB_ALPHA", 4}};
  /* Without a tuple type the depth alone decides the colour type, in pnm_read. With one, the
     spelling must match exactly, capitals included, and the depth must agree. */
  if (tupltype[0] != '\0') {
    size_t i;
    for (i = 0; i < sizeof types / sizeof types[0]; i++)
      if (strcmp(tupltype, types[i].name) == 0) break;
    if (i == sizeof types / sizeof types[0]) {
      report_error(name, "unsupported PAM tuple type '%s'", tupltype);
      return -1;
    }
    if (types[i].depth != *depth) {
      report_error(name, "PAM tuple type %s does not have depth %u", tupltype, (unsigned)*depth);
      return -1;
    }
  }
  return 0;
}

static int bits_for(uint32_t maxval) { /* n when maxval is 2^n - 1, else 0 */
  for (int n = 1; n <= 16; n++)
    if (maxval == (1u << n) - 1) return n;
  return 0;
}

/* The samples of a plain (ASCII) PNM raster: decimal numbers separated by whitespace, or for
 * a plain bitmap single digits that need no separation. */
static int read_plain(const char *name, cursor *c, int bitmap, uint32_t maxval, tool_image *img,
                      size_t count) {
  /* Samples above 8 bits are stored high byte first, the order that PNG and the raw PNM formats
     share, so the later steps need not know which kind of raster was read. */
  int wide = img->bit_depth == 16;
  for (size_t i = 0; i < count; i++) {
    uint32_t v;
    skip_space(c);
    if (bitmap) {
      if (c->p >= c->end || (*c->p != '0' && *c->p != '1')) {
        report_error(name, "PBM data is truncated or not 0 and 1");
        return -1;
      }
      /* The stored value is a grey level, the opposite of the file's ink bit: '1' becomes 0 and
         '0' becomes 1. */
      v = *c->p++ == '0'; /* a set bit is black */
    } else if (read_number(c, &v) != 0) {
      report_error(name, "PNM data is truncated or not a number (sample %zu of %zu)", i + 1, count);
      return -1;
    } else if (v > maxval) {
      report_error(name, "PNM sample %u exceeds maxval %u", (unsigned)v, (unsigned)maxval);
      return -1;
    }
    if (wide) {
      img->pixels[2 * i] = (uint8_t)(v >> 8);
      img->pixels[2 * i + 1] = (uint8_t)v;
    } else {
      img->pixels[i] = (uint8_t)v;
    }
  }
  return 0;
}

/* A raw bitmap raster: rows of packed bits, the first pixel in the high bit, 1 for black. */
static void read_raw_bitmap(const cursor *c, tool_image *img) {
  /* Each row starts on a new byte, so a width of 10 takes 2 bytes with 6 unused bits at the end.
     The reads need no bounds test because pnm_read has checked that packed * height bytes are
     present. */
  size_t packed = ((size_t)img->width + 7) / 8;
  for (uint32_t y = 0; y < img->height; y++) {
    const uint8_t *in = c->p + (size_t)y * packed;
    uint8_t *out = img->pixels + (size_t)y * img->rowbytes;
    /* For x = 9 this takes in[1] shifted right by 6, the second bit from the top. The negation
       turns black into grey level 0. */
    for (uint32_t x = 0; x < img->width; x++) out[x] = !((in[x / 8] >> (7 - x % 8)) & 1);
  }
}

/* Samples of any maxval as the PNG writer takes them (see the tool's manual). */
static void adapt_maxval(tool_image *img, uint32_t maxval, uint32_t depth, size_t count) {
  /* Runs once the samples are known to be at most MAXVAL. The branches for a maxval of 2^n - 1
     leave the samples alone and only record the depth, so no value is altered; any other maxval is
     rescaled in place. */
  int wide = img->bit_depth == 16;
  int bits = bits_for(maxval);
  if (maxval == 255 || maxval == 65535) {
    /* the common case: nothing to adapt */
  } else if (depth == 1 && (bits == 1 || bits == 2 || bits == 4)) {
    /* Grey without alpha only, as PNG has no 1, 2 or 4-bit depth for the other layouts made here.
       A PGM with maxval 15 gets file_depth 4 and keeps bytes of 0 to 15. */
    img->file_depth = bits; /* one unpacked sample per byte; the writer packs them */
  } else if (bits != 0) {
    /* n-bit samples: the writer's shift step widens them, and sBIT records n */
    img->sig_shift = bits;
    img->valid |= PNG_INFO_sBIT;
    /* With maxval 1023, bits is 10 and the samples stay 0 to 1023 in 16-bit storage. RGB with
       maxval 15 also comes here, with bits 4. */
    img->sig_bit.red = img->sig_bit.green = img->sig_bit.blue = img->sig_bit.gray = (uint8_t)bits;
    img->sig_bit.alpha = (depth == 2 || depth == 4) ? (uint8_t)bits : 0;
  } else {
    uint32_t full = wide ? 65535 : 255;
    for (size_t i = 0; i < count; i++) {
      if (wide) {
        uint32_t v = (uint32_t)(img->pixels[2 * i] << 8 | img->pixels[2 * i + 1]);
        /* Rounds to nearest: in the 8-bit case, maxval 100 turns sample 50 into (50 * 255 + 50) /
           100 = 128. The largest product, 65534 * 65535 plus half the maxval, still fits 32 bits,
           but only because samples above maxval were refused before. */
        v = (v * full + maxval / 2) / maxval;
        img->pixels[2 * i] = (uint8_t)(v >> 8);
        img->pixels[2 * i + 1] = (uint8_t)v;
      } else {
        img->pixels[i] = (uint8_t)((img->pixels[i] * full + maxval / 2) / maxval);
      }
    }
  }
}

/* Fills IMG from a whole file in memory. The header, ranges and data size are checked before the
   pixels are allocated, and failures after that free them. On success the caller owns the pixels. */
int pnm_read(const char *name, const uint8_t *data, size_t size, tool_image *img) {
  memset(img, 0, sizeof *img);
  if (!is_pnm_data(data, size)) {
    report_error(name, "not a PNM file");
    return -1;
  }
  char type = (char)data[1];
  int bitmap = type == '1' || type == '4', plain = type <= '3';
  cursor c = {data + 2, data + size};
  /* A maxval of 1 stands for the bitmaps, whose headers carry none; the other types overwrite it. */
  uint32_t w = 0, h = 0, depth = 0, maxval = 1;
  if (type == '7') {
    if (parse_pam_header(name, &c, &w, &h, &depth, &maxval) != 0) return -1;
  } else {
    depth = type == '3' || type == '6' ? 3 : 1;
    if (read_number(&c, &w) || read_number(&c, &h) || (!bitmap && read_number(&c, &maxval))) {
      report_error(name, "bad PNM header");
      return -1;
    }
    /* exactly one whitespace byte separates the header from the samples */
    if (!plain && (c.p >= c.end || !isspace(*c.p))) {
      report_error(name, "bad PNM header");
      return -1;
    }
    /* Exactly one byte is skipped, since the next may be a sample that happens to equal a
       whitespace character, such as 10 or 32. */
    if (!plain) c.p++;
  }
  if (w == 0 || h == 0) {
    report_error(name, "PNM image has no pixels (%u x %u)", (unsigned)w, (unsigned)h);
    return -1;
  }
  /* Only a PAM header can fail here, as the other types were given a depth of 1 or 3. */
  if (depth < 1 || depth > 4) {
    report_error(name, "PAM depth %u is not supported (1 to 4)", (unsigned)depth);
    return -1;
  }
  if (maxval < 1 || maxval > 65535) {
    report_error(name, "PNM maxval %u is out of range", (unsigned)maxval);
    return -1;
  }
  if ((uint64_t)w * h > ((uint64_t)1 << 40)) { /* keeps every size below in 64 bits */
    report_error(name, "PNM image too large (%u x %u)", (unsigned)w, (unsigned)h);
    return -1;
  }
  int wide = maxval > 255;
  uint64_t count = (uint64_t)w * h * depth;
  uint64_t rowbytes = (uint64_t)w * depth * (wide ? 2 : 1);
  /* what the raster needs at the least, checked before anything is allocated for it */
  uint64_t need = type == '4'   ? ((uint64_t)w + 7) / 8 * h
                  : type == '1' ? count
                  : plain       ? count * 2 - 1
                                : rowbytes * h;
  /* Plain samples need a digit each and a separator between them, so 6 samples take at least 11
     bytes. P1 digits may touch, so there the count itself is the minimum. */
  uint64_t have = (uint64_t)(c.end - c.p);
  if (need > have) {
    report_error(name, "PNM data is truncated (%llu bytes of samples expected, %llu present)",
                 (unsigned long long)need, (unsigned long long)have);
    return -1;
  }
  /* Indexed by depth, which was limited to 1 to 4 above; entry 0 only fills the gap. */
  static const uint8_t types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                   PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  img->width = w;
  img->height = h;
  img->color_type = img->src_color_type = types[depth];
  img->channels = (uint8_t)depth;
  img->bit_depth = (uint8_t)(wide ? 16 : 8);
  /* Starts out equal to the storage depth; adapt_maxval lowers it for 1, 2 and 4-bit grey. */
  img->file_depth = img->bit_depth;
  img->src_bit_depth = img->bit_depth;
  img->rowbytes = (size_t)rowbytes;
  img->pnm_type = type;
  img->pnm_maxval = maxval;
  if (image_alloc_pixels(img, name) != 0) return -1;
  if (plain) {
    if (read_plain(name, &c, bitmap, maxval, img, (size_t)count) != 0) {
      image_free(img);
      return -1;
    }
  } else if (bitmap) {
    read_raw_bitmap(&c, img);
  } else {
    /* The raster already has the layout of the rows in memory, unpadded and high byte first, so
       one copy does. */
    memcpy(img->pixels, c.p, (size_t)(rowbytes * h));
    /* Samples above maxval are invalid; in memory they would change meaning silently. */
    for (size_t i = 0; i < count; i++) {
      uint32_t v =
          wide ? (uint32_t)(img->pixels[2 * i] << 8 | img->pixels[2 * i + 1]) : img->pixels[i];
      if (v > maxval) {
        report_error(name, "PNM sample %u exceeds maxval %u", (unsigned)v, (unsigned)maxval);
        image_free(img);
        return -1;
      }
    }
  }
  /* Must follow the range checks, because the rescaling counts on samples no larger than maxval. */
  adapt_maxval(img, maxval, depth, (size_t)count);
  return 0;
}

/* A bitmap: rows of packed bits, the first pixel in the high bit, a set bit black. */
static int write_bitmap(const tool_image *img, membuf *out) {
  char header[64];
  snprintf(header, sizeof header, "P4\n%u %u\n", (unsigned)img->width, (unsigned)img->height);
  if (membuf_append(out, header, strlen(header)) != 0) return -1;
  size_t packed = ((size_t)img->width + 7) / 8;
  uint8_t *bits = malloc(packed);
  if (bits == NULL) return -1;
  int status = 0;
  for (uint32_t y = 0; status == 0 && y < img->height; y++) {
    const uint8_t *row = img->pixels + (size_t)y * img->rowbytes;
    /* The loop below only sets bits, so the buffer must be cleared for each row; this also leaves
       the padding bits at 0. */
    memset(bits, 0, packed);
    /* A zero sample is black and sets its bit: x = 10 sets 0x20 in bits[1]. */
    for (uint32_t x = 0; x < img->width; x++)
      if (row[x] == 0) bits[x / 8] |= (uint8_t)(0x80 >> (x % 8));
    status = membuf_append(out, bits, packed);
  }
  free(bits);
  return status;
}

/* Returns 0, or -1 after reporting an error, or -2 with the reason in WHY when KIND cannot hold
   this image. With -2 nothing has been appended to OUT, whereas running out of memory may leave
   part of the file there. */
int pnm_write(const char *name, const tool_image *img, enum pnm_kind kind, membuf *out, char *why,
              size_t why_size) {
  why[0] = '\0';
  /* The rows are copied as whole bytes, so palette indices and packed samples cannot pass. Filler
     must be 8-bit because the reordering below moves single bytes. */
  if (img->color_type == PNG_COLOR_TYPE_PALETTE || (img->bit_depth != 8 && img->bit_depth != 16) ||
      (img->filler && img->bit_depth != 8)) {
    report_error(name, "these rows (%d-bit %s%s) cannot be written as PNM", img->bit_depth,
                 color_type_name(img->color_type), img->filler ? " with filler" : "");
    return -1;
  }
  /* a filler byte is written as the alpha channel of a PAM */
  int alpha = (img->color_type & PNG_COLOR_MASK_ALPHA) != 0 || img->filler;
  int colour = (img->color_type & PNG_COLOR_MASK_COLOR) != 0;
  uint32_t maxval = img->bit_depth == 16 ? 65535 : 255;
  /* The rows are written unscaled, so the header must state their real range: file_depth 4 gives
     15, sig_shift 10 gives 1023. The shift is applied last and takes precedence. */
  if (img->file_depth < 8) maxval = (1u << img->file_depth) - 1;
  if (img->sig_shift > 0) maxval = (1u << img->sig_shift) - 1;
  int bitmap = !colour && !alpha && maxval == 1 && img->bit_depth == 8;
  /* Picks the narrowest format that loses nothing, testing alpha before colour because only PAM
     can carry it. */
  if (kind == PNM_ANY) kind = bitmap ? PNM_PBM : alpha ? PNM_PAM : colour ? PNM_PPM : PNM_PGM;
  const char *refusal = NULL;
  if ((kind == PNM_PGM || kind == PNM_PPM || kind == PNM_PBM) && alpha)
    refusal = img->filler ? "the filler makes a fourth channel: write .pam"
                          : "the image has transparency (an alpha channel or tRNS): write .pam, or "
                            "composite it with --background";
  else if (kind == PNM_PGM && colour)
    refusal = "a colour image cannot be written as PGM: write .ppm or .pam";
  else if (kind == PNM_PBM && !bitmap)
    refusal = "PBM holds 1-bit grey images only: write .pgm, .ppm or .pam";
  if (refusal != NULL) {
    snprintf(why, why_size, "%s", refusal);
    return -2;
  }
  if (kind == PNM_PBM) {
    if (write_bitmap(img, out) == 0) return 0;
    report_error(name, "out of memory");
    return -1;
  }
  /* Grey can go into a PPM by repeating each sample three times. Alpha was refused for PPM above,
     so the grey sample is the whole pixel here. */
  int expand_grey = kind == PNM_PPM && !colour;
  int channels = expand_grey ? 3 : img->channels;
  char header[256];
  if (kind == PNM_PAM) {
    static const char *const tuple[5] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    snprintf(header, sizeof header,
             "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n",
             (unsigned)img->width, (unsigned)img->height, channels, (unsigned)maxval,
             tuple[channels]);
  } else {
    snprintf(header, sizeof header, "P%c\n%u %u\n%u\n", kind == PNM_PGM ? '5' : '6',
             (unsigned)img->width, (unsigned)img->height, (unsigned)maxval);
  }
  if (membuf_append(out, header, strlen(header)) != 0) goto oom;
  size_t sample = img->bit_depth / 8;
  /* Counts only the pixel bytes, while the step from row to row uses rowbytes, so any extra bytes
     at the end of a row stay out of the file. */
  size_t rowlen = (size_t)img->width * img->channels * sample;
  for (uint32_t y = 0; y < img->height; y++) {
    const uint8_t *row = img->pixels + (size_t)y * img->rowbytes;
    if (img->filler && !img->filler_after) {
      /* XRGB rows: the alpha goes last in a PAM tuple */
      for (uint32_t x = 0; x < img->width; x++) {
        const uint8_t *px = row + (size_t)x * 4;
        /* The leading filler byte moves to the end, so X R G B becomes R G B X. */
        uint8_t rgba[4] = {px[1], px[2], px[3], px[0]};
        if (membuf_append(out, rgba, 4) != 0) goto oom;
      }
    } else if (!expand_grey) {
      if (membuf_append(out, row, rowlen) != 0) goto oom;
    } else {
      for (uint32_t x = 0; x < img->width; x++)
        for (int k = 0; k < 3; k++)
          if (membuf_append(out, row + (size_t)x * sample, sample) != 0) goto oom;
    }
  }
  return 0;
oom:
  report_error(name, "out of memory");
  return -1;
}
