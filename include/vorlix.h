/* vorlix.h: the public interface of the vorlix PNG library.
 *
 * Two records carry all state: a context (png_struct), one per image read or
 * written, and one or two image descriptions (png_info). Fatal errors arrive
 * as a long jump to the context's jmpbuf, which the caller arms with setjmp
 * before the first call that can fail. Valid C99 and C++.
 */
#ifndef VORLIX_H
#define VORLIX_H

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#if defined(VORLIX_BUILDING) && defined(__GNUC__)
#define VORLIX_API __attribute__((visibility("default")))
#else
#define VORLIX_API
#endif

#if defined(__GNUC__)
#define VORLIX_NORETURN __attribute__((noreturn))
#else
#define VORLIX_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version text callers pass to png_create_read_struct and
 * png_create_write_struct. */
#define PNG_VORLIX_VER_STRING "0.89"

/* The same version in numbers, for tests in the preprocessor: PNG_VORLIX_VERNUM
 * is major * 10000 + minor * 100 + release, so that it grows with every
 * release (minor and release stay below 100). The build takes its version
 * from these lines. */
#define PNG_VORLIX_VER_MAJOR 0
#define PNG_VORLIX_VER_MINOR 89
#define PNG_VORLIX_VER_RELEASE 0
#define PNG_VORLIX_VERNUM 8900

/* zlib's stream record; the library owns it, callers never look inside. */
struct z_stream_s;

typedef struct png_struct_def png_struct;
typedef struct png_info_struct png_info;

/* ---- value records ---------------------------------------------------- */

typedef struct png_color_struct {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
} png_color;

typedef struct png_color_16_struct {
  uint8_t index; /* palette index, for palette images */
  uint16_t red;
  uint16_t green;
  uint16_t blue;
  uint16_t gray; /* grey level, for grey images */
} png_color_16;

typedef struct png_color_8_struct {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
  uint8_t gray;
  uint8_t alpha;
} png_color_8;

typedef struct png_time_struct {
  uint16_t year; /* full year, e.g. 1995 */
  uint8_t month; /* 1 to 12 */
  uint8_t day;   /* 1 to 31 */
  uint8_t hour;  /* 0 to 23 */
  uint8_t minute;
  uint8_t second; /* 0 to 60 (leap second) */
} png_time;

typedef struct png_text_struct {
  int32_t compression;  /* -1: tEXt (uncompressed), 0: zTXt (deflate) */
  char *key;            /* NUL-terminated keyword */
  char *text;           /* the text; NUL-terminated on read */
  uint32_t text_length; /* bytes of text, without the terminator */
} png_text;

typedef struct png_row_info_struct {
  uint32_t width;      /* pixels in the row */
  uint32_t rowbytes;   /* bytes in the row, without a filter byte */
  uint8_t color_type;  /* colour type of the row's layout */
  uint8_t bit_depth;   /* bits per sample */
  uint8_t channels;    /* samples per pixel */
  uint8_t pixel_depth; /* bits per pixel */
} png_row_info;

/* ---- function-pointer types ------------------------------------------- */

typedef void (*png_error_ptr)(png_struct *png_ptr, const char *message);
typedef void (*png_rw_ptr)(png_struct *png_ptr, uint8_t *data, uint32_t length);
typedef void (*png_write_ptr)(png_struct *png_ptr, const uint8_t *data, uint32_t length);
typedef void (*png_flush_ptr)(png_struct *png_ptr);
/* Callbacks of the incremental reader (no entry point of it is exported). */
typedef void (*png_progressive_info_ptr)(png_struct *png_ptr, png_info *info_ptr);
typedef void (*png_progressive_row_ptr)(png_struct *png_ptr, uint8_t *row, uint32_t row_number,
                                        int pass);
typedef void (*png_progressive_end_ptr)(png_struct *png_ptr, png_info *info_ptr);

/* ---- the image description record -------------------------------------- */

struct png_info_struct {
  uint32_t width;
  uint32_t height;
  uint32_t valid;    /* PNG_INFO_* bits: which optional items are present */
  uint32_t rowbytes; /* bytes of one row without the filter byte */
  png_color *palette;
  uint16_t num_palette;
  uint16_t num_trans;
  uint8_t bit_depth;
  uint8_t color_type;
  uint8_t compression_type;
  uint8_t filter_type;
  uint8_t interlace_type;
  uint8_t channels;
  uint8_t pixel_depth;
  float gamma;
  int32_t num_text;
  int32_t max_text;
  png_text *text;
  png_time mod_time;
  png_color_8 sig_bit;
  uint8_t *trans;            /* alpha of each palette entry */
  png_color_16 trans_values; /* transparent grey level or colour */
  png_color_16 background;
  int32_t x_offset;
  int32_t y_offset;
  uint8_t offset_unit_type;
  uint32_t x_pixels_per_unit;
  uint32_t y_pixels_per_unit;
  uint8_t phys_unit_type;
  uint16_t *hist;
  float x_white;
  float y_white;
  float x_red;
  float y_red;
  float x_green;
  float y_green;
  float x_blue;
  float y_blue;
};

/* ---- the context record ------------------------------------------------ */

struct png_struct_def {
  /* error handling; jmpbuf is armed by the caller and must stay first */
  jmp_buf jmpbuf;
  png_error_ptr error_fn;
  png_error_ptr warning_fn;
  void *error_ptr;

  /* byte source and sink */
  png_write_ptr write_data_fn;
  png_rw_ptr read_data_fn;
  void *io_ptr;

  /* bit sets */
  uint32_t mode;
  uint32_t owned_buffers;
  uint32_t flags;
  uint32_t transformations;

  /* compression */
  struct z_stream_s *zstream;
  uint8_t *zbuf;
  uint32_t zbuf_size;
  int32_t compression_level;
  int32_t compression_method;
  int32_t compression_window_bits;
  int32_t compression_mem_level;
  int32_t compression_strategy;

  /* image header copy and row state */
  uint32_t width;
  uint32_t height;
  uint32_t num_rows;
  uint32_t rowbytes;
  uint32_t user_width;
  uint32_t pass_width;
  uint32_t pass_rowbytes;
  uint32_t row_number;
  uint8_t *row_buf;
  uint8_t *prev_row;
  uint8_t *sub_row;
  uint8_t *up_row;
  uint8_t *average_row;
  uint8_t *paeth_row;
  png_row_info row_info;
  uint32_t idat_remaining;
  uint32_t crc;

  /* palette and header bytes */
  png_color *palette;
  uint16_t num_palette;
  uint16_t num_trans;
  uint8_t interlace_type;
  uint8_t pass;
  uint8_t filter_selection;
  uint8_t color_type;
  uint8_t bit_depth;
  uint8_t user_bit_depth;
  uint8_t pixel_depth;
  uint8_t channels;
  uint8_t user_channels;

  /* transformation parameters and tables */
  uint8_t filler;
  uint8_t background_gamma_type;
  float background_gamma;
  png_color_16 background;
  png_color_16 background_linear;
  png_flush_ptr flush_fn;
  uint32_t flush_distance;
  uint32_t rows_since_flush;
  int32_t gamma_shift;
  float gamma;
  float screen_gamma;
  uint8_t *gamma_table;
  uint8_t *gamma_from_linear;
  uint8_t *gamma_to_linear;
  uint16_t **gamma16_table;
  uint16_t **gamma16_from_linear;
  uint16_t **gamma16_to_linear;
  png_color_8 sig_bit;
  uint8_t *trans;
  png_color_16 trans_values;
  png_color_8 shift;

  /* incremental reader (this version has none); current_buffer_ptr leads to the
   * library's own state of the context, which callers never look inside */
  png_progressive_info_ptr info_fn;
  png_progressive_row_ptr row_fn;
  png_progressive_end_ptr end_fn;
  uint8_t *save_buffer_ptr;
  uint8_t *save_buffer;
  uint8_t *current_buffer_ptr;
  uint8_t *current_buffer;
  uint32_t push_length;
  uint32_t skip_length;
  uint32_t save_buffer_size;
  uint32_t save_buffer_max;
  uint32_t buffer_size;
  uint32_t current_buffer_size;
  int32_t process_mode;
  int32_t cur_palette;
  uint8_t push_chunk_name[4];
  char *current_text;
  uint32_t current_text_size;
  uint32_t current_text_left;
  char *current_text_ptr;

  /* dithering and histogram */
  uint8_t *dither_lookup;
  uint8_t *dither_index;
  uint16_t *hist;
};

/* ---- constants ---------------------------------------------------------- */

/* colour types and the bits they are made of */
#define PNG_COLOR_MASK_PALETTE 1
#define PNG_COLOR_MASK_COLOR 2
#define PNG_COLOR_MASK_ALPHA 4
#define PNG_COLOR_TYPE_GRAY 0
#define PNG_COLOR_TYPE_RGB 2
#define PNG_COLOR_TYPE_PALETTE 3
#define PNG_COLOR_TYPE_GRAY_ALPHA 4
#define PNG_COLOR_TYPE_RGB_ALPHA 6

/* bits of png_info.valid */
#define PNG_INFO_gAMA 0x0001
#define PNG_INFO_sBIT 0x0002
#define PNG_INFO_cHRM 0x0004
#define PNG_INFO_PLTE 0x0008
#define PNG_INFO_tRNS 0x0010
#define PNG_INFO_bKGD 0x0020
#define PNG_INFO_hIST 0x0040
#define PNG_INFO_pHYs 0x0080
#define PNG_INFO_oFFs 0x0100
#define PNG_INFO_tIME 0x0200

/* bits of png_struct.mode: which chunks have been read or written */
#define PNG_HAVE_IHDR 0x01
#define PNG_HAVE_PLTE 0x02
#define PNG_HAVE_IDAT 0x04
#define PNG_IDAT_ENDED 0x08
#define PNG_AFTER_IDAT 0x10
#define PNG_HAVE_IEND 0x20

/* bits of png_struct.owned_buffers */
#define PNG_OWNS_PALETTE 0x01
#define PNG_OWNS_HIST 0x02
#define PNG_OWNS_TRANS 0x04
#define PNG_STRUCT_CREATED 0x08
#define PNG_INFO_CREATED 0x10

/* bits of png_struct.flags */
#define PNG_FLAG_WROTE_tIME 0x0001
#define PNG_FLAG_CUSTOM_STRATEGY 0x0002
#define PNG_FLAG_CUSTOM_LEVEL 0x0004
#define PNG_FLAG_CUSTOM_MEM_LEVEL 0x0008
#define PNG_FLAG_CUSTOM_WINDOW_BITS 0x0010
#define PNG_FLAG_CUSTOM_METHOD 0x0020
#define PNG_FLAG_ZSTREAM_ENDED 0x0040
#define PNG_FLAG_ROWS_STARTED 0x0080
#define PNG_FLAG_FILLER_AFTER 0x0100
#define PNG_FLAG_PUSH_HEADER 0x0200

/* bits of png_struct.transformations */
#define PNG_BGR 0x0001
#define PNG_INTERLACE_HANDLING 0x0002
#define PNG_PACKING 0x0004
#define PNG_SHIFT 0x0008
#define PNG_SWAP 0x0010
#define PNG_INVERT_MONO 0x0020
#define PNG_DITHER 0x0040
#define PNG_BACKGROUND 0x0080
#define PNG_BACKGROUND_EXPAND 0x0100
#define PNG_STRIP_16 0x0400
#define PNG_EXPAND 0x1000
#define PNG_GAMMA 0x2000
#define PNG_GRAY_TO_RGB 0x4000
#define PNG_FILLER 0x8000

/* background gamma codes (png_set_background) */
#define PNG_BACKGROUND_GAMMA_NONE 0
#define PNG_BACKGROUND_GAMMA_SCREEN 1
#define PNG_BACKGROUND_GAMMA_FILE 2
#define PNG_BACKGROUND_GAMMA_UNIQUE 3

/* filler locations (png_set_filler) */
#define PNG_FILLER_BEFORE 0
#define PNG_FILLER_AFTER 1

/* row filters the encoder may try (png_set_filter) */
#define PNG_FILTER_NONE 0x08
#define PNG_FILTER_SUB 0x10
#define PNG_FILTER_UP 0x20
#define PNG_FILTER_AVERAGE 0x40
#define PNG_FILTER_PAETH 0x80

/* ---- exported data ------------------------------------------------------ */

/* The library's version text, "0.89". */
VORLIX_API extern const char png_vorlix_ver[];

/* ---- records ------------------------------------------------------------ */

VORLIX_API png_info *png_create_info_struct(png_struct *png_ptr);
VORLIX_API void png_info_init(png_info *info_ptr);

/* ---- errors ------------------------------------------------------------- */

VORLIX_API VORLIX_NORETURN void png_error(png_struct *png_ptr, const char *message);
VORLIX_API void png_warning(png_struct *png_ptr, const char *message);
VORLIX_API void png_set_error_fn(png_struct *png_ptr, void *error_ptr, png_error_ptr error_fn,
                                 png_error_ptr warning_fn);
VORLIX_API void *png_get_error_ptr(png_struct *png_ptr);

/* ---- memory ------------------------------------------------------------- */

VORLIX_API void *png_malloc(png_struct *png_ptr, uint32_t size);
VORLIX_API void *png_large_malloc(png_struct *png_ptr, uint32_t size);
VORLIX_API void *png_realloc(png_struct *png_ptr, void *ptr, uint32_t size, uint32_t old_size);
VORLIX_API void png_free(png_struct *png_ptr, void *ptr);
VORLIX_API void png_large_free(png_struct *png_ptr, void *ptr);
/* type 1: a zero-filled png_struct; type 2: a zero-filled png_info */
VORLIX_API void *png_create_struct(int32_t type);
VORLIX_API void png_destroy_struct(void *struct_ptr);

/* ---- byte transfer ------------------------------------------------------ */

VORLIX_API void png_init_io(png_struct *png_ptr, FILE *fp);
VORLIX_API void png_set_read_fn(png_struct *png_ptr, void *io_ptr, png_rw_ptr read_data_fn);
VORLIX_API void png_set_write_fn(png_struct *png_ptr, void *io_ptr, png_write_ptr write_data_fn,
                                 png_flush_ptr output_flush_fn);
VORLIX_API void *png_get_io_ptr(png_struct *png_ptr);
VORLIX_API void *png_get_progressive_ptr(png_struct *png_ptr);
VORLIX_API void png_read_data(png_struct *png_ptr, uint8_t *data, uint32_t length);
VORLIX_API void png_write_data(png_struct *png_ptr, const uint8_t *data, uint32_t length);

/* ---- signature ---------------------------------------------------------- */

/* 1 when the first num bytes (at most 8) match the PNG signature */
VORLIX_API int png_check_sig(const uint8_t *sig, int32_t num);

/* ---- read contexts ------------------------------------------------------ */

VORLIX_API png_struct *png_create_read_struct(const char *user_png_ver, void *error_ptr,
                                              png_error_ptr error_fn, png_error_ptr warn_fn);
VORLIX_API void png_read_init(png_struct *png_ptr);
VORLIX_API void png_read_destroy(png_struct *png_ptr, png_info *info_ptr, png_info *end_info_ptr);
VORLIX_API void png_destroy_read_struct(png_struct **png_ptr_ptr, png_info **info_ptr_ptr,
                                        png_info **end_info_ptr_ptr);

/* ---- reading ------------------------------------------------------------ */

VORLIX_API void png_read_info(png_struct *png_ptr, png_info *info_ptr);
VORLIX_API void png_read_end(png_struct *png_ptr, png_info *info_ptr);
VORLIX_API void png_start_read_image(png_struct *png_ptr);
VORLIX_API void png_read_update_info(png_struct *png_ptr, png_info *info_ptr);
VORLIX_API void png_read_row(png_struct *png_ptr, uint8_t *row, uint8_t *display_row);
VORLIX_API void png_read_rows(png_struct *png_ptr, uint8_t **row, uint8_t **display_row,
                              uint32_t num_rows);
VORLIX_API void png_read_image(png_struct *png_ptr, uint8_t **image);

/* ---- transformation requests (reading; several serve writing too) ------- */

VORLIX_API void png_set_expand(png_struct *png_ptr);
VORLIX_API void png_set_bgr(png_struct *png_ptr);
VORLIX_API void png_set_gray_to_rgb(png_struct *png_ptr);
VORLIX_API void png_set_filler(png_struct *png_ptr, uint8_t filler, int location);
VORLIX_API void png_set_rgbx(png_struct *png_ptr);
VORLIX_API void png_set_xrgb(png_struct *png_ptr);
VORLIX_API void png_set_swap(png_struct *png_ptr);
VORLIX_API void png_set_packing(png_struct *png_ptr);
VORLIX_API void png_set_shift(png_struct *png_ptr, const png_color_8 *true_bits);
VORLIX_API int png_set_interlace_handling(png_struct *png_ptr);
VORLIX_API void png_set_invert_mono(png_struct *png_ptr);
VORLIX_API void png_set_background(png_struct *png_ptr, const png_color_16 *background_color,
                                   int background_gamma_code, int need_expand,
                                   double background_gamma);
VORLIX_API void png_set_strip_16(png_struct *png_ptr);
VORLIX_API void png_set_gamma(png_struct *png_ptr, double screen_gamma, double file_gamma);
VORLIX_API void png_set_dither(png_struct *png_ptr, png_color *palette, int num_palette,
                               int maximum_colors, const uint16_t *histogram, int full_dither);

/* ---- write contexts and settings ---------------------------------------- */

VORLIX_API png_struct *png_create_write_struct(const char *user_png_ver, void *error_ptr,
                                               png_error_ptr error_fn, png_error_ptr warn_fn);
VORLIX_API void png_write_init(png_struct *png_ptr);
VORLIX_API void png_write_destroy(png_struct *png_ptr);
VORLIX_API void png_destroy_write_struct(png_struct **png_ptr_ptr, png_info **info_ptr_ptr);
VORLIX_API void png_set_filter(png_struct *png_ptr, int method, uint8_t filters);
VORLIX_API void png_set_compression_level(png_struct *png_ptr, int level);
VORLIX_API void png_set_compression_mem_level(png_struct *png_ptr, int mem_level);
VORLIX_API void png_set_compression_strategy(png_struct *png_ptr, int strategy);
VORLIX_API void png_set_compression_window_bits(png_struct *png_ptr, int window_bits);
VORLIX_API void png_set_compression_method(png_struct *png_ptr, int method);
VORLIX_API void png_set_flush(png_struct *png_ptr, int nrows);
VORLIX_API void png_write_flush(png_struct *png_ptr);

/* ---- writing ------------------------------------------------------------ */

VORLIX_API void png_write_row(png_struct *png_ptr, const uint8_t *row);
VORLIX_API void png_write_info(png_struct *png_ptr, png_info *info_ptr);
VORLIX_API void png_write_rows(png_struct *png_ptr, uint8_t **rows, uint32_t num_rows);
VORLIX_API void png_write_image(png_struct *png_ptr, uint8_t **image);
VORLIX_API void png_write_end(png_struct *png_ptr, png_info *info_ptr);
VORLIX_API void png_convert_from_struct_tm(png_time *ptime, const struct tm *ttime);
VORLIX_API void png_convert_from_time_t(png_time *ptime, time_t ttime);

#ifdef __cplusplus
}
#endif

#endif /* VORLIX_H */
