/* conform.c: what the PNG format forbids in a stream and the library lets through or words
 * otherwise: chunk values out of range, chunk counts and order, keyword rules, the IEND
 * length; and the tool's own account of a failure the library names by its symptom. */
#include "conform.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "chunks.h"

/* Each byte is cast before its shift: p[0] << 24 as a plain int would overflow for bytes from 0x80
   up. */
static uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint32_t be16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }

/* What the walk has seen so far, for the rules on counts and order. */
typedef struct stream_state {
  /* The caller's list, filled through finding() and not freed here. */
  strlist *findings;
  /* Set by the first 13-byte IHDR with a good CRC; until then conform_check runs no rule, as the
     depth and colour type mean nothing yet. */
  int have_ihdr;
  /* As the IHDR gives them, except that bit_depth is held to 16 at most, which keeps the shifts by
     it in range. */
  uint8_t color_type, bit_depth;
  unsigned palette_entries; /* of the first PLTE */
  /* conform_check sets seen_plte and seen_idat after a chunk's own checks, so inside the checks
     they speak of earlier chunks only. */
  int seen_plte, seen_idat, idat_ended, seen_srgb, seen_iccp;
  /* Set once, with idat_break, by the first chunk that is no IDAT after the image data; a later
     break does not replace it. */
  size_t idat_end_offset; /* where the first run of IDAT chunks ended */
  uint8_t idat_break[4];  /* the chunk that ended it */
  /* Four letters each; the fifth byte stays 0 from the memset in conform_check. */
  char once_seen[32][5];  /* the once-only types seen */
  int num_once;
  /* 80 bytes hold the longest name check_keyword accepts, 79, and its NUL. The array grows by
     realloc and conform_check frees it. */
  char (*splt_names)[80]; /* the sPLT names seen */
  size_t num_splt;
  /* Once set it stays set; the walk goes on, and conform_check returns -1 at its end. */
  int failed; /* out of memory */
} stream_state;

static void finding(stream_state *s, const uint8_t type[4], const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* "TYPE: what", the type's bytes outside printable ASCII shown as '?'. */
static void finding(stream_state *s, const uint8_t type[4], const char *fmt, ...) {
  char text[320];
  for (int i = 0; i < 4; i++) text[i] = type[i] >= 0x20 && type[i] < 0x7f ? (char)type[i] : '?';
  text[4] = ':';
  text[5] = ' ';
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text + 6, sizeof text - 6, fmt, ap);
  va_end(ap);
  /* After 1000 findings further ones are dropped without an error, so a stream of countless bad
     chunks cannot grow the list without end. */
  if (s->findings->count < 1000 && strlist_add(s->findings, text) != 0) s->failed = 1;
}

/* 8 bits give 255 and 16 give 65535. */
static unsigned max_sample(const stream_state *s) { return (1u << s->bit_depth) - 1; }

/* True for palette images too: type 3 has the colour bit set, as 2 and 6 have. */
static int colour(const stream_state *s) { return (s->color_type & PNG_COLOR_MASK_COLOR) != 0; }

/* ---- keywords and text --------------------------------------------------------------------- */

/* What is wrong with a keyword of N Latin-1 bytes (tEXt, zTXt, iTXt, iCCP and sPLT names), or
 * null: 1 to 79 printable characters, no leading, trailing or double spaces. */
static const char *keyword_problem(const uint8_t *k, size_t n) {
  /* Must come first: the space tests below read k[0] and k[n - 1]. */
  if (n == 0) return "is empty";
  if (n > 79) return "is longer than 79 characters";
  if (k[0] == ' ') return "has a leading space";
  if (k[n - 1] == ' ') return "has a trailing space";
  for (size_t i = 0; i < n; i++) {
    if (k[i] < 32 || (k[i] > 126 && k[i] < 161)) return "has a character that is not printable";
    /* k[i + 1] stays inside the keyword: the last byte is known not to be a space, so the left
       side is false when i is n - 1. */
    if (k[i] == ' ' && k[i + 1] == ' ') return "has two spaces in a row";
  }
  return NULL;
}

/* The keyword at the start of C's data, as far as its NUL: its length, or -1 with a finding
 * when it breaks the rules or no NUL ends it. WHAT names it ("keyword", "profile name"). */
static long check_keyword(stream_state *s, const chunk_ref *c, const char *what) {
  /* With no NUL, all the data is taken as the keyword. Long data then fails as too long, and only
     a keyword good in itself gets as far as the finding about the missing NUL. */
  const uint8_t *nul = memchr(c->data, 0, c->length);
  size_t n = nul ? (size_t)(nul - c->data) : c->length;
  const char *problem = keyword_problem(c->data, n);
  if (problem != NULL) {
    char shown[90];
    size_t k = 0;
    /* Up to 80 characters are shown, enough to see that a keyword passes 79, and the message stays
       well inside the buffer in finding(). */
    for (size_t i = 0; i < n && k + 1 < sizeof shown && i < 80; i++)
      shown[k++] = c->data[i] >= 32 && c->data[i] < 127 ? (char)c->data[i] : '?';
    shown[k] = '\0';
    finding(s, c->type, "%s \"%s\" %s", what, shown, problem);
    return -1;
  }
  if (nul == NULL) {
    finding(s, c->type, "no NUL byte ends the %s", what);
    return -1;
  }
  /* A length from 1 to 79, with the NUL at that index, so callers may step to the byte after it,
     which can be the end of the data. */
  return (long)n;
}

/* Steps from one sequence to the next by the length utf8_decode gives; a length of 0 means a bad
   sequence and also must not reach the loop's step, which would never advance. An empty run is
   valid. */
static int valid_utf8(const uint8_t *p, size_t n) {
  uint32_t cp;
  for (size_t i = 0, len; i < n; i += len)
    if ((len = utf8_decode(p + i, n - i, &cp)) == 0) return 0;
  return 1;
}

static void check_text(stream_state *s, const chunk_ref *c) {
  long key = check_keyword(s, c, "keyword");
  if (key < 0) return;
  /* The text runs from after the keyword's NUL to the chunk's end, and its length comes from the
     chunk, so a NUL in it ends nothing. An empty text gives a search over 0 bytes. */
  if (memchr(c->data + key + 1, 0, c->length - (size_t)key - 1) != NULL)
    finding(s, c->type, "the text holds a NUL byte");
}

static void check_ztxt(stream_state *s, const chunk_ref *c) {
  /* no NUL at all, or no compression method: the library warns */
  if (memchr(c->data, 0, c->length) == NULL) return;
  /* The returned length is not needed: the findings are all this call is for. */
  check_keyword(s, c, "keyword");
}

/* Follows the layout of iTXt: keyword, NUL, flag, method, language tag, NUL, translated keyword,
   NUL, text. Each part is located from the end of the one before, so a missing NUL stops the
   checks that follow it. */
static void check_itxt(stream_state *s, const chunk_ref *c) {
  long key = check_keyword(s, c, "keyword");
  if (key < 0) return;
  const uint8_t *p = c->data + key + 1, *end = c->data + c->length;
  if (end - p < 2) {
    finding(s, c->type, "no compression flag and method after the keyword");
    return;
  }
  if (p[0] > 1) finding(s, c->type, "compression flag %u is not 0 or 1", p[0]);
  if (p[1] != 0) finding(s, c->type, "compression method %u is not 0", p[1]);
  /* A missing first NUL leaves trans null, and that leaves trans_end null, so one test below
     covers both. The search may run over 0 bytes when the chunk ends after the method. */
  const uint8_t *lang = p + 2, *lang_end = memchr(lang, 0, (size_t)(end - lang));
  const uint8_t *trans = lang_end ? lang_end + 1 : NULL;
  const uint8_t *trans_end = trans ? memchr(trans, 0, (size_t)(end - trans)) : NULL;
  if (trans_end == NULL) {
    finding(s, c->type, "no NUL byte ends the language tag or the translated keyword");
    return;
  }
  for (const uint8_t *q = lang; q < lang_end; q++) {
    int ok = (*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z') || (*q >= '0' && *q <= '9') ||
             *q == '-';
    if (!ok) {
      finding(s, c->type, "the language tag has a byte 0x%02x that is no letter, digit or hyphen",
              *q);
      /* One finding for the tag is enough, so the first bad byte ends the loop. */
      break;
    }
  }
  if (!valid_utf8(trans, (size_t)(trans_end - trans)))
    finding(s, c->type, "the translated keyword is not UTF-8");
  /* Only text stored plain can be judged: with flag 1 these bytes are compressed data, not UTF-8. */
  if (p[0] == 0 && !valid_utf8(trans_end + 1, (size_t)(end - trans_end - 1)))
    finding(s, c->type, "the text is not UTF-8");
}

/* ---- values -------------------------------------------------------------------------------- */

static int days_in_month(unsigned year, unsigned month) {
  /* February stands at 28 and is put right for leap years below: 2000 and 2024 have 29 days, 1900
     and 2023 have 28. */
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

static void check_time(stream_state *s, const chunk_ref *c) {
  if (c->length != 7) return; /* the library warns */
  const uint8_t *p = c->data;
  /* The year takes two bytes, high byte first, and the other five fields one each, which makes up
     the 7 bytes tested above. */
  unsigned y = be16(p), mo = p[2], d = p[3], h = p[4], mi = p[5], sec = p[6];
  /* The first field out of range is the one named. The month must be tested before the day,
     because days_in_month uses it as an index. 2023-02-29 passes the month and fails as "day";
     second 60 is let through for leap seconds. */
  const char *bad = mo < 1 || mo > 12                        ? "month"
                    : d < 1 || (int)d > days_in_month(y, mo) ? "day"
                    : h > 23                                 ? "hour"
                    : mi > 59                                ? "minute"
                    : sec > 60                               ? "second"
                                                             : NULL;
  if (bad != NULL)
    finding(s, c->type, "%04u-%02u-%02u %02u:%02u:%02u is no valid time (the %s)", y, mo, d, h, mi,
            sec, bad);
}

static void check_chrm(stream_state *s, const chunk_ref *c) {
  if (c->length != 32) return; /* the library warns */
  static const char *const points[4] = {"white", "red", "green", "blue"};
  for (int i = 0; i < 4; i++) {
    /* Each point takes 8 bytes, x then y, in units of 1/100000: the blue point, i = 3, starts at
       byte 24. */
    uint32_t x = be32(c->data + 8 * i), y = be32(c->data + 8 * i + 4);
    /* The one test covers all three limits: neither value can be negative, so a coordinate above 1
       already pushes the sum over. 31270 and 32900 add up to 64170 and pass. The 64-bit sum cannot
       wrap round to a small number. */
    if ((uint64_t)x + y > 100000)
      finding(s, c->type,
              "the %s point (%.5f, %.5f) is no chromaticity (x and y from 0 to 1, x + y at most 1)",
              points[i], x / 100000.0, y / 100000.0);
  }
}

/* Sample values of tRNS and bKGD for grey and colour images: each at most the largest sample. */
static void check_levels(stream_state *s, const chunk_ref *c, const char *what) {
  /* Values take two bytes each whatever the bit depth, so a grey chunk has 2 bytes and a colour
     one 6. In an 8-bit image 255 passes and 256 is reported. */
  unsigned n = colour(s) ? 3 : 1;
  if (c->length != 2 * n) return; /* the library warns */
  static const char *const names[3] = {"red", "green", "blue"};
  for (unsigned k = 0; k < n; k++) {
    uint32_t v = be16(c->data + 2 * k);
    if (v > max_sample(s))
      finding(s, c->type, "%s %s %u is beyond the %u-bit samples (0 to %u)", what,
              n == 1 ? "grey" : names[k], (unsigned)v, s->bit_depth, max_sample(s));
  }
}

static void check_sbit(stream_state *s, const chunk_ref *c) {
  int palette = s->color_type == PNG_COLOR_TYPE_PALETTE;
  /* Palette entries are 8-bit samples however narrow the indices are, so sBIT is measured against
     8 there. */
  unsigned depth = palette ? 8 : s->bit_depth;
  static const char *const grey[2] = {"grey", "alpha"}, *const rgb[4] = {"red", "green", "blue",
                                                                         "alpha"};
  unsigned n = palette              ? 3
               : s->color_type == 0 ? 1
               : s->color_type == 4 ? 2
               : s->color_type == 2 ? 3
                                    : 4;
  if (c->length != n) return; /* the library warns */
  for (unsigned k = 0; k < n; k++) {
    unsigned v = c->data[k];
    /* In an 8-bit image 5 significant bits pass, while 0 and 9 are both reported. */
    if (v == 0 || v > depth)
      finding(s, c->type, "%u significant bits of %s: a %u-bit sample has 1 to %u", v,
              colour(s) ? rgb[k] : grey[k], depth, depth);
  }
}

static void check_plte(stream_state *s, const chunk_ref *c) {
  /* RGB images fall through both tests, since a palette there is only a suggestion and no index
     limits its size. For palette images the limit is 2 to the bit depth: at 4 bits, 16 entries
     pass and 17 are reported. */
  if (!colour(s)) {
    finding(s, c->type, "a palette in a grey image");
  } else if (s->color_type == PNG_COLOR_TYPE_PALETTE && c->length % 3 == 0 &&
             c->length / 3 > (1u << s->bit_depth)) {
    finding(s, c->type, "%u entries, more than a %u-bit index reaches (%u)", c->length / 3,
            s->bit_depth, 1u << s->bit_depth);
  }
  if (!s->seen_plte) s->palette_entries = c->length / 3;
}

static void check_splt(stream_state *s, const chunk_ref *c) {
  long name = check_keyword(s, c, "palette name");
  if (name < 0) return;
  /* At least the name, its NUL and the depth byte must be there; the subtraction below relies on
     this. */
  if (c->length < (size_t)name + 2) {
    finding(s, c->type, "no sample depth after the palette name");
    return;
  }
  unsigned depth = c->data[name + 1];
  /* An entry is four samples and a two-byte frequency: 4 * 2 + 2 = 10 bytes at depth 16, 4 * 1 + 2
     = 6 at depth 8. A 3-letter name in a chunk of 17 bytes leaves 17 - 3 - 2 = 12, two entries at
     depth 8. */
  size_t bytes = c->length - (size_t)name - 2, entry = depth == 16 ? 10 : 6;
  if (depth != 8 && depth != 16)
    finding(s, c->type, "sample depth %u is not 8 or 16", depth);
  else if (bytes % entry != 0)
    finding(s, c->type, "%zu bytes of entries are no whole number of %zu-byte entries", bytes,
            entry);
  /* Names are compared whatever the depth checks above found. The length test comes first, so that
     a name is not matched by a longer one that begins with it. */
  for (size_t i = 0; i < s->num_splt; i++)
    if (strlen(s->splt_names[i]) == (size_t)name &&
        memcmp(s->splt_names[i], c->data, (size_t)name) == 0) {
      finding(s, c->type, "a second palette named \"%s\"", s->splt_names[i]);
      return;
    }
  /* The result goes to its own pointer: on failure the old array is still held by the state, and
     conform_check frees it. */
  char(*grown)[80] = realloc(s->splt_names, (s->num_splt + 1) * sizeof *grown);
  if (grown == NULL) {
    s->failed = 1;
    return;
  }
  s->splt_names = grown;
  memcpy(s->splt_names[s->num_splt], c->data, (size_t)name);
  s->splt_names[s->num_splt++][name] = '\0';
}

static void check_iccp(stream_state *s, const chunk_ref *c) {
  long name = check_keyword(s, c, "profile name");
  if (name < 0) return;
  if (c->length < (size_t)name + 2)
    finding(s, c->type, "no compression method after the profile name");
  else if (c->data[name + 1] != 0)
    finding(s, c->type, "compression method %u is not 0", c->data[name + 1]);
}

/* Picks the rules for the chunk's type and ignores types it has none for. Every read of the data
   is preceded by a length test, here or in the function called; for several types a wrong length
   is passed over without a finding. */
static void check_values(stream_state *s, const chunk_ref *c) {
  const uint8_t *t = c->type, *p = c->data;
  int palette = s->color_type == PNG_COLOR_TYPE_PALETTE;
  if (chunk_is(t, "PLTE")) {
    check_plte(s, c);
  } else if (chunk_is(t, "gAMA")) {
    if (c->length == 4 && be32(p) == 0) finding(s, t, "gamma 0 is not allowed");
  } else if (chunk_is(t, "cHRM")) {
    check_chrm(s, c);
  } else if (chunk_is(t, "sRGB")) {
    if (c->length != 1)
      finding(s, t, "length %u: sRGB holds one byte", (unsigned)c->length);
    else if (p[0] > 3)
      finding(s, t, "rendering intent %u is not 0 to 3", p[0]);
  } else if (chunk_is(t, "iCCP")) {
    check_iccp(s, c);
  } else if (chunk_is(t, "sBIT")) {
    check_sbit(s, c);
  } else if (chunk_is(t, "tRNS")) {
    /* In a palette image tRNS holds alpha values by index, not sample levels. */
    if (!palette && !(s->color_type & PNG_COLOR_MASK_ALPHA)) check_levels(s, c, "transparent");
  } else if (chunk_is(t, "bKGD")) {
    /* For a palette image bKGD is an index, so the level test does not apply. */
    if (!palette) check_levels(s, c, "background");
  } else if (chunk_is(t, "pHYs")) {
    if (c->length == 9 && p[8] > 1) finding(s, t, "unit %u is not 0 (none) or 1 (metre)", p[8]);
  } else if (chunk_is(t, "oFFs")) {
    if (c->length == 9 && p[8] > 1)
      finding(s, t, "unit %u is not 0 (pixels) or 1 (micrometres)", p[8]);
  } else if (chunk_is(t, "sCAL")) {
    if (c->length > 0 && (p[0] < 1 || p[0] > 2))
      finding(s, t, "unit %u is not 1 (metre) or 2 (radian)", p[0]);
  } else if (chunk_is(t, "sTER")) {
    if (c->length == 1 && p[0] > 1) finding(s, t, "layout mode %u is not 0 or 1", p[0]);
  } else if (chunk_is(t, "tIME")) {
    check_time(s, c);
  } else if (chunk_is(t, "tEXt")) {
    check_text(s, c);
  } else if (chunk_is(t, "zTXt")) {
    check_ztxt(s, c);
  } else if (chunk_is(t, "iTXt")) {
    check_itxt(s, c);
  } else if (chunk_is(t, "sPLT")) {
    check_splt(s, c);
  } else if (chunk_is(t, "eXIf")) {
    /* The mark is two letters and then 42 as a 16-bit number in the order they announce, so the
       zero byte changes sides. It is part of the match, hence memcmp. */
    if (c->length < 4 || (memcmp(p, "MM\0*", 4) != 0 && memcmp(p, "II*\0", 4) != 0))
      finding(s, t, "does not begin with the byte order mark of an Exif profile (MM or II)");
  } else if (chunk_is(t, "IEND")) {
    if (c->length != 0) finding(s, t, "length %u: IEND holds no data", (unsigned)c->length);
  }
}

/* ---- counts and order ---------------------------------------------------------------------- */

static int type_in(const uint8_t type[4], const char *list) {
  for (const char *p = list; *p; p += 4)
    if (memcmp(type, p, 4) == 0) return 1;
  return 0;
}

/* Runs before the seen flags are updated for this chunk, and after the ones before it. A repeated
   once-only chunk gets that one finding and skips the order rules. */
static void check_place(stream_state *s, const chunk_ref *c, size_t offset) {
  const uint8_t *t = c->type;
  if (type_in(t, "cHRMgAMAiCCPsBITsRGBbKGDhISTtRNSpHYsoFFspCALsCALsTERtIMEeXIf")) {
    for (int i = 0; i < s->num_once; i++)
      if (memcmp(s->once_seen[i], t, 4) == 0) {
        finding(s, t, "a second %.4s chunk (at offset %zu): it may appear once", (const char *)t,
                offset);
        return;
      }
    /* The list of once-only types has 15 names and each is stored once, so the 32 places suffice. */
    if (s->num_once < 32) memcpy(s->once_seen[s->num_once++], t, 4);
  }
  /* the library warns of the colour chunks it reads out of place, and refuses its own
   * chunks after the image data */
  if (type_in(t, "iCCPsRGB") && s->seen_plte) finding(s, t, "after PLTE: it belongs before it");
  if (type_in(t, "iCCPsRGBsPLTpCALsCALsTER") && s->seen_idat)
    finding(s, t, "after the image data: it belongs before it");
  /* Tested before the two flags are set below, so a chunk is compared with the other type already
     seen. Whichever of the pair comes second gets the finding. */
  if ((chunk_is(t, "iCCP") && s->seen_srgb) || (chunk_is(t, "sRGB") && s->seen_iccp))
    finding(s, t, "with %s: a stream has one or the other", chunk_is(t, "iCCP") ? "sRGB" : "iCCP");
  if (chunk_is(t, "sRGB")) s->seen_srgb = 1;
  if (chunk_is(t, "iCCP")) s->seen_iccp = 1;
  /* For IDAT, tEXt, IDAT the finding on the second IDAT names the tEXt and its offset. Every later
     IDAT gets such a finding too. */
  if (chunk_is(t, "IDAT") && s->idat_ended)
    finding(s, t, "a second run of IDAT chunks: the %.4s chunk at offset %zu stands between them",
            (const char *)s->idat_break, s->idat_end_offset);
  /* IEND closes the run in the same way in an ordinary stream; that alone reports nothing, as only
     a following IDAT does. */
  if (!chunk_is(t, "IDAT") && s->seen_idat && !s->idat_ended) {
    s->idat_ended = 1;
    s->idat_end_offset = offset;
    memcpy(s->idat_break, t, 4);
  }
  /* Bit 0x20 is what tells a lower case ASCII letter from its upper case one. */
  if ((t[2] & 0x20) != 0)
    finding(s, t, "the third letter of a chunk type must be upper case (lower case is reserved)");
}

/* Walks the chunks once, in order, and adds findings as it goes. Returns 0 whether or not there
   are findings, -1 when memory ran out, in which case the list may be incomplete. If the walk
   cannot start it returns 0 and adds nothing. */
int conform_check(const uint8_t *data, size_t size, strlist *findings) {
  stream_state s;
  memset(&s, 0, sizeof s);
  s.findings = findings;
  chunk_walk w;
  chunk_ref c;
  if (chunk_walk_start(&w, data, size) != 0) return 0;
  /* tRNS, bKGD and hIST belong after PLTE; for a palette image the library warns */
  int late_colour = 0;
  uint8_t late_type[4];
  while (chunk_walk_next(&w, &c) == CHUNK_WHOLE) {
    /* Skipped altogether, so a chunk with a bad CRC counts neither as seen nor for the order
       rules. */
    if (!c.crc_ok) continue; /* the library reports it */
    if (chunk_is(c.type, "IHDR") && c.length == 13 && !s.have_ihdr) {
      s.have_ihdr = 1;
      s.bit_depth = c.data[8];
      s.color_type = c.data[9];
      if (s.bit_depth > 16) s.bit_depth = 16;
      continue;
    }
    if (!s.have_ihdr) continue; /* the library refuses the stream */
    /* Place before values, and both before the flags below are set: the order rules depend on what
       came earlier. */
    check_place(&s, &c, c.offset);
    check_values(&s, &c);
    /* Only remembered here, since outside palette images PLTE is optional and the chunk is
       misplaced only if a PLTE follows. The first such chunk is the one reported. */
    if (type_in(c.type, "tRNSbKGDhIST") && !s.seen_plte && !late_colour) {
      late_colour = 1;
      memcpy(late_type, c.type, 4);
    }
    if (chunk_is(c.type, "PLTE")) {
      if (late_colour && s.color_type != PNG_COLOR_TYPE_PALETTE)
        finding(&s, late_type, "before PLTE: it belongs after it");
      s.seen_plte = 1;
    }
    if (chunk_is(c.type, "IDAT")) s.seen_idat = 1;
  }
  free(s.splt_names);
  return s.failed ? -1 : 0;
}

/* ---- a failure in the tool's words --------------------------------------------------------- */

/* The bytes of filtered rows the header promises: a filter byte and the packed pixels of
 * every row of every pass. */
static uint64_t filtered_size(const uint8_t *ihdr) {
  static const uint8_t channels[7] = {1, 0, 3, 1, 2, 0, 4};
  static const uint8_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static const uint8_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  uint32_t width = be32(ihdr), height = be32(ihdr + 4);
  /* Bits in one pixel: 8-bit RGB gives 8 * 3 = 24. The remainder keeps the index inside the table
     for any colour type byte. */
  unsigned bits = (unsigned)ihdr[8] * channels[ihdr[9] % 7];
  uint64_t total = 0;
  for (int pass = 0; pass < (ihdr[12] == 1 ? 7 : 1); pass++) {
    /* Columns x0, x0 + dx and so on, rounded up: a width of 5 gives (5 + 7 - 4) / 8 = 1 column in
       the second pass. */
    uint64_t w = ihdr[12] == 1 ? (width + dx[pass] - 1 - x0[pass]) / dx[pass] : width;
    uint64_t h = ihdr[12] == 1 ? (height + dy[pass] - 1 - y0[pass]) / dy[pass] : height;
    /* A pass with no columns or no rows is left out whole; otherwise its rows would still be
       counted with a filter byte each. */
    if (width <= x0[pass] || height <= y0[pass]) continue;
    /* Rows are padded to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2, and 3 with the
       filter byte. */
    uint64_t row = 1 + (w * bits + 7) / 8;
    /* Tested by division before the multiplication, so neither the product nor the sum can
       overflow. */
    if (h > (UINT64_MAX / 2 - total) / row) return UINT64_MAX / 2; /* no such image is read */
    total += h * row;
  }
  return total;
}

/* Inflates the image data (the first run of IDAT chunks): how many bytes came out, up to one
 * past LIMIT, and how the stream ended. */
typedef struct inflated {
  /* The limit is looked at between calls of inflate, each of which can add up to 16384 bytes. So
     the count tells that there is more than LIMIT, not how much more. */
  uint64_t bytes;
  int ended;   /* the stream's end was reached */
  int damaged; /* zlib refused the stream */
  int cut;     /* the IDAT chunks ended first */
  int split;   /* ... at a chunk (BETWEEN, at offset BETWEEN_AT) that more IDAT chunks follow */
  uint8_t between[4];
  size_t between_at;
} inflated;

static int inflate_image_data(const uint8_t *data, size_t size, uint64_t limit, inflated *r) {
  memset(r, 0, sizeof *r);
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) return -1;
  chunk_walk w;
  chunk_ref c;
  uint8_t out[16384];
  int in_idat = 0, ret = Z_OK;
  chunk_walk_start(&w, data, size);
  w.check_crc = 0;
  /* Ends at the stream's end, at an error, once past the limit, or when the chunks run out. The
     three results below are read from RET and the count. */
  while (ret == Z_OK && r->bytes <= limit && chunk_walk_next(&w, &c) == CHUNK_WHOLE) {
    if (!chunk_is(c.type, "IDAT")) {
      if (!in_idat) continue;
      /* Copied before the search below, which reuses C for the chunks after this one. */
      memcpy(r->between, c.type, 4);
      r->between_at = c.offset;
      while (!r->split && chunk_walk_next(&w, &c) == CHUNK_WHOLE)
        r->split = chunk_is(c.type, "IDAT");
      break;
    }
    in_idat = 1;
    zs.next_in = (Bytef *)c.data;
    zs.avail_in = c.length;
    while (ret == Z_OK && zs.avail_in > 0 && r->bytes <= limit) {
      zs.next_out = out;
      zs.avail_out = sizeof out;
      ret = inflate(&zs, Z_NO_FLUSH);
      r->bytes += sizeof out - zs.avail_out;
      if (ret == Z_BUF_ERROR) ret = Z_OK; /* wants more input */
    }
  }
  r->ended = ret == Z_STREAM_END;
  /* Also true when zlib asks for a preset dictionary, as that is neither Z_OK nor the stream's
     end. */
  r->damaged = ret != Z_OK && ret != Z_STREAM_END;
  /* Still Z_OK and within the limit, so nothing but a lack of input stopped the loop. */
  r->cut = ret == Z_OK && r->bytes <= limit;
  inflateEnd(&zs);
  return in_idat ? 0 : -1;
}

/* What the image data holds, said plainly, when it is not what the header promises. */
static int explain_image_data(const uint8_t *data, size_t size, char *out, size_t out_size) {
  chunk_walk w;
  chunk_ref c;
  if (chunk_walk_start(&w, data, size) != 0 || chunk_walk_next(&w, &c) != CHUNK_WHOLE ||
      !chunk_is(c.type, "IHDR") || c.length != 13)
    return -1;
  uint64_t need = filtered_size(c.data);
  inflated r;
  /* A width or height of 0 promises no bytes, and then there is nothing to compare. */
  if (need == 0 || inflate_image_data(data, size, need, &r) != 0) return -1;
  unsigned long long got = r.bytes, want = need;
  /* The order of the tests matters. A split run comes first, because it is the cause of the
     shortage that a later branch would report. Too many bytes comes before damage, so data that
     overruns and is also damaged is called too long. */
  if (r.cut && r.split)
    snprintf(out, out_size,
             "the IDAT chunks are not consecutive: the %.4s chunk at offset %zu stands between "
             "them",
             (const char *)r.between, r.between_at);
  else if (r.ended && r.bytes < need)
    snprintf(out, out_size,
             "the compressed image data ends after %llu of the %llu bytes of its rows", got, want);
  else if (r.bytes > need)
    snprintf(out, out_size, "the compressed image data holds more than the %llu bytes of its rows",
             want);
  else if (r.cut && r.bytes < need)
    snprintf(out, out_size,
             "the image data stops after %llu of the %llu bytes of its rows, inside its "
             "compressed stream",
             got, want);
  else if (r.damaged)
    snprintf(out, out_size,
             "the compressed image data is damaged after %llu of the %llu bytes of its rows", got,
             want);
  else
    return -1;
  return 0;
}

/* D->error from a format; a message too long for it is cut. */
static void set_error(diag *d, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void set_error(diag *d, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(d->error, sizeof d->error, fmt, ap);
  va_end(ap);
}

/* Rewrites d->error only when the data shows a cause it can name; otherwise the library's message
   stands as it was. */
void conform_explain(const uint8_t *data, size_t size, diag *d) {
  char words[200];
  const char *at = d->chunk;
  int found = -1;
  if (strcmp(at, "IEND") == 0) {
    chunk_walk w;
    chunk_ref c;
    chunk_walk_start(&w, data, size);
    while (chunk_walk_next(&w, &c) == CHUNK_WHOLE)
      if (chunk_is(c.type, "IEND") && c.length != 0) {
        snprintf(words, sizeof words, "length %u, but IEND holds no data", (unsigned)c.length);
        found = 0;
      }
  }
  /* A message about a CRC is left alone. The other words let in image data failures that are not
     filed under IDAT; if the data turns out as promised, explain_image_data returns -1 and nothing
     changes. */
  if (found != 0 && strstr(d->error, "CRC") == NULL &&
      (strcmp(at, "IDAT") == 0 || strstr(d->error, "IDAT") != NULL ||
       strstr(d->error, "compress") != NULL || strstr(d->error, "image data") != NULL)) {
    found = explain_image_data(data, size, words, sizeof words);
    at = "IDAT";
  }
  if (found != 0) return;
  /* the library's message, without the chunk the tool put in front of it */
  const char *said = d->error;
  size_t n = strlen(d->chunk);
  /* With the chunk "IDAT", "IDAT: bad data" becomes "bad data", so the type is not said twice. An
     empty chunk name leaves the message whole. */
  if (n > 0 && strncmp(said, d->chunk, n) == 0 && strncmp(said + n, ": ", 2) == 0) said += n + 2;
  /* The copy is needed: SAID points into d->error, which set_error writes over, and vsnprintf must
     not read from the buffer it is writing. */
  char library[sizeof d->error];
  snprintf(library, sizeof library, "%s", said);
  set_error(d, "%s: %s (the library says: %s)", at, words, library);
}
