/* cmd_convert.c: `vorlix convert`: read with transformations, write with encoder settings. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chunks.h"
#include "tool.h"

static const char convert_help[] =
    "usage: vorlix convert [OPTIONS] IN OUT\n"
    "\n"
    "Reads IN (PNG, or PNM: P5, P6, P7) and writes OUT (PNG, or PNM when its name ends in\n"
    ".pgm, .ppm, .pam or .pnm, or as --format says). '-' is standard input or output. OUT\n"
    "is written to a temporary file that is renamed into place only once complete; the\n"
    "input is never overwritten.\n"
    "\n"
    "Read transformations (PNG input; the library applies them in its fixed order: expand,\n"
    "background, gamma, strip-16, dither, invert-mono, shift, packing, bgr, gray-to-rgb,\n"
    "swap, filler):\n"
    "  --expand                palette to RGB, low-depth grey to 8 bits, tRNS to alpha\n"
    "  --strip-16              16-bit samples to 8 bits\n"
    "  --packing               1, 2 and 4-bit samples one to a byte, values kept\n"
    "  --shift[=BITS]          scale samples down to their significant bits: BITS is N or\n"
    "                          red=N,green=N,blue=N,gray=N,alpha=N; default: the file's sBIT\n"
    "  --swap                  16-bit samples little-endian\n"
    "  --bgr                   blue, green, red order\n"
    "  --invert-mono           invert 1-bit grey\n"
    "  --gray-to-rgb           grey to RGB (implies --expand for 1, 2 and 4-bit grey\n"
    "                          unless --packing is given)\n"
    "  --filler[=VALUE]        add a filler byte (default 255) to 8-bit RGB rows\n"
    "  --filler-before, --filler-after\n"
    "                          where the filler goes (default after the colour)\n"
    "  --xrgb, --rgbx          filler 255 before or after the colour\n"
    "  --gamma=SCREEN          gamma-correct for a display with this exponent (e.g. 2.2)\n"
    "  --file-gamma=GAMMA      the file's gamma when it has no gAMA (default 0.45455), or to\n"
    "                          override it\n"
    "  --background=COLOUR     composite alpha and tRNS over COLOUR: #rrggbb, #rrrrggggbbbb,\n"
    "                          R,G,B, grey:N, grey16:N, index:N, white, black, or 'file' for\n"
    "                          the file's bKGD\n"
    "  --background-gamma-code=CODE\n"
    "                          the space COLOUR is given in: none, screen (default), file\n"
    "                          (default for 'file'), unique\n"
    "  --background-gamma=G    the gamma of a 'unique' background (implies unique)\n"
    "  --background-expand     COLOUR is in the file's own format (grey level at the file's\n"
    "                          depth) and is expanded like the rows\n"
    "  --dither=N              reduce to a palette of at most N colours (1 to 256) chosen\n"
    "                          from the image's pixels; a palette image keeps N of its own\n"
    "                          entries; transparency is dropped (see --background)\n"
    "  --dither-histogram      shrink the file's palette (or the one it suggests for an\n"
    "                          RGB image) by its hIST instead\n"
    "  --full-dither           map a palette image by colour, through the library's colour\n"
    "                          lookup, onto colours chosen from its pixels (implies --expand)\n"
    "\n"
    "Encoder settings (PNG output):\n"
    "  --interlace, --no-interlace   Adam7 or not (default: as the input)\n"
    "  --filter=LIST           row filters to try: none, sub, up, average, paeth, all,\n"
    "                          comma-separated, or a number for png_set_filter\n"
    "  --level=N               compression level -1 to 9\n"
    "  --mem-level=N           zlib memory level 1 to 9\n"
    "  --strategy=S            default, filtered, huffman, rle, fixed, or 0 to 4\n"
    "  --window-bits=N         8 to 15\n"
    "  --flush=ROWS            flush the compressed stream every ROWS rows\n"
    "  --text=KEY=VALUE        add a tEXt entry (repeatable)\n"
    "  --ztext=KEY=VALUE       add a zTXt entry (repeatable)\n"
    "  --no-text               drop the input's text entries\n"
    "  --time=WHEN             now, none, keep (default) or YYYY-MM-DDTHH:MM:SS (UTC)\n"
    "\n"
    "Other options:\n"
    "  --format=F              output format: png, pgm, ppm, pam, pnm (default: by name)\n"
    "  -v, --verbose           say what was done\n"
    "  -q, --quiet             print nothing but errors\n"
    "  -h, --help              show this help\n"
    "      --version           show the library's version\n"
    "\n"
    "PNM output expands palette and low-depth images to samples (low-depth grey read with\n"
    "--packing keeps its depth as maxval). Metadata that still describes the converted\n"
    "rows (gAMA, cHRM, pHYs, oFFs, tIME, text, and tRNS/bKGD/sBIT/hIST where the layout is\n"
    "unchanged) is carried over.\n";

/* clang-format off */
enum {
  O_HELP = 1, O_QUIET, O_VERSION, O_VERBOSE, O_FORMAT,
  O_EXPAND, O_STRIP16, O_PACKING, O_SHIFT, O_SWAP, O_BGR, O_INVERT, O_GRAY2RGB, O_FILLER,
  O_FILLER_BEFORE, O_FILLER_AFTER, O_XRGB, O_RGBX, O_GAMMA, O_FILE_GAMMA, O_BG, O_BG_CODE,
  O_BG_GAMMA, O_BG_EXPAND, O_DITHER, O_DITHER_HIST, O_FULL_DITHER,
  O_INTERLACE, O_NO_INTERLACE, O_FILTER, O_LEVEL, O_MEM_LEVEL, O_STRATEGY, O_WINDOW_BITS,
  O_FLUSH, O_TEXT, O_ZTEXT, O_NO_TEXT, O_TIME
};

static const opt_def convert_opts[] = {
    {"help", 0, O_HELP}, {"h", 0, O_HELP}, {"quiet", 0, O_QUIET}, {"q", 0, O_QUIET},
    {"version", 0, O_VERSION}, {"verbose", 0, O_VERBOSE}, {"v", 0, O_VERBOSE},
    {"format", 1, O_FORMAT},
    {"expand", 0, O_EXPAND}, {"strip-16", 0, O_STRIP16}, {"packing", 0, O_PACKING},
    {"shift", 2, O_SHIFT}, {"swap", 0, O_SWAP}, {"bgr", 0, O_BGR},
    {"invert-mono", 0, O_INVERT}, {"gray-to-rgb", 0, O_GRAY2RGB}, {"grey-to-rgb", 0, O_GRAY2RGB},
    {"filler", 2, O_FILLER}, {"filler-before", 0, O_FILLER_BEFORE},
    {"filler-after", 0, O_FILLER_AFTER}, {"xrgb", 0, O_XRGB}, {"rgbx", 0, O_RGBX},
    {"gamma", 1, O_GAMMA}, {"file-gamma", 1, O_FILE_GAMMA}, {"background", 1, O_BG},
    {"background-gamma-code", 1, O_BG_CODE}, {"background-gamma", 1, O_BG_GAMMA},
    {"background-expand", 0, O_BG_EXPAND}, {"dither", 1, O_DITHER},
    {"dither-histogram", 0, O_DITHER_HIST}, {"full-dither", 0, O_FULL_DITHER},
    {"interlace", 0, O_INTERLACE}, {"no-interlace", 0, O_NO_INTERLACE}, {"filter", 1, O_FILTER},
    {"level", 1, O_LEVEL}, {"mem-level", 1, O_MEM_LEVEL}, {"strategy", 1, O_STRATEGY},
    {"window-bits", 1, O_WINDOW_BITS}, {"flush", 1, O_FLUSH}, {"text", 1, O_TEXT},
    {"ztext", 1, O_ZTEXT}, {"no-text", 0, O_NO_TEXT}, {"time", 1, O_TIME},
    {NULL, 0, 0}};
/* clang-format on */

static int hexval(const char *s, int digits, unsigned *out) {
  unsigned v = 0;
  for (int i = 0; i < digits; i++) {
    if (!isxdigit((unsigned char)s[i])) return -1;
    v = v * 16 + (unsigned)(isdigit((unsigned char)s[i])
                                ? s[i] - '0'
                                : (tolower((unsigned char)s[i]) - 'a' + 10));
  }
  *out = v;
  return 0;
}

static int parse_background(const char *s, read_request *r) {
  memset(&r->bg, 0, sizeof r->bg);
  r->bg_is_index = r->bg_is_gray = r->bg_16bit = 0;
  long n;
  unsigned a, b, c;
  if (strcmp(s, "file") == 0) {
    r->background = 2;
    return 0;
  }
  r->background = 1;
  if (strcmp(s, "white") == 0 || strcmp(s, "black") == 0) {
    r->bg_is_gray = 1;
    r->bg.gray = s[0] == 'w' ? 255 : 0;
    return 0;
  }
  if (s[0] == '#') {
    size_t len = strlen(s + 1);
    if (len == 6 && !hexval(s + 1, 2, &a) && !hexval(s + 3, 2, &b) && !hexval(s + 5, 2, &c)) {
      r->bg.red = (uint16_t)a, r->bg.green = (uint16_t)b, r->bg.blue = (uint16_t)c;
      return 0;
    }
    if (len == 12 && !hexval(s + 1, 4, &a) && !hexval(s + 5, 4, &b) && !hexval(s + 9, 4, &c)) {
      r->bg.red = (uint16_t)a, r->bg.green = (uint16_t)b, r->bg.blue = (uint16_t)c;
      r->bg_16bit = 1;
      return 0;
    }
    return -1;
  }
  const char *colon = strchr(s, ':');
  if (colon != NULL) {
    size_t klen = (size_t)(colon - s);
    if ((klen == 4 && (strncmp(s, "grey", 4) == 0 || strncmp(s, "gray", 4) == 0)) &&
        parse_int(colon + 1, 0, 255, &n) == 0) {
      r->bg_is_gray = 1;
      r->bg.gray = (uint16_t)n;
      return 0;
    }
    if ((klen == 6 && (strncmp(s, "grey16", 6) == 0 || strncmp(s, "gray16", 6) == 0)) &&
        parse_int(colon + 1, 0, 65535, &n) == 0) {
      r->bg_is_gray = 1;
      r->bg_16bit = 1;
      r->bg.gray = (uint16_t)n;
      return 0;
    }
    if (klen == 5 && strncmp(s, "index", 5) == 0 && parse_int(colon + 1, 0, 255, &n) == 0) {
      r->bg_is_index = 1;
      r->bg.index = (uint8_t)n;
      return 0;
    }
    return -1;
  }
  char extra;
  if (sscanf(s, "%u,%u,%u%c", &a, &b, &c, &extra) == 3 && a < 256 && b < 256 && c < 256) {
    r->bg.red = (uint16_t)a, r->bg.green = (uint16_t)b, r->bg.blue = (uint16_t)c;
    return 0;
  }
  return -1;
}

static int parse_shift(const char *s, png_color_8 *bits) {
  long n;
  if (parse_int(s, 1, 16, &n) == 0) {
    bits->red = bits->green = bits->blue = bits->gray = bits->alpha = (uint8_t)n;
    return 0;
  }
  memset(bits, 0, sizeof *bits);
  char *copy = xstrdup(s);
  if (copy == NULL) return -1;
  int status = 0;
  for (char *save = NULL, *tok = strtok_r(copy, ",", &save); tok;
       tok = strtok_r(NULL, ",", &save)) {
    char *eq = strchr(tok, '=');
    if (eq == NULL || parse_int(eq + 1, 1, 16, &n) != 0) {
      status = -1;
      break;
    }
    *eq = '\0';
    if (strcmp(tok, "red") == 0)
      bits->red = (uint8_t)n;
    else if (strcmp(tok, "green") == 0)
      bits->green = (uint8_t)n;
    else if (strcmp(tok, "blue") == 0)
      bits->blue = (uint8_t)n;
    else if (strcmp(tok, "gray") == 0 || strcmp(tok, "grey") == 0)
      bits->gray = (uint8_t)n;
    else if (strcmp(tok, "alpha") == 0)
      bits->alpha = (uint8_t)n;
    else {
      status = -1;
      break;
    }
  }
  free(copy);
  return status;
}

static int parse_filters(const char *s, int *out) {
  long n;
  if (parse_int(s, 0, 255, &n) == 0) {
    *out = (int)n;
    return 0;
  }
  static const struct {
    const char *name;
    int bits;
  } names[] = {{"none", PNG_FILTER_NONE},
               {"sub", PNG_FILTER_SUB},
               {"up", PNG_FILTER_UP},
               {"average", PNG_FILTER_AVERAGE},
               {"avg", PNG_FILTER_AVERAGE},
               {"paeth", PNG_FILTER_PAETH},
               {"all", PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVERAGE |
                           PNG_FILTER_PAETH}};
  int bits = 0;
  const char *p = s;
  while (*p) {
    const char *comma = strchr(p, ',');
    size_t len = comma ? (size_t)(comma - p) : strlen(p);
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; i++)
      if (strlen(names[i].name) == len && strncmp(names[i].name, p, len) == 0) break;
    if (i == sizeof names / sizeof names[0]) return -1;
    bits |= names[i].bits;
    p += len;
    if (*p == ',') p++;
  }
  if (bits == 0) return -1;
  *out = bits;
  return 0;
}

static int parse_strategy(const char *s, int *out) {
  static const char *const names[] = {"default", "filtered", "huffman", "rle", "fixed"};
  for (int i = 0; i < 5; i++)
    if (strcmp(s, names[i]) == 0) return *out = i, 0;
  long n;
  if (parse_int(s, 0, 4, &n) != 0) return -1;
  *out = (int)n;
  return 0;
}

static int parse_time(const char *s, write_request *w) {
  if (strcmp(s, "keep") == 0) return w->time_mode = 0, 0;
  if (strcmp(s, "now") == 0) return w->time_mode = 1, 0;
  if (strcmp(s, "none") == 0) return w->time_mode = 2, 0;
  unsigned y, mo, d, h, mi, sec;
  char sep, extra;
  if (sscanf(s, "%4u-%2u-%2u%c%2u:%2u:%2u%c", &y, &mo, &d, &sep, &h, &mi, &sec, &extra) != 7 ||
      (sep != 'T' && sep != ' ') || mo > 255 || d > 255 || h > 255 || mi > 255 || sec > 255)
    return -1;
  w->time_mode = 3;
  w->time.year = (uint16_t)y;
  w->time.month = (uint8_t)mo;
  w->time.day = (uint8_t)d;
  w->time.hour = (uint8_t)h;
  w->time.minute = (uint8_t)mi;
  w->time.second = (uint8_t)sec;
  return 0;
}

static int check_text_arg(const char *s) {
  const char *eq = strchr(s, '=');
  return eq != NULL && eq != s;
}

static enum pnm_kind parse_format(const char *s, int *is_png) {
  *is_png = 0;
  if (strcmp(s, "png") == 0) return *is_png = 1, PNM_NONE;
  if (strcmp(s, "pgm") == 0) return PNM_PGM;
  if (strcmp(s, "ppm") == 0) return PNM_PPM;
  if (strcmp(s, "pam") == 0) return PNM_PAM;
  if (strcmp(s, "pnm") == 0) return PNM_ANY;
  return PNM_NONE;
}

/* Names what the output lost, in one warning: KNOWN (interpreted chunks, as "bKGD, sBIT")
 * and the dropped items of SET. */
static void warn_dropped(const char *out_shown, const char *known, const chunk_set *set,
                         const char *why) {
  char others[400];
  chunks_dropped_names(set, others, sizeof others);
  if (known[0] == '\0' && others[0] == '\0') return;
  report_warning(out_shown, "dropped %s%s%s (%s%s)", known, known[0] && others[0] ? ", " : "",
                 others, why,
                 strstr(known, "tRNS") ? "; --expand keeps the transparency as alpha" : "");
}

/* The input's chunks that survive into a PNG output: chosen by what the conversion did, and
 * spliced into the encoder's stream. ENCODED is replaced by the spliced stream. */
static int carry_chunks(const char *out_shown, chunk_set *set, const tool_image *img, int drop_text,
                        int verbose, membuf *encoded) {
  chunks_select(set, img->changes);
  size_t kept = 0;
  for (size_t i = 0; i < set->count; i++) {
    chunk_item *it = &set->items[i];
    if (drop_text && chunk_is(it->type, "iTXt")) it->keep = 0; /* asked for: no warning */
    kept += it->keep != 0;
  }
  warn_dropped(out_shown, img->dropped, set, "they do not describe the converted image");
  if (verbose && !g_quiet && kept > 0) {
    char names[512] = "";
    for (size_t i = 0, n = 0; i < set->count && n + 8 < sizeof names; i++) {
      if (!set->items[i].keep) continue;
      n += (size_t)snprintf(names + n, sizeof names - n, "%s%.4s", n ? ", " : "",
                            (const char *)set->items[i].type);
    }
    fprintf(stderr, "vorlix: %s: carried over %s\n", out_shown, names);
  }
  if (kept == 0) return 0;
  membuf spliced = {0};
  if (chunks_splice(encoded->data, encoded->size, set, &spliced) != 0) {
    membuf_free(&spliced);
    report_error(out_shown, "out of memory");
    return -1;
  }
  membuf_free(encoded);
  *encoded = spliced;
  return 0;
}

int cmd_convert(int argc, char **argv) {
  read_request rq;
  memset(&rq, 0, sizeof rq);
  rq.bg_code = -1;
  rq.filler_value = 255;
  rq.filler_location = PNG_FILLER_AFTER;
  write_request wq;
  write_request_init(&wq);
  int verbose = 0, any_read_request = 0, any_write_setting = 0;
  int format_given = 0, format_png = 0;
  enum pnm_kind format_kind = PNM_NONE;
  const char *operands[2] = {NULL, NULL};
  int noperands = 0;
  int status = EXIT_USAGE;
  long n;
  double g;

  opt_state st = {argc, argv, 1, 0};
  const char *v;
  for (int id; (id = next_opt(&st, convert_opts, &v)) != OPT_END;) {
    int is_read = 1, bad = 0;
    switch (id) {
      case OPT_ERROR:
        goto out;
      case OPT_OPERAND:
        if (noperands == 2) {
          usage_error("too many operands: '%s'", v);
          goto out;
        }
        operands[noperands++] = v;
        is_read = 0;
        break;
      case O_HELP:
        fputs(convert_help, stdout);
        status = EXIT_OK;
        goto out;
      case O_VERSION:
        printf("vorlix %s\n", png_vorlix_ver);
        status = EXIT_OK;
        goto out;
      case O_QUIET:
        g_quiet = 1;
        is_read = 0;
        break;
      case O_VERBOSE:
        verbose = 1;
        is_read = 0;
        break;
      case O_FORMAT:
        format_kind = parse_format(v, &format_png);
        bad = format_kind == PNM_NONE && !format_png;
        format_given = 1;
        is_read = 0;
        break;
      case O_EXPAND:
        rq.expand = 1;
        break;
      case O_STRIP16:
        rq.strip_16 = 1;
        break;
      case O_PACKING:
        rq.packing = 1;
        break;
      case O_SHIFT:
        if (v == NULL)
          rq.shift = 2;
        else {
          rq.shift = 1;
          bad = parse_shift(v, &rq.shift_bits) != 0;
        }
        break;
      case O_SWAP:
        rq.swap = 1;
        break;
      case O_BGR:
        rq.bgr = 1;
        break;
      case O_INVERT:
        rq.invert_mono = 1;
        break;
      case O_GRAY2RGB:
        rq.gray_to_rgb = 1;
        break;
      case O_FILLER:
        rq.filler = 1;
        if (v != NULL) {
          bad = parse_int(v, 0, 255, &n) != 0;
          rq.filler_value = (uint8_t)n;
        }
        break;
      case O_FILLER_BEFORE:
        rq.filler_location = PNG_FILLER_BEFORE;
        if (!rq.filler) rq.filler = 1;
        break;
      case O_FILLER_AFTER:
        rq.filler_location = PNG_FILLER_AFTER;
        if (!rq.filler) rq.filler = 1;
        break;
      case O_XRGB:
        rq.filler = 2;
        break;
      case O_RGBX:
        rq.filler = 3;
        break;
      case O_GAMMA:
        bad = parse_double(v, 0.01, 100, &g) != 0;
        rq.gamma = 1;
        rq.screen_gamma = g;
        break;
      case O_FILE_GAMMA:
        bad = parse_double(v, 0.001, 100, &g) != 0;
        rq.file_gamma = g;
        break;
      case O_BG:
        bad = parse_background(v, &rq) != 0;
        break;
      case O_BG_CODE:
        if (strcmp(v, "none") == 0)
          rq.bg_code = PNG_BACKGROUND_GAMMA_NONE;
        else if (strcmp(v, "screen") == 0)
          rq.bg_code = PNG_BACKGROUND_GAMMA_SCREEN;
        else if (strcmp(v, "file") == 0)
          rq.bg_code = PNG_BACKGROUND_GAMMA_FILE;
        else if (strcmp(v, "unique") == 0)
          rq.bg_code = PNG_BACKGROUND_GAMMA_UNIQUE;
        else if (parse_int(v, 0, 3, &n) == 0)
          rq.bg_code = (int)n;
        else
          bad = 1;
        break;
      case O_BG_GAMMA:
        bad = parse_double(v, 0.001, 100, &g) != 0;
        rq.bg_gamma = g;
        if (rq.bg_code < 0) rq.bg_code = PNG_BACKGROUND_GAMMA_UNIQUE;
        break;
      case O_BG_EXPAND:
        rq.bg_need_expand = 1;
        break;
      case O_DITHER:
        bad = parse_int(v, 1, 256, &n) != 0;
        rq.dither = (int)n;
        break;
      case O_DITHER_HIST:
        rq.dither_histogram = 1;
        break;
      case O_FULL_DITHER:
        rq.full_dither = 1;
        break;
      default:
        is_read = 0;
        any_write_setting = 1;
        switch (id) {
          case O_INTERLACE:
            wq.interlace = 1;
            break;
          case O_NO_INTERLACE:
            wq.interlace = 0;
            break;
          case O_FILTER:
            bad = parse_filters(v, &wq.filters) != 0;
            break;
          case O_LEVEL:
            bad = parse_int(v, -1, 9, &n) != 0;
            wq.level = (int)n;
            break;
          case O_MEM_LEVEL:
            bad = parse_int(v, 1, 9, &n) != 0;
            wq.mem_level = (int)n;
            break;
          case O_STRATEGY:
            bad = parse_strategy(v, &wq.strategy) != 0;
            break;
          case O_WINDOW_BITS:
            bad = parse_int(v, 8, 15, &n) != 0;
            wq.window_bits = (int)n;
            break;
          case O_FLUSH:
            bad = parse_int(v, 0, 0x7FFFFFFF, &n) != 0;
            wq.flush = (int)n;
            break;
          case O_TEXT:
            bad = !check_text_arg(v) || strlist_add(&wq.text, v) != 0;
            break;
          case O_ZTEXT:
            bad = !check_text_arg(v) || strlist_add(&wq.ztext, v) != 0;
            break;
          case O_NO_TEXT:
            wq.drop_text = 1;
            break;
          case O_TIME:
            bad = parse_time(v, &wq) != 0;
            break;
        }
    }
    if (bad) {
      usage_error("bad value for option '%s': '%s'", argv[st.index - 1], v ? v : "");
      goto out;
    }
    if (is_read) any_read_request = 1;
  }
  if (noperands != 2) {
    usage_error(noperands == 0 ? "no input and output given" : "no output given");
    goto out;
  }
  if ((rq.dither_histogram || rq.full_dither) && !rq.dither) {
    usage_error("--dither-histogram and --full-dither need --dither=N");
    goto out;
  }
  if ((rq.bg_code >= 0 || rq.bg_need_expand || rq.bg_gamma > 0) && !rq.background) {
    usage_error("the background options need --background=COLOUR");
    goto out;
  }

  const char *in = operands[0], *outname = operands[1];
  const char *in_shown = strcmp(in, "-") == 0 ? "standard input" : in;
  const char *out_shown = strcmp(outname, "-") == 0 ? "standard output" : outname;
  enum pnm_kind out_kind = format_given                ? format_kind
                           : strcmp(outname, "-") == 0 ? PNM_NONE
                                                       : pnm_kind_for_name(outname);
  int out_png = format_given ? format_png : out_kind == PNM_NONE;

  status = EXIT_FAILED;
  if (strcmp(in, "-") != 0 && strcmp(outname, "-") != 0 && same_file(in, outname)) {
    report_error(outname, "refusing to overwrite the input file");
    goto out;
  }
  membuf data = {0};
  if (read_input(in, &data) != 0) goto out;
  tool_image img = {0};
  diag d;
  diag_init(&d);
  char applied[512] = "";
  chunk_set carried = {0};
  int ok;
  if (is_pnm_data(data.data, data.size)) {
    if (any_read_request) {
      membuf_free(&data);
      usage_error("read transformations apply to PNG input only");
      status = EXIT_USAGE;
      goto out;
    }
    ok = pnm_read(in_shown, data.data, data.size, &img) == 0;
  } else {
    rq.for_pnm = !out_png;
    ok = decode_png(in_shown, data.data, data.size, &rq, 1, &img, &d, applied, sizeof applied) == 0;
    progress_done();
    if (!ok) report_error(in_shown, "%s", d.error);
    /* PNM holds no chunks: everything but the transparency (now in the rows) is lost */
    enum chunk_filter which = out_png ? CHUNKS_UNINTERPRETED : CHUNKS_ANCILLARY;
    if (ok && chunks_collect(data.data, data.size, which, &carried) != 0) {
      report_error(in_shown, "out of memory");
      ok = 0;
    }
  }
  membuf_free(&data);
  diag_print_warnings(&d, in_shown);
  diag_free(&d);
  if (!ok) {
    chunks_free(&carried);
    image_free(&img);
    goto out;
  }

  membuf encoded = {0};
  diag_init(&d);
  if (out_png) {
    ok = encode_png(out_shown, &img, &wq, &encoded, &d) == 0;
    progress_done();
    diag_print_warnings(&d, out_shown);
    if (!ok) report_error(out_shown, "%s", d.error);
    if (ok) ok = carry_chunks(out_shown, &carried, &img, wq.drop_text, verbose, &encoded) == 0;
  } else {
    if (any_write_setting)
      report_warning(out_shown, "encoder settings have no effect on PNM output");
    ok = pnm_write(out_shown, &img, out_kind, &encoded) == 0;
    for (size_t i = 0; i < carried.count; i++)
      carried.items[i].dropped = !chunk_is(carried.items[i].type, "tRNS");
    if (ok) warn_dropped(out_shown, "", &carried, "PNM holds no chunks");
  }
  chunks_free(&carried);
  diag_free(&d);
  if (ok) ok = write_output(outname, encoded.data, encoded.size, in) == 0;
  if (ok && verbose && !g_quiet)
    fprintf(stderr, "vorlix: %s -> %s: %u x %u, %u-bit %s%s%s, %zu bytes\n", in_shown, out_shown,
            (unsigned)img.width, (unsigned)img.height,
            img.file_depth < 8 ? (unsigned)img.file_depth : img.bit_depth,
            color_type_name(img.color_type), applied[0] ? "; read with " : "", applied,
            encoded.size);
  membuf_free(&encoded);
  image_free(&img);
  status = ok ? EXIT_OK : EXIT_FAILED;

out:
  write_request_free(&wq);
  return status;
}
