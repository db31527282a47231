// pngwutil.cpp: chunk framing, the signature and the critical chunks; writing IHDR fixes the
// encoder's row geometry and opens the deflate stream.
#include <zlib.h>

#include <cstring>

#include "../internal.h"

namespace {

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
