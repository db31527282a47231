/* optimize.h: lossless recompression for `vorlix optimize`: the layouts an image can be stored
 * in without losing a sample, the trial encoder, and the search over encoder settings.
 *
 * A file is optimised in four steps:
 *   opt_analyse    decodes nothing itself: it reads the decoded image (rows as the file holds
 *                  them, one sample per byte below 8 bits) and learns what a smaller layout
 *                  needs (grey, opaque, one transparent colour, few colours, 8-bit samples);
 *   opt_layouts    builds the candidate layouts with their rows packed as the file will hold
 *                  them, and the description values (palette, tRNS, bKGD, hIST, sBIT) that
 *                  must follow the layout;
 *   opt_search     runs the trials on threads and keeps the smallest stream;
 *   opt_same_image compares a decoded result with the input, sample for sample.
 */
#ifndef VORLIX_TOOL_OPTIMIZE_H
#define VORLIX_TOOL_OPTIMIZE_H

#include <stddef.h>
#include <stdint.h>

#include "tool.h"

/* ---- the image's samples in one form ----------------------------------------------------- */

/* Every pixel of a decoded image as red, green, blue and alpha on the 16-bit scale: grey is
 * repeated, low depths and 8-bit samples scaled exactly (v * 65535 / (2^depth - 1)), palette
 * entries looked up, tRNS made alpha. Two images hold the same samples exactly when these
 * rows are equal. ROW receives 4 * width values. Returns -1 for a palette index beyond the
 * palette. */
int opt_canonical_row(const tool_image *img, uint32_t y, uint16_t *row);

/* 1 when the two decoded images hold the same samples (and alpha) at every pixel. */
int opt_same_image(const tool_image *a, const tool_image *b);

/* ---- what the image needs ------------------------------------------------------------------ */

typedef struct opt_stats {
  int grey;   /* every pixel has red = green = blue */
  int opaque; /* every alpha is 65535 */
  int key;    /* alpha 0 or 65535 only, the transparent pixels share one colour that no
                 opaque pixel has: a tRNS colour can stand for the alpha */
  uint16_t key_rgb[3];
  int depth8;            /* every sample is a multiple of 257 */
  int grey_depth;        /* fewest bits that hold every grey level exactly (grey images) */
  int num_colours;       /* distinct RGBA values, 257 meaning more than 256 */
  uint64_t colours[256]; /* RGBA, 16 bits each from the top, in order of first appearance */
  uint32_t counts[256];
} opt_stats;

/* Returns 0, or -1 (with MESSAGE) when the image cannot be optimised losslessly. */
int opt_analyse(const tool_image *img, opt_stats *st, char *message, size_t message_size);

/* ---- layouts ------------------------------------------------------------------------------- */

/* The rows of one pass (or of the whole image), packed as the file holds them. */
typedef struct opt_plane {
  uint32_t width, height;
  size_t rowbytes; /* without the filter byte */
  uint8_t *data;   /* height rows of rowbytes bytes */
} opt_plane;

/* Per-row filter choices made by the tool (png_set_filter before each row). */
enum {
  OPT_ROWS_ENTROPY,
  OPT_ROWS_BIGRAMS,
  OPT_ROWS_BIGRAM_ENTROPY,
  OPT_ROWS_DEFLATE_PRICE,
  OPT_ROWS_DEFLATE_TRIAL,
  OPT_ROW_HEURISTICS
};

typedef struct opt_layout {
  char name[40]; /* "palette 4-bit, sorted" */
  uint8_t color_type, bit_depth, interlace;
  uint32_t width, height;
  int num_planes;
  opt_plane plane[7];
  size_t total_rows; /* over the planes */
  /* what the encoder writes from the description record besides IHDR */
  uint32_t valid; /* PNG_INFO_PLTE, PNG_INFO_tRNS, PNG_INFO_bKGD, PNG_INFO_hIST, PNG_INFO_sBIT */
  png_color palette[256];
  int num_palette;
  uint8_t trans[256];
  int num_trans;
  png_color_16 trans_values;
  png_color_16 background;
  uint16_t hist[256];
  png_color_8 sig_bit;
  uint8_t *row_filters[OPT_ROW_HEURISTICS]; /* total_rows choices each, made on demand */
} opt_layout;

enum { OPT_MAX_LAYOUTS = 6 };

typedef struct opt_layout_set {
  opt_layout items[OPT_MAX_LAYOUTS];
  int count;
} opt_layout_set;

/* Builds up to MOST of the lossless layouts worth trying for IMG (decoded with packing)
 * described by ST: the plain one (grey, RGB, with or without alpha) first, then palettes in
 * the file's order, by alpha and luminance, in order of first use, most used first, and by
 * neighbours (transparent entries first in each that the tool orders, so that tRNS holds
 * only them). FILE_CHUNKS tells what the file's chunks allow: an iCCP profile fixes grey or
 * colour; chunks that may depend on the layout (unknown chunks that are not safe to copy,
 * such as an animation's frames) keep it as it is, interlace method included. With
 * OPT_NO_INTERLACE (the caller's request) the layouts are not interlaced. Returns 0, or -1
 * when memory runs out. */
enum { OPT_HAS_ICCP = 1, OPT_KEEP_LAYOUT = 2, OPT_NO_INTERLACE = 4 };
int opt_layouts(const tool_image *img, const opt_stats *st, unsigned file_chunks, int most,
                opt_layout_set *set);
void opt_layouts_free(opt_layout_set *set);

/* Fills the per-row choices of heuristic H for L, if not made yet. Returns -1 when memory
 * runs out. */
int opt_row_filters(opt_layout *l, int h);

/* The same in parts that may run on separate threads: opt_row_filters_begin makes room for
 * the choices (-1 when memory runs out), then each of the opt_row_filter_parts parts is
 * filled by opt_row_filters_part (-1 when memory runs out). The choices do not depend on
 * how the parts are run. */
int opt_row_filters_begin(opt_layout *l, int h);
int opt_row_filter_parts(const opt_layout *l, int h);
int opt_row_filters_part(opt_layout *l, int h, int part, int parts);

/* ---- the search ---------------------------------------------------------------------------- */

enum opt_level { OPT_FAST, OPT_DEFAULT, OPT_MAX };

/* How the rows were filtered in a trial. */
enum {
  OPT_FILTER_NONE = 0,    /* 0 to 4: that PNG filter on every row */
  OPT_FILTER_LIBRARY = 5, /* the library's choice among all five, row by row */
  OPT_FILTER_ROWS = 6     /* 6 + h: the tool's heuristic h, row by row */
};

/* The deflaters a trial may compress with: zlib always, the others when the build found
 * them (opt_deflater_available). */
enum { OPT_ZLIB, OPT_LIBDEFLATE, OPT_ZOPFLI };

typedef struct opt_trial {
  int stage;  /* 0: layouts screened, 1: ranked, 2: a full trial; -1: not run */
  int layout; /* index into the layout set */
  int filter;
  int deflater;
  int level; /* zlib's 1 to 9, libdeflate's 1 to 12, or zopfli's iterations */
  int strategy, window_bits, mem_level; /* zlib's */
  size_t size; /* of the whole PNG stream; SIZE_MAX when abandoned or failed */
} opt_trial;

typedef struct opt_outcome {
  membuf png;      /* the smallest stream (IHDR to IEND, no other chunks, one IDAT) */
  opt_trial trial; /* how it was made */
  size_t trials;   /* trials run */
  opt_trial *log;  /* every trial with its size, in the order of the stages */
  size_t log_count;
  char error[256]; /* when no trial succeeded */
} opt_outcome;

/* Shows progress for the file being optimised (called on the main thread): PERCENT of the
 * work done (by a rough time of each trial), TRIALS finished, the BEST size so far. */
typedef void (*opt_progress_fn)(void *arg, unsigned percent, size_t trials, size_t best);

/* Runs the trials for LEVEL over SET on THREADS threads; the best stream lands in OUT. Each
 * level runs the trials of the levels below it first, so that it never does worse than they
 * do. Streams larger than BOUND bytes are abandoned. Returns 0 when some trial finished at
 * BOUND or below, 1 when none did, -1 on failure (OUT->error). */
int opt_search(opt_layout_set *set, enum opt_level level, int threads, size_t bound,
               opt_progress_fn progress, void *progress_arg, opt_outcome *out);

void opt_outcome_free(opt_outcome *out);

/* "filter paeth, zlib level 9, filtered, window 15, memory 9", "filter sub, libdeflate level
 * 12", "filter none, zopfli, 15 iterations" */
void opt_describe_trial(const opt_trial *t, char *buf, size_t size);

/* ---- deflaters ----------------------------------------------------------------------------- */

/* The image data is the library's: a trial has the library write the layout's rows with its
 * filter choice (uncompressed), and compresses what it wrote, the filter bytes and the
 * filtered rows, with the trial's deflater into one IDAT chunk. */

int opt_deflater_available(int deflater);

/* What a thread keeps between its compressions (libdeflate's compressors by level). */
struct libdeflate_compressor;
typedef struct opt_deflaters {
  struct libdeflate_compressor *libdeflate[13];
} opt_deflaters;
void opt_deflaters_free(opt_deflaters *d);

/* Compresses the N bytes at IN with T's deflater and settings into OUT (a zlib stream).
 * Returns 0; 1 when the stream would be larger than BOUND bytes (OUT then holds no stream);
 * -1 when the deflater failed or memory ran out. */
int opt_deflate(opt_deflaters *d, const opt_trial *t, const uint8_t *in, size_t n, size_t bound,
                membuf *out);

/* The same in parts that may run on separate threads (the slow deflaters'; the others make
 * one part): opt_deflate_part compresses part PART of the opt_deflate_parts into OUT, a run
 * of bits, and opt_deflate_join makes the zlib stream of them all. The stream does not
 * depend on how the parts are run. */
typedef struct opt_bits {
  membuf data;
  uint64_t bits; /* used of data, from the low bit of each byte */
} opt_bits;
size_t opt_deflate_parts(const opt_trial *t, size_t n);
int opt_deflate_part(opt_deflaters *d, const opt_trial *t, const uint8_t *in, size_t n, size_t part,
                     opt_bits *out);
int opt_deflate_join(const opt_bits *parts, size_t count, const uint8_t *in, size_t n, membuf *out);

/* The image data of the PNG stream PNG the library wrote: the stream's first HEAD bytes come
 * before its IDAT chunks, the bytes from TAIL on after them, and ROWS receives the inflated
 * data, which must be EXPECTED bytes. Returns 0, or -1 when the stream is not such or memory
 * runs out. */
int opt_image_data(const uint8_t *png, size_t size, size_t expected, size_t *head, size_t *tail,
                   membuf *rows);
/* PNG with its image data replaced by the zlib stream Z in one IDAT chunk, into OUT.
 * Returns 0, or -1 when memory runs out or Z is too long for a chunk. */
int opt_with_image_data(const uint8_t *png, size_t head, size_t tail, size_t size, const membuf *z,
                        membuf *out);

/* The bytes of L's image data before compression: every row with its filter byte. */
size_t opt_image_bytes(const opt_layout *l);

#endif /* VORLIX_TOOL_OPTIMIZE_H */
