// pngwutil.cpp: chunk framing, the signature and the critical chunks; writing IHDR fixes the
// encoder's row geometry and opens the deflate stream.
#include <zlib.h>

#include <cstring>
#include <initializer_list>

#include "../internal.h"

namespace {

constexpr uint32_t kMaxDimension = 0x7fffffffu;  // the format's limit on width and height
constexpr uint32_t kIhdrLength = 13;
constexpr int kAdam7 = 1;  // interlace type

// What a colour type is made of and which bit depths the format allows it.
struct ColourRule {
  int color_type;
  uint8_t channels;
  uint32_t depths;  // bit d set when depth d is allowed
  const char *bad_depth;
};

constexpr uint32_t depths(std::initializer_list<int> list) {
  uint32_t set = 0;
  for (int d : list) set |= 1u << d;
  return set;
}

constexpr ColourRule kColourRules[] = {
    {PNG_COLOR_TYPE_GRAY, 1, depths({1, 2, 4, 8, 16}), "Invalid bit depth for grayscale image"},
    {PNG_COLOR_TYPE_RGB, 3, depths({8, 16}), "Invalid bit depth for RGB image"},
    {PNG_COLOR_TYPE_PALETTE, 1, depths({1, 2, 4, 8}), "Invalid bit depth for paletted image"},
    {PNG_COLOR_TYPE_GRAY_ALPHA, 2, depths({8, 16}), "Invalid bit depth for grayscale+alpha image"},
    {PNG_COLOR_TYPE_RGB_ALPHA, 4, depths({8, 16}), "Invalid bit depth for RGBA image"},
};

// The rule of a colour type, or null for a value the format does not define.
constexpr const ColourRule *colour_rule(int color_type) {
  for (const ColourRule &rule : kColourRules)
    if (rule.color_type == color_type) return &rule;
  return nullptr;
}

// Settings the header resolves when the caller made no choice of its own.
constexpr uint8_t kAllFilters =
    PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVERAGE | PNG_FILTER_PAETH;
constexpr int kDefaultLevel = Z_DEFAULT_COMPRESSION;
constexpr int kDefaultMemLevel = 8;
constexpr int kDefaultWindowBits = 15;  // a 32 KiB window, the largest the format allows
constexpr int kDeflateMethod = Z_DEFLATED;

// Validation: the colour type and bit depth together (fatal), then the three method fields
// (corrected with a warning). Returns the colour type's rule.
const ColourRule &check_IHDR(png_struct *png_ptr, int bit_depth, int color_type,
                             int *compression_type, int *filter_type, int *interlace_type) {
  const ColourRule *rule = colour_rule(color_type);
  if (rule == nullptr) png_error(png_ptr, "Invalid image color type specified");
  if (bit_depth < 1 || bit_depth > 16 || !(rule->depths & (1u << bit_depth)))
    png_error(png_ptr, rule->bad_depth);
  if (*compression_type != 0) {
    png_warning(png_ptr, "Invalid compression type specified");
    *compression_type = 0;
  }
  if (*filter_type != 0) {
    png_warning(png_ptr, "Invalid filter type specified");
    *filter_type = 0;
  }
  if (*interlace_type != 0 && *interlace_type != kAdam7) {
    png_warning(png_ptr, "Invalid interlace type specified");
    *interlace_type = kAdam7;
  }
  return *rule;
}

// Header state: the layout of the new image, and a clean row state. A context whose previous
// image was abandoned part-way keeps nothing of it: its row buffers were sized for that image
// and its counters would cut this one short.
void set_header_state(png_struct *png_ptr, uint32_t width, uint32_t height, int bit_depth,
                      const ColourRule &rule, int interlace_type) {
  vorlix::release_write_rows(png_ptr);
  png_ptr->row_number = 0;
  png_ptr->pass = 0;
  png_ptr->num_rows = 0;
  png_ptr->rows_since_flush = 0;
  png_ptr->num_palette = 0;
  png_ptr->flags &= ~uint32_t(PNG_FLAG_WROTE_tIME);

  png_ptr->width = width;
  png_ptr->height = height;
  png_ptr->bit_depth = uint8_t(bit_depth);
  png_ptr->color_type = uint8_t(rule.color_type);
  png_ptr->interlace_type = uint8_t(interlace_type);
  png_ptr->channels = rule.channels;
  png_ptr->pixel_depth = uint8_t(rule.channels * bit_depth);
  png_ptr->rowbytes = uint32_t(vorlix::row_bytes(width, png_ptr->pixel_depth));
  png_ptr->user_width = width;
  png_ptr->user_bit_depth = uint8_t(bit_depth);
  png_ptr->user_channels = rule.channels;
}

void write_IHDR_chunk(png_struct *png_ptr, int compression_type, int filter_type) {
  uint8_t data[kIhdrLength];
  png_save_uint_32(data, png_ptr->width);
  png_save_uint_32(data + 4, png_ptr->height);
  data[8] = png_ptr->bit_depth;
  data[9] = png_ptr->color_type;
  data[10] = uint8_t(compression_type);
  data[11] = uint8_t(filter_type);
  data[12] = png_ptr->interlace_type;
  png_write_chunk(png_ptr, png_IHDR, data, kIhdrLength);
}

// Defaults: the filters first, since the default strategy depends on them.
void resolve_defaults(png_struct *png_ptr) {
  if (png_ptr->filter_selection == 0)
    png_ptr->filter_selection =
        png_ptr->color_type == PNG_COLOR_TYPE_PALETTE || png_ptr->bit_depth < 8 ? PNG_FILTER_NONE
                                                                                : kAllFilters;
  const uint32_t custom = png_ptr->flags;
  if (!(custom & PNG_FLAG_CUSTOM_STRATEGY))
    png_ptr->compression_strategy =
        png_ptr->filter_selection != PNG_FILTER_NONE ? Z_FILTERED : Z_DEFAULT_STRATEGY;
  if (!(custom & PNG_FLAG_CUSTOM_LEVEL)) png_ptr->compression_level = kDefaultLevel;
  if (!(custom & PNG_FLAG_CUSTOM_MEM_LEVEL)) png_ptr->compression_mem_level = kDefaultMemLevel;
  if (!(custom & PNG_FLAG_CUSTOM_WINDOW_BITS))
    png_ptr->compression_window_bits = kDefaultWindowBits;
  if (!(custom & PNG_FLAG_CUSTOM_METHOD)) png_ptr->compression_method = kDeflateMethod;
}

// Opens the image's deflate stream with the resolved settings, replacing (not leaking) the
// stream of an earlier header on the same context.
void open_deflate_stream(png_struct *png_ptr) {
  // zlib reads window bits of 24 to 31 as a request for a gzip wrapper and negative ones as a
  // request for raw deflate; either would fill the IDAT chunks with something no PNG reader
  // accepts, so they are refused here rather than producing a broken file.
  const int32_t window_bits = png_ptr->compression_window_bits;
  if (window_bits < 0 || (window_bits >= 24 && window_bits <= 31))
    png_error(png_ptr, "Invalid compression window bits for PNG");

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
  const int ret = deflateInit2(zs, png_ptr->compression_level, png_ptr->compression_method,
                               png_ptr->compression_window_bits, png_ptr->compression_mem_level,
                               png_ptr->compression_strategy);
  if (ret != Z_OK) png_error(png_ptr, zs->msg != nullptr ? zs->msg : zError(ret));
  zs->next_out = png_ptr->zbuf;
  zs->avail_out = png_ptr->zbuf_size;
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

void vorlix::check_header_size(png_struct *png_ptr, uint32_t width, uint32_t height, int bit_depth,
                               int color_type) {
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension)
    png_error(png_ptr, "Invalid image width or height");
  const ColourRule *rule = colour_rule(color_type);
  if (rule == nullptr || bit_depth < 1 || bit_depth > 16) return;  // the IHDR checks refuse it
  // The row buffers carry a filter byte in front of the row, and the row encoder counts rows
  // in 32 bits, so a row must leave room for that byte. The caller's layout is checked again
  // when the rows start.
  if (vorlix::row_bytes(width, unsigned(rule->channels) * unsigned(bit_depth)) + 1 >
      vorlix::kMaxU32)
    png_error(png_ptr, "Image row size too large");
}

void png_write_IHDR(png_struct *png_ptr, uint32_t width, uint32_t height, int bit_depth,
                    int color_type, int compression_type, int filter_type, int interlace_type) {
  const ColourRule &rule =
      check_IHDR(png_ptr, bit_depth, color_type, &compression_type, &filter_type, &interlace_type);
  // Refused before the chunk is written: such a header is not a PNG file, and the row encoder
  // relies on at least one pixel per row and rows that fit in 32 bits.
  vorlix::check_header_size(png_ptr, width, height, bit_depth, color_type);
  set_header_state(png_ptr, width, height, bit_depth, rule, interlace_type);
  write_IHDR_chunk(png_ptr, compression_type, filter_type);
  resolve_defaults(png_ptr);
  open_deflate_stream(png_ptr);
  png_ptr->mode = PNG_HAVE_IHDR;
}

void png_write_PLTE(png_struct *png_ptr, const png_color *palette, int number) {
  // The format allows a palette in colour images only (a suggested one in RGB and RGB with
  // alpha); in a grey image it makes the file invalid.
  if (!(png_ptr->color_type & PNG_COLOR_MASK_COLOR)) {
    png_warning(png_ptr, "Can't write PLTE in a grayscale image");
    return;
  }
  if (number == 0 || number > 256 || number < 0) {
    if (png_ptr->color_type == PNG_COLOR_TYPE_PALETTE)
      png_error(png_ptr, "Invalid number of colors in palette");
    png_warning(png_ptr, "Invalid number of colors in palette");
    return;
  }
  // Decoders refuse a palette with more entries than the image's samples can index, so only
  // those that can be used are written.
  const int indexable = 1 << png_ptr->bit_depth;
  if (png_ptr->color_type == PNG_COLOR_TYPE_PALETTE && number > indexable) {
    png_warning(png_ptr, "Palette has more entries than the bit depth can index");
    number = indexable;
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
