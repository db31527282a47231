/* cmd_convert.c: `vorlix convert`: read with transformations, write with encoder settings. */
#include <ctype.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "chunks.h"
#include "tool.h"

/* Everything the command line asks for. */
typedef struct convert_args {
  /* Filled by the G_READ options and passed to decode_png; used for PNG input only. */
  read_request rq;
  /* Filled by the G_WRITE options and passed to encode_png. It is set up by write_request_init and
     released by write_request_free in cmd_convert. */
  write_request wq;
  int verbose;
  int format; /* FORMAT_BY_NAME, or the enum pnm_kind of --format with PNM_NONE for PNG */
  /* With PNM input any read request is a usage error, while a write setting with PNM output only
     brings a warning. */
  int any_read_request, any_write_setting;
  /* operands[0] is the input and operands[1] the output; parse_args refuses a third and insists on
     both. */
  const char *operands[2];
  int noperands;
  /* parse_args empties this before each apply call, and bad_value prefers it to the texts of the
     option table. */
  char why[200]; /* set by a parser that explains a bad value itself */
} convert_args;

/* Lies outside the indices of formats, which start at 0 for png, so a --format=png can be told
   from no --format at all. */
enum { FORMAT_BY_NAME = -1 };

/* ---- the option table ---------------------------------------------------------------------- */

enum group { G_READ, G_WRITE, G_OTHER };

/* Declared ahead of its body because apply_fn takes a pointer to it and the struct in turn holds
   an apply_fn. */
typedef struct convert_option convert_option;

/* Stores VALUE as the option asks; 0, or -1 for a bad value (A->why may say why). */
typedef int (*apply_fn)(convert_args *a, const convert_option *o, const char *value);

/* One row of the table that drives parsing, error messages and help alike. A new option usually
   needs just a row here and a field in convert_args. */
struct convert_option {
  const char *name; /* long name, without "--" */
  char letter;      /* also accepted as -x; 0 for none */
  int arg;          /* 0: no value, 1: a value (--name=V or --name V), 2: optional (--name=V) */
  enum group group; /* the help section; read and write options are counted as such */
  /* Null for help, version and quiet, which parse_args handles by name before it would call this. */
  apply_fn apply;
  /* For rows that use set_double the field at this offset must be a double. Rows whose apply
     function reaches its fields directly leave it 0. */
  size_t field;             /* offset in convert_args of the int the option sets */
  /* For set_enum equal bounds mean that only words are accepted, and bad_value then mentions no
     range. */
  double min, max;          /* range of a number */
  /* apply_filler_place reads it as the filler's position, and apply_text as the choice between
     tEXt (0) and zTXt (1). */
  int set;                  /* what set_flag stores */
  const char *const *names; /* the words an enumerated value may be (index = value) */
  const char *value;        /* the value's name in the help */
  const char *expected;     /* how a bad value is described; null: from min/max or names */
  const char *help;         /* null: an alias, not shown */
};

/* Works for nested members too, as in FIELD(rq.expand), so one setter can serve fields of both
   requests. */
#define FIELD(f) offsetof(convert_args, f)

/* The cast checks nothing: the row's field has to be the offset of a real int, or the store lands
   on other data. */
static int *int_at(convert_args *a, const convert_option *o) {
  return (int *)((char *)a + o->field);
}

/* A later option overwrites an earlier one on the same field: --interlace --no-interlace leaves 0,
   and --xrgb --rgbx leaves filler at 3. */
static int set_flag(convert_args *a, const convert_option *o, const char *value) {
  (void)value;
  *int_at(a, o) = o->set;
  return 0;
}

/* The row's bounds must fit an int, since the value is narrowed after the range check; --flush
   goes up to 0x7FFFFFFF. A bad value leaves the field as it was. */
static int set_int(convert_args *a, const convert_option *o, const char *value) {
  long n;
  if (parse_int(value, (long)o->min, (long)o->max, &n) != 0) return -1;
  *int_at(a, o) = (int)n;
  return 0;
}

/* A word of o->names (stored as its index), or a number in [min, max]. */
static int set_enum(convert_args *a, const convert_option *o, const char *value) {
  /* The words are tried first. For --strategy=rle the match is at index 3, and 3 is stored. */
  for (int i = 0; o->names[i] != NULL; i++)
    if (strcmp(value, o->names[i]) == 0) return *int_at(a, o) = i, 0;
  /* --strategy has bounds 0 to 4, so '3' means the same as 'rle'. --format has 0 and 0, so a
     number is refused there. */
  if (o->max > o->min) return set_int(a, o, value);
  return -1;
}

/* Like set_int, but for a double field. Nothing is stored when the value does not parse or is out
   of range. */
static int set_double(convert_args *a, const convert_option *o, const char *value) {
  double g;
  if (parse_double(value, o->min, o->max, &g) != 0) return -1;
  *(double *)((char *)a + o->field) = g;
  return 0;
}

/* Reads exactly DIGITS hex digits, so 'a5' with two digits gives 10 * 16 + 5 = 165. The
   terminating null is no hex digit, so a short string ends with -1 before anything past it is
   read. */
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

/* Fills in the colour and the flags that say how to read it: a palette index, a grey level or RGB,
   with 8 or 16 bits. Each notation either returns 0 with its fields set or ends in -1. */
static int parse_background(const char *s, read_request *r) {
  /* Clearing the colour and all three flags first makes a repeated --background replace the
     earlier one, with no index or 16-bit flag left over. */
  memset(&r->bg, 0, sizeof r->bg);
  r->bg_is_index = r->bg_is_gray = r->bg_16bit = 0;
  long n;
  unsigned a, b, c;
  if (strcmp(s, "file") == 0) {
    /* Mode 2 takes the colour from the file's bKGD, so none is stored here; mode 1 uses the colour
       parsed below. */
    r->background = 2;
    return 0;
  }
  r->background = 1;
  if (strcmp(s, "white") == 0 || strcmp(s, "black") == 0) {
    r->bg_is_gray = 1;
    /* White is 255 and not 65535 because bg_16bit stays 0, which marks the value as an 8-bit one. */
    r->bg.gray = s[0] == 'w' ? 255 : 0;
    return 0;
  }
  if (s[0] == '#') {
    size_t len = strlen(s + 1);
    /* Six digits are two to a channel: #ff8000 gives red 255, green 128, blue 0. */
    if (len == 6 && !hexval(s + 1, 2, &a) && !hexval(s + 3, 2, &b) && !hexval(s + 5, 2, &c)) {
      r->bg.red = (uint16_t)a, r->bg.green = (uint16_t)b, r->bg.blue = (uint16_t)c;
      return 0;
    }
    /* Twelve digits are four to a channel, and bg_16bit records that these values run to 65535. */
    if (len == 12 && !hexval(s + 1, 4, &a) && !hexval(s + 5, 4, &b) && !hexval(s + 9, 4, &c)) {
      r->bg.red = (uint16_t)a, r->bg.green = (uint16_t)b, r->bg.blue = (uint16_t)c;
      r->bg_16bit = 1;
      return 0;
    }
    return -1;
  }
  const char *colon = strchr(s, ':');
  /* A colon announces one of the named forms. The length is compared along with the letters, so
     'grey16:5' cannot pass for 'grey'. A known name with a number out of range, such as grey:300,
     matches no branch and reaches the -1 below. */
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
  /* The trailing %c catches leftovers: '1,2,3' converts three items and is accepted, while
     '1,2,3x' converts four and is refused. */
  if (sscanf(s, "%u,%u,%u%c", &a, &b, &c, &extra) == 3 && a < 256 && b < 256 && c < 256) {
    r->bg.red = (uint16_t)a, r->bg.green = (uint16_t)b, r->bg.blue = (uint16_t)c;
    return 0;
  }
  return -1;
}

/* Takes one number for all channels, or a list of CHANNEL=N pairs. After a bad list the structure
   may be partly filled; the caller then ends the program run with a usage error, so it is not
   used. */
static int parse_shift(const char *s, png_color_8 *bits) {
  long n;
  if (parse_int(s, 1, 16, &n) == 0) {
    bits->red = bits->green = bits->blue = bits->gray = bits->alpha = (uint8_t)n;
    return 0;
  }
  /* a channel not named keeps every bit: 0 would shift it out entirely */
  bits->red = bits->green = bits->blue = bits->gray = bits->alpha = 16;
  /* strtok_r and the split at '=' write into the string, so they work on a copy and leave the
     argument intact for bad_value to quote. */
  char *copy = xstrdup(s);
  if (copy == NULL) return -1;
  int status = 0;
  for (char *save = NULL, *tok = strtok_r(copy, ",", &save); tok;
       tok = strtok_r(NULL, ",", &save)) {
    char *eq = strchr(tok, '=');
    /* The number is checked before the channel name. For 'red=5,green=6' red becomes 5 and green
       6, while blue, gray and alpha stay at 16. */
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
  /* Both errors leave the loop with break instead of returning, so that the copy is freed on every
     path. */
  free(copy);
  return status;
}

/* Gives the filter mask for the encoder. A number from 0 to 255 is passed on unchanged, so even 0
   is allowed in that form; names are combined into a mask. */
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
  /* Each round takes one name up to the next comma and adds its bits, so repeats do no harm.
     'sub,up' gives PNG_FILTER_SUB | PNG_FILTER_UP. */
  while (*p) {
    const char *comma = strchr(p, ',');
    size_t len = comma ? (size_t)(comma - p) : strlen(p);
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; i++)
      if (strlen(names[i].name) == len && strncmp(names[i].name, p, len) == 0) break;
    /* Comparing lengths first keeps a prefix such as 'av' from matching. It also refuses an empty
       name, as between the commas of 'sub,,up'; one trailing comma is accepted, because the loop
       ends right after it. */
    if (i == sizeof names / sizeof names[0]) return -1;
    bits |= names[i].bits;
    p += len;
    if (*p == ',') p++;
  }
  /* Refuses a value that named no filter; every name in the table sets at least one bit. */
  if (bits == 0) return -1;
  *out = bits;
  return 0;
}

/* ---- text and time ------------------------------------------------------------------------- */

/* KEY=VALUE from the command line (UTF-8) as the Latin-1 bytes tEXt and zTXt hold, checked
 * against the keyword rules. Returns a new string, or null with WHY filled in. */
static char *text_arg_to_latin1(const char *arg, char *why, size_t whysize) {
  /* The first '=' separates the two, so the text itself may contain more of them. An '=' at the
     very start would mean an empty keyword. */
  const char *eq = strchr(arg, '=');
  if (eq == NULL || eq == arg) {
    snprintf(why, whysize, "expected KEY=VALUE");
    return NULL;
  }
  size_t n = strlen(arg);
  /* The size of the input is enough: every character takes at least one byte in UTF-8 and exactly
     one in Latin-1. */
  char *out = malloc(n + 1);
  if (out == NULL) {
    snprintf(why, whysize, "out of memory");
    return NULL;
  }
  size_t o = 0, key_length = 0;
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    /* A length of 0 marks an invalid sequence. It must stop the loop, since i would no longer
       advance. */
    size_t len = utf8_decode((const uint8_t *)arg + i, n - i, &cp);
    if (len == 0) {
      snprintf(why, whysize, "not valid UTF-8");
      free(out);
      return NULL;
    }
    if (cp > 0xFF) {
      snprintf(why, whysize,
               "'%.*s' is not a Latin-1 character; tEXt and zTXt hold Latin-1 text only", (int)len,
               arg + i);
      free(out);
      return NULL;
    }
    /* The key's length is noted in output bytes, not input bytes. For 'é=x' the '=' is at offset 2
       of the argument, but key_length is 1. */
    if (arg + i == eq) key_length = o;
    out[o++] = (char)cp;
    i += len;
  }
  out[o] = '\0';
  const char *problem = NULL;
  /* The limit applies to Latin-1 characters, so 79 accented letters pass although they took 158
     bytes as UTF-8. */
  if (key_length > 79) problem = "the keyword is longer than 79 characters";
  for (size_t i = 0; i < key_length && problem == NULL; i++) {
    unsigned char c = (unsigned char)out[i];
    /* Refuses 0 to 31 and 127 to 160; the last of these is the no-break space. Only the keyword is
       tested, so the text may hold such characters. */
    if (c < 32 || (c > 126 && c < 161))
      problem = "the keyword has a control character";
    else if (c == ' ' && (i == 0 || i + 1 == key_length || out[i + 1] == ' '))
      problem = "the keyword has a leading, trailing or double space";
  }
  if (problem != NULL) {
    snprintf(why, whysize, "%s", problem);
    free(out);
    return NULL;
  }
  /* The string still has its KEY=VALUE form, and the caller has to free it. */
  return out;
}

/* MONTH must be 1 to 12, as it indexes the table. February gets 29 days in 2000 and 2024, but 28
   in 1900, which divides by 100 and not by 400. */
static int days_in_month(unsigned year, unsigned month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

static int parse_time(const char *s, write_request *w, char *why, size_t whysize) {
  /* The modes are 0 for keep, 1 for now, 2 for none and 3 for the time given in the argument. Only
     mode 3 fills in w->time. */
  if (strcmp(s, "keep") == 0) return w->time_mode = 0, 0;
  if (strcmp(s, "now") == 0) return w->time_mode = 1, 0;
  if (strcmp(s, "none") == 0) return w->time_mode = 2, 0;
  /* exactly YYYY-MM-DDTHH:MM:SS (or a space for the T), digits where digits belong */
  static const char shape[] = "dddd-dd-ddTdd:dd:dd";
  /* The exact length makes the fixed offsets below valid and rules out anything after the seconds. */
  if (strlen(s) != sizeof shape - 1) return -1;
  for (size_t i = 0; shape[i]; i++) {
    int ok = shape[i] == 'd'   ? isdigit((unsigned char)s[i])
             : shape[i] == 'T' ? s[i] == 'T' || s[i] == ' '
                               : s[i] == shape[i];
    if (!ok) return -1;
  }
  /* Each field starts at a fixed offset, and atoi stops at the separator behind it.
     '2024-02-30T10:00:00' gives 2024, 2 and 30, which the next test refuses because that February
     has 29 days. */
  unsigned y = (unsigned)atoi(s), mo = (unsigned)atoi(s + 5), d = (unsigned)atoi(s + 8);
  unsigned h = (unsigned)atoi(s + 11), mi = (unsigned)atoi(s + 14), sec = (unsigned)atoi(s + 17);
  /* The month is tested before days_in_month is called, which would otherwise index outside its
     table. */
  if (mo < 1 || mo > 12 || d < 1 || (int)d > days_in_month(y, mo)) {
    snprintf(why, whysize, "no such date");
    return -1;
  }
  if (h > 23 || mi > 59 || sec > 60) { /* 60: a leap second */
    snprintf(why, whysize, "no such time of day");
    return -1;
  }
  /* Stored only after all checks, so a refused time leaves the request unchanged. The shape allows
     four digits for the year, so it fits 16 bits. */
  w->time_mode = 3;
  w->time.year = (uint16_t)y;
  w->time.month = (uint8_t)mo;
  w->time.day = (uint8_t)d;
  w->time.hour = (uint8_t)h;
  w->time.minute = (uint8_t)mi;
  w->time.second = (uint8_t)sec;
  return 0;
}

/* Mode 1 means the bits given on the command line, mode 2 those of the file. The value is null for
   a bare --shift, since it is optional and only follows an '='. */
static int apply_shift(convert_args *a, const convert_option *o, const char *value) {
  (void)o;
  if (value == NULL) return a->rq.shift = 2, 0; /* the file's sBIT */
  a->rq.shift = 1;
  return parse_shift(value, &a->rq.shift_bits);
}

/* A bare --filler keeps the 255 that n starts with. The mode becomes 1, which replaces a 2 or 3
   from an earlier --xrgb or --rgbx. */
static int apply_filler(convert_args *a, const convert_option *o, const char *value) {
  long n = 255;
  if (value != NULL && parse_int(value, (long)o->min, (long)o->max, &n) != 0) return -1;
  a->rq.filler = 1;
  a->rq.filler_value = (uint8_t)n;
  return 0;
}

/* Giving a position also asks for the filler itself. Mode 1 is set only if there is none yet, so
   an --xrgb or --rgbx given before stays as it is. */
static int apply_filler_place(convert_args *a, const convert_option *o, const char *value) {
  (void)value;
  a->rq.filler_location = o->set;
  if (!a->rq.filler) a->rq.filler = 1;
  return 0;
}

/* The flag is kept apart from the exponent; parse_args tests it to see whether --file-gamma has
   any effect. */
static int apply_gamma(convert_args *a, const convert_option *o, const char *value) {
  a->rq.gamma = 1;
  return set_double(a, o, value);
}

static int apply_background(convert_args *a, const convert_option *o, const char *value) {
  (void)o;
  return parse_background(value, &a->rq);
}

/* A gamma of its own makes sense with the code 'unique', so that is set, but only while bg_code is
   still -1. A --background-gamma-code given before is kept, and one given later overrides this. */
static int apply_background_gamma(convert_args *a, const convert_option *o, const char *value) {
  if (a->rq.bg_code < 0) a->rq.bg_code = PNG_BACKGROUND_GAMMA_UNIQUE;
  return set_double(a, o, value);
}

static int apply_filter(convert_args *a, const convert_option *o, const char *value) {
  (void)o;
  return parse_filters(value, &a->wq.filters);
}

/* Shared by --text and --ztext, which differ only in the row's set value. Both may be repeated,
   and each use adds one entry. */
static int apply_text(convert_args *a, const convert_option *o, const char *value) {
  strlist *list = o->set ? &a->wq.ztext : &a->wq.text;
  char *latin1 = text_arg_to_latin1(value, a->why, sizeof a->why);
  if (latin1 == NULL) return -1;
  int status = strlist_add(list, latin1);
  /* The converted string belongs to this function and is freed whether or not the list took the
     entry. */
  free(latin1);
  if (status != 0) snprintf(a->why, sizeof a->why, "out of memory");
  return status;
}

/* Passes a->why along, so that a well-formed but impossible date is reported as 'no such date' and
   not with the list of accepted forms. */
static int apply_time(convert_args *a, const convert_option *o, const char *value) {
  (void)o;
  return parse_time(value, &a->wq, a->why, sizeof a->why);
}

/* The index is what ends up in bg_code, so the order has to match the library's
   PNG_BACKGROUND_GAMMA_ constants: screen is 1, file 2 and unique 3. */
static const char *const gamma_codes[] = {"none", "screen", "file", "unique", NULL};
/* The order is that of zlib's strategy constants, from Z_DEFAULT_STRATEGY (0) to Z_FIXED (4),
   because the index is stored as the setting. */
static const char *const strategies[] = {"default", "filtered", "huffman", "rle", "fixed", NULL};
/* in the order of enum pnm_kind, PNM_NONE standing for PNG */
static const char *const formats[] = {"png", "pgm", "ppm", "pam", "pnm", "pbm", NULL};

/* clang-format off */
static const convert_option options[] = {
  /* read transformations */
  {"expand", 0, 0, G_READ, set_flag, FIELD(rq.expand), 0, 0, 1, NULL, NULL, NULL,
   "palette to RGB, low-depth grey to 8 bits, tRNS to alpha"},
  {"strip-16", 0, 0, G_READ, set_flag, FIELD(rq.strip_16), 0, 0, 1, NULL, NULL, NULL,
   "16-bit samples to 8 bits"},
  {"packing", 0, 0, G_READ, set_flag, FIELD(rq.packing), 0, 0, 1, NULL, NULL, NULL,
   "1, 2 and 4-bit samples one to a byte, values kept"},
  {"shift", 0, 2, G_READ, apply_shift, 0, 0, 0, 0, NULL, "BITS",
   "1 to 16, or red=N,green=N,blue=N,gray=N,alpha=N",
   "scale samples down to their significant bits: BITS is N or\n"
   "red=N,green=N,blue=N,gray=N,alpha=N (a channel not named\n"
   "keeps its bits); default: the file's sBIT. PNM output gets\n"
   "the maxval of the bits kept"},
  {"swap", 0, 0, G_READ, set_flag, FIELD(rq.swap), 0, 0, 1, NULL, NULL, NULL,
   "16-bit samples little-endian (no output format the tool\n"
   "writes allows them: refused for 16-bit images)"},
  {"bgr", 0, 0, G_READ, set_flag, FIELD(rq.bgr), 0, 0, 1, NULL, NULL, NULL,
   "blue, green, red order"},
  {"invert-mono", 0, 0, G_READ, set_flag, FIELD(rq.invert_mono), 0, 0, 1, NULL, NULL, NULL,
   "invert 1-bit grey"},
  {"gray-to-rgb", 0, 0, G_READ, set_flag, FIELD(rq.gray_to_rgb), 0, 0, 1, NULL, NULL, NULL,
   "grey to RGB (implies --expand for 1, 2 and 4-bit grey:\n"
   "RGB samples have 8 bits at least)"},
  {"grey-to-rgb", 0, 0, G_READ, set_flag, FIELD(rq.gray_to_rgb), 0, 0, 1, NULL, NULL, NULL,
   NULL},
  {"filler", 0, 2, G_READ, apply_filler, 0, 0, 255, 0, NULL, "VALUE", NULL,
   "add a filler byte (default 255) to 8-bit RGB rows; as PAM\n"
   "it becomes the alpha channel"},
  {"filler-before", 0, 0, G_READ, apply_filler_place, 0, 0, 0, PNG_FILLER_BEFORE, NULL, NULL,
   NULL, "put the filler before the colour"},
  {"filler-after", 0, 0, G_READ, apply_filler_place, 0, 0, 0, PNG_FILLER_AFTER, NULL, NULL,
   NULL, "put the filler after the colour (the default)"},
  {"xrgb", 0, 0, G_READ, set_flag, FIELD(rq.filler), 0, 0, 2, NULL, NULL, NULL,
   "filler 255 before the colour"},
  {"rgbx", 0, 0, G_READ, set_flag, FIELD(rq.filler), 0, 0, 3, NULL, NULL, NULL,
   "filler 255 after the colour"},
  {"gamma", 0, 1, G_READ, apply_gamma, FIELD(rq.screen_gamma), 0.01, 100, 0, NULL, "SCREEN",
   NULL, "gamma-correct for a display with this exponent (e.g. 2.2)"},
  {"file-gamma", 0, 1, G_READ, set_double, FIELD(rq.file_gamma), 0.001, 100, 0, NULL, "GAMMA",
   NULL, "with --gamma: the file's gamma when it has no gAMA (default\n"
   "0.45455), or to override it"},
  {"background", 0, 1, G_READ, apply_background, 0, 0, 0, 0, NULL, "COLOUR",
   "#rrggbb, #rrrrggggbbbb, R,G,B, grey:N, grey16:N, index:N, white, black or file",
   "composite alpha and tRNS over COLOUR: #rrggbb, #rrrrggggbbbb,\n"
   "R,G,B, grey:N, grey16:N, index:N, white, black, or 'file' for\n"
   "the file's bKGD"},
  {"background-gamma-code", 0, 1, G_READ, set_enum, FIELD(rq.bg_code), 0, 3, 0, gamma_codes,
   "CODE", NULL, "the space COLOUR is given in: none, screen (default), file\n"
   "(default for 'file'), unique"},
  {"background-gamma", 0, 1, G_READ, apply_background_gamma, FIELD(rq.bg_gamma), 0.001, 100, 0,
   NULL, "G", NULL, "the gamma of a 'unique' background (implies unique)"},
  {"background-expand", 0, 0, G_READ, set_flag, FIELD(rq.bg_need_expand), 0, 0, 1, NULL, NULL,
   NULL, "COLOUR is in the file's own format (grey level at the file's\n"
   "depth) and is expanded like the rows"},
  {"dither", 0, 1, G_READ, set_int, FIELD(rq.dither), 1, 256, 0, NULL, "N", NULL,
   "reduce to a palette of at most N colours (1 to 256) chosen\n"
   "from the image's pixels; a palette image keeps N of its own\n"
   "entries; transparency is dropped (see --background)"},
  {"dither-histogram", 0, 0, G_READ, set_flag, FIELD(rq.dither_histogram), 0, 0, 1, NULL, NULL,
   NULL, "shrink the file's palette (or the one it suggests for an\n"
   "RGB image) by its hIST instead"},
  {"full-dither", 0, 0, G_READ, set_flag, FIELD(rq.full_dither), 0, 0, 1, NULL, NULL, NULL,
   "map a palette image by colour, through the library's colour\n"
   "lookup, onto colours chosen from its pixels (implies --expand)"},

  /* encoder settings */
  {"interlace", 0, 0, G_WRITE, set_flag, FIELD(wq.interlace), 0, 0, 1, NULL, NULL, NULL,
   "Adam7 interlacing (default: as the input)"},
  {"no-interlace", 0, 0, G_WRITE, set_flag, FIELD(wq.interlace), 0, 0, 0, NULL, NULL, NULL,
   "no interlacing"},
  {"filter", 0, 1, G_WRITE, apply_filter, 0, 0, 0, 0, NULL, "LIST",
   "none, sub, up, average, paeth or all, comma-separated, or 0 to 255",
   "row filters to try: none, sub, up, average, paeth, all,\n"
   "comma-separated, or a number for png_set_filter"},
  {"level", 0, 1, G_WRITE, set_int, FIELD(wq.level), -1, 9, 0, NULL, "N", NULL,
   "compression level -1 to 9"},
  {"mem-level", 0, 1, G_WRITE, set_int, FIELD(wq.mem_level), 1, 9, 0, NULL, "N", NULL,
   "zlib memory level 1 to 9"},
  {"strategy", 0, 1, G_WRITE, set_enum, FIELD(wq.strategy), 0, 4, 0, strategies, "S", NULL,
   "default, filtered, huffman, rle, fixed, or 0 to 4"},
  {"window-bits", 0, 1, G_WRITE, set_int, FIELD(wq.window_bits), 8, 15, 0, NULL, "N", NULL,
   "8 to 15"},
  {"flush", 0, 1, G_WRITE, set_int, FIELD(wq.flush), 0, 0x7FFFFFFF, 0, NULL, "ROWS", NULL,
   "flush the compressed stream every ROWS rows"},
  {"text", 0, 1, G_WRITE, apply_text, 0, 0, 0, 0, NULL, "KEY=VALUE", NULL,
   "add a tEXt entry (repeatable); KEY is 1 to 79 characters,\n"
   "both are converted to Latin-1"},
  {"ztext", 0, 1, G_WRITE, apply_text, 0, 0, 0, 1, NULL, "KEY=VALUE", NULL,
   "add a zTXt entry (repeatable)"},
  {"no-text", 0, 0, G_WRITE, set_flag, FIELD(wq.drop_text), 0, 0, 1, NULL, NULL, NULL,
   "drop the input's text entries (tEXt, zTXt and iTXt)"},
  {"time", 0, 1, G_WRITE, apply_time, 0, 0, 0, 0, NULL, "WHEN",
   "now, none, keep or YYYY-MM-DDTHH:MM:SS",
   "now, none, keep (default) or YYYY-MM-DDTHH:MM:SS (UTC)"},

  /* other options */
  {"format", 0, 1, G_OTHER, set_enum, FIELD(format), 0, 0, 0, formats, "F", NULL,
   "output format: png, pgm, ppm, pam, pnm, pbm (default: by\n"
   "the output's name)"},
  {"verbose", 'v', 0, G_OTHER, set_flag, FIELD(verbose), 0, 0, 1, NULL, NULL, NULL,
   "say what was done"},
  {"quiet", 'q', 0, G_OTHER, NULL, 0, 0, 0, 0, NULL, NULL, NULL, "print nothing but errors"},
  {"help", 'h', 0, G_OTHER, NULL, 0, 0, 0, 0, NULL, NULL, NULL, "show this help"},
  {"version", 0, 0, G_OTHER, NULL, 0, 0, 0, 0, NULL, NULL, NULL, "show the library's version"},
};
/* clang-format on */

enum { NOPTIONS = sizeof options / sizeof options[0] };

/* ---- help ---------------------------------------------------------------------------------- */

static const char help_intro[] =
    "usage: vorlix convert [OPTIONS] IN OUT\n"
    "\n"
    "Reads IN (PNG, or PNM: P1 to P7) and writes OUT: PNG when its name ends in .png, PNM\n"
    "when it ends in .pbm, .pgm, .ppm, .pam or .pnm, or as --format says ('-' for standard\n"
    "output is PNG unless --format says otherwise; binary data is not written to a\n"
    "terminal). '-' is standard input or output. OUT is written to a temporary file that is\n"
    "renamed into place only once complete, with the mode of the file it replaces; as with\n"
    "cp, a file you may not write is not replaced, and a symbolic link is written through\n"
    "to the file it names. The input is never overwritten. A VALUE may follow its option as\n"
    "--name=VALUE or as the next argument, except an optional one ([=VALUE]), which only\n"
    "follows an '='.\n";

/* Indexed by enum group, so the titles must stay in the order G_READ, G_WRITE, G_OTHER. */
static const char *const group_titles[] = {
    "Read transformations (PNG input; the library applies them in its fixed order: expand,\n"
    "background, gamma, strip-16, dither, invert-mono, shift, packing, bgr, gray-to-rgb,\n"
    "swap, filler). One that would change nothing is warned about:\n",
    "Encoder settings (PNG output; warned about for PNM output):\n", "Other options:\n"};

static const char help_outro[] =
    "\n"
    "PNM output expands palette and low-depth images to samples (low-depth grey read with\n"
    "--packing keeps its depth as maxval; 1-bit grey becomes a PBM bitmap, and keeps its\n"
    "bits for --invert-mono); transparency becomes a PAM alpha channel (PGM and PPM refuse\n"
    "it). An output that cannot hold the image is a usage error (status 2). Metadata that\n"
    "still describes the converted rows is carried over: tRNS and bKGD values go through\n"
    "the read transformations as the pixels do; the chunks the library does not interpret\n"
    "follow the PNG copy rules. What is dropped is named in a warning.\n";

/* Prints the option in the left column and its help text on the right. An option without a letter
   gets blanks of the same width, so the long names line up: '  -v, --verbose' above '
   --version'. */
static void print_option(FILE *f, const convert_option *o) {
  char left[64];
  int n = snprintf(left, sizeof left, "  %c%c%s--%s", o->letter ? '-' : ' ',
                   o->letter ? o->letter : ' ', o->letter ? ", " : "  ", o->name);
  /* An optional value is shown in brackets, as in --shift[=BITS], and a required one as --level=N. */
  if (o->value != NULL)
    snprintf(left + n, sizeof left - (size_t)n, o->arg == 2 ? "[=%s]" : "=%s", o->value);
  /* the text starts in column 27, or on the next line after a long option */
  const char *line = o->help;
  /* '--background-gamma-code=CODE' takes 34 columns with its indent, so it gets a line of its own,
     and the emptied left column then pads the text to its place. */
  if (strlen(left) > 24) {
    fprintf(f, "%s\n", left);
    left[0] = '\0';
  }
  while (*line) {
    const char *end = strchr(line, '\n');
    size_t len = end ? (size_t)(end - line) : strlen(line);
    fprintf(f, "%-26s%.*s\n", left, (int)len, line);
    left[0] = '\0';
    /* Steps over the newline if there was one. On the last line end is null, so the pointer stays
       on the terminating null and the loop ends. */
    line += len + (end != NULL);
  }
}

static void print_help(FILE *f) {
  fputs(help_intro, f);
  /* Goes through the whole table once per group, so a section lists its options in table order.
     Aliases without help text, such as grey-to-rgb, are left out. */
  for (int g = G_READ; g <= G_OTHER; g++) {
    fprintf(f, "\n%s", group_titles[g]);
    for (size_t i = 0; i < NOPTIONS; i++)
      if (options[i].group == (enum group)g && options[i].help != NULL)
        print_option(f, &options[i]);
  }
  fputs(help_outro, f);
}

/* ---- parsing ------------------------------------------------------------------------------- */

/* "(expected ...)" for a bad value of O, unless its parser said why. */
static void bad_value(const convert_option *o, const char *value, const char *why) {
  char expected[200];
  /* The most specific text wins: the parser's own reason, then the row's description, then its
     words, and last its numeric range. */
  if (why[0] != '\0') {
    snprintf(expected, sizeof expected, "%s", why);
  } else if (o->expected != NULL) {
    snprintf(expected, sizeof expected, "expected %s", o->expected);
  } else if (o->names != NULL) {
    /* snprintf returns the length the full text would have had, so n can pass the end of the
       buffer. The tests of n against the size keep the subtraction from wrapping around. A bad
       --strategy gives 'expected default, filtered, huffman, rle, fixed, or 0 to 4'. */
    size_t n = (size_t)snprintf(expected, sizeof expected, "expected ");
    for (int i = 0; o->names[i] != NULL && n < sizeof expected; i++)
      n += (size_t)snprintf(expected + n, sizeof expected - n, "%s%s", i ? ", " : "", o->names[i]);
    if (o->max > o->min && n < sizeof expected)
      snprintf(expected + n, sizeof expected - n, ", or %g to %g", o->min, o->max);
  } else {
    snprintf(expected, sizeof expected, "expected %g to %g", o->min, o->max);
  }
  /* A null value is shown as an empty one, since %s needs a string. */
  usage_error("bad value for --%s: '%s' (%s)", o->name, value ? value : "", expected);
}

/* Parses the command line into A. Returns -1 to go on, or the exit status. */
static int parse_args(int argc, char **argv, convert_args *a) {
  /* Room for a long and a one-letter entry for every option, plus the terminating one. */
  opt_def defs[2 * NOPTIONS + 1];
  size_t ndefs = 0;
  for (size_t i = 0; i < NOPTIONS; i++) {
    /* The definitions keep pointers to these strings, so they must outlive the loop body. Being
       static they start as zeros, which supplies the null after each letter. */
    static char letters[NOPTIONS][2];
    /* Ids start at 1, and options[id - 1] below turns them back into a table index. Both spellings
       of an option share the id, so nothing later needs to know which one was used. */
    defs[ndefs++] = (opt_def){options[i].name, options[i].arg, (int)i + 1};
    if (options[i].letter) {
      /* the one-letter spelling of the same option */
      char *l = letters[i];
      l[0] = options[i].letter;
      defs[ndefs++] = (opt_def){l, options[i].arg, (int)i + 1};
    }
  }
  defs[ndefs] = (opt_def){NULL, 0, 0};

  opt_state st = {argc, argv, 1, 0, NULL};
  const char *v;
  for (int id; (id = next_opt(&st, defs, &v)) != OPT_END;) {
    if (id == OPT_ERROR) return EXIT_USAGE;
    if (id == OPT_OPERAND) {
      /* Two operands fill the array, so a third has to be refused before the store. */
      if (a->noperands == 2) return usage_error("too many operands: '%s'", v);
      a->operands[a->noperands++] = v;
      continue;
    }
    const convert_option *o = &options[id - 1];
    /* help, version and quiet have no apply function and must be dealt with before the call below.
       The first two end the run at once, so arguments after them are not looked at. */
    if (strcmp(o->name, "help") == 0) {
      print_help(stdout);
      return finish_stdout(EXIT_OK);
    }
    if (strcmp(o->name, "version") == 0) {
      printf("vorlix %s\n", png_vorlix_ver);
      return finish_stdout(EXIT_OK);
    }
    if (strcmp(o->name, "quiet") == 0) {
      g_quiet = 1;
      continue;
    }
    /* A non-empty string counts as the parser's own reason in bad_value, so it has to be empty
       before each option. */
    a->why[0] = '\0';
    if (o->apply(a, o, v) != 0) {
      bad_value(o, v, a->why);
      return EXIT_USAGE;
    }
    /* Recorded for any option of the group, even one that sets its default value; convert uses
       these two flags when the input or the output is PNM. */
    if (o->group == G_READ) a->any_read_request = 1;
    if (o->group == G_WRITE) a->any_write_setting = 1;
  }
  /* Operands and combinations are checked after the loop, since options may come in any order and
     also after the file names. */
  if (a->noperands != 2)
    return usage_error(a->noperands == 0 ? "no input and output given" : "no output given");
  if ((a->rq.dither_histogram || a->rq.full_dither) && !a->rq.dither)
    return usage_error("--dither-histogram and --full-dither need --dither=N");
  /* bg_code is compared with 0 and not tested for truth, because 0 is the code 'none' and -1
     stands for not given. */
  if ((a->rq.bg_code >= 0 || a->rq.bg_need_expand || a->rq.bg_gamma > 0) && !a->rq.background)
    return usage_error("the background options need --background=COLOUR");
  if (a->rq.file_gamma > 0 && !a->rq.gamma)
    report_warning(NULL, "--file-gamma has no effect without --gamma");
  return -1;
}

/* Names what the output lost, in one warning: KNOWN (interpreted chunks, as "bKGD, sBIT")
 * and the dropped items of SET. */
static void warn_dropped(const char *out_shown, const char *known, const chunk_set *set,
                         const char *why) {
  /* Collects the names of the dropped items of SET, to be joined with KNOWN in one line. */
  char others[400];
  chunks_dropped_names(set, others, sizeof others);
  /* Silent when nothing was lost. */
  if (known[0] == '\0' && others[0] == '\0') return;
  /* With 'bKGD' known and 'iTXt' from the set it says 'dropped bKGD, iTXt' and the reason. The
     hint about --expand appears only when tRNS is in KNOWN, not when it is in SET. */
  report_warning(out_shown, "dropped %s%s%s (%s%s)", known, known[0] && others[0] ? ", " : "",
                 others, why,
                 strstr(known, "tRNS") ? "; --expand keeps the transparency as alpha" : "");
}

/* The input's chunks that survive into a PNG output: chosen by what the conversion did, and
 * spliced into the encoder's stream. ENCODED is replaced by the spliced stream. */
static int carry_chunks(const char *out_shown, chunk_set *set, const tool_image *img, int drop_text,
                        int verbose, membuf *encoded) {
  /* Comes first, because the loop below reads the keep marks and may clear some of them. */
  chunks_select(set, img->changes);
  size_t kept = 0;
  for (size_t i = 0; i < set->count; i++) {
    chunk_item *it = &set->items[i];
    if (drop_text && chunk_is(it->type, "iTXt")) it->keep = 0; /* asked for: no warning */
    kept += it->keep != 0;
  }
  /* Must come before the early return below: a conversion that keeps no chunk at all is the one
     with the most to report. */
  warn_dropped(out_shown, img->dropped, set, "they do not describe the converted image");
  if (verbose && !g_quiet && kept > 0) {
    char names[512] = "";
    /* An entry needs at most 6 characters, a separator of 2 and a type of 4, plus the null.
       Stopping when fewer than 8 would remain means that no name is cut off. */
    for (size_t i = 0, n = 0; i < set->count && n + 8 < sizeof names; i++) {
      if (!set->items[i].keep) continue;
      /* The precision limits the read to the four bytes of the chunk type, which needs no
         terminating null. */
      n += (size_t)snprintf(names + n, sizeof names - n, "%s%.4s", n ? ", " : "",
                            (const char *)set->items[i].type);
    }
    fprintf(stderr, "vorlix: %s: carried over %s\n", out_shown, names);
  }
  /* With nothing to insert, the encoder's stream is used as it is. */
  if (kept == 0) return 0;
  membuf spliced = {0};
  if (chunks_splice(encoded->data, encoded->size, set, &spliced) != 0) {
    membuf_free(&spliced);
    report_error(out_shown, "out of memory");
    return -1;
  }
  /* The old stream is freed and the new one moved into its place, so the caller goes on to free a
     single buffer. On the failure path above, ENCODED is left as it was. */
  membuf_free(encoded);
  *encoded = spliced;
  return 0;
}

/* ---- the conversion ------------------------------------------------------------------------ */

/* The format OUT is written in (enum pnm_kind, PNM_NONE for PNG), or -1 after a usage error. */
static int output_kind(const convert_args *a, const char *outname) {
  /* --format takes precedence over the name, also for standard output. */
  if (a->format != FORMAT_BY_NAME) return a->format;
  if (strcmp(outname, "-") == 0) return PNM_NONE;
  enum pnm_kind kind = pnm_kind_for_name(outname);
  /* PNM_NONE can mean a .png name as well as an unknown one, so the ending is looked at separately
     below. */
  if (kind != PNM_NONE) return kind;
  size_t n = strlen(outname);
  /* The length test keeps the pointer inside the string for names shorter than the ending. Case
     does not matter, so 'A.PNG' is accepted. */
  if (n >= 4 && strcasecmp(outname + n - 4, ".png") == 0) return PNM_NONE;
  usage_error(
      "cannot tell the output format from the name '%s': end it in .png, .pbm, .pgm, "
      ".ppm, .pam or .pnm, or give --format",
      outname);
  /* PNM_NONE is a valid answer, meaning PNG, so the error needs a value of its own. */
  return -1;
}

/* Options that cannot do what they say for this output, known before the input is read. */
static int check_output_options(const convert_args *a, int kind) {
  /* PGM, PPM and PBM have no room for a fourth channel. The message names the option by its filler
     mode, so --filler-before is reported as --filler. */
  if (a->rq.filler && (kind == PNM_PGM || kind == PNM_PPM || kind == PNM_PBM))
    return usage_error("--%s adds a fourth channel, which %s cannot hold: write .pam",
                       a->rq.filler == 2   ? "xrgb"
                       : a->rq.filler == 3 ? "rgbx"
                                           : "filler",
                       kind == PNM_PGM   ? "PGM"
                       : kind == PNM_PPM ? "PPM"
                                         : "PBM");
  return 0;
}

/* Checks the request, decodes the input, encodes in memory and writes the output last, so that a
   failure on the way leaves no output behind. Returns the exit status: EXIT_USAGE when the command
   line asked for something impossible, EXIT_FAILED when the files or memory are at fault. */
static int convert(convert_args *a) {
  const char *in = a->operands[0], *outname = a->operands[1];
  int kind = output_kind(a, outname);
  if (kind < 0) return EXIT_USAGE;
  if (check_output_options(a, kind) != 0) return EXIT_USAGE;
  if (strcmp(outname, "-") == 0 && isatty(STDOUT_FILENO))
    return usage_error(
        "refusing to write binary data to a terminal: redirect standard "
        "output or name a file");
  int out_png = kind == PNM_NONE;
  const char *in_shown = strcmp(in, "-") == 0 ? "standard input" : in;
  const char *out_shown = strcmp(outname, "-") == 0 ? "standard output" : outname;
  /* A standard stream has no name to compare, so the test applies only when both operands are
     files. */
  if (strcmp(in, "-") != 0 && strcmp(outname, "-") != 0 && same_file(in, outname)) {
    report_error(outname, "refusing to overwrite the input file");
    return EXIT_FAILED;
  }
  membuf data = {0};
  if (read_input(in, &data) != 0) return EXIT_FAILED;

  tool_image img = {0};
  diag d;
  diag_init(&d);
  char applied[512] = "";
  chunk_set carried = {0};
  int ok, status = EXIT_FAILED;
  if (is_pnm_data(data.data, data.size)) {
    /* Known only now, since the input's kind is decided by its content. PNM input never passes
       through decode_png, so the requests could not be carried out. */
    if (a->any_read_request) {
      membuf_free(&data);
      return usage_error("read transformations apply to PNG input only");
    }
    ok = pnm_read(in_shown, data.data, data.size, &img) == 0;
  } else {
    /* Tells the decoder what the rows are for, so that it can take the output format into account. */
    a->rq.out_kind = kind;
    a->rq.for_pnm = !out_png;
    a->rq.warn_idle = 1;
    ok = decode_png(in_shown, data.data, data.size, &a->rq, 1, &img, &d, applied, sizeof applied) ==
         0;
    progress_done();
    /* The diag says whether the decode failed because of a request that does not suit the image.
       That ends as a usage error and not as a bad file. */
    if (!ok && d.usage) {
      status = usage_error("%s: %s", in_shown, d.error);
    } else if (!ok) {
      report_error(in_shown, "%s", d.error);
    }
    /* PNM holds no chunks: everything but the transparency (now in the rows) is lost */
    enum chunk_filter which = out_png ? CHUNKS_UNINTERPRETED : CHUNKS_ANCILLARY;
    /* Chunks are collected from the raw input, so this has to happen before data is freed below.
       For PNM input the set stays empty. */
    if (ok && chunks_collect(data.data, data.size, which, &carried) != 0) {
      report_error(in_shown, "out of memory");
      ok = 0;
    }
  }
  membuf_free(&data);
  /* The warnings about the input are printed under its name and the diag is released, because the
     encoding stage starts it afresh for the output. */
  diag_print_warnings(&d, in_shown);
  diag_free(&d);
  /* By now the messages are out; status is EXIT_FAILED unless the decoder blamed the request. */
  if (!ok) {
    chunks_free(&carried);
    image_free(&img);
    return status;
  }

  membuf encoded = {0};
  diag_init(&d);
  if (out_png) {
    ok = encode_png(out_shown, &img, &a->wq, &encoded, &d) == 0;
    progress_done();
    diag_print_warnings(&d, out_shown);
    if (!ok) report_error(out_shown, "%s", d.error);
    /* Works on the finished stream, so it can only follow a successful encode_png. It may replace
       the contents of encoded. */
    if (ok)
      ok = carry_chunks(out_shown, &carried, &img, a->wq.drop_text, a->verbose, &encoded) == 0;
  } else {
    if (a->any_write_setting)
      report_warning(out_shown, "encoder settings have no effect on PNM output");
    char why[200];
    int written = pnm_write(out_shown, &img, (enum pnm_kind)kind, &encoded, why, sizeof why);
    /* Only -2 is a usage error; any other value but 0 ends in EXIT_FAILED through ok. */
    if (written == -2) {
      /* the output's kind cannot hold what the input is: the command line asked for it */
      chunks_free(&carried);
      diag_free(&d);
      membuf_free(&encoded);
      image_free(&img);
      return usage_error("%s: %s", out_shown, why);
    }
    ok = written == 0;
    /* Marks every collected chunk but tRNS as dropped, so that warn_dropped names them all in one
       line. */
    for (size_t i = 0; i < carried.count; i++)
      carried.items[i].dropped = !chunk_is(carried.items[i].type, "tRNS");
    if (ok) warn_dropped(out_shown, "", &carried, "PNM holds no chunks");
  }
  chunks_free(&carried);
  diag_free(&d);
  /* Reached with the complete output in memory, and skipped if any step before it failed. */
  if (ok) ok = write_output(outname, encoded.data, encoded.size, in) == 0;
  /* Goes to standard error, because standard output may be carrying the image itself. */
  if (ok && a->verbose && !g_quiet)
    fprintf(stderr, "vorlix: %s -> %s: %u x %u, %u-bit %s%s%s, %zu bytes\n", in_shown, out_shown,
            (unsigned)img.width, (unsigned)img.height,
            img.file_depth < 8 ? (unsigned)img.file_depth : img.bit_depth,
            color_type_name(img.color_type), applied[0] ? "; read with " : "", applied,
            encoded.size);
  /* Freed only after the message above, which still reads the size and the image's properties. */
  membuf_free(&encoded);
  image_free(&img);
  return ok ? EXIT_OK : EXIT_FAILED;
}

/* Sets the defaults, parses, converts and cleans up. All paths after the allocation meet at the
   two frees, so parse_args and convert need not release the arguments. */
int cmd_convert(int argc, char **argv) {
  /* Zeroed memory means 'not given' for most options, so only the exceptions are set below. */
  convert_args *a = calloc(1, sizeof *a);
  if (a == NULL) {
    report_error(NULL, "out of memory");
    return EXIT_FAILED;
  }
  /* Zero would be the code 'none', so 'not given' needs a value outside 0 to 3. */
  a->rq.bg_code = -1;
  /* Needed by --xrgb, --rgbx and the two placement options, which ask for a filler without setting
     its value. */
  a->rq.filler_value = 255;
  a->rq.filler_location = PNG_FILLER_AFTER;
  /* Zero would mean --format=png and would override the output's name. */
  a->format = FORMAT_BY_NAME;
  write_request_init(&a->wq);
  int status = parse_args(argc, argv, a);
  /* A negative status means the command line was accepted and the conversion can start; after
     --help, --version or an error it is already the exit status. */
  if (status < 0) status = convert(a);
  write_request_free(&a->wq);
  free(a);
  return status;
}
