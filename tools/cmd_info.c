/* cmd_info.c: `vorlix info`: the chunks of a file and what the library decodes from them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tool.h"

static const char info_help[] =
    "usage: vorlix info [OPTIONS] FILE...\n"
    "\n"
    "For each PNG file: the header; every chunk in order with its offset, length and whether\n"
    "its CRC holds; the ancillary values the library decodes (gAMA, cHRM, sBIT, tRNS, bKGD,\n"
    "hIST, pHYs, oFFs, tIME); the text entries; and the warnings the library gave. The image\n"
    "data is decoded too, so that a broken file is reported. For PNM files: the header.\n"
    "\n"
    "Options:\n"
    "  -j, --json       machine-readable output: one JSON array with an object per file\n"
    "  -q, --quiet      no progress line and no warnings on standard error\n"
    "  -h, --help       show this help\n"
    "      --version    show the library's version\n"
    "\n"
    "The exit status is 1 when a file cannot be read or does not decode completely.\n";

typedef struct chunk_rec {
  size_t offset;
  uint32_t length;
  uint8_t type[4];
  int crc_ok;
  int truncated; /* the file ends inside this chunk */
} chunk_rec;

typedef struct chunk_list {
  chunk_rec *items;
  size_t count;
  int signature_ok;
  size_t trailing; /* bytes after IEND */
  int unlisted;    /* more chunks than MAX_LISTED */
} chunk_list;

enum { MAX_LISTED = 100000 };

static uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The tool's own walk over the chunk framing: unlike the decoder it goes on past a bad CRC,
 * so that every chunk of a damaged file is listed. */
static int walk_chunks(const uint8_t *d, size_t n, chunk_list *out) {
  static const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  memset(out, 0, sizeof *out);
  out->signature_ok = n >= 8 && memcmp(d, sig, 8) == 0;
  if (!out->signature_ok) return 0;
  size_t pos = 8, cap = 0;
  while (pos < n) {
    if (out->count == MAX_LISTED) { /* a hostile file of empty chunks stays cheap to list */
      out->unlisted = 1;
      break;
    }
    if (out->count == cap) {
      cap = cap ? cap * 2 : 32;
      chunk_rec *p = realloc(out->items, cap * sizeof *p);
      if (p == NULL) return -1;
      out->items = p;
    }
    chunk_rec *c = &out->items[out->count++];
    memset(c, 0, sizeof *c);
    c->offset = pos;
    if (n - pos < 8) {
      c->truncated = 1; /* not even a whole chunk header is left */
      break;
    }
    c->length = be32(d + pos);
    memcpy(c->type, d + pos + 4, 4);
    if ((uint64_t)c->length + 12 > n - pos) {
      c->truncated = 1;
      break;
    }
    uint32_t crc = crc32_update(0xFFFFFFFFu, d + pos + 4, (size_t)c->length + 4) ^ 0xFFFFFFFFu;
    c->crc_ok = crc == be32(d + pos + 8 + c->length);
    pos += (size_t)c->length + 12;
    if (memcmp(c->type, "IEND", 4) == 0) {
      out->trailing = n - pos;
      break;
    }
  }
  return 0;
}

/* ---- printing helpers ---------------------------------------------------------------------- */

/* PNG text is Latin-1; the terminal and JSON want UTF-8. */
static void put_latin1(FILE *f, const char *s, size_t n, int json, size_t limit) {
  for (size_t i = 0; i < n && i < limit; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' && json)
      fputs("\\\"", f);
    else if (c == '\\' && json)
      fputs("\\\\", f);
    else if (c == '\n')
      fputs(json ? "\\n" : "\\n", f);
    else if (c == '\t')
      fputs("\\t", f);
    else if (c == '\r')
      fputs("\\r", f);
    else if (c < 0x20 || c == 0x7F) {
      if (json)
        fprintf(f, "\\u%04x", c);
      else
        fprintf(f, "\\x%02x", c);
    } else if (c >= 0x80) {
      fputc(0xC0 | (c >> 6), f);
      fputc(0x80 | (c & 0x3F), f);
    } else {
      fputc(c, f);
    }
  }
  if (n > limit) fprintf(f, "... (%zu bytes)", n);
}

static void put_json_string(FILE *f, const char *s) {
  fputc('"', f);
  put_latin1(f, s, strlen(s), 1, (size_t)-1);
  fputc('"', f);
}

static void put_type(FILE *f, const uint8_t *t) {
  for (int i = 0; i < 4; i++) {
    if (t[i] >= 0x20 && t[i] < 0x7F && t[i] != '"' && t[i] != '\\')
      fputc(t[i], f);
    else
      fprintf(f, "\\x%02x", t[i]);
  }
}

static const char *interlace_name(int i) { return i == 0 ? "none" : i == 1 ? "Adam7" : "unknown"; }

static void print_time(FILE *f, const png_time *t) {
  fprintf(f, "%04u-%02u-%02u %02u:%02u:%02u", (unsigned)t->year, (unsigned)t->month,
          (unsigned)t->day, (unsigned)t->hour, (unsigned)t->minute, (unsigned)t->second);
}

static const char *unit_name(int chunk_is_phys, int unit) {
  if (chunk_is_phys)
    return unit == 1 ? "per metre" : unit == 0 ? "per unit (aspect ratio)" : "unknown unit";
  return unit == 1 ? "micrometres" : unit == 0 ? "pixels" : "unknown unit";
}

/* ---- text output --------------------------------------------------------------------------- */

static void print_text_report(const char *name, const chunk_list *cl, const tool_image *img,
                              int have_header, const diag *d) {
  FILE *f = stdout;
  if (!cl->signature_ok) {
    fprintf(f, "%s: not a PNG file (bad signature)\n", name);
  } else if (have_header) {
    fprintf(f, "%s: PNG image, %u x %u, %u-bit %s, interlace %s\n", name, (unsigned)img->width,
            (unsigned)img->height, img->src_bit_depth, color_type_name(img->src_color_type),
            interlace_name(img->interlace));
  } else {
    fprintf(f, "%s: PNG file\n", name);
  }
  if (cl->count) fputs("  chunks:\n", f);
  for (size_t i = 0; i < cl->count; i++) {
    const chunk_rec *c = &cl->items[i];
    fprintf(f, "    %8zu  ", c->offset);
    if (c->truncated && c->length == 0 && memcmp(c->type, "\0\0\0\0", 4) == 0) {
      fputs("(truncated chunk header)\n", f);
      continue;
    }
    put_type(f, c->type);
    fprintf(f, "  length %10u  %s\n", (unsigned)c->length,
            c->truncated ? "truncated"
            : c->crc_ok  ? "CRC ok"
                         : "CRC BAD");
  }
  if (cl->unlisted) fprintf(f, "    ... more chunks than the %d listed\n", MAX_LISTED);
  if (cl->trailing) fprintf(f, "  %zu bytes after IEND\n", cl->trailing);
  if (have_header) {
    fprintf(f,
            "  IHDR: width %u, height %u, bit depth %u, colour type %u (%s), compression %u, "
            "filter %u, interlace %u (%s)\n",
            (unsigned)img->width, (unsigned)img->height, img->src_bit_depth, img->src_color_type,
            color_type_name(img->src_color_type), img->compression_type, img->filter_type,
            img->interlace, interlace_name(img->interlace));
    uint32_t v = img->valid;
    int colour = (img->src_color_type & PNG_COLOR_MASK_COLOR) != 0;
    int alpha = (img->src_color_type & PNG_COLOR_MASK_ALPHA) != 0;
    if (v & PNG_INFO_gAMA) fprintf(f, "  gAMA: %.5f\n", img->gamma);
    if (v & PNG_INFO_cHRM)
      fprintf(f, "  cHRM: white %.5f %.5f, red %.5f %.5f, green %.5f %.5f, blue %.5f %.5f\n",
              img->chrm[0], img->chrm[1], img->chrm[2], img->chrm[3], img->chrm[4], img->chrm[5],
              img->chrm[6], img->chrm[7]);
    if (v & PNG_INFO_sBIT) {
      const png_color_8 *s = &img->sig_bit;
      if (colour)
        fprintf(f, "  sBIT: red %u, green %u, blue %u", s->red, s->green, s->blue);
      else
        fprintf(f, "  sBIT: grey %u", s->gray);
      if (alpha) fprintf(f, ", alpha %u", s->alpha);
      fputc('\n', f);
    }
    if (v & PNG_INFO_PLTE) {
      fprintf(f, "  PLTE: %u entries", (unsigned)img->src_palette_entries);
      for (int i = 0; i < img->num_palette && i < 16; i++)
        fprintf(f, "%s#%02x%02x%02x", i ? " " : ": ", img->palette[i].red, img->palette[i].green,
                img->palette[i].blue);
      fputs(img->num_palette > 16 ? " ...\n" : "\n", f);
    }
    if (v & PNG_INFO_tRNS) {
      if (img->src_color_type == PNG_COLOR_TYPE_PALETTE) {
        fprintf(f, "  tRNS: alpha of %d palette entries", img->num_trans);
        for (int i = 0; i < img->num_trans && i < 16; i++)
          fprintf(f, "%s%u", i ? " " : ": ", img->trans[i]);
        fputs(img->num_trans > 16 ? " ...\n" : "\n", f);
      } else if (colour) {
        fprintf(f, "  tRNS: transparent colour %u %u %u\n", img->trans_values.red,
                img->trans_values.green, img->trans_values.blue);
      } else {
        fprintf(f, "  tRNS: transparent grey %u\n", img->trans_values.gray);
      }
    }
    if (v & PNG_INFO_bKGD) {
      const png_color_16 *b = &img->background;
      if (img->src_color_type == PNG_COLOR_TYPE_PALETTE)
        fprintf(f, "  bKGD: palette index %u (%u %u %u)\n", b->index, b->red, b->green, b->blue);
      else if (colour)
        fprintf(f, "  bKGD: colour %u %u %u\n", b->red, b->green, b->blue);
      else
        fprintf(f, "  bKGD: grey %u\n", b->gray);
    }
    if (v & PNG_INFO_hIST) {
      fprintf(f, "  hIST: %d entries", img->num_palette);
      for (int i = 0; i < img->num_palette && i < 16; i++)
        fprintf(f, "%s%u", i ? " " : ": ", img->hist[i]);
      fputs(img->num_palette > 16 ? " ...\n" : "\n", f);
    }
    if (v & PNG_INFO_pHYs)
      fprintf(f, "  pHYs: %u x %u pixels %s (unit %u)\n", (unsigned)img->phys_x,
              (unsigned)img->phys_y, unit_name(1, img->phys_unit), img->phys_unit);
    if (v & PNG_INFO_oFFs)
      fprintf(f, "  oFFs: %d, %d %s (unit %u)\n", (int)img->offs_x, (int)img->offs_y,
              unit_name(0, img->offs_unit), img->offs_unit);
    if (v & PNG_INFO_tIME) {
      fputs("  tIME: ", f);
      print_time(f, &img->mod_time);
      fputc('\n', f);
    }
  }
  for (size_t i = 0; i < img->num_text; i++) {
    const tool_text *t = &img->text[i];
    fprintf(f, "  %s%s: ", t->compressed ? "zTXt" : "tEXt", t->after_idat ? " (after IDAT)" : "");
    put_latin1(f, t->key, strlen(t->key), 0, 80);
    fputs(" = \"", f);
    put_latin1(f, t->text, t->length, 0, 400);
    fputs("\"\n", f);
  }
  for (size_t i = 0; i < d->warnings.count; i++)
    fprintf(f, "  warning: %s\n", d->warnings.items[i]);
  if (d->failed) fprintf(f, "  error: %s\n", d->error);
}

/* ---- JSON output --------------------------------------------------------------------------- */

static void print_json_report(const char *name, const chunk_list *cl, const tool_image *img,
                              int have_header, const diag *d, int first) {
  FILE *f = stdout;
  fputs(first ? "  {" : ",\n  {", f);
  fputs("\"file\": ", f);
  put_json_string(f, name);
  fprintf(f, ", \"format\": \"png\", \"ok\": %s, \"signature_ok\": %s",
          d->failed ? "false" : "true", cl->signature_ok ? "true" : "false");
  fputs(", \"error\": ", f);
  if (d->failed)
    put_json_string(f, d->error);
  else
    fputs("null", f);
  if (have_header) {
    fprintf(f,
            ",\n   \"header\": {\"width\": %u, \"height\": %u, \"bit_depth\": %u, "
            "\"color_type\": %u, \"color_type_name\": \"%s\", \"compression\": %u, "
            "\"filter\": %u, \"interlace\": %u}",
            (unsigned)img->width, (unsigned)img->height, img->src_bit_depth, img->src_color_type,
            color_type_name(img->src_color_type), img->compression_type, img->filter_type,
            img->interlace);
  }
  fputs(",\n   \"chunks\": [", f);
  for (size_t i = 0; i < cl->count; i++) {
    const chunk_rec *c = &cl->items[i];
    fprintf(f, "%s{\"offset\": %zu, \"type\": \"", i ? ", " : "", c->offset);
    for (int k = 0; k < 4; k++) {
      if (c->type[k] >= 0x20 && c->type[k] < 0x7F && c->type[k] != '"' && c->type[k] != '\\')
        fputc(c->type[k], f);
      else
        fprintf(f, "\\u%04x", c->type[k]);
    }
    fprintf(f, "\", \"length\": %u, \"crc_ok\": %s, \"truncated\": %s}", (unsigned)c->length,
            c->crc_ok ? "true" : "false", c->truncated ? "true" : "false");
  }
  fprintf(f, "], \"chunks_truncated\": %s, \"bytes_after_iend\": %zu",
          cl->unlisted ? "true" : "false", cl->trailing);
  if (have_header) {
    uint32_t v = img->valid;
    if (v & PNG_INFO_gAMA) fprintf(f, ",\n   \"gamma\": %.6g", img->gamma);
    if (v & PNG_INFO_cHRM)
      fprintf(f,
              ",\n   \"chromaticities\": {\"white\": [%.6g, %.6g], \"red\": [%.6g, %.6g], "
              "\"green\": [%.6g, %.6g], \"blue\": [%.6g, %.6g]}",
              img->chrm[0], img->chrm[1], img->chrm[2], img->chrm[3], img->chrm[4], img->chrm[5],
              img->chrm[6], img->chrm[7]);
    if (v & PNG_INFO_sBIT)
      fprintf(f,
              ",\n   \"significant_bits\": {\"red\": %u, \"green\": %u, \"blue\": %u, "
              "\"gray\": %u, \"alpha\": %u}",
              img->sig_bit.red, img->sig_bit.green, img->sig_bit.blue, img->sig_bit.gray,
              img->sig_bit.alpha);
    if (v & PNG_INFO_PLTE) {
      fprintf(f, ",\n   \"palette\": {\"entries\": %u, \"colors\": [",
              (unsigned)img->src_palette_entries);
      for (int i = 0; i < img->num_palette; i++)
        fprintf(f, "%s[%u, %u, %u]", i ? ", " : "", img->palette[i].red, img->palette[i].green,
                img->palette[i].blue);
      fputs("]}", f);
    }
    if (v & PNG_INFO_tRNS) {
      if (img->src_color_type == PNG_COLOR_TYPE_PALETTE) {
        fputs(",\n   \"transparency\": {\"palette_alpha\": [", f);
        for (int i = 0; i < img->num_trans; i++) fprintf(f, "%s%u", i ? ", " : "", img->trans[i]);
        fputs("]}", f);
      } else if (img->src_color_type & PNG_COLOR_MASK_COLOR) {
        fprintf(f, ",\n   \"transparency\": {\"red\": %u, \"green\": %u, \"blue\": %u}",
                img->trans_values.red, img->trans_values.green, img->trans_values.blue);
      } else {
        fprintf(f, ",\n   \"transparency\": {\"gray\": %u}", img->trans_values.gray);
      }
    }
    if (v & PNG_INFO_bKGD)
      fprintf(f,
              ",\n   \"background\": {\"index\": %u, \"red\": %u, \"green\": %u, \"blue\": %u, "
              "\"gray\": %u}",
              img->background.index, img->background.red, img->background.green,
              img->background.blue, img->background.gray);
    if (v & PNG_INFO_hIST) {
      fputs(",\n   \"histogram\": [", f);
      for (int i = 0; i < img->num_palette; i++) fprintf(f, "%s%u", i ? ", " : "", img->hist[i]);
      fputc(']', f);
    }
    if (v & PNG_INFO_pHYs)
      fprintf(f, ",\n   \"physical\": {\"x\": %u, \"y\": %u, \"unit\": %u}", (unsigned)img->phys_x,
              (unsigned)img->phys_y, img->phys_unit);
    if (v & PNG_INFO_oFFs)
      fprintf(f, ",\n   \"offset\": {\"x\": %d, \"y\": %d, \"unit\": %u}", (int)img->offs_x,
              (int)img->offs_y, img->offs_unit);
    if (v & PNG_INFO_tIME) {
      fputs(",\n   \"time\": \"", f);
      const png_time *t = &img->mod_time;
      fprintf(f, "%04u-%02u-%02uT%02u:%02u:%02uZ\"", (unsigned)t->year, (unsigned)t->month,
              (unsigned)t->day, (unsigned)t->hour, (unsigned)t->minute, (unsigned)t->second);
    }
  }
  fputs(",\n   \"text\": [", f);
  for (size_t i = 0; i < img->num_text; i++) {
    const tool_text *t = &img->text[i];
    fputs(i ? ", {\"key\": " : "{\"key\": ", f);
    put_json_string(f, t->key);
    fputs(", \"text\": \"", f);
    put_latin1(f, t->text, t->length, 1, (size_t)-1);
    fprintf(f, "\", \"compressed\": %s, \"after_idat\": %s}", t->compressed ? "true" : "false",
            t->after_idat ? "true" : "false");
  }
  fputs("],\n   \"warnings\": [", f);
  for (size_t i = 0; i < d->warnings.count; i++) {
    if (i) fputs(", ", f);
    put_json_string(f, d->warnings.items[i]);
  }
  fputs("]}", f);
}

static void print_pnm(const char *name, const tool_image *img, int json, int first, int ok) {
  if (json) {
    fputs(first ? "  {" : ",\n  {", stdout);
    fputs("\"file\": ", stdout);
    put_json_string(stdout, name);
    if (ok)
      fprintf(stdout,
              ", \"format\": \"pnm\", \"ok\": true, \"pnm_type\": \"P%c\", \"width\": %u, "
              "\"height\": %u, \"channels\": %u, \"maxval\": %u, \"bit_depth\": %u}",
              img->pnm_type, (unsigned)img->width, (unsigned)img->height, img->channels,
              (unsigned)img->pnm_maxval, img->bit_depth);
    else
      fputs(", \"format\": \"pnm\", \"ok\": false}", stdout);
  } else if (ok) {
    printf("%s: PNM image (P%c), %u x %u, %u channel%s, maxval %u\n", name, img->pnm_type,
           (unsigned)img->width, (unsigned)img->height, img->channels,
           img->channels == 1 ? "" : "s", (unsigned)img->pnm_maxval);
  }
}

enum { O_HELP = 1, O_QUIET, O_VERSION, O_JSON };

int cmd_info(int argc, char **argv) {
  static const opt_def defs[] = {
      {"help", 0, O_HELP}, {"h", 0, O_HELP}, {"quiet", 0, O_QUIET},     {"q", 0, O_QUIET},
      {"json", 0, O_JSON}, {"j", 0, O_JSON}, {"version", 0, O_VERSION}, {NULL, 0, 0}};
  opt_state st = {argc, argv, 1, 0};
  const char **files = (const char **)argv; /* operands collected in place */
  size_t nfiles = 0;
  int json = 0;
  const char *v;
  for (int id; (id = next_opt(&st, defs, &v)) != OPT_END;) {
    switch (id) {
      case OPT_ERROR:
        return EXIT_USAGE;
      case OPT_OPERAND:
        files[nfiles++] = v;
        break;
      case O_HELP:
        fputs(info_help, stdout);
        return EXIT_OK;
      case O_VERSION:
        printf("vorlix %s\n", png_vorlix_ver);
        return EXIT_OK;
      case O_QUIET:
        g_quiet = 1;
        break;
      case O_JSON:
        json = 1;
        break;
    }
  }
  if (nfiles == 0) return usage_error("no files to describe");

  int status = EXIT_OK;
  int first = 1;
  if (json) fputs("[\n", stdout);
  for (size_t i = 0; i < nfiles; i++) {
    const char *name = files[i];
    const char *shown = strcmp(name, "-") == 0 ? "standard input" : name;
    progress_file(shown, i, nfiles);
    membuf data = {0};
    if (read_input(name, &data) != 0) {
      status = EXIT_FAILED;
      if (json) {
        fputs(first ? "  {\"file\": " : ",\n  {\"file\": ", stdout);
        put_json_string(stdout, shown);
        fputs(", \"ok\": false, \"error\": \"cannot read the file\"}", stdout);
        first = 0;
      }
      continue;
    }
    tool_image img = {0};
    if (is_pnm_data(data.data, data.size)) {
      int ok = pnm_read(shown, data.data, data.size, &img) == 0;
      if (!ok) status = EXIT_FAILED;
      print_pnm(shown, &img, json, first, ok);
      first = 0;
      image_free(&img);
      membuf_free(&data);
      continue;
    }
    diag d;
    diag_init(&d);
    chunk_list cl;
    if (walk_chunks(data.data, data.size, &cl) != 0) {
      report_error(shown, "out of memory");
      status = EXIT_FAILED;
      membuf_free(&data);
      continue;
    }
    int ok = decode_png(shown, data.data, data.size, NULL, 0, &img, &d, NULL, 0) == 0;
    progress_done();
    int have_header = img.width != 0;
    if (json)
      print_json_report(shown, &cl, &img, have_header, &d, first);
    else
      print_text_report(shown, &cl, &img, have_header, &d);
    first = 0;
    if (!ok) {
      status = EXIT_FAILED;
      report_error(shown, "%s", d.error);
    }
    free(cl.items);
    diag_free(&d);
    image_free(&img);
    membuf_free(&data);
  }
  if (json) fputs(first ? "]\n" : "\n]\n", stdout);
  return finish_stdout(status);
}
