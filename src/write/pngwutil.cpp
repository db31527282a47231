// pngwutil.cpp: the encoder's lower half: chunk framing, the critical and ancillary chunk
// writers, row set-up, pass gathering, filter selection, compression and the end of the stream.
#include <cstring>

#include <zlib.h>

#include "../internal.h"

namespace {

constexpr uint32_t kMaxChunkLength = 0x7fffffffu;  // the format's limit on a chunk's length

// Samples per pixel of a colour type, or 0 for a value the format does not define.
constexpr uint8_t channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 0;
  }
}

inline uint64_t row_bytes_of(uint64_t width, uint64_t pixel_bits) {
  return (width * pixel_bits + 7) >> 3;
}

// gAMA and cHRM store value x 100000, rounded half up. A value outside the range of a 64-bit
// integer (or not a number) has no defined conversion; it is written as 0 rather than letting
// the conversion invoke undefined behaviour.
uint32_t fixed_point(double value) {
  double scaled = value * 100000.0 + 0.5;
  if (!(scaled > -9.2e18 && scaled < 9.2e18)) return 0;
  return uint32_t(uint64_t(int64_t(scaled)));
}

// Applies the keyword rule of the text chunks and returns the keyword's length, or 0 when the
// keyword is refused (the warning has then been given).
uint32_t check_keyword(png_struct *png_ptr, char *key) {
  size_t length = key != nullptr ? std::strlen(key) : 0;
  if (length == 0) {
    png_warning(png_ptr, "Invalid text keyword length");
    return 0;
  }
  if (length > 80) {
    png_warning(png_ptr, "Text keyword length restricted to 80 characters\n");
    key[80] = '\0';
    length = 80;
  }
  return uint32_t(length);
}

// The zTXt writer parks its list of saved output blocks in the context's (otherwise unused on
// this side) incremental-reader fields, so that png_write_destroy can free them when a fatal
// error interrupts the writer: save_buffer is the list, save_buffer_size the blocks in it and
// save_buffer_max its capacity.
uint8_t **saved_blocks(png_struct *png_ptr) {
  return reinterpret_cast<uint8_t **>(png_ptr->save_buffer);
}

void save_zbuf(png_struct *png_ptr) {
  if (png_ptr->save_buffer_size == png_ptr->save_buffer_max) {
    uint64_t capacity = uint64_t(png_ptr->save_buffer_max) + 4;
    uint64_t bytes = capacity * sizeof(uint8_t *);
    if (bytes > 0xffffffffu) png_error(png_ptr, "Out of Memory");
    auto **grown = static_cast<uint8_t **>(png_large_malloc(png_ptr, uint32_t(bytes)));
    for (uint32_t i = 0; i < png_ptr->save_buffer_size; ++i) grown[i] = saved_blocks(png_ptr)[i];
    uint8_t *old = png_ptr->save_buffer;
    png_ptr->save_buffer = reinterpret_cast<uint8_t *>(grown);
    png_ptr->save_buffer_max = uint32_t(capacity);
    png_large_free(png_ptr, old);
  }
  auto *block = static_cast<uint8_t *>(png_large_malloc(png_ptr, png_ptr->zbuf_size));
  saved_blocks(png_ptr)[png_ptr->save_buffer_size++] = block;
  std::memcpy(block, png_ptr->zbuf, png_ptr->zbuf_size);
  png_ptr->zstream->next_out = png_ptr->zbuf;
  png_ptr->zstream->avail_out = png_ptr->zbuf_size;
}

void free_saved_blocks(png_struct *png_ptr) {
  for (uint32_t i = 0; i < png_ptr->save_buffer_size; ++i)
    png_large_free(png_ptr, saved_blocks(png_ptr)[i]);
  png_large_free(png_ptr, png_ptr->save_buffer);
  png_ptr->save_buffer = nullptr;
  png_ptr->save_buffer_size = 0;
  png_ptr->save_buffer_max = 0;
}

uint8_t *alloc_row(png_struct *png_ptr, uint32_t size, uint8_t filter_type) {
  auto *row = static_cast<uint8_t *>(png_large_malloc(png_ptr, size));
  row[0] = filter_type;
  return row;
}

// Columns and rows of an Adam7 pass in an image of the given size.
inline uint32_t pass_columns(uint32_t width, int pass) {
  return uint32_t((uint64_t(width) + png_pass_inc[pass] - 1 - png_pass_start[pass]) /
                  png_pass_inc[pass]);
}

inline uint32_t pass_rows(uint32_t height, int pass) {
  return uint32_t((uint64_t(height) + png_pass_yinc[pass] - 1 - png_pass_ystart[pass]) /
                  png_pass_yinc[pass]);
}

// Bytes of the row buffer and the previous-row buffer: the caller's full-width row, or the file
// row if that were ever larger, plus the filter-type byte.
uint64_t row_buffer_size(const png_struct *png_ptr) {
  uint64_t user = row_bytes_of(png_ptr->width, uint64_t(png_ptr->user_bit_depth) *
                                                   png_ptr->user_channels);
  uint64_t file = png_ptr->rowbytes;
  return (user > file ? user : file) + 1;
}

}  // namespace

// ---- chunk framing ---------------------------------------------------------------------------

void png_write_sig(png_struct *png_ptr) { png_write_data(png_ptr, png_sig, 8); }

void png_write_uint_32(png_struct *png_ptr, uint32_t value) {
  uint8_t buf[4];
  png_save_uint_32(buf, value);
  png_write_data(png_ptr, buf, 4);
}

void png_write_chunk_start(png_struct *png_ptr, const uint8_t *chunk_name, uint32_t length) {
  png_write_uint_32(png_ptr, length);
  png_write_data(png_ptr, chunk_name, 4);
  png_reset_crc(png_ptr);
  png_calculate_crc(png_ptr, chunk_name, 4);
}

void png_write_chunk_data(png_struct *png_ptr, const uint8_t *data, uint32_t length) {
  if (length == 0) return;
  png_calculate_crc(png_ptr, data, length);
  png_write_data(png_ptr, data, length);
}

void png_write_chunk_end(png_struct *png_ptr) { png_write_uint_32(png_ptr, ~png_ptr->crc); }

void png_write_chunk(png_struct *png_ptr, const uint8_t *chunk_name, const uint8_t *data,
                     uint32_t length) {
  png_write_chunk_start(png_ptr, chunk_name, length);
  png_write_chunk_data(png_ptr, data, length);
  png_write_chunk_end(png_ptr);
}

// ---- critical chunks -------------------------------------------------------------------------

void png_check_IHDR_size(png_struct *png_ptr, uint32_t width, uint32_t height, int bit_depth,
                         int color_type) {
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu)
    png_error(png_ptr, "Invalid image width or height");
  uint8_t channels = channels_of(color_type);
  if (channels == 0 || bit_depth < 1 || bit_depth > 16) return;  // the IHDR checks refuse it
  // The row buffers carry a filter byte in front of the row, and the row encoder counts rows
  // in 32 bits, so a row must leave room for that byte. The caller's layout is checked again
  // when the rows start.
  if (row_bytes_of(width, uint64_t(channels) * unsigned(bit_depth)) + 1 > 0xffffffffu)
    png_error(png_ptr, "Image row size too large");
}

void png_write_IHDR(png_struct *png_ptr, uint32_t width, uint32_t height, int bit_depth,
                    int color_type, int compression_type, int filter_type, int interlace_type) {
  uint8_t channels = channels_of(color_type);
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      if (bit_depth != 1 && bit_depth != 2 && bit_depth != 4 && bit_depth != 8 && bit_depth != 16)
        png_error(png_ptr, "Invalid bit depth for grayscale image");
      break;
    case PNG_COLOR_TYPE_RGB:
      if (bit_depth != 8 && bit_depth != 16) png_error(png_ptr, "Invalid bit depth for RGB image");
      break;
    case PNG_COLOR_TYPE_PALETTE:
      if (bit_depth != 1 && bit_depth != 2 && bit_depth != 4 && bit_depth != 8)
        png_error(png_ptr, "Invalid bit depth for paletted image");
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      if (bit_depth != 8 && bit_depth != 16)
        png_error(png_ptr, "Invalid bit depth for grayscale+alpha image");
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      if (bit_depth != 8 && bit_depth != 16) png_error(png_ptr, "Invalid bit depth for RGBA image");
      break;
    default:
      png_error(png_ptr, "Invalid image color type specified");
  }
  // Refused before the chunk is written: such a header is not a PNG file, and the row encoder
  // relies on at least one pixel per row and rows that fit in 32 bits.
  png_check_IHDR_size(png_ptr, width, height, bit_depth, color_type);

  if (compression_type != 0) {
    png_warning(png_ptr, "Invalid compression type specified");
    compression_type = 0;
  }
  if (filter_type != 0) {
    png_warning(png_ptr, "Invalid filter type specified");
    filter_type = 0;
  }
  if (interlace_type != 0 && interlace_type != 1) {
    png_warning(png_ptr, "Invalid interlace type specified");
    interlace_type = 1;
  }

  png_ptr->width = width;
  png_ptr->height = height;
  png_ptr->bit_depth = uint8_t(bit_depth);
  png_ptr->color_type = uint8_t(color_type);
  png_ptr->interlace_type = uint8_t(interlace_type);
  png_ptr->channels = channels;
  png_ptr->pixel_depth = uint8_t(channels * bit_depth);
  png_ptr->rowbytes = uint32_t(row_bytes_of(width, png_ptr->pixel_depth));
  png_ptr->user_width = width;
  png_ptr->user_bit_depth = uint8_t(bit_depth);
  png_ptr->user_channels = channels;

  uint8_t data[13];
  png_save_uint_32(data, width);
  png_save_uint_32(data + 4, height);
  data[8] = uint8_t(bit_depth);
  data[9] = uint8_t(color_type);
  data[10] = uint8_t(compression_type);
  data[11] = uint8_t(filter_type);
  data[12] = uint8_t(interlace_type);
  png_write_chunk(png_ptr, png_IHDR, data, 13);

  if (png_ptr->filter_selection == 0) {
    if (color_type == PNG_COLOR_TYPE_PALETTE || bit_depth < 8)
      png_ptr->filter_selection = PNG_FILTER_NONE;
    else
      png_ptr->filter_selection = 0xf8;
  }
  if (!(png_ptr->flags & PNG_FLAG_CUSTOM_STRATEGY))
    png_ptr->compression_strategy = png_ptr->filter_selection != PNG_FILTER_NONE ? 1 : 0;
  if (!(png_ptr->flags & PNG_FLAG_CUSTOM_LEVEL)) png_ptr->compression_level = -1;
  if (!(png_ptr->flags & PNG_FLAG_CUSTOM_MEM_LEVEL)) png_ptr->compression_mem_level = 8;
  if (!(png_ptr->flags & PNG_FLAG_CUSTOM_WINDOW_BITS)) png_ptr->compression_window_bits = 15;
  if (!(png_ptr->flags & PNG_FLAG_CUSTOM_METHOD)) png_ptr->compression_method = 8;

  // zlib reads window bits of 24 to 31 as a request for a gzip wrapper and negative ones as a
  // request for raw deflate; either would fill the IDAT chunks with something no PNG reader
  // accepts, so they are refused here rather than producing a broken file.
  int32_t window_bits = png_ptr->compression_window_bits;
  if (window_bits < 0 || (window_bits >= 24 && window_bits <= 31))
    png_error(png_ptr, "Invalid compression window bits for PNG");

  // A second header replaces the stream of the first instead of leaking it.
  if (png_ptr->zstream != nullptr) {
    deflateEnd(png_ptr->zstream);
    png_free(png_ptr, png_ptr->zstream);
    png_ptr->zstream = nullptr;
  }
  auto *zs = static_cast<z_stream *>(png_malloc(png_ptr, sizeof(z_stream)));
  std::memset(zs, 0, sizeof(z_stream));
  zs->zalloc = png_zalloc;
  zs->zfree = png_zfree;
  zs->opaque = png_ptr;
  png_ptr->zstream = zs;

  // Parameters that zlib refuses are reported now, in zlib's words, rather than as a puzzling
  // failure at the first row. Initialisation leaves zlib's msg unset, so the text for the
  // result code stands in for it.
  int ret = deflateInit2(zs, png_ptr->compression_level, png_ptr->compression_method,
                         png_ptr->compression_window_bits, png_ptr->compression_mem_level,
                         png_ptr->compression_strategy);
  if (ret != Z_OK) png_error(png_ptr, zs->msg != nullptr ? zs->msg : zError(ret));

  zs->next_out = png_ptr->zbuf;
  zs->avail_out = png_ptr->zbuf_size;
  png_ptr->mode = PNG_HAVE_IHDR;
}

void png_write_PLTE(png_struct *png_ptr, const png_color *palette, int number) {
  if (number == 0 || number > 256 || number < 0) {
    if (png_ptr->color_type == PNG_COLOR_TYPE_PALETTE)
      png_error(png_ptr, "Invalid number of colors in palette");
    png_warning(png_ptr, "Invalid number of colors in palette");
    return;
  }
  png_ptr->num_palette = uint16_t(number);
  png_write_chunk_start(png_ptr, png_PLTE, uint32_t(number) * 3);
  for (int i = 0; i < number; ++i) {
    uint8_t entry[3] = {palette[i].red, palette[i].green, palette[i].blue};
    png_write_chunk_data(png_ptr, entry, 3);
  }
  png_write_chunk_end(png_ptr);
  png_ptr->mode |= PNG_HAVE_PLTE;
}

void png_write_IDAT(png_struct *png_ptr, const uint8_t *data, uint32_t length) {
  png_write_chunk(png_ptr, png_IDAT, data, length);
  png_ptr->mode |= PNG_HAVE_IDAT;
}

void png_write_IEND(png_struct *png_ptr) {
  png_write_chunk(png_ptr, png_IEND, nullptr, 0);
  png_ptr->mode |= PNG_HAVE_IEND;
}

// ---- ancillary chunks ------------------------------------------------------------------------

void png_write_gAMA(png_struct *png_ptr, double gamma) {
  uint8_t buf[4];
  png_save_uint_32(buf, fixed_point(gamma));
  png_write_chunk(png_ptr, png_gAMA, buf, 4);
}

void png_write_sBIT(png_struct *png_ptr, const png_color_8 *sig_bit, int color_type) {
  uint8_t buf[4];
  uint32_t size = 0;
  if (color_type & PNG_COLOR_MASK_COLOR) {
    unsigned limit = color_type == PNG_COLOR_TYPE_PALETTE ? 8u : png_ptr->user_bit_depth;
    if (sig_bit->red == 0 || sig_bit->red > limit || sig_bit->green == 0 ||
        sig_bit->green > limit || sig_bit->blue == 0 || sig_bit->blue > limit) {
      png_warning(png_ptr, "Invalid sBIT depth specified");
      return;
    }
    buf[0] = sig_bit->red;
    buf[1] = sig_bit->green;
    buf[2] = sig_bit->blue;
    size = 3;
  } else {
    if (sig_bit->gray == 0 || sig_bit->gray > png_ptr->user_bit_depth) {
      png_warning(png_ptr, "Invalid sBIT depth specified");
      return;
    }
    buf[0] = sig_bit->gray;
    size = 1;
  }
  if (color_type & PNG_COLOR_MASK_ALPHA) {
    if (sig_bit->alpha == 0 || sig_bit->alpha > png_ptr->user_bit_depth) {
      png_warning(png_ptr, "Invalid sBIT depth specified");
      return;
    }
    buf[size++] = sig_bit->alpha;
  }
  png_write_chunk(png_ptr, png_sBIT, buf, size);
}

void png_write_cHRM(png_struct *png_ptr, double white_x, double white_y, double red_x,
                    double red_y, double green_x, double green_y, double blue_x, double blue_y) {
  const double points[4][2] = {
      {white_x, white_y}, {red_x, red_y}, {green_x, green_y}, {blue_x, blue_y}};
  static const char *const messages[4] = {
      "Invalid cHRM white point specified", "Invalid cHRM red point specified",
      "Invalid cHRM green point specified", "Invalid cHRM blue point specified"};
  uint8_t buf[32];
  for (int i = 0; i < 4; ++i) {
    double x = points[i][0], y = points[i][1];
    double sum = x + y;  // rounded to double before the comparison
    if (x < 0 || x > 0.8 || y < 0 || y > 0.8 || sum > 1.0) {
      png_warning(png_ptr, messages[i]);
      return;
    }
    png_save_uint_32(buf + 8 * i, fixed_point(x));
    png_save_uint_32(buf + 8 * i + 4, fixed_point(y));
  }
  png_write_chunk(png_ptr, png_cHRM, buf, 32);
}

void png_write_tRNS(png_struct *png_ptr, const uint8_t *trans, const png_color_16 *tran,
                    int num_trans, int color_type) {
  uint8_t buf[6];
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    if (num_trans <= 0 || num_trans > png_ptr->num_palette) {
      png_warning(png_ptr, "Invalid number of transparent colors specified");
      return;
    }
    png_write_chunk(png_ptr, png_tRNS, trans, uint32_t(num_trans));
  } else if (color_type == PNG_COLOR_TYPE_GRAY) {
    png_save_uint_16(buf, tran->gray);
    png_write_chunk(png_ptr, png_tRNS, buf, 2);
  } else if (color_type == PNG_COLOR_TYPE_RGB) {
    png_save_uint_16(buf, tran->red);
    png_save_uint_16(buf + 2, tran->green);
    png_save_uint_16(buf + 4, tran->blue);
    png_write_chunk(png_ptr, png_tRNS, buf, 6);
  } else {
    png_warning(png_ptr, "Can't write tRNS with and alpha channel");
  }
}

void png_write_bKGD(png_struct *png_ptr, const png_color_16 *background, int color_type) {
  uint8_t buf[6];
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    if (background->index >= png_ptr->num_palette) {
      png_warning(png_ptr, "Invalid background palette index");
      return;
    }
    buf[0] = background->index;
    png_write_chunk(png_ptr, png_bKGD, buf, 1);
  } else if (color_type & PNG_COLOR_MASK_COLOR) {
    png_save_uint_16(buf, background->red);
    png_save_uint_16(buf + 2, background->green);
    png_save_uint_16(buf + 4, background->blue);
    png_write_chunk(png_ptr, png_bKGD, buf, 6);
  } else {
    png_save_uint_16(buf, background->gray);
    png_write_chunk(png_ptr, png_bKGD, buf, 2);
  }
}

void png_write_hIST(png_struct *png_ptr, const uint16_t *hist, int num_hist) {
  if (num_hist <= 0 || num_hist > png_ptr->num_palette) {
    png_warning(png_ptr, "Invalid number of histogram entries specified");
    return;
  }
  png_write_chunk_start(png_ptr, png_hIST, uint32_t(num_hist) * 2);
  for (int i = 0; i < num_hist; ++i) {
    uint8_t buf[2];
    png_save_uint_16(buf, hist[i]);
    png_write_chunk_data(png_ptr, buf, 2);
  }
  png_write_chunk_end(png_ptr);
}

void png_write_tEXt(png_struct *png_ptr, char *key, const char *text, uint32_t text_len) {
  uint32_t key_len = check_keyword(png_ptr, key);
  if (key_len == 0) return;
  if (text == nullptr) text_len = 0;
  uint64_t total = uint64_t(key_len) + 1 + text_len;
  if (total > kMaxChunkLength) {
    png_warning(png_ptr, "Text too long for a chunk");
    return;
  }
  png_write_chunk_start(png_ptr, png_tEXt, uint32_t(total));
  png_write_chunk_data(png_ptr, reinterpret_cast<const uint8_t *>(key), key_len + 1);
  png_write_chunk_data(png_ptr, reinterpret_cast<const uint8_t *>(text), text_len);
  png_write_chunk_end(png_ptr);
}

void png_write_zTXt(png_struct *png_ptr, char *key, const char *text, uint32_t text_len,
                    int compression) {
  uint32_t key_len = check_keyword(png_ptr, key);
  if (key_len == 0) return;
  if (compression != 0) {
    png_warning(png_ptr, "Only type 0 compression allowed for text\n");
    compression = 0;
  }
  if (text == nullptr) text_len = 0;

  z_stream *zs = png_ptr->zstream;
  // zlib takes a non-const input pointer but only reads through it.
  zs->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text));
  zs->avail_in = text_len;
  zs->next_out = png_ptr->zbuf;
  zs->avail_out = png_ptr->zbuf_size;

  while (zs->avail_in > 0) {
    if (deflate(zs, Z_NO_FLUSH) != Z_OK) png_zlib_write_error(png_ptr);
    if (zs->avail_out == 0) save_zbuf(png_ptr);
  }
  for (;;) {
    int ret = deflate(zs, Z_FINISH);
    if (ret != Z_OK && ret != Z_STREAM_END) png_zlib_write_error(png_ptr);
    if (ret == Z_STREAM_END) break;
    if (zs->avail_out == 0) save_zbuf(png_ptr);
  }

  uint32_t waiting = png_ptr->zbuf_size - zs->avail_out;
  uint64_t total = uint64_t(key_len) + 2 +
                   uint64_t(png_ptr->save_buffer_size) * png_ptr->zbuf_size + waiting;
  if (total > kMaxChunkLength) {
    free_saved_blocks(png_ptr);
    deflateReset(zs);
    png_warning(png_ptr, "Text too long for a chunk");
    return;
  }

  png_write_chunk_start(png_ptr, png_zTXt, uint32_t(total));
  png_write_chunk_data(png_ptr, reinterpret_cast<const uint8_t *>(key), key_len + 1);
  uint8_t method = uint8_t(compression);
  png_write_chunk_data(png_ptr, &method, 1);
  for (uint32_t i = 0; i < png_ptr->save_buffer_size; ++i) {
    png_write_chunk_data(png_ptr, saved_blocks(png_ptr)[i], png_ptr->zbuf_size);
    png_large_free(png_ptr, saved_blocks(png_ptr)[i]);
    saved_blocks(png_ptr)[i] = nullptr;
  }
  free_saved_blocks(png_ptr);
  png_write_chunk_data(png_ptr, png_ptr->zbuf, waiting);
  png_write_chunk_end(png_ptr);

  deflateReset(zs);
}

void png_write_pHYs(png_struct *png_ptr, uint32_t x_pixels_per_unit, uint32_t y_pixels_per_unit,
                    int unit_type) {
  if (unit_type >= 2) png_warning(png_ptr, "Unrecognized unit type for pHYs chunk");
  uint8_t buf[9];
  png_save_uint_32(buf, x_pixels_per_unit);
  png_save_uint_32(buf + 4, y_pixels_per_unit);
  buf[8] = uint8_t(unit_type);
  png_write_chunk(png_ptr, png_pHYs, buf, 9);
}

void png_write_oFFs(png_struct *png_ptr, int32_t x_offset, int32_t y_offset, int unit_type) {
  if (unit_type >= 2) png_warning(png_ptr, "Unrecognized unit type for oFFs chunk");
  uint8_t buf[9];
  png_save_uint_32(buf, uint32_t(x_offset));
  png_save_uint_32(buf + 4, uint32_t(y_offset));
  buf[8] = uint8_t(unit_type);
  png_write_chunk(png_ptr, png_oFFs, buf, 9);
}

void png_write_tIME(png_struct *png_ptr, const png_time *mod_time) {
  if (mod_time->month < 1 || mod_time->month > 12 || mod_time->day < 1 || mod_time->day > 31 ||
      mod_time->hour > 23 || mod_time->second > 60) {
    png_warning(png_ptr, "Invalid time specified for tIME chunk");
    return;
  }
  uint8_t buf[7];
  png_save_uint_16(buf, mod_time->year);
  buf[2] = mod_time->month;
  buf[3] = mod_time->day;
  buf[4] = mod_time->hour;
  buf[5] = mod_time->minute;
  buf[6] = mod_time->second;
  png_write_chunk(png_ptr, png_tIME, buf, 7);
}

// ---- compression helpers ---------------------------------------------------------------------

void png_zlib_write_error(png_struct *png_ptr) {
  const char *msg = png_ptr->zstream != nullptr ? png_ptr->zstream->msg : nullptr;
  png_error(png_ptr, msg != nullptr ? msg : "zlib error");
}

void png_write_drain(png_struct *png_ptr, uint32_t length) {
  png_write_IDAT(png_ptr, png_ptr->zbuf, length);
  png_ptr->zstream->next_out = png_ptr->zbuf;
  png_ptr->zstream->avail_out = png_ptr->zbuf_size;
}

bool png_write_rows_done(const png_struct *png_ptr) {
  if (png_ptr->interlace_type != 0) return png_ptr->pass >= 7;
  return png_ptr->num_rows != 0 && png_ptr->row_number >= png_ptr->num_rows;
}

// ---- rows ------------------------------------------------------------------------------------

void png_write_start_row(png_struct *png_ptr) {
  uint64_t buf_size = row_buffer_size(png_ptr);
  if (buf_size > 0xffffffffu) png_error(png_ptr, "Image row size too large");
  // The capacity is kept so that a row layout changed after this point (a late filler or
  // packing request) is refused instead of overrunning the buffers.
  png_ptr->buffer_size = uint32_t(buf_size);
  uint32_t candidate_size = png_ptr->rowbytes + 1;
  uint8_t filters = png_ptr->filter_selection;

  png_ptr->row_buf = alloc_row(png_ptr, uint32_t(buf_size), 0);
  if (filters & PNG_FILTER_SUB) png_ptr->sub_row = alloc_row(png_ptr, candidate_size, 1);
  if (filters & (PNG_FILTER_UP | PNG_FILTER_AVERAGE | PNG_FILTER_PAETH)) {
    png_ptr->prev_row = static_cast<uint8_t *>(png_large_malloc(png_ptr, uint32_t(buf_size)));
    std::memset(png_ptr->prev_row, 0, size_t(buf_size));
    if (filters & PNG_FILTER_UP) png_ptr->up_row = alloc_row(png_ptr, candidate_size, 2);
    if (filters & PNG_FILTER_AVERAGE)
      png_ptr->average_row = alloc_row(png_ptr, candidate_size, 3);
    if (filters & PNG_FILTER_PAETH) png_ptr->paeth_row = alloc_row(png_ptr, candidate_size, 4);
  }

  if (png_ptr->interlace_type != 0 && !(png_ptr->transformations & PNG_INTERLACE_HANDLING)) {
    png_ptr->num_rows = pass_rows(png_ptr->height, 0);
    png_ptr->user_width = pass_columns(png_ptr->width, 0);
  } else {
    png_ptr->num_rows = png_ptr->height;
    png_ptr->user_width = png_ptr->width;
  }
  png_ptr->zstream->next_out = png_ptr->zbuf;
  png_ptr->zstream->avail_out = png_ptr->zbuf_size;
}

void png_do_write_interlace(png_row_info *row_info, uint8_t *row, int pass) {
  if (row_info == nullptr || row == nullptr || pass < 0 || pass >= 6) return;
  const uint32_t start = uint32_t(png_pass_start[pass]);
  const uint32_t inc = uint32_t(png_pass_inc[pass]);
  const uint32_t width = row_info->width;
  const unsigned depth = row_info->pixel_depth;

  if (depth < 8) {
    // Kept pixels are gathered into `acc` from its top bits down; a byte of output is only
    // stored once full, by which time every input byte at or before it has been read.
    const unsigned mask = (1u << depth) - 1;
    uint8_t *out = row;
    unsigned acc = 0;
    unsigned shift = 8 - depth;
    for (uint32_t i = start; i < width; i += inc) {
      uint64_t bit = uint64_t(i) * depth;
      unsigned value = (row[bit >> 3] >> (8 - depth - unsigned(bit & 7))) & mask;
      acc |= value << shift;
      if (shift == 0) {
        *out++ = uint8_t(acc);
        acc = 0;
        shift = 8 - depth;
      } else {
        shift -= depth;
      }
    }
    if (shift != 8 - depth) *out = uint8_t(acc);
  } else {
    const size_t bytes = depth / 8;
    uint8_t *out = row;
    for (uint32_t i = start; i < width; i += inc) {
      uint8_t *in = row + size_t(i) * bytes;
      if (in != out) std::memcpy(out, in, bytes);  // in lies at least one pixel ahead
      out += bytes;
    }
  }
  row_info->width = pass_columns(width, pass);
  row_info->rowbytes = uint32_t(row_bytes_of(row_info->width, depth));
}

void png_write_find_filter(png_struct *png_ptr, png_row_info *row_info) {
  const uint8_t filters = png_ptr->filter_selection;
  uint8_t *best = png_ptr->row_buf;
  if (filters == PNG_FILTER_NONE) {
    png_write_filtered_row(png_ptr, best);
    return;
  }

  const uint32_t n = row_info->rowbytes;
  const uint32_t bpp = (uint32_t(row_info->pixel_depth) + 7) >> 3;
  const uint8_t *raw = png_ptr->row_buf + 1;
  const uint8_t *prior = png_ptr->prev_row != nullptr ? png_ptr->prev_row + 1 : nullptr;
  uint32_t best_cost = 0xffffffffu;

  if (filters & PNG_FILTER_NONE) best_cost = png_filter_cost(raw, n);
  // Equal costs keep the earlier filter: only a strictly smaller cost replaces the best.
  if ((filters & PNG_FILTER_SUB) && png_ptr->sub_row != nullptr) {
    uint32_t cost = png_filter_candidate(1, png_ptr->sub_row + 1, raw, nullptr, n, bpp);
    if (cost < best_cost) {
      best_cost = cost;
      best = png_ptr->sub_row;
    }
  }
  if (prior != nullptr) {
    if ((filters & PNG_FILTER_UP) && png_ptr->up_row != nullptr) {
      uint32_t cost = png_filter_candidate(2, png_ptr->up_row + 1, raw, prior, n, bpp);
      if (cost < best_cost) {
        best_cost = cost;
        best = png_ptr->up_row;
      }
    }
    if ((filters & PNG_FILTER_AVERAGE) && png_ptr->average_row != nullptr) {
      uint32_t cost = png_filter_candidate(3, png_ptr->average_row + 1, raw, prior, n, bpp);
      if (cost < best_cost) {
        best_cost = cost;
        best = png_ptr->average_row;
      }
    }
    if ((filters & PNG_FILTER_PAETH) && png_ptr->paeth_row != nullptr) {
      uint32_t cost = png_filter_candidate(4, png_ptr->paeth_row + 1, raw, prior, n, bpp);
      if (cost < best_cost) {
        best_cost = cost;
        best = png_ptr->paeth_row;
      }
    }
  }
  png_write_filtered_row(png_ptr, best);
}

void png_write_filtered_row(png_struct *png_ptr, uint8_t *filtered_row) {
  z_stream *zs = png_ptr->zstream;
  zs->next_in = filtered_row;
  zs->avail_in = png_ptr->row_info.rowbytes + 1;
  do {
    if (deflate(zs, Z_NO_FLUSH) != Z_OK) png_zlib_write_error(png_ptr);
    if (zs->avail_out == 0) png_write_drain(png_ptr, png_ptr->zbuf_size);
  } while (zs->avail_in > 0);

  if (png_ptr->prev_row != nullptr) {
    uint8_t *t = png_ptr->prev_row;
    png_ptr->prev_row = png_ptr->row_buf;
    png_ptr->row_buf = t;
  }
  png_write_finish_row(png_ptr);

  png_ptr->rows_since_flush++;
  if (png_ptr->flush_distance != 0 && png_ptr->rows_since_flush >= png_ptr->flush_distance)
    png_write_flush(png_ptr);
}

void png_write_finish_row(png_struct *png_ptr) {
  if (++png_ptr->row_number < png_ptr->num_rows) return;

  if (png_ptr->interlace_type != 0) {
    png_ptr->row_number = 0;
    if (png_ptr->transformations & PNG_INTERLACE_HANDLING) {
      png_ptr->pass++;
    } else {
      // The caller supplies no row for a pass without pixels, so such passes are stepped over.
      do {
        png_ptr->pass++;
        if (png_ptr->pass >= 7) break;
        png_ptr->user_width = pass_columns(png_ptr->width, png_ptr->pass);
        png_ptr->num_rows = pass_rows(png_ptr->height, png_ptr->pass);
      } while (png_ptr->user_width == 0 || png_ptr->num_rows == 0);
    }
    if (png_ptr->pass < 7) {
      if (png_ptr->prev_row != nullptr) std::memset(png_ptr->prev_row, 0, png_ptr->buffer_size);
      return;
    }
  }

  z_stream *zs = png_ptr->zstream;
  for (;;) {
    int ret = deflate(zs, Z_FINISH);
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK) png_zlib_write_error(png_ptr);
    if (zs->avail_out == 0) png_write_drain(png_ptr, png_ptr->zbuf_size);
  }
  if (zs->avail_out < png_ptr->zbuf_size)
    png_write_drain(png_ptr, png_ptr->zbuf_size - zs->avail_out);
  deflateReset(zs);
}
