/* cmd_info.c: `vorlix info`: the chunks of a file and what the library decodes from them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chunks.h"
#include "conform.h"
#include "tool.h"

/* Options are parsed first, then for_each_file hands each input to describe. PNM data gets a short
   report of its own. For anything else describe gathers the raw chunk list, the values the library
   decodes and the extra chunks the tool parses itself, and adds the broken format rules to the
   decoder's warnings. One printer, text or JSON, then writes it all, and a failed decode still
   gets a report with what was learned. info_state carries the output format and whether a JSON
   object has been written, which places the commas between objects. */
static const char info_help[] =
    "usage: vorlix info [OPTIONS] FILE...\n"
    "\n"
    "For each PNG file: the header, the file size and the compression ratio; every chunk in\n"
    "order with its offset, length and whether its CRC holds; the ancillary values the\n"
    "library decodes (gAMA, cHRM, sBIT, tRNS, bKGD, hIST, pHYs, oFFs, tIME, tEXt, zTXt) and\n"
    "those the tool decodes itself (sRGB rendering intent, iCCP profile name and size, iTXt\n"
    "keyword, language, translated keyword and text, sPLT name and entry count, eXIf size);\n"
    "the warnings the library gave and the rules of the format the file breaks (as\n"
    "'vorlix check' finds them). The image data is decoded too, so that a broken file is\n"
    "reported. For PNM files: the type, size, channels and maxval.\n"
    "\n"
    "Options:\n"
    "  -j, --json       machine-readable output: one JSON array with an object per file\n"
    "  -q, --quiet      no progress line and no warnings on standard error\n"
    "  -h, --help       show this help\n"
    "      --version    show the library's version\n"
    "\n"
    "The exit status is 1 when a file cannot be read or does not decode completely.\n";

/* One chunk as the framing shows it. The type is four raw bytes without a NUL, so it must be
   compared and printed by length, not as a string. */
typedef struct chunk_rec {
  /* Counted from the start of the file to the chunk's length field; the chunk's data begins 8
     bytes later. */
  size_t offset;
  uint32_t length;
  uint8_t type[4];
  /* The text report and forget_damaged_chunk look at truncated first, because a chunk that is cut
     off has no complete CRC to judge. */
  int crc_ok;
  int truncated; /* the file ends inside this chunk */
} chunk_rec;

/* items is a growing heap array that describe frees. It can hold entries even when listing stopped
   early. */
typedef struct chunk_list {
  chunk_rec *items;
  size_t count;
  int signature_ok;
  size_t trailing; /* bytes after IEND */
  int unlisted;    /* more chunks than MAX_LISTED */
} chunk_list;

/* Bounds both memory and output. An empty chunk takes 12 bytes in the file, so 1.2 MB of them is
   enough to reach the limit. */
enum { MAX_LISTED = 100000 };

/* Every chunk of the file, listed as the framing has it: unlike the decoder the walk goes on
 * past a bad CRC, so that every chunk of a damaged file is listed. */
static int list_chunks(const uint8_t *d, size_t n, chunk_list *out) {
  /* Clearing leaves items NULL, which lets realloc make the first block and lets describe free the
     list after any return. */
  memset(out, 0, sizeof *out);
  chunk_walk w;
  /* A bad signature is noted and the walk still goes on; the reports show it beside whatever
     chunks were found. */
  out->signature_ok = chunk_walk_start(&w, d, n) == 0;
  size_t cap = 0;
  chunk_ref c;
  for (enum chunk_step step; (step = chunk_walk_next(&w, &c)) != CHUNK_END;) {
    if (out->count == MAX_LISTED) { /* a hostile file of empty chunks stays cheap to list */
      out->unlisted = 1;
      break;
    }
    if (out->count == cap) {
      /* Capacity starts at 32 and doubles, so a long list needs few reallocations. */
      cap = cap ? cap * 2 : 32;
      /* The result goes into p first: when realloc fails, the old block is still in out->items and
         describe can free it. */
      chunk_rec *p = realloc(out->items, cap * sizeof *p);
      if (p == NULL) return -1;
      out->items = p;
    }
    chunk_rec *r = &out->items[out->count++];
    r->offset = c.offset;
    r->length = c.length;
    memcpy(r->type, c.type, 4);
    r->crc_ok = c.crc_ok;
    /* A chunk cut off by the end of the file is listed too, with this mark, instead of being
       dropped. */
    r->truncated = step == CHUNK_CUT;
  }
  out->trailing = w.after_iend;
  return 0;
}

/* ---- printing helpers ---------------------------------------------------------------------- */

/* Text for the terminal or for JSON, as UTF-8: tEXt, zTXt and the keywords are Latin-1,
 * iTXt text and file names UTF-8 already. Control characters are escaped; bytes that are not
 * UTF-8 where it is expected are shown as \xNN (JSON: U+FFFD). At most LIMIT bytes. */
static void put_text(FILE *f, const char *s, size_t n, int utf8, int json, size_t limit) {
  /* Bytes are viewed as unsigned, so that values from 0x80 up do not compare as negative. */
  const uint8_t *u = (const uint8_t *)s;
  /* The limit counts input bytes, not the characters written. A UTF-8 sequence that starts before
     the limit is written whole, so the output is not cut inside a character. */
  for (size_t i = 0; i < n && i < limit;) {
    unsigned char c = u[i];
    uint32_t cp;
    size_t len = 1;
    if (c == '"' && json)
      fputs("\\\"", f);
    else if (c == '\\' && json)
      fputs("\\\\", f);
    else if (c == '\n')
      fputs("\\n", f);
    else if (c == '\t')
      fputs("\\t", f);
    else if (c == '\r')
      fputs("\\r", f);
    else if (c < 0x20 || c == 0x7F)
      fprintf(f, json ? "\\u%04x" : "\\x%02x", c);
    else if (c < 0x80)
      fputc(c, f);
    else if (!utf8) {
      /* Latin-1 codes equal the first 256 Unicode code points, so two UTF-8 bytes are enough: 0xE9
         becomes 0xC3 0xA9. */
      fputc(0xC0 | (c >> 6), f);
      fputc(0x80 | (c & 0x3F), f);
    } else if ((len = utf8_decode(u + i, n - i, &cp)) != 0) {
      /* utf8_decode gave the length of a valid sequence, and its bytes are copied unchanged. */
      fwrite(u + i, 1, len, f);
    } else {
      /* The failed decode left len at 0, and the loop would stay on this byte for good without the
         reset. */
      len = 1;
      fprintf(f, json ? "\\ufffd" : "\\x%02x", c);
    }
    i += len;
  }
  /* Tells the reader the full length when something was left out. The JSON callers pass the
     largest size_t, so their strings are written whole. */
  if (n > limit) fprintf(f, "... (%zu bytes)", n);
}

/* A JSON string from UTF-8 (file names, messages) or from Latin-1 (PNG keywords and text). */
static void put_json_string(FILE *f, const char *s) {
  fputc('"', f);
  put_text(f, s, strlen(s), 1, 1, (size_t)-1);
  fputc('"', f);
}

static void put_json_latin1(FILE *f, const char *s, size_t n) {
  fputc('"', f);
  put_text(f, s, n, 0, 1, (size_t)-1);
  fputc('"', f);
}

/* In a damaged file the type can be any four bytes, so those that are not printable are shown as
   hex. The JSON report has its own loop because \x is not a JSON escape. */
static void put_type(FILE *f, const uint8_t *t) {
  for (int i = 0; i < 4; i++) {
    if (t[i] >= 0x20 && t[i] < 0x7F && t[i] != '"' && t[i] != '\\')
      fputc(t[i], f);
    else
      fprintf(f, "\\x%02x", t[i]);
  }
}

static const char *interlace_name(int i) { return i == 0 ? "none" : i == 1 ? "Adam7" : "unknown"; }

/* The fields are printed as stored, without a range check, so a file with month 13 shows 13. */
static void print_time(FILE *f, const png_time *t) {
  fprintf(f, "%04u-%02u-%02u %02u:%02u:%02u", (unsigned)t->year, (unsigned)t->month,
          (unsigned)t->day, (unsigned)t->hour, (unsigned)t->minute, (unsigned)t->second);
}

/* The same code means different things in the two chunks: unit 1 is the metre in pHYs and the
   micrometre in oFFs. */
static const char *unit_name(int chunk_is_phys, int unit) {
  if (chunk_is_phys)
    return unit == 1 ? "per metre" : unit == 0 ? "per unit (aspect ratio)" : "unknown unit";
  return unit == 1 ? "micrometres" : unit == 0 ? "pixels" : "unknown unit";
}

/* Bytes of the image's samples as the rows hold them, filter bytes aside. */
static uint64_t raw_size(const tool_image *img) {
  /* Indexed by colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA. Types 1 and 5 do
     not exist and count as 0 channels. */
  static const unsigned channels[7] = {1, 0, 3, 1, 2, 0, 4};
  /* The remainder keeps the index inside the table whatever value the header gave. */
  unsigned bits = img->src_bit_depth * channels[img->src_color_type % 7];
  /* Rows are rounded up to whole bytes: 61 pixels of 1 bit take (61 + 7) / 8 = 8. The cast comes
     first so that the products are formed in 64 bits. An interlaced image is counted as if its
     rows were stored whole. */
  return ((uint64_t)img->width * bits + 7) / 8 * img->height;
}

static void print_text_extras(FILE *f, const extras *x) {
  if (x->has_srgb)
    fprintf(f, "  sRGB: rendering intent %d (%s)\n", x->srgb_intent,
            srgb_intent_name(x->srgb_intent));
  if (x->has_iccp) {
    fputs("  iCCP: ", f);
    /* An empty name stands for a profile chunk that could not be parsed, and its other fields are
       not printed. */
    if (x->iccp_name[0] == '\0') {
      fputs("malformed\n", f);
    } else {
      fputs("profile \"", f);
      put_text(f, x->iccp_name, strlen(x->iccp_name), 0, 0, 80);
      /* The size is a lower bound when the limit was passed, hence "more than". */
      fprintf(f, "\", %s%llu bytes (%u compressed)", x->iccp_too_large ? "more than " : "",
              (unsigned long long)x->iccp_size, (unsigned)x->iccp_compressed);
      if (x->iccp_space[0]) fprintf(f, ", colour space %s", x->iccp_space);
      fputs(x->iccp_broken ? ", damaged\n" : "\n", f);
    }
  }
  /* A file may hold several sPLT chunks, so each gets a line; a malformed one does not hide those
     after it. */
  for (size_t i = 0; i < x->num_splt; i++) {
    const splt_entry *e = &x->splt[i];
    fputs("  sPLT: ", f);
    if (e->name[0] == '\0') {
      fputs("malformed\n", f);
      continue;
    }
    fputc('"', f);
    put_text(f, e->name, strlen(e->name), 0, 0, 80);
    fprintf(f, "\", %d-bit samples, %u entries%s\n", e->depth, (unsigned)e->entries,
            e->broken ? ", malformed" : "");
  }
  if (x->has_exif)
    fprintf(f, "  eXIf: %u bytes%s%s\n", (unsigned)x->exif_size,
            x->exif_order[0] ? ", byte order " : "", x->exif_order);
}

static void print_text_itxt(FILE *f, const extras *x) {
  for (size_t i = 0; i < x->num_itxt; i++) {
    const itxt_entry *e = &x->itxt[i];
    /* The brackets are put together from two flags, giving " (compressed)", " (after IDAT)", "
       (compressed, after IDAT)" or nothing. */
    fprintf(f, "  iTXt%s%s%s%s: ", e->compressed || e->after_idat ? " (" : "",
            e->compressed ? "compressed" : "", e->compressed && e->after_idat ? ", " : "",
            e->after_idat   ? "after IDAT)"
            : e->compressed ? ")"
                            : "");
    /* A NULL key marks a chunk that could not be split into its fields, so none of the other
       strings may be used. */
    if (e->key == NULL) {
      fputs("malformed\n", f);
      continue;
    }
    /* The keyword is Latin-1 even in iTXt, while the translated keyword and the text are UTF-8,
       hence the different flags in these calls. */
    put_text(f, e->key, strlen(e->key), 0, 0, 80);
    if (e->language[0]) {
      fputs(" [", f);
      put_text(f, e->language, strlen(e->language), 1, 0, 80);
      fputc(']', f);
    }
    if (e->translated[0]) {
      fputs(" \"", f);
      put_text(f, e->translated, strlen(e->translated), 1, 0, 200);
      fputc('"', f);
    }
    fputs(" = \"", f);
    put_text(f, e->text, e->length, 1, 0, 400);
    /* Damage takes precedence over shortening when both flags are set. */
    fputs(e->broken ? "\" (damaged)\n" : e->truncated ? "\" (cut short)\n" : "\"\n", f);
  }
}

static const char *json_bool(int b) { return b ? "true" : "false"; }

/* Each member begins with a comma, so it can be left out without upsetting the syntax. That works
   because print_json_report has already written other members before calling here. */
static void print_json_extras(FILE *f, const extras *x) {
  if (x->has_srgb)
    fprintf(f, ",\n   \"srgb\": {\"intent\": %d, \"intent_name\": \"%s\"}", x->srgb_intent,
            srgb_intent_name(x->srgb_intent));
  if (x->has_iccp) {
    fputs(",\n   \"icc_profile\": {\"name\": ", f);
    /* Unlike the text report, a malformed profile is still written here, with an empty name and
       "ok" false. */
    put_json_latin1(f, x->iccp_name, strlen(x->iccp_name));
    fprintf(f, ", \"compressed_size\": %u, \"size\": %llu, \"size_exceeds_limit\": %s, ",
            (unsigned)x->iccp_compressed, (unsigned long long)x->iccp_size,
            json_bool(x->iccp_too_large));
    fputs("\"color_space\": ", f); /* bytes of the profile: they may hold quotes */
    put_json_latin1(f, x->iccp_space, strlen(x->iccp_space));
    fprintf(f, ", \"ok\": %s}", json_bool(x->iccp_name[0] && !x->iccp_broken));
  }
  if (x->num_splt) {
    fputs(",\n   \"suggested_palettes\": [", f);
    for (size_t i = 0; i < x->num_splt; i++) {
      const splt_entry *e = &x->splt[i];
      fputs(i ? ", {\"name\": " : "{\"name\": ", f);
      put_json_latin1(f, e->name, strlen(e->name));
      fprintf(f, ", \"sample_depth\": %d, \"entries\": %u, \"ok\": %s}", e->depth,
              (unsigned)e->entries, json_bool(e->name[0] && !e->broken));
    }
    fputc(']', f);
  }
  if (x->has_exif)
    fprintf(f, ",\n   \"exif\": {\"size\": %u, \"byte_order\": \"%s\"}", (unsigned)x->exif_size,
            x->exif_order);
}

/* The array is written even when it is empty, so a script can rely on the member being there. */
static void print_json_itxt(FILE *f, const extras *x) {
  fputs(",\n   \"international_text\": [", f);
  for (size_t i = 0; i < x->num_itxt; i++) {
    const itxt_entry *e = &x->itxt[i];
    fputs(i ? ", {" : "{", f);
    /* For a malformed entry the strings are left out and just the flags follow, with "ok" false. */
    if (e->key != NULL) {
      fputs("\"key\": ", f);
      put_json_latin1(f, e->key, strlen(e->key));
      fputs(", \"language\": ", f);
      put_json_string(f, e->language);
      fputs(", \"translated_key\": ", f);
      put_json_string(f, e->translated);
      fputs(", \"text\": \"", f);
      /* Written with its explicit length, so a NUL inside the text does not end it. */
      put_text(f, e->text, e->length, 1, 1, (size_t)-1);
      fputs("\", ", f);
    }
    fprintf(f, "\"compressed\": %s, \"after_idat\": %s, \"truncated\": %s, \"ok\": %s}",
            json_bool(e->compressed), json_bool(e->after_idat), json_bool(e->truncated),
            json_bool(e->key != NULL && !e->broken));
  }
  fputc(']', f);
}

/* ---- text output --------------------------------------------------------------------------- */

static void print_text_report(const char *name, const chunk_list *cl, const tool_image *img,
                              int have_header, const diag *d, const extras *x, size_t size) {
  /* There are three kinds of first line: a bad signature, a decoded header, or a good signature
     whose header could not be read. The chunk list follows in each case. */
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
    /* A cut chunk with zero length and a zero type has nothing to show but its offset. */
    if (c->truncated && c->length == 0 && memcmp(c->type, "\0\0\0\0", 4) == 0) {
      fputs("(truncated chunk header)\n", f);
      continue;
    }
    put_type(f, c->type);
    /* Truncation is tested first, because the CRC verdict means nothing for a chunk that is not
       complete. */
    fprintf(f, "  length %10u  %s\n", (unsigned)c->length,
            c->truncated ? "truncated"
            : c->crc_ok  ? "CRC ok"
                         : "CRC BAD");
  }
  if (cl->unlisted) fprintf(f, "    ... more chunks than the %d listed\n", MAX_LISTED);
  if (cl->trailing) fprintf(f, "  %zu bytes after IEND\n", cl->trailing);
  /* The fields of img below have a meaning just when the header was decoded; the extras and the
     text entries further down do not depend on it. */
  if (have_header) {
    fprintf(f,
            "  IHDR: width %u, height %u, bit depth %u, colour type %u (%s), compression %u, "
            "filter %u, interlace %u (%s)\n",
            (unsigned)img->width, (unsigned)img->height, img->src_bit_depth, img->src_color_type,
            color_type_name(img->src_color_type), img->compression_type, img->filter_type,
            img->interlace, interlace_name(img->interlace));
    uint64_t raw = raw_size(img);
    /* An empty file would divide by zero, so 1 stands in for it. A ratio above 1 means the file is
       smaller than its samples: 2257 bytes of samples in 1000 bytes give 2.26. */
    fprintf(f, "  size: %zu bytes for %llu bytes of samples, compression ratio %.2f\n", size,
            (unsigned long long)raw, (double)raw / (double)(size ? size : 1));
    /* A value is printed only when its bit is set. forget_damaged_chunk clears a bit to hide a
       value that came from a bad chunk. */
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
      /* The colour type decides which sBIT fields apply: red, green and blue or grey, with alpha
         added where the image has it. */
      if (colour)
        fprintf(f, "  sBIT: red %u, green %u, blue %u", s->red, s->green, s->blue);
      else
        fprintf(f, "  sBIT: grey %u", s->gray);
      if (alpha) fprintf(f, ", alpha %u", s->alpha);
      fputc('\n', f);
    }
    if (v & PNG_INFO_PLTE) {
      fprintf(f, "  PLTE: %u entries", (unsigned)img->src_palette_entries);
      /* The count above is the one from the file, while the loop goes by the entries held in
         memory. After 16 colours the line ends with dots; the JSON report lists them all. */
      for (int i = 0; i < img->num_palette && i < 16; i++)
        fprintf(f, "%s#%02x%02x%02x", i ? " " : ": ", img->palette[i].red, img->palette[i].green,
                img->palette[i].blue);
      fputs(img->num_palette > 16 ? " ...\n" : "\n", f);
    }
    if (v & PNG_INFO_tRNS) {
      /* tRNS takes a different form for each colour type: a list of alphas for a palette, one
         colour for RGB, one level for grey. */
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
    /* The histogram has one count per palette entry, so num_palette is its length too. */
    if (v & PNG_INFO_hIST) {
      fprintf(f, "  hIST: %d entries", img->num_palette);
      for (int i = 0; i < img->num_palette && i < 16; i++)
        fprintf(f, "%s%u", i ? " " : ": ", img->hist[i]);
      fputs(img->num_palette > 16 ? " ...\n" : "\n", f);
    }
    if (v & PNG_INFO_pHYs)
      fprintf(f, "  pHYs: %u x %u pixels %s (unit %u)\n", (unsigned)img->phys_x,
              (unsigned)img->phys_y, unit_name(1, img->phys_unit), img->phys_unit);
    /* Offsets are signed, unlike the pHYs values, and may be negative. */
    if (v & PNG_INFO_oFFs)
      fprintf(f, "  oFFs: %d, %d %s (unit %u)\n", (int)img->offs_x, (int)img->offs_y,
              unit_name(0, img->offs_unit), img->offs_unit);
    if (v & PNG_INFO_tIME) {
      fputs("  tIME: ", f);
      print_time(f, &img->mod_time);
      fputc('\n', f);
    }
  }
  /* From here on the output also appears for a file whose header was not decoded, so extras, text
     and warnings found in a damaged file are still shown. */
  print_text_extras(f, x);
  for (size_t i = 0; i < img->num_text; i++) {
    const tool_text *t = &img->text[i];
    fprintf(f, "  %s%s: ", t->compressed ? "zTXt" : "tEXt", t->after_idat ? " (after IDAT)" : "");
    put_text(f, t->key, strlen(t->key), 0, 0, 80);
    fputs(" = \"", f);
    put_text(f, t->text, t->length, 0, 0, 400);
    fputs("\"\n", f);
  }
  print_text_itxt(f, x);
  /* The list holds the decoder's warnings and the broken rules that conform_check added in
     describe. */
  for (size_t i = 0; i < d->warnings.count; i++)
    fprintf(f, "  warning: %s\n", d->warnings.items[i]);
  if (d->failed) fprintf(f, "  error: %s\n", d->error);
}

/* ---- JSON output --------------------------------------------------------------------------- */

static void print_json_report(const char *name, const chunk_list *cl, const tool_image *img,
                              int have_header, const diag *d, const extras *x, size_t size,
                              int first) {
  FILE *f = stdout;
  /* The separator is written before an object, not after it, so the array does not end in a stray
     comma. */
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
  fprintf(f, ",\n   \"file_size\": %zu", size);
  if (have_header) {
    uint64_t raw = raw_size(img);
    fprintf(f, ", \"raw_size\": %llu, \"compression_ratio\": %.4f", (unsigned long long)raw,
            (double)raw / (double)(size ? size : 1));
    uint32_t v = img->valid;
    if (v & PNG_INFO_gAMA) fprintf(f, ",\n   \"gamma\": %.6g", img->gamma);
    if (v & PNG_INFO_cHRM)
      fprintf(f,
              ",\n   \"chromaticities\": {\"white\": [%.6g, %.6g], \"red\": [%.6g, %.6g], "
              "\"green\": [%.6g, %.6g], \"blue\": [%.6g, %.6g]}",
              img->chrm[0], img->chrm[1], img->chrm[2], img->chrm[3], img->chrm[4], img->chrm[5],
              img->chrm[6], img->chrm[7]);
    /* All five fields are written whatever the colour type, while the text report picks those that
       apply. */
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
    /* Written in full for every colour type; color_type in the header tells a script which fields
       count. */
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
      /* tIME is defined as universal time, so the ISO form can end in Z. */
      fprintf(f, "%04u-%02u-%02uT%02u:%02u:%02uZ\"", (unsigned)t->year, (unsigned)t->month,
              (unsigned)t->day, (unsigned)t->hour, (unsigned)t->minute, (unsigned)t->second);
    }
  }
  print_json_extras(f, x);
  fputs(",\n   \"text\": [", f);
  for (size_t i = 0; i < img->num_text; i++) {
    const tool_text *t = &img->text[i];
    fputs(i ? ", {\"key\": " : "{\"key\": ", f);
    put_json_latin1(f, t->key, strlen(t->key));
    fputs(", \"text\": ", f);
    put_json_latin1(f, t->text, t->length);
    fprintf(f, ", \"compressed\": %s, \"after_idat\": %s}", t->compressed ? "true" : "false",
            t->after_idat ? "true" : "false");
  }
  fputc(']', f);
  print_json_itxt(f, x);
  fputs(",\n   \"warnings\": [", f);
  for (size_t i = 0; i < d->warnings.count; i++) {
    if (i) fputs(", ", f);
    put_json_string(f, d->warnings.items[i]);
  }
  /* No newline follows, because either the next object's separator or the closing bracket in
     cmd_info supplies it. */
  fputs("]}", f);
}

/* Writes a JSON object for a failed read too, so that the file keeps its place in the array. In
   text mode a failure prints nothing here. */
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

/* The library stores what a chunk holds before it checks the chunk's CRC, and a bad CRC
 * ends the read: after a failed decode, the value of the first chunk whose CRC fails came
 * from damaged bytes and is not shown as the file's. */
static void forget_damaged_chunk(tool_image *img, const chunk_list *cl, const uint8_t *data) {
  /* Links a chunk type to the bit that makes the printers show its value. The fifth byte holds the
     NUL of the string. */
  static const struct {
    char type[5];
    uint32_t bit;
  } kinds[] = {{"PLTE", PNG_INFO_PLTE}, {"gAMA", PNG_INFO_gAMA}, {"sBIT", PNG_INFO_sBIT},
               {"cHRM", PNG_INFO_cHRM}, {"tRNS", PNG_INFO_tRNS}, {"bKGD", PNG_INFO_bKGD},
               {"hIST", PNG_INFO_hIST}, {"pHYs", PNG_INFO_pHYs}, {"oFFs", PNG_INFO_oFFs},
               {"tIME", PNG_INFO_tIME}};
  const chunk_rec *bad = NULL;
  /* Just the first bad chunk counts, since reading ended there. A truncated chunk is passed over
     because its CRC is not there to fail. */
  for (size_t i = 0; i < cl->count && bad == NULL; i++)
    if (!cl->items[i].truncated && !cl->items[i].crc_ok) bad = &cl->items[i];
  if (bad == NULL) return;
  /* Clearing the bit is enough: the bytes stay in img, but the printers test the bit before they
     look. */
  for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; k++)
    if (chunk_is(bad->type, kinds[k].type)) img->valid &= ~kinds[k].bit;
  if ((chunk_is(bad->type, "tEXt") || chunk_is(bad->type, "zTXt")) && img->num_text > 0) {
    /* the last entry, if it is this chunk's: its keyword ends at the chunk's first NUL */
    tool_text *t = &img->text[img->num_text - 1];
    /* Skips the 4-byte length and the 4-byte type to reach the chunk's data, which opens with the
       keyword. */
    const uint8_t *key = data + bad->offset + 8;
    size_t n = strlen(t->key);
    /* n < length comes first so that key[n] lies inside the chunk's data. If the keyword does not
       match, the last entry came from an earlier, intact chunk and must stay. */
    if (n < bad->length && memcmp(key, t->key, n) == 0 && key[n] == 0) {
      free(t->key);
      free(t->text);
      /* Lowering the count takes the freed entry out of the list, so neither the printers nor
         image_free touch it again. */
      img->num_text--;
    }
  }
}

/* Passed through for_each_file as the context pointer, so it lasts across the files of one run. */
typedef struct info_state {
  /* Set by parse_file_command through a pointer when --json is given. */
  int json;
  int first; /* no JSON object written yet */
} info_state;

/* Describes one file; 0 when it could be read and decoded completely. */
static int describe(void *ctx, const char *shown, const membuf *data) {
  info_state *st = ctx;
  /* The old value is kept in a local because the printers need it after the state has moved on. */
  int first = st->first;
  st->first = 0;
  /* NULL means the file could not be read. In JSON mode it still gets an object, so the array
     accounts for it. */
  if (data == NULL) {
    if (st->json) {
      fputs(first ? "  {\"file\": " : ",\n  {\"file\": ", stdout);
      put_json_string(stdout, shown);
      fputs(", \"ok\": false, \"error\": \"cannot read the file\"}", stdout);
    }
    return 1;
  }
  /* Starting from zero makes image_free valid on every path and lets a width of 0 mean that no
     header was read. */
  tool_image img = {0};
  /* Whatever is not PNM goes down the PNG path, and a file of some other kind is then reported
     there with its bad signature. */
  if (is_pnm_data(data->data, data->size)) {
    int ok = pnm_read(shown, data->data, data->size, &img) == 0;
    print_pnm(shown, &img, st->json, first, ok);
    image_free(&img);
    return !ok;
  }
  diag d;
  diag_init(&d);
  chunk_list cl;
  extras x;
  if (list_chunks(data->data, data->size, &cl) != 0 ||
      extras_read(data->data, data->size, &x) != 0) {
    free(cl.items);
    report_error(shown, "out of memory");
    return 1;
  }
  /* A NULL request asks for no transformation, so the report describes the file as stored. The
     pixels are decoded as well, which is how damage in the image data comes to light. */
  int ok = decode_png(shown, data->data, data->size, NULL, 0, &img, &d, NULL, 0) == 0;
  /* The progress line is finished before the report is printed, so that the two do not mix. */
  progress_done();
  /* Findings go into the same list as the decoder's warnings. Broken rules alone do not change ok,
     so they do not affect the exit status. */
  if (conform_check(data->data, data->size, &d.warnings) != 0) {
    report_error(shown, "out of memory");
    ok = 0;
  }
  /* Has to come before printing, since it takes away what the report should not show. After a good
     decode there is nothing to forget. */
  if (!ok) forget_damaged_chunk(&img, &cl, data->data);
  /* PNG does not allow a width of 0, so a zero left from the initialiser means IHDR was not
     decoded. */
  int have_header = img.width != 0;
  if (st->json)
    print_json_report(shown, &cl, &img, have_header, &d, &x, data->size, first);
  else
    print_text_report(shown, &cl, &img, have_header, &d, &x, data->size);
  if (!ok) report_error(shown, "%s", d.error);
  free(cl.items);
  extras_free(&x);
  diag_free(&d);
  image_free(&img);
  /* A nonzero return marks the file as failed, though its report has been printed. */
  return !ok;
}

int cmd_info(int argc, char **argv) {
  /* Long and short forms share an id, so they act alike; the NULL name ends the table. */
  static const opt_def defs[] = {
      {"help", 0, OPT_HELP}, {"h", 0, OPT_HELP}, {"quiet", 0, OPT_QUIET},     {"q", 0, OPT_QUIET},
      {"json", 0, OPT_OWN},  {"j", 0, OPT_OWN},  {"version", 0, OPT_VERSION}, {NULL, 0, 0}};
  const char **files;
  size_t nfiles;
  /* Text output by default, and no JSON object written yet. */
  info_state state = {0, 1};
  int status =
      parse_file_command(argc, argv, defs, OPT_OWN, &state.json, info_help, &files, &nfiles);
  /* A status of 0 or more means that help, the version or a usage error has already ended the
     command. */
  if (status >= 0) return status;

  if (state.json) fputs("[\n", stdout);
  size_t failed = for_each_file(files, nfiles, describe, &state);
  /* After at least one object the last line still lacks its newline, so one goes before the
     bracket; with none, the opening line has already supplied it. */
  if (state.json) fputs(state.first ? "]\n" : "\n]\n", stdout);
  /* One failed file is enough for a failing exit status, but the remaining files are still
     described. */
  return finish_stdout(failed ? EXIT_FAILED : EXIT_OK);
}
