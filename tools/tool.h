/* tool.h: declarations shared by the parts of the vorlix command-line tool. */
#ifndef VORLIX_TOOL_H
#define VORLIX_TOOL_H

#include <stddef.h>
#include <stdint.h>

#include "vorlix.h"

/* Exit statuses: every file sound, a file failed, the command line was wrong. */
enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

/* ---- small containers ---------------------------------------------------------------------- */

typedef struct membuf {
  uint8_t *data;
  size_t size;
  size_t cap;
} membuf;

int membuf_append(membuf *b, const void *data, size_t size); /* 0 on success */
/* Room for SIZE bytes in all (the contents and their size stay). 0 on success. */
int membuf_reserve(membuf *b, size_t size);
void membuf_free(membuf *b);

typedef struct strlist {
  char **items;
  size_t count;
  size_t cap;
} strlist;

int strlist_add(strlist *l, const char *s); /* copies s; 0 on success */
void strlist_free(strlist *l);

char *xstrdup(const char *s);
/* The code point of the UTF-8 sequence at S (N bytes left): its length, or 0 when it is not
 * valid UTF-8 (overlong, surrogate, beyond U+10FFFF, cut short). */
size_t utf8_decode(const uint8_t *s, size_t n, uint32_t *cp);
char *xmemdup0(const void *data, size_t size); /* a NUL-terminated copy */

/* ---- diagnostics --------------------------------------------------------------------------- */

extern int g_quiet;           /* -q: print nothing but errors */
extern const char *g_command; /* the command being run, for messages */

/* "vorlix: NAME: message" on standard error; NAME may be null. */
void report_error(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void report_warning(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* A usage error: message, a pointer to --help, and EXIT_USAGE. */
int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* What the library said while one file was handled. The error and warning functions the
 * tool installs write here; the error function long-jumps itself, so the library's own
 * "vorlix error:" line is not printed a second time. */
typedef struct diag {
  strlist warnings;
  char error[256];
  int failed;
  int usage;     /* the failure is the command line's: a request this file cannot honour */
  char chunk[5]; /* the chunk being read, when the reader knows it ("" otherwise) */
} diag;

void diag_init(diag *d);
void diag_free(diag *d);
/* The error and warning functions of the tool's contexts; the tool's own warnings about a
 * file go through tool_warning_fn too. */
void tool_error_fn(png_struct *png, const char *message);
void tool_warning_fn(png_struct *png, const char *message);
/* Those of a read context: the library's messages get the chunk being read in front, unless
 * they name it already ("Bad CRC value" becomes "IDAT: Bad CRC value"). */
void read_error_fn(png_struct *png, const char *message);
void read_warning_fn(png_struct *png, const char *message);
/* Prints the collected warnings for NAME (unless -q). */
void diag_print_warnings(const diag *d, const char *name);

/* Flushes standard output; a failed write there turns STATUS into EXIT_FAILED. */
int finish_stdout(int status);

/* ---- progress ------------------------------------------------------------------------------ */

/* A progress line on standard error, only when it is a terminal and -q is not given. */
void progress_file(const char *name, size_t index, size_t count);
void progress_rows(uint64_t done, uint64_t total);
void progress_done(void);
/* The current file's progress line with TEXT after the name ("trial 3/40"). */
void progress_text(const char *text);
extern int g_progress_rows; /* set for large images by the reader and writer */

/* ---- files --------------------------------------------------------------------------------- */

/* Reads the whole file ("-" is standard input). 0 on success; reports the failure. */
int read_input(const char *name, membuf *out);
/* Writes DATA to NAME ("-" is standard output) through a temporary file in the same
 * directory, created exclusively and renamed into place only once complete. Refuses to
 * replace the file INPUT (may be null). 0 on success; reports the failure. */
int write_output(const char *name, const uint8_t *data, size_t size, const char *input);
int same_file(const char *a, const char *b);

/* The file loop of the commands that take many files: hands each one, read whole ("-" is
 * standard input, shown as SHOWN), to EACH, with the progress line. A file that cannot be
 * read has been reported and comes with DATA null. EACH returns 0 when the file is sound.
 * Returns the number of files that failed. */
typedef int (*file_fn)(void *ctx, const char *shown, const membuf *data);
size_t for_each_file(const char *const *files, size_t count, file_fn each, void *ctx);

/* ---- images -------------------------------------------------------------------------------- */

typedef struct tool_text {
  int compressed; /* zTXt rather than tEXt */
  int after_idat; /* the chunk came after the image data */
  char *key;
  char *text;
  size_t length;
} tool_text;

/* An image in memory, with what the tool keeps of its description. */
typedef struct tool_image {
  uint32_t width;
  uint32_t height;
  uint8_t color_type;                    /* layout of the rows in pixels */
  uint8_t bit_depth;                     /* bits per sample of the rows */
  uint8_t channels;                      /* samples per pixel of the rows (4 with a filler byte) */
  uint8_t interlace;                     /* interlace method of the source */
  uint8_t src_color_type, src_bit_depth; /* as the file has them */
  uint8_t compression_type, filter_type;
  uint32_t src_palette_entries; /* PLTE entries in the file (palette[] keeps 256 at most) */
  size_t rowbytes;
  uint8_t *pixels; /* height rows of rowbytes bytes */

  int filler; /* the rows carry a filler byte after RGB */
  int filler_after;
  int file_depth; /* depth to write: below 8 means the rows hold unpacked samples */
  int sig_shift;  /* rows hold this many significant bits (PNM maxval 2^n - 1) */

  /* ancillary values; `valid` uses the PNG_INFO_* bits */
  uint32_t valid;
  float gamma;
  float chrm[8];
  png_color_8 sig_bit;
  png_color palette[256];
  int num_palette;
  uint8_t trans[256];
  int num_trans;
  png_color_16 trans_values;
  png_color_16 background;
  uint16_t hist[256];
  uint32_t phys_x, phys_y;
  uint8_t phys_unit;
  int32_t offs_x, offs_y;
  uint8_t offs_unit;
  png_time mod_time;
  tool_text *text;
  size_t num_text;

  char pnm_type;       /* '1' to '7' for an image read from PNM, else 0 */
  uint32_t pnm_maxval; /* its maxval (1 for a bitmap) */

  /* what the read transformations did, as chunks_select takes it (CARRY_* bits) */
  unsigned changes;
  /* the interpreted chunks the converted rows lost, as "bKGD, sBIT" */
  char dropped[64];
  /* the first palette index beyond the palette, plus one (0: none), and where it is */
  uint32_t bad_index, bad_row, bad_column;
} tool_image;

void image_free(tool_image *img);
int image_add_text(tool_image *img, const char *key, const char *text, size_t length,
                   int compressed, int after_idat);
int image_alloc_pixels(tool_image *img, const char *name);

/* ---- reading PNG through the library ------------------------------------------------------- */

typedef struct read_request {
  int expand, strip_16, packing, swap, bgr, invert_mono, gray_to_rgb;
  int shift; /* 1: use shift_bits; 2: use the file's sBIT */
  png_color_8 shift_bits;
  int filler; /* 1: png_set_filler; 2: png_set_xrgb; 3: png_set_rgbx */
  uint8_t filler_value;
  int filler_location;
  int gamma;
  double screen_gamma;
  double file_gamma; /* 0: the file's gAMA, else the usual 0.45455 */
  int background;    /* 1: given colour; 2: the file's bKGD */
  png_color_16 bg;
  int bg_is_index, bg_is_gray, bg_16bit;
  int bg_code; /* -1: default */
  int bg_need_expand;
  double bg_gamma;
  int dither; /* maximum colours, 0 for none */
  int dither_histogram;
  int full_dither;
  int for_pnm;       /* the rows will become PNM samples: expand what PNM cannot hold */
  int dither_survey; /* stop before dithering: the rows the quantiser chooses a palette for */
  int out_kind;      /* the output format: an enum pnm_kind, PNM_NONE for PNG */
  int warn_idle;     /* the requests are the user's: warn about those that change nothing */
} read_request;

/* Decodes a PNG held in memory into IMG. The header and ancillary values land in IMG as
 * soon as png_read_info has returned, so that they survive a failure in the image data.
 * With WANT_PIXELS zero the rows are decoded and dropped (check, info); otherwise IMG
 * receives the transformed rows, and its description is adjusted to them (what no longer
 * describes the rows is dropped). APPLIED, if given, receives the requests made, in words.
 * Returns 0 when the file decoded completely; otherwise D holds the message. */
int decode_png(const char *name, const uint8_t *data, size_t size, const read_request *req,
               int want_pixels, tool_image *img, diag *d, char *applied, size_t applied_size);

/* ---- writing PNG through the library ------------------------------------------------------- */

#define UNSET (-99999)

typedef struct write_request {
  int interlace; /* UNSET: keep the source's */
  int filters;   /* UNSET: the library's default */
  int level, mem_level, strategy, window_bits, method;
  int flush; /* UNSET: none */
  int drop_text;
  strlist text;  /* "key=value" entries to add as tEXt */
  strlist ztext; /* ... as zTXt */
  int time_mode; /* 0 keep, 1 now, 2 none, 3 given */
  png_time time;
  int use_write_image; /* png_write_image instead of a row loop */
} write_request;

void write_request_init(write_request *w);
void write_request_free(write_request *w);
int encode_png(const char *name, const tool_image *img, const write_request *req, membuf *out,
               diag *d);

/* ---- PNM ----------------------------------------------------------------------------------- */

enum pnm_kind { PNM_NONE, PNM_PGM, PNM_PPM, PNM_PAM, PNM_ANY, PNM_PBM };

int is_pnm_data(const uint8_t *data, size_t size);
/* The PNM kind a file name asks for, or PNM_NONE. */
enum pnm_kind pnm_kind_for_name(const char *name);
int pnm_read(const char *name, const uint8_t *data, size_t size, tool_image *img);
/* Writes IMG as KIND (PNM_ANY: the smallest kind that holds it). 0; -1 after reporting a
 * failure; -2 when the kind cannot hold the image, with the reason in WHY. */
int pnm_write(const char *name, const tool_image *img, enum pnm_kind kind, membuf *out, char *why,
              size_t why_size);

/* ---- chunks the library does not interpret, decoded for `info` ---------------------------- */

typedef struct itxt_entry {
  char *key;        /* Latin-1 */
  char *language;   /* a language tag (ASCII) */
  char *translated; /* the keyword in that language (UTF-8) */
  char *text;       /* UTF-8: 1 MiB at most, 16 MiB over all entries */
  size_t length;    /* bytes in text */
  int compressed, truncated, after_idat;
  int broken; /* the chunk does not parse, or its text does not inflate (key may be null) */
} itxt_entry;

typedef struct splt_entry {
  char name[80]; /* Latin-1 */
  int depth;     /* sample depth, 8 or 16 */
  uint32_t entries;
  int broken;
} splt_entry;

typedef struct extras {
  int has_srgb, srgb_intent; /* intent -1: the chunk has the wrong length */
  int has_iccp, iccp_broken, iccp_too_large;
  char iccp_name[80];       /* Latin-1 */
  char iccp_space[5];       /* the profile's colour space ("RGB", "GRAY"), or "" */
  uint32_t iccp_compressed; /* bytes of compressed profile */
  uint64_t iccp_size;       /* bytes once inflated */
  int has_exif;
  uint32_t exif_size;
  char exif_order[3]; /* "MM" or "II", or "" */
  itxt_entry *itxt;
  size_t num_itxt;
  splt_entry *splt;
  size_t num_splt;
} extras;

/* Decodes those chunks of the PNG stream DATA whose CRC holds. 0, or -1 when memory runs out. */
int extras_read(const uint8_t *data, size_t size, extras *x);
void extras_free(extras *x);
const char *srgb_intent_name(int intent);

/* ---- commands ------------------------------------------------------------------------------ */

int cmd_info(int argc, char **argv);
int cmd_check(int argc, char **argv);
int cmd_convert(int argc, char **argv);
int cmd_demo(int argc, char **argv);
int cmd_optimize(int argc, char **argv);

/* ---- option parsing ------------------------------------------------------------------------ */

typedef struct opt_def {
  const char *name; /* long name without "--"; a one-letter name is also accepted as -x */
  int arg;          /* 0: none, 1: required, 2: optional (only as --name=value) */
  int id;
} opt_def;

typedef struct opt_state {
  int argc;
  char **argv;
  int index;
  int only_operands;   /* after "--" */
  const char *cluster; /* the letters still to read of a group of flags such as "-vq" */
} opt_state;

enum { OPT_END = 0, OPT_OPERAND = -1, OPT_ERROR = -2 };
/* Returns the id of the next option (its value in *value), OPT_OPERAND with the operand in
 * *value, OPT_END, or OPT_ERROR after reporting the problem. */
int next_opt(opt_state *s, const opt_def *defs, const char **value);
/* The command line of a command over files (info, check): DEFS uses OPT_HELP, OPT_QUIET and
 * OPT_VERSION for those, and FLAG_ID for the one option of its own, which sets *FLAG. The
 * operands are collected in place in ARGV, into *FILES and *COUNT; at least one is needed.
 * Returns -1 to go on, or the exit status. */
enum { OPT_HELP = 1, OPT_QUIET, OPT_VERSION, OPT_OWN };
/* The options every command has, by the ids above: OPT_HELP prints HELP and OPT_VERSION the
 * version, each ending the command (the exit status is returned); OPT_QUIET sets g_quiet.
 * Returns -1 for those the command goes on after, and for every other ID. */
int common_option(int id, const char *help);
int parse_file_command(int argc, char **argv, const opt_def *defs, int flag_id, int *flag,
                       const char *help, const char ***files, size_t *count);
int parse_int(const char *text, long min, long max, long *out);
int parse_double(const char *text, double min, double max, double *out);

const char *color_type_name(int color_type);

#endif /* VORLIX_TOOL_H */
