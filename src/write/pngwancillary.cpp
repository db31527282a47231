// pngwancillary.cpp: the ancillary chunk writers: colour chunks, physical size, offsets, time,
// and text, plain and deflate-compressed.
#include <zlib.h>

#include <cstring>
#include <initializer_list>

#include "../internal.h"

namespace {

// gAMA and cHRM store value x 100000, rounded half up. A value outside the range of a 64-bit
// integer (or not a number) has no defined conversion; it is written as 0 rather than letting
// the conversion invoke undefined behaviour.
uint32_t fixed_point(double value) {
  // Adding 0.5 and then truncating does the rounding: a gamma of 0.45455 becomes about 45455.5 and
  // is stored as 45455.
  double scaled = value * 100000.0 + 0.5;
  // The test is written as a negated range so that a NaN, which fails both comparisons, also takes
  // the return. The limits lie just inside the 64-bit range, which ends near 9.223e18.
  if (!(scaled > -9.2e18 && scaled < 9.2e18)) return 0;
  // Going through int64_t keeps the conversion defined for negative values, and the unsigned casts
  // then keep the low 32 bits. For example, 50000.0 scales to 5000000000 and is stored as
  // 705032704.
  return uint32_t(uint64_t(int64_t(scaled)));
}

// The format allows keywords of 1 to 79 bytes.
constexpr size_t kMaxKeyword = 79;

// Applies the keyword rule of the text chunks and returns how many bytes of the keyword are
// written, or 0 when the keyword is refused (the warning has then been given). A longer keyword
// is written as its first 79 bytes; the caller's string is only read, never cut in place.
uint32_t check_keyword(png_struct *png_ptr, const char *key) {
  // The scan stops at 80 bytes, which is enough to tell that a keyword is too long without reading
  // the rest of it. A null key counts as empty.
  size_t length = key != nullptr ? strnlen(key, kMaxKeyword + 1) : 0;
  if (length == 0) {
    png_warning(png_ptr, "Invalid text keyword length");
    return 0;
  }
  if (length > kMaxKeyword) {
    png_warning(png_ptr, "Text keyword length restricted to 80 characters\n");
    length = kMaxKeyword;
  }
  return uint32_t(length);
}

// The keyword's bytes and the NUL that ends it in the chunk.
void write_keyword(png_struct *png_ptr, const char *key, uint32_t key_len) {
  static const uint8_t nul = 0;
  // The NUL is sent separately because a keyword cut to 79 bytes has none at that position in the
  // caller's string.
  png_write_chunk_data(png_ptr, reinterpret_cast<const uint8_t *>(key), key_len);
  png_write_chunk_data(png_ptr, &nul, 1);
}

// The zTXt writer collects the compressed text in the context's own state, so that
// png_write_destroy frees it when a fatal error interrupts the writer. Each full zbuf joins it;
// false when the chunk would grow too long.
bool save_zbuf(png_struct *png_ptr, uint64_t prefix) {
  vorlix::GrowBuffer *out = &vorlix::state(png_ptr)->ztxt_deflated;
  if (!vorlix::append(png_ptr, out, png_ptr->zbuf, png_ptr->zbuf_size,
                      vorlix::kMaxChunkLength - prefix))
    return false;
  png_ptr->zstream->next_out = png_ptr->zbuf;
  png_ptr->zstream->avail_out = png_ptr->zbuf_size;
  return true;
}

// A tRNS or bKGD grey level or colour sample is a sample of the image, at its bit depth: a value
// the depth cannot hold would match no pixel, or name a colour the image cannot have.
bool fits_bit_depth(const png_struct *png_ptr, std::initializer_list<uint32_t> samples) {
  if (png_ptr->bit_depth >= 16) return true;
  for (uint32_t v : samples)
    if (v >= (1u << png_ptr->bit_depth)) return false;
  return true;
}

}  // namespace

// ---- ancillary chunks ------------------------------------------------------------------------

void png_write_gAMA(png_struct *png_ptr, double gamma) {
  uint8_t buf[4];
  png_save_uint_32(buf, fixed_point(gamma));
  png_write_chunk(png_ptr, png_gAMA, buf, 4);
}

// Writes one byte per channel: 1 for gray, 2 for gray with alpha, 3 for RGB or palette, 4 for
// RGBA. Each depth must lie between 1 and the sample depth; one bad value drops the whole chunk
// with a warning.
void png_write_sBIT(png_struct *png_ptr, const png_color_8 *sig_bit, int color_type) {
  uint8_t buf[4];
  uint32_t size = 0;
  if (color_type & PNG_COLOR_MASK_COLOR) {
    // Palette colours are 8-bit samples however few bits the indices use, so a 4-bit palette image
    // may still state a depth of 8.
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

// The chunk goes out only after all four points pass, so one bad point leaves out the whole chunk,
// and the warning names the first that failed.
void png_write_cHRM(png_struct *png_ptr, double white_x, double white_y, double red_x, double red_y,
                    double green_x, double green_y, double blue_x, double blue_y) {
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
    // Each point takes 8 bytes, x before y, so blue (i = 3) fills bytes 24 to 31.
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
    if (!fits_bit_depth(png_ptr, {tran->gray})) {
      png_warning(png_ptr, "Invalid transparent color for the bit depth");
      return;
    }
    png_save_uint_16(buf, tran->gray);
    png_write_chunk(png_ptr, png_tRNS, buf, 2);
  } else if (color_type == PNG_COLOR_TYPE_RGB) {
    if (!fits_bit_depth(png_ptr, {tran->red, tran->green, tran->blue})) {
      png_warning(png_ptr, "Invalid transparent color for the bit depth");
      return;
    }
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
    if (!fits_bit_depth(png_ptr, {background->red, background->green, background->blue})) {
      png_warning(png_ptr, "Invalid background color for the bit depth");
      return;
    }
    png_save_uint_16(buf, background->red);
    png_save_uint_16(buf + 2, background->green);
    png_save_uint_16(buf + 4, background->blue);
    png_write_chunk(png_ptr, png_bKGD, buf, 6);
  } else {
    if (!fits_bit_depth(png_ptr, {background->gray})) {
      png_warning(png_ptr, "Invalid background color for the bit depth");
      return;
    }
    png_save_uint_16(buf, background->gray);
    png_write_chunk(png_ptr, png_bKGD, buf, 2);
  }
}

void png_write_hIST(png_struct *png_ptr, const uint16_t *hist, int num_hist) {
  if (num_hist <= 0 || num_hist > png_ptr->num_palette) {
    png_warning(png_ptr, "Invalid number of histogram entries specified");
    return;
  }
  // The length is announced before the data, so the loop must send exactly two bytes per entry.
  // That is also why the count is checked before the chunk is opened.
  png_write_chunk_start(png_ptr, png_hIST, uint32_t(num_hist) * 2);
  for (int i = 0; i < num_hist; ++i) {
    uint8_t buf[2];
    png_save_uint_16(buf, hist[i]);
    png_write_chunk_data(png_ptr, buf, 2);
  }
  png_write_chunk_end(png_ptr);
}

void png_write_tEXt(png_struct *png_ptr, const char *key, const char *text, uint32_t text_len) {
  uint32_t key_len = check_keyword(png_ptr, key);
  if (key_len == 0) return;
  if (text == nullptr) text_len = 0;
  // In 32 bits a 5-byte keyword with a text_len of 4294967295 would wrap to 5 and pass the limit.
  uint64_t total = uint64_t(key_len) + 1 + text_len;
  if (total > vorlix::kMaxChunkLength) {
    png_warning(png_ptr, "Text too long for a chunk");
    return;
  }
  png_write_chunk_start(png_ptr, png_tEXt, uint32_t(total));
  write_keyword(png_ptr, key, key_len);
  // The text gets no terminator; the chunk length marks its end.
  png_write_chunk_data(png_ptr, reinterpret_cast<const uint8_t *>(text), text_len);
  png_write_chunk_end(png_ptr);
}

void png_write_zTXt(png_struct *png_ptr, const char *key, const char *text, uint32_t text_len,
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

  // The keyword, its NUL and the method byte come before the text in the chunk.
  const uint64_t prefix = uint64_t(key_len) + 2;
  vorlix::GrowBuffer *out = &vorlix::state(png_ptr)->ztxt_deflated;
  bool fits = true;
  while (fits && zs->avail_in > 0) {
    if (deflate(zs, Z_NO_FLUSH) != Z_OK) vorlix::deflate_error(png_ptr);
    if (zs->avail_out == 0) fits = save_zbuf(png_ptr, prefix);
  }
  while (fits) {
    int ret = deflate(zs, Z_FINISH);
    if (ret != Z_OK && ret != Z_STREAM_END) vorlix::deflate_error(png_ptr);
    if (ret == Z_STREAM_END) break;
    if (zs->avail_out == 0) fits = save_zbuf(png_ptr, prefix);
  }

  const uint32_t waiting = png_ptr->zbuf_size - zs->avail_out;
  const uint64_t total = prefix + out->size + waiting;
  if (!fits || total > vorlix::kMaxChunkLength) {
    vorlix::release_buffer(png_ptr, out);
    deflateReset(zs);
    png_warning(png_ptr, "Text too long for a chunk");
    return;
  }

  png_write_chunk_start(png_ptr, png_zTXt, uint32_t(total));
  write_keyword(png_ptr, key, key_len);
  uint8_t method = uint8_t(compression);
  png_write_chunk_data(png_ptr, &method, 1);
  if (out->size != 0) png_write_chunk_data(png_ptr, out->data, uint32_t(out->size));
  vorlix::release_buffer(png_ptr, out);
  png_write_chunk_data(png_ptr, png_ptr->zbuf, waiting);
  png_write_chunk_end(png_ptr);

  deflateReset(zs);
}

void png_write_pHYs(png_struct *png_ptr, uint32_t x_pixels_per_unit, uint32_t y_pixels_per_unit,
                    int unit_type) {
  // An unknown unit only draws a warning; the chunk is still written with the low byte of the
  // value.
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
  // The cast keeps the two's complement bits, so an offset of -1 is stored as FFFFFFFF.
  png_save_uint_32(buf, uint32_t(x_offset));
  png_save_uint_32(buf + 4, uint32_t(y_offset));
  buf[8] = uint8_t(unit_type);
  png_write_chunk(png_ptr, png_oFFs, buf, 9);
}

// The result tells png_write_info whether a time went out. After a refusal the flag stays unset,
// so png_write_end can still write the time from its own record.
bool png_write_tIME(png_struct *png_ptr, const png_time *mod_time) {
  // Seconds may reach 60 to allow for a leap second.
  if (mod_time->month < 1 || mod_time->month > 12 || mod_time->day < 1 || mod_time->day > 31 ||
      mod_time->hour > 23 || mod_time->second > 60) {
    png_warning(png_ptr, "Invalid time specified for tIME chunk");
    return false;
  }
  uint8_t buf[7];
  // The year takes two bytes and the other fields one each, 7 in all.
  png_save_uint_16(buf, mod_time->year);
  buf[2] = mod_time->month;
  buf[3] = mod_time->day;
  buf[4] = mod_time->hour;
  buf[5] = mod_time->minute;
  buf[6] = mod_time->second;
  png_write_chunk(png_ptr, png_tIME, buf, 7);
  return true;
}
