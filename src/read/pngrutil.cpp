// pngrutil.cpp: chunk data readers, every chunk handler, the row set-up and bookkeeping,
// unfiltering, and the widening and merging of interlaced rows.
#include <zlib.h>

#include <cstring>

#include "../internal.h"

namespace {

constexpr uint64_t kMaxU32 = 0xffffffffu;

uint8_t channels_of(int color_type) {
  if (color_type == PNG_COLOR_TYPE_PALETTE) return 1;
  uint8_t channels = (color_type & PNG_COLOR_MASK_COLOR) ? 3 : 1;
  if (color_type & PNG_COLOR_MASK_ALPHA) ++channels;
  return channels;
}

// Bytes of a row of `pixels` pixels of `depth` bits, in 64 bits so that callers can test the
// result against the 32-bit fields before storing it.
constexpr uint64_t row_bytes64(uint64_t pixels, unsigned depth) {
  return (pixels * depth + 7) >> 3;
}

void require_ihdr(png_struct *png_ptr, const char *message) {
  if (!(png_ptr->mode & PNG_HAVE_IHDR)) png_error(png_ptr, message);
}

float fixed_to_float(const uint8_t *buf) { return float(double(png_get_uint_32(buf)) / 100000.0); }

// Pass geometry in 32-bit unsigned arithmetic; the sizes were checked when the header arrived.
uint32_t pass_columns(uint32_t width, int pass) {
  uint32_t inc = uint32_t(png_pass_inc[pass]);
  uint32_t start = uint32_t(png_pass_start[pass]);
  return uint32_t((uint64_t(width) + inc - 1 - start) / inc);
}

uint32_t pass_rows(uint32_t height, int pass) {
  uint32_t inc = uint32_t(png_pass_yinc[pass]);
  uint32_t start = uint32_t(png_pass_ystart[pass]);
  return uint32_t((uint64_t(height) + inc - 1 - start) / inc);
}

void set_pass_geometry(png_struct *png_ptr) {
  png_ptr->pass_width = pass_columns(png_ptr->width, png_ptr->pass);
  png_ptr->pass_rowbytes = uint32_t(row_bytes64(png_ptr->pass_width, png_ptr->pixel_depth) + 1);
}

}  // namespace

// ---- chunk data -------------------------------------------------------------------------------

void png_crc_read(png_struct *png_ptr, uint8_t *buf, uint32_t length) {
  png_read_data(png_ptr, buf, length);
  png_calculate_crc(png_ptr, buf, length);
}

void png_crc_skip(png_struct *png_ptr, uint32_t length) {
  while (length > png_ptr->zbuf_size) {
    png_crc_read(png_ptr, png_ptr->zbuf, png_ptr->zbuf_size);
    length -= png_ptr->zbuf_size;
  }
  if (length != 0) png_crc_read(png_ptr, png_ptr->zbuf, length);
}

// ---- critical chunks --------------------------------------------------------------------------

void png_handle_IHDR(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  if (png_ptr->mode != 0) png_error(png_ptr, "Out of place IHDR");
  if (length != 13) png_error(png_ptr, "Invalid IHDR chunk");

  uint8_t buf[13];
  png_crc_read(png_ptr, buf, 13);
  uint32_t width = png_get_uint_32(buf);
  uint32_t height = png_get_uint_32(buf + 4);
  int bit_depth = buf[8];
  int color_type = buf[9];
  int compression_type = buf[10];
  int filter_type = buf[11];
  int interlace_type = buf[12];

  if (width == 0 || height == 0) png_error(png_ptr, "Invalid image size in IHDR");
  if (bit_depth != 1 && bit_depth != 2 && bit_depth != 4 && bit_depth != 8 && bit_depth != 16)
    png_error(png_ptr, "Invalid bit depth in IHDR");
  if (color_type == 1 || color_type == 5 || color_type > 6)
    png_error(png_ptr, "Invalid color type in IHDR");
  if (color_type == PNG_COLOR_TYPE_PALETTE && bit_depth > 8)
    png_error(png_ptr, "Invalid color type and bit depth combination in IHDR");
  if ((color_type == PNG_COLOR_TYPE_RGB || color_type == PNG_COLOR_TYPE_GRAY_ALPHA ||
       color_type == PNG_COLOR_TYPE_RGB_ALPHA) &&
      bit_depth < 8)
    png_error(png_ptr, "Invalid color type and bit depth in IHDR");
  if (interlace_type > 1) png_error(png_ptr, "Invalid interlace method in IHDR");
  if (compression_type != 0) png_error(png_ptr, "Invalid compression method in IHDR");
  if (filter_type != 0) png_error(png_ptr, "Invalid filter method in IHDR");

  uint8_t channels = channels_of(color_type);
  uint8_t pixel_depth = uint8_t(channels * bit_depth);
  // Every row size of the image is held in 32 bits: the file row rounded up to whole groups of
  // eight pixels (interlace widening), its filter byte and one pixel of slack must fit.
  uint64_t widest =
      row_bytes64((uint64_t(width) + 7) & ~uint64_t(7), pixel_depth) + 1 + (pixel_depth + 7) / 8;
  if (widest > kMaxU32) png_error(png_ptr, "Image width in IHDR too large");

  png_ptr->width = width;
  png_ptr->height = height;
  png_ptr->bit_depth = uint8_t(bit_depth);
  png_ptr->interlace_type = uint8_t(interlace_type);
  png_ptr->color_type = uint8_t(color_type);
  png_ptr->channels = channels;
  png_ptr->pixel_depth = pixel_depth;
  png_ptr->rowbytes = uint32_t(row_bytes64(width, pixel_depth));

  png_read_IHDR(png_ptr, info_ptr, width, height, bit_depth, color_type, compression_type,
                filter_type, interlace_type);
  png_ptr->mode |= PNG_HAVE_IHDR;
}

void png_handle_PLTE(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before PLTE");
  if (png_ptr->mode & PNG_HAVE_PLTE) png_error(png_ptr, "Multiple PLTE");

  // num_palette is 16 bits wide: a palette of more entries cannot be described, so it is
  // refused like one of a broken length.
  if (length % 3 != 0 || length / 3 > 0xffffu) {
    if (png_ptr->color_type != PNG_COLOR_TYPE_PALETTE) {
      png_warning(png_ptr, "Invalid palette chunk");
      png_crc_skip(png_ptr, length);
      return;
    }
    png_error(png_ptr, "Invalid palette chunk");
  }

  uint32_t num = length / 3;
  // Owned by the context from the moment it exists, so a short read cannot strand it.
  auto *palette = static_cast<png_color *>(png_large_malloc(png_ptr, num * 3));
  png_ptr->palette = palette;
  png_ptr->owned_buffers |= PNG_OWNS_PALETTE;
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t buf[3];
    png_crc_read(png_ptr, buf, 3);
    palette[i].red = buf[0];
    palette[i].green = buf[1];
    palette[i].blue = buf[2];
  }

  png_ptr->num_palette = uint16_t(num);
  png_read_PLTE(png_ptr, info_ptr, palette, int(num));
  png_ptr->mode |= PNG_HAVE_PLTE;
}

// ---- ancillary colour chunks ------------------------------------------------------------------

void png_handle_gAMA(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before gAMA");
  if (png_ptr->mode & PNG_HAVE_PLTE) png_warning(png_ptr, "Out of place gAMA chunk");
  if (length != 4) {
    png_warning(png_ptr, "Incorrect gAMA chunk length");
    png_crc_skip(png_ptr, length);
    return;
  }
  uint8_t buf[4];
  png_crc_read(png_ptr, buf, 4);
  if (png_get_uint_32(buf) == 0) return;
  float gamma = fixed_to_float(buf);
  png_read_gAMA(png_ptr, info_ptr, gamma);
  png_ptr->gamma = gamma;
}

void png_handle_sBIT(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before sBIT");
  if (png_ptr->mode & PNG_HAVE_PLTE) png_warning(png_ptr, "Out of place sBIT chunk");
  uint32_t expected = png_ptr->color_type == PNG_COLOR_TYPE_PALETTE ? 3 : png_ptr->channels;
  if (length != expected) {
    png_warning(png_ptr, "Incorrect sBIT chunk length");
    png_crc_skip(png_ptr, length);
    return;
  }
  uint8_t buf[4] = {0, 0, 0, 0};
  png_crc_read(png_ptr, buf, length);
  if (png_ptr->color_type & PNG_COLOR_MASK_COLOR) {
    png_ptr->sig_bit.red = buf[0];
    png_ptr->sig_bit.green = buf[1];
    png_ptr->sig_bit.blue = buf[2];
    png_ptr->sig_bit.alpha = buf[3];
  } else {
    png_ptr->sig_bit.gray = buf[0];
    png_ptr->sig_bit.alpha = buf[1];
  }
  png_read_sBIT(png_ptr, info_ptr, &png_ptr->sig_bit);
}

void png_handle_cHRM(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before cHRM");
  if (png_ptr->mode & PNG_HAVE_PLTE) png_warning(png_ptr, "Out of place cHRM chunk");
  if (length != 32) {
    png_warning(png_ptr, "Incorrect cHRM chunk length");
    png_crc_skip(png_ptr, length);
    return;
  }
  float v[8];
  for (float &value : v) {
    uint8_t buf[4];
    png_crc_read(png_ptr, buf, 4);
    value = fixed_to_float(buf);
  }
  png_read_cHRM(png_ptr, info_ptr, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

void png_handle_tRNS(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before tRNS");

  if (png_ptr->color_type == PNG_COLOR_TYPE_PALETTE) {
    if (!(png_ptr->mode & PNG_HAVE_PLTE)) {
      png_warning(png_ptr, "Missing PLTE before tRNS");
      // Unchecked against a palette, the count must at least fit num_trans.
      if (length > 0xffffu) {
        png_warning(png_ptr, "Incorrect tRNS chunk length");
        png_crc_skip(png_ptr, length);
        return;
      }
    } else if (length > png_ptr->num_palette) {
      png_warning(png_ptr, "Incorrect tRNS chunk length");
      png_crc_skip(png_ptr, length);
      return;
    }
    // A repeated tRNS replaces the array of the earlier one; the description record must not
    // keep pointing at the freed block meanwhile.
    if (png_ptr->owned_buffers & PNG_OWNS_TRANS) {
      if (info_ptr != nullptr && info_ptr->trans == png_ptr->trans) info_ptr->trans = nullptr;
      png_large_free(png_ptr, png_ptr->trans);
    }
    png_ptr->trans = nullptr;
    png_ptr->num_trans = 0;
    png_ptr->trans = static_cast<uint8_t *>(png_large_malloc(png_ptr, length));
    png_ptr->owned_buffers |= PNG_OWNS_TRANS;
    if (length != 0) png_crc_read(png_ptr, png_ptr->trans, length);
    png_ptr->num_trans = uint16_t(length);
  } else if (png_ptr->color_type == PNG_COLOR_TYPE_RGB) {
    if (length != 6) {
      png_warning(png_ptr, "Incorrect tRNS chunk length");
      png_crc_skip(png_ptr, length);
      return;
    }
    uint8_t buf[6];
    png_crc_read(png_ptr, buf, 6);
    png_ptr->num_trans = 3;
    png_ptr->trans_values.red = png_get_uint_16(buf);
    png_ptr->trans_values.green = png_get_uint_16(buf + 2);
    png_ptr->trans_values.blue = png_get_uint_16(buf + 4);
  } else if (png_ptr->color_type == PNG_COLOR_TYPE_GRAY) {
    if (length != 2) {
      png_warning(png_ptr, "Incorrect tRNS chunk length");
      png_crc_skip(png_ptr, length);
      return;
    }
    uint8_t buf[2];
    png_crc_read(png_ptr, buf, 2);
    png_ptr->num_trans = 1;
    png_ptr->trans_values.gray = png_get_uint_16(buf);
  } else {
    png_warning(png_ptr, "tRNS chunk not allowed with alpha channel");
    png_crc_skip(png_ptr, length);
    return;
  }

  png_read_tRNS(png_ptr, info_ptr, png_ptr->trans, png_ptr->num_trans, &png_ptr->trans_values);
}

void png_handle_bKGD(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before bKGD");
  bool palette = png_ptr->color_type == PNG_COLOR_TYPE_PALETTE;
  if (palette && !(png_ptr->mode & PNG_HAVE_PLTE)) {
    png_warning(png_ptr, "Missing PLTE before bKGD");
    png_crc_skip(png_ptr, length);
    return;
  }
  uint32_t expected = palette ? 1 : (png_ptr->color_type & PNG_COLOR_MASK_COLOR) ? 6 : 2;
  if (length != expected) {
    png_warning(png_ptr, "Incorrect bKGD chunk length");
    png_crc_skip(png_ptr, length);
    return;
  }
  uint8_t buf[6];
  png_crc_read(png_ptr, buf, length);

  if (palette) {
    // The index can only be judged once it has been read; the chunk is then dropped whole,
    // leaving the background as it was.
    if (buf[0] >= png_ptr->num_palette) {
      png_warning(png_ptr, "Incorrect bKGD chunk index");
      return;
    }
    png_ptr->background.index = buf[0];
    png_ptr->background.red = png_ptr->palette[buf[0]].red;
    png_ptr->background.green = png_ptr->palette[buf[0]].green;
    png_ptr->background.blue = png_ptr->palette[buf[0]].blue;
  } else if (png_ptr->color_type & PNG_COLOR_MASK_COLOR) {
    png_ptr->background.red = png_get_uint_16(buf);
    png_ptr->background.green = png_get_uint_16(buf + 2);
    png_ptr->background.blue = png_get_uint_16(buf + 4);
  } else {
    uint16_t gray = png_get_uint_16(buf);
    png_ptr->background.gray = gray;
    png_ptr->background.red = gray;
    png_ptr->background.green = gray;
    png_ptr->background.blue = gray;
  }
  png_read_bKGD(png_ptr, info_ptr, &png_ptr->background);
}

void png_handle_hIST(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before hIST");
  if (!(png_ptr->mode & PNG_HAVE_PLTE)) {
    png_warning(png_ptr, "Missing PLTE before hIST");
    png_crc_skip(png_ptr, length);
    return;
  }
  if (length != 2u * png_ptr->num_palette) {
    png_warning(png_ptr, "Incorrect hIST chunk length");
    png_crc_skip(png_ptr, length);
    return;
  }
  if (png_ptr->owned_buffers & PNG_OWNS_HIST) {
    if (info_ptr != nullptr && info_ptr->hist == png_ptr->hist) info_ptr->hist = nullptr;
    png_large_free(png_ptr, png_ptr->hist);
  }
  png_ptr->hist = nullptr;
  uint32_t num = length / 2;
  png_ptr->hist = static_cast<uint16_t *>(png_large_malloc(png_ptr, num * 2));
  png_ptr->owned_buffers |= PNG_OWNS_HIST;
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t buf[2];
    png_crc_read(png_ptr, buf, 2);
    png_ptr->hist[i] = png_get_uint_16(buf);
  }
  png_read_hIST(png_ptr, info_ptr, png_ptr->hist);
}

// ---- ancillary metadata chunks ----------------------------------------------------------------

namespace {

// Reads a text chunk's data into a new buffer of length + 1 bytes with a NUL after the data.
// The buffer grows by doubling as the data actually arrives, so a chunk that claims gigabytes
// in a short stream costs no more memory than the stream holds. It is parked in current_text
// while it is being filled, so that a fatal error in the middle leaves it reachable from the
// context; the caller takes it back from there.
char *read_text_chunk(png_struct *png_ptr, uint32_t length) {
  const uint64_t total = uint64_t(length) + 1;
  uint64_t capacity = total < 65536 ? total : 65536;
  auto *buf = static_cast<char *>(png_large_malloc(png_ptr, uint32_t(capacity)));
  png_ptr->current_text = buf;
  uint64_t done = 0;
  while (done < length) {
    if (done + 1 >= capacity) {
      uint64_t grown = capacity * 2 < total ? capacity * 2 : total;
      auto *next = static_cast<char *>(png_large_malloc(png_ptr, uint32_t(grown)));
      std::memcpy(next, buf, size_t(done));
      png_large_free(png_ptr, buf);
      buf = next;
      png_ptr->current_text = buf;
      capacity = grown;
    }
    uint64_t piece = capacity - 1 - done;
    if (piece > length - done) piece = length - done;
    png_crc_read(png_ptr, reinterpret_cast<uint8_t *>(buf) + done, uint32_t(piece));
    done += piece;
  }
  buf[length] = '\0';
  return buf;
}

// A text chunk of 2^32 - 1 bytes leaves no room for the terminator in a 32-bit size.
bool text_chunk_too_long(png_struct *png_ptr, uint32_t length, const char *message) {
  if (length < 0xffffffffu) return false;
  png_warning(png_ptr, message);
  png_crc_skip(png_ptr, length);
  return true;
}

// Hands a finished text buffer to the description record, or frees it when there is none.
void store_text(png_struct *png_ptr, png_info *info_ptr, char *buf, char *text, uint32_t text_len,
                int compression) {
  if (info_ptr == nullptr) {
    png_large_free(png_ptr, buf);
  } else {
    png_read_zTXt(png_ptr, info_ptr, buf, text, text_len, compression);
  }
}

constexpr char kZtxtError[] = "Error decoding zTXt chunk";
constexpr uint32_t kZtxtErrorLength = sizeof(kZtxtError) - 1;

// The zTXt text under construction: keyword prefix, then inflated bytes, then a NUL. The
// capacity grows geometrically, so assembling n bytes costs O(n) copying however the output
// arrives. The buffer lives in save_buffer while it is built.
struct TextBuilder {
  uint64_t size;      // bytes in use, without the terminator
  uint64_t capacity;  // bytes allocated
};

bool text_append(png_struct *png_ptr, TextBuilder *tb, const uint8_t *data, uint64_t n) {
  uint64_t needed = tb->size + n + 1;
  if (needed > kMaxU32) return false;
  if (needed > tb->capacity) {
    uint64_t capacity = tb->capacity < 64 ? 64 : tb->capacity;
    while (capacity < needed) capacity *= 2;
    if (capacity > kMaxU32) capacity = kMaxU32;
    auto *grown = static_cast<uint8_t *>(png_large_malloc(png_ptr, uint32_t(capacity)));
    if (tb->size != 0) std::memcpy(grown, png_ptr->save_buffer, size_t(tb->size));
    png_large_free(png_ptr, png_ptr->save_buffer);
    png_ptr->save_buffer = grown;
    tb->capacity = capacity;
  }
  if (n != 0) std::memcpy(png_ptr->save_buffer + tb->size, data, size_t(n));
  tb->size += n;
  png_ptr->save_buffer[tb->size] = 0;
  return true;
}

void text_reset(png_struct *png_ptr, TextBuilder *tb) {
  png_large_free(png_ptr, png_ptr->save_buffer);
  png_ptr->save_buffer = nullptr;
  tb->size = 0;
  tb->capacity = 0;
}

}  // namespace

void png_handle_tEXt(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before tEXt");
  if (text_chunk_too_long(png_ptr, length, "Incorrect tEXt chunk length")) return;

  char *buf = read_text_chunk(png_ptr, length);
  char *text = buf + std::strlen(buf);
  if (text != buf + length) ++text;  // past the keyword's NUL
  uint32_t text_len = uint32_t(length - uint32_t(text - buf));

  store_text(png_ptr, info_ptr, buf, text, text_len, -1);
  png_ptr->current_text = nullptr;
}

void png_handle_zTXt(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before zTXt");
  if (text_chunk_too_long(png_ptr, length, "Incorrect zTXt chunk length")) return;

  char *chunk = read_text_chunk(png_ptr, length);
  uint32_t key_len = uint32_t(std::strlen(chunk));

  // No NUL inside the data, or a NUL as the last byte (no method byte): there is no text.
  if (key_len + 1 >= length) {
    png_warning(png_ptr, "Zero length zTXt chunk");
    store_text(png_ptr, info_ptr, chunk, chunk + length, 0, 0);
    png_ptr->current_text = nullptr;
    return;
  }

  uint32_t method_pos = key_len + 1;
  if (chunk[method_pos] != 0) {
    png_warning(png_ptr, "Unknown zTXt compression type");
    uint32_t room = length - method_pos;
    uint32_t n = room < kZtxtErrorLength ? room : kZtxtErrorLength;
    // The buffer holds length + 1 bytes, so the message and its NUL fit from method_pos on.
    std::memcpy(chunk + method_pos, kZtxtError, n);
    chunk[method_pos + n] = '\0';
    store_text(png_ptr, info_ptr, chunk, chunk + method_pos, n, 0);
    png_ptr->current_text = nullptr;
    return;
  }

  uint32_t k = key_len + 2;
  z_stream *zs = png_ptr->zstream;
  zs->next_in = reinterpret_cast<uint8_t *>(chunk) + k;
  zs->avail_in = length - k;
  zs->next_out = png_ptr->zbuf;
  zs->avail_out = png_ptr->zbuf_size;

  TextBuilder tb{0, 0};
  // The keyword, its NUL and the method byte lead the text buffer, so that the entry's key is
  // the start of the one allocation it owns.
  if (!text_append(png_ptr, &tb, reinterpret_cast<uint8_t *>(chunk), k))
    png_error(png_ptr, "Out of Memory");

  bool failed = false;
  const char *failure = nullptr;
  while (zs->avail_in != 0) {
    int ret = inflate(zs, Z_PARTIAL_FLUSH);
    if (ret != Z_OK && ret != Z_STREAM_END) {
      failure = zs->msg != nullptr ? zs->msg : "zTXt decompression error";
      failed = true;
      break;
    }
    if (zs->avail_out == 0 || ret == Z_STREAM_END) {
      if (!text_append(png_ptr, &tb, png_ptr->zbuf, png_ptr->zbuf_size - zs->avail_out)) {
        failure = "zTXt text too long";
        failed = true;
        break;
      }
      zs->next_out = png_ptr->zbuf;
      zs->avail_out = png_ptr->zbuf_size;
      if (ret == Z_STREAM_END) break;
    }
  }
  // Input used up before the end of the stream: keep what inflate produced so far as well.
  if (!failed && zs->avail_out != png_ptr->zbuf_size) {
    if (!text_append(png_ptr, &tb, png_ptr->zbuf, png_ptr->zbuf_size - zs->avail_out)) {
      failure = "zTXt text too long";
      failed = true;
    }
  }

  if (failed) {
    png_warning(png_ptr, failure);
    text_reset(png_ptr, &tb);
    text_append(png_ptr, &tb, reinterpret_cast<uint8_t *>(chunk), k);
    text_append(png_ptr, &tb, reinterpret_cast<const uint8_t *>(kZtxtError), kZtxtErrorLength);
  }

  inflateReset(zs);
  zs->avail_in = 0;
  zs->next_in = nullptr;
  png_large_free(png_ptr, chunk);
  png_ptr->current_text = nullptr;

  char *text_buf = reinterpret_cast<char *>(png_ptr->save_buffer);
  store_text(png_ptr, info_ptr, text_buf, text_buf + k, uint32_t(tb.size - k), 0);
  png_ptr->save_buffer = nullptr;
}

void png_handle_tIME(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before tIME");
  if (length != 7) {
    png_warning(png_ptr, "Incorrect tIME chunk length");
    png_crc_skip(png_ptr, length);
    return;
  }
  uint8_t buf[7];
  png_crc_read(png_ptr, buf, 7);
  png_time mod_time;
  mod_time.year = png_get_uint_16(buf);
  mod_time.month = buf[2];
  mod_time.day = buf[3];
  mod_time.hour = buf[4];
  mod_time.minute = buf[5];
  mod_time.second = buf[6];
  png_read_tIME(png_ptr, info_ptr, &mod_time);
}

void png_handle_pHYs(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before pHYS");
  if (length != 9) {
    png_warning(png_ptr, "Incorrect pHYs chunk length");
    png_crc_skip(png_ptr, length);
    return;
  }
  uint8_t buf[9];
  png_crc_read(png_ptr, buf, 9);
  png_read_pHYs(png_ptr, info_ptr, png_get_uint_32(buf), png_get_uint_32(buf + 4), buf[8]);
}

void png_handle_oFFs(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before oFFs");
  if (length != 9) {
    png_warning(png_ptr, "Incorrect oFFs chunk length");
    png_crc_skip(png_ptr, length);
    return;
  }
  uint8_t buf[9];
  png_crc_read(png_ptr, buf, 9);
  png_read_oFFs(png_ptr, info_ptr, int32_t(png_get_uint_32(buf)), int32_t(png_get_uint_32(buf + 4)),
                buf[8]);
}

// ---- row set-up and bookkeeping ---------------------------------------------------------------

namespace {

// The widest pixel, in bits, that the requested transformations can make of a file pixel.
unsigned widest_pixel_depth(const png_struct *png_ptr) {
  uint32_t t = png_ptr->transformations;
  unsigned d = png_ptr->pixel_depth;
  if ((t & PNG_PACKING) && png_ptr->bit_depth < 8) d = 8;
  if (t & PNG_EXPAND) {
    if (png_ptr->color_type == PNG_COLOR_TYPE_PALETTE) {
      d = png_ptr->num_trans != 0 ? 32 : 24;
    } else if (png_ptr->color_type == PNG_COLOR_TYPE_GRAY) {
      if (d < 8) d = 8;
      if (png_ptr->num_trans != 0) d *= 2;
    } else if (png_ptr->color_type == PNG_COLOR_TYPE_RGB && png_ptr->num_trans != 0) {
      d = d * 4 / 3;
    }
  }
  // Grey to RGB is sized before the filler: the filler only ever joins 8-bit RGB, while a
  // 16-bit grey row widened to RGB needs 48 bits however the filler rounded the depth.
  if (t & PNG_GRAY_TO_RGB) {
    if ((png_ptr->num_trans != 0 && (t & PNG_EXPAND)) ||
        png_ptr->color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
      if (d <= 16)
        d = 32;
      else if (d <= 32)
        d = 64;
    } else {
      if (d <= 8)
        d = 24;
      else if (d <= 16)
        d = 48;
    }
  }
  if ((t & PNG_FILLER) && d < 32) d = 32;
  return d;
}

// row_buf's full size: a full-width row at the widest transformed pixel, rounded up to whole
// groups of eight pixels, the filter byte and one pixel of slack.
uint64_t full_row_buf_size(const png_struct *png_ptr) {
  unsigned d = widest_pixel_depth(png_ptr);
  uint64_t w8 = (uint64_t(png_ptr->width) + 7) & ~uint64_t(7);
  return row_bytes64(w8, d) + 1 + (d + 7) / 8;
}

// A header alone can ask for rows of gigabytes. Until the stream has delivered the first row,
// row_buf grows with the data inflated so far, from this size on, and prev_row does not exist;
// so a header that promises more than the stream holds fails on the missing data without the
// promised buffers having been allocated.
constexpr uint64_t kRowStagingSize = 65536;

uint32_t staging_size(const png_struct *png_ptr) {
  uint64_t full = full_row_buf_size(png_ptr);
  return uint32_t(full < kRowStagingSize ? full : kRowStagingSize);
}

// Replaces row_buf by a block of `size` bytes that keeps its first `used` bytes.
void regrow_row_buf(png_struct *png_ptr, uint32_t size, uint32_t used) {
  auto *grown = static_cast<uint8_t *>(png_large_malloc(png_ptr, size));
  std::memcpy(grown, png_ptr->row_buf, used);
  png_large_free(png_ptr, png_ptr->row_buf);
  png_ptr->row_buf = grown;
}

}  // namespace

void png_read_start_row(png_struct *png_ptr) {
  png_ptr->zstream->avail_in = 0;
  png_init_read_transformations(png_ptr);

  if (png_ptr->interlace_type != 0) {
    png_ptr->num_rows = (png_ptr->transformations & PNG_INTERLACE_HANDLING)
                            ? png_ptr->height
                            : pass_rows(png_ptr->height, 0);
    set_pass_geometry(png_ptr);
  } else {
    png_ptr->num_rows = png_ptr->height;
    png_ptr->pass_width = png_ptr->width;
    png_ptr->pass_rowbytes = png_ptr->rowbytes + 1;
  }

  if (full_row_buf_size(png_ptr) > kMaxU32)
    png_error(png_ptr, "Image too wide for the requested transformations");

  // Buffers of an earlier image on a reused context would otherwise be lost.
  png_large_free(png_ptr, png_ptr->row_buf);
  png_ptr->row_buf = nullptr;
  png_large_free(png_ptr, png_ptr->prev_row);
  png_ptr->prev_row = nullptr;
  // Only a staging buffer until the first row has arrived; png_read_inflate_row then makes
  // both buffers full-sized.
  png_ptr->row_buf = static_cast<uint8_t *>(png_large_malloc(png_ptr, staging_size(png_ptr)));

  png_ptr->flags |= PNG_FLAG_ROWS_STARTED;
}

namespace {

// Makes the stream's input non-empty, moving on to the next IDAT chunk when the current one is
// used up. `draining` selects the messages of the end-of-image drain.
void fill_idat_input(png_struct *png_ptr, bool draining) {
  while (png_ptr->idat_remaining == 0) {
    uint8_t buf[8];
    png_read_data(png_ptr, buf, 4);
    if (png_ptr->crc != ~png_get_uint_32(buf)) {
      if (draining)
        png_warning(png_ptr, "Bad CRC value");
      else
        png_error(png_ptr, "Bad CRC value");
    }
    png_read_data(png_ptr, buf, 4);
    png_ptr->idat_remaining = png_get_uint_32(buf);
    png_reset_crc(png_ptr);
    png_crc_read(png_ptr, buf + 4, 4);
    if (!png_chunk_is(buf + 4, png_IDAT))
      png_error(png_ptr, draining ? "Not enough image data" : "Not enough IDATs for image");
    if (png_ptr->idat_remaining > png_max_chunk_length) png_error(png_ptr, "Invalid chunk length");
  }
  uint32_t n =
      png_ptr->idat_remaining < png_ptr->zbuf_size ? png_ptr->idat_remaining : png_ptr->zbuf_size;
  png_crc_read(png_ptr, png_ptr->zbuf, n);
  png_ptr->zstream->next_in = png_ptr->zbuf;
  png_ptr->zstream->avail_in = n;
  png_ptr->idat_remaining -= n;
}

}  // namespace

// Inflates one filtered row of the current pass straight into row_buf. The first row of an
// image arrives in the growing staging buffer (prev_row still absent); once it is complete, both
// row buffers get their full size.
void png_read_inflate_row(png_struct *png_ptr) {
  z_stream *zs = png_ptr->zstream;
  const uint32_t want = png_ptr->pass_rowbytes;
  const bool staged = png_ptr->prev_row == nullptr;
  uint32_t room = staged ? staging_size(png_ptr) : want;
  if (room > want) room = want;
  zs->next_out = png_ptr->row_buf;
  zs->avail_out = room;
  for (;;) {
    if (zs->avail_out == 0) {
      if (room == want) break;
      // Staging: the data so far fills the buffer, so it may double.
      uint32_t grown = room > want / 2 ? want : room * 2;
      regrow_row_buf(png_ptr, grown, room);
      zs->next_out = png_ptr->row_buf + room;
      zs->avail_out = grown - room;
      room = grown;
    }
    if (zs->avail_in == 0) fill_idat_input(png_ptr, false);
    int ret = inflate(zs, Z_PARTIAL_FLUSH);
    if (ret == Z_STREAM_END) {
      if (zs->avail_out != 0 || room != want || zs->avail_in != 0 ||
          png_ptr->idat_remaining != 0)
        png_error(png_ptr, "Extra compressed data");
      png_ptr->mode |= PNG_IDAT_ENDED;
      png_ptr->flags |= PNG_FLAG_ZSTREAM_ENDED;
      break;
    }
    if (ret != Z_OK) png_error(png_ptr, zs->msg != nullptr ? zs->msg : "Decompression error");
  }

  // The stream has delivered a whole row: the buffers it asked for are backed by data.
  if (staged) png_read_full_row_buffers(png_ptr, want);
}

bool png_read_row_buffers_cheap(const png_struct *png_ptr) {
  return png_ptr->prev_row != nullptr || full_row_buf_size(png_ptr) <= kRowStagingSize;
}

void png_read_full_row_buffers(png_struct *png_ptr, uint32_t keep) {
  if (png_ptr->prev_row != nullptr) return;
  regrow_row_buf(png_ptr, uint32_t(full_row_buf_size(png_ptr)), keep);
  png_ptr->prev_row = static_cast<uint8_t *>(png_large_malloc(png_ptr, png_ptr->rowbytes + 1));
  std::memset(png_ptr->prev_row, 0, size_t(png_ptr->rowbytes) + 1);
}

void png_read_finish_row(png_struct *png_ptr) {
  png_ptr->row_number++;
  if (png_ptr->row_number < png_ptr->num_rows) return;

  if (png_ptr->interlace_type != 0) {
    png_ptr->row_number = 0;
    std::memset(png_ptr->prev_row, 0, size_t(png_ptr->rowbytes) + 1);
    do {
      png_ptr->pass++;
      if (png_ptr->pass >= 7) break;
      set_pass_geometry(png_ptr);
      if (png_ptr->transformations & PNG_INTERLACE_HANDLING) break;
      png_ptr->num_rows = pass_rows(png_ptr->height, png_ptr->pass);
    } while (png_ptr->pass_width == 0 || png_ptr->num_rows == 0);
    if (png_ptr->pass < 7) return;
  }

  z_stream *zs = png_ptr->zstream;
  if (!(png_ptr->flags & PNG_FLAG_ZSTREAM_ENDED)) {
    uint8_t extra;
    zs->next_out = &extra;
    zs->avail_out = 1;
    for (;;) {
      if (zs->avail_in == 0) fill_idat_input(png_ptr, true);
      int ret = inflate(zs, Z_PARTIAL_FLUSH);
      if (ret == Z_STREAM_END) {
        if (zs->avail_out == 0 || zs->avail_in != 0 || png_ptr->idat_remaining != 0)
          png_error(png_ptr, "Extra compressed data");
        png_ptr->mode |= PNG_IDAT_ENDED;
        break;
      }
      if (ret != Z_OK) png_error(png_ptr, zs->msg != nullptr ? zs->msg : "Decompression Error");
      if (zs->avail_out == 0) png_error(png_ptr, "Extra compressed data");
    }
    zs->avail_out = 0;
  }

  if (png_ptr->idat_remaining != 0 || zs->avail_in != 0)
    png_error(png_ptr, "Extra compression data");
  inflateReset(zs);
  png_ptr->mode |= PNG_IDAT_ENDED;
}

// ---- unfiltering ------------------------------------------------------------------------------

void png_read_filter_row(png_struct *png_ptr, png_row_info *row_info, uint8_t *row,
                         const uint8_t *prev_row, int filter) {
  if (filter == 0) return;
  if (filter < 0 || filter > 4) png_error(png_ptr, "Bad adaptive filter type");
  png_unfilter_row(filter, row, prev_row, row_info->rowbytes, (row_info->pixel_depth + 7u) / 8);
}

// ---- interlace --------------------------------------------------------------------------------

namespace {

// Widens packed pixels of `Depth` bits (1, 2 or 4), right to left, replacing only the bit
// field of each destination pixel.
template <unsigned Depth>
void widen_packed(uint8_t *row, uint32_t width, uint32_t inc) {
  constexpr unsigned per_byte = 8 / Depth;
  constexpr unsigned mask = (1u << Depth) - 1;
  for (uint64_t i = width; i-- > 0;) {
    unsigned src_shift = unsigned(8 - Depth - (i % per_byte) * Depth);
    unsigned v = (row[i / per_byte] >> src_shift) & mask;
    for (uint64_t j = i * inc + inc; j-- > i * inc;) {
      unsigned dst_shift = unsigned(8 - Depth - (j % per_byte) * Depth);
      uint8_t &b = row[j / per_byte];
      b = uint8_t((b & ~(mask << dst_shift)) | (v << dst_shift));
    }
  }
}

template <unsigned Bytes>
void widen_bytes(uint8_t *row, uint32_t width, uint32_t inc) {
  for (uint64_t i = width; i-- > 0;) {
    uint8_t pixel[Bytes];
    std::memcpy(pixel, row + i * Bytes, Bytes);
    for (uint64_t j = i * inc + inc; j-- > i * inc;) std::memcpy(row + j * Bytes, pixel, Bytes);
  }
}

template <unsigned Depth>
void combine_packed(uint8_t *dst, const uint8_t *src, uint32_t width, unsigned mask_bits) {
  constexpr unsigned per_byte = 8 / Depth;
  constexpr unsigned mask = (1u << Depth) - 1;
  for (uint32_t i = 0; i < width; ++i) {
    if (!(mask_bits & (0x80u >> (i & 7)))) continue;
    unsigned shift = unsigned(8 - Depth - (i % per_byte) * Depth);
    uint8_t field = uint8_t(mask << shift);
    dst[i / per_byte] = uint8_t((dst[i / per_byte] & ~field) | (src[i / per_byte] & field));
  }
}

}  // namespace

void png_do_read_interlace(png_row_info *row_info, uint8_t *row, int pass) {
  if (row_info == nullptr || row == nullptr || pass < 0 || pass > 5) return;
  uint32_t inc = uint32_t(png_pass_inc[pass]);
  uint32_t w = row_info->width;
  switch (row_info->pixel_depth) {
    case 1:
      widen_packed<1>(row, w, inc);
      break;
    case 2:
      widen_packed<2>(row, w, inc);
      break;
    case 4:
      widen_packed<4>(row, w, inc);
      break;
    case 8:
      widen_bytes<1>(row, w, inc);
      break;
    case 16:
      widen_bytes<2>(row, w, inc);
      break;
    case 24:
      widen_bytes<3>(row, w, inc);
      break;
    case 32:
      widen_bytes<4>(row, w, inc);
      break;
    case 48:
      widen_bytes<6>(row, w, inc);
      break;
    case 64:
      widen_bytes<8>(row, w, inc);
      break;
    default:
      return;
  }
  row_info->width = w * inc;
  row_info->rowbytes = uint32_t(row_bytes64(row_info->width, row_info->pixel_depth));
}

void png_combine_row(png_struct *png_ptr, uint8_t *row, int mask) {
  const uint8_t *src = png_ptr->row_buf + 1;
  unsigned depth = png_ptr->row_info.pixel_depth;
  uint32_t width = png_ptr->width;
  if (mask == 0xff) {
    std::memcpy(row, src, size_t(row_bytes64(width, depth)));
    return;
  }
  switch (depth) {
    case 1:
      combine_packed<1>(row, src, width, unsigned(mask));
      return;
    case 2:
      combine_packed<2>(row, src, width, unsigned(mask));
      return;
    case 4:
      combine_packed<4>(row, src, width, unsigned(mask));
      return;
    default:
      break;
  }
  size_t bytes = depth / 8;
  for (uint32_t i = 0; i < width; ++i) {
    if (mask & (0x80 >> (i & 7)))
      std::memcpy(row + size_t(i) * bytes, src + size_t(i) * bytes, bytes);
  }
}
