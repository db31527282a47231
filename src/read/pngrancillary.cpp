// pngrancillary.cpp: the handlers of the ancillary chunks: colour (gAMA, sBIT, cHRM, tRNS, bKGD,
// hIST) and metadata (tEXt, zTXt, tIME, pHYs, oFFs).

#include <cstring>

#include "../internal.h"

using vorlix::kMaxU32;
using vorlix::require_ihdr;
using vorlix::skip_chunk;

namespace {

float fixed_to_float(const uint8_t *buf) { return float(double(png_get_uint_32(buf)) / 100000.0); }

}  // namespace

// ---- ancillary colour chunks ------------------------------------------------------------------

void png_handle_gAMA(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before gAMA");
  if (png_ptr->mode & PNG_HAVE_PLTE) png_warning(png_ptr, "Out of place gAMA chunk");
  if (length != 4) return skip_chunk(png_ptr, length, "Incorrect gAMA chunk length");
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
  if (length != expected) return skip_chunk(png_ptr, length, "Incorrect sBIT chunk length");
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
  if (length != 32) return skip_chunk(png_ptr, length, "Incorrect cHRM chunk length");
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
      if (length > 0xffffu) return skip_chunk(png_ptr, length, "Incorrect tRNS chunk length");
    } else if (length > png_ptr->num_palette) {
      return skip_chunk(png_ptr, length, "Incorrect tRNS chunk length");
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
    if (length != 6) return skip_chunk(png_ptr, length, "Incorrect tRNS chunk length");
    uint8_t buf[6];
    png_crc_read(png_ptr, buf, 6);
    png_ptr->num_trans = 3;
    png_ptr->trans_values.red = png_get_uint_16(buf);
    png_ptr->trans_values.green = png_get_uint_16(buf + 2);
    png_ptr->trans_values.blue = png_get_uint_16(buf + 4);
  } else if (png_ptr->color_type == PNG_COLOR_TYPE_GRAY) {
    if (length != 2) return skip_chunk(png_ptr, length, "Incorrect tRNS chunk length");
    uint8_t buf[2];
    png_crc_read(png_ptr, buf, 2);
    png_ptr->num_trans = 1;
    png_ptr->trans_values.gray = png_get_uint_16(buf);
  } else {
    return skip_chunk(png_ptr, length, "tRNS chunk not allowed with alpha channel");
  }

  png_read_tRNS(png_ptr, info_ptr, png_ptr->trans, png_ptr->num_trans, &png_ptr->trans_values);
}

void png_handle_bKGD(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before bKGD");
  bool palette = png_ptr->color_type == PNG_COLOR_TYPE_PALETTE;
  if (palette && !(png_ptr->mode & PNG_HAVE_PLTE))
    return skip_chunk(png_ptr, length, "Missing PLTE before bKGD");
  uint32_t expected = palette ? 1 : (png_ptr->color_type & PNG_COLOR_MASK_COLOR) ? 6 : 2;
  if (length != expected) return skip_chunk(png_ptr, length, "Incorrect bKGD chunk length");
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
  if (!(png_ptr->mode & PNG_HAVE_PLTE))
    return skip_chunk(png_ptr, length, "Missing PLTE before hIST");
  if (length != 2u * png_ptr->num_palette)
    return skip_chunk(png_ptr, length, "Incorrect hIST chunk length");
  if (png_ptr->owned_buffers & PNG_OWNS_HIST) {
    if (info_ptr != nullptr && info_ptr->hist == png_ptr->hist) info_ptr->hist = nullptr;
    png_large_free(png_ptr, png_ptr->hist);
  }
  png_ptr->hist = nullptr;
  uint32_t num = length / 2;
  png_ptr->hist = static_cast<uint16_t *>(png_large_malloc(png_ptr, num * 2));
  png_ptr->owned_buffers |= PNG_OWNS_HIST;
  // One read and one CRC pass, then each big-endian count in place.
  auto *bytes = reinterpret_cast<uint8_t *>(png_ptr->hist);
  if (num != 0) png_crc_read(png_ptr, bytes, num * 2);
  for (uint32_t i = 0; i < num; ++i) png_ptr->hist[i] = png_get_uint_16(bytes + 2 * i);
  png_read_hIST(png_ptr, info_ptr, png_ptr->hist);
}

// ---- ancillary metadata chunks ----------------------------------------------------------------

namespace {

using vorlix::GrowBuffer;

// Reads a text chunk's data into the context's chunk_text, with a NUL after it. The buffer grows
// as the data arrives, to about twice what has come, so a chunk that claims gigabytes in a short
// stream costs no more memory than the stream holds; as the context holds it, a fatal error in
// the middle leaves it to the destroy functions.
char *read_text_chunk(png_struct *png_ptr, uint32_t length) {
  GrowBuffer *b = &vorlix::state(png_ptr)->chunk_text;
  const uint64_t total = uint64_t(length) + 1;
  while (b->size < length) {
    const uint64_t left = length - b->size;
    uint64_t piece = b->size > 65535 ? b->size : 65535;
    if (piece > left) piece = left;
    uint8_t *to = vorlix::reserve(png_ptr, b, piece + 1, 65536, total);
    png_crc_read(png_ptr, to, uint32_t(piece));
    b->size += piece;
  }
  *vorlix::reserve(png_ptr, b, 1, 1, total) = 0;
  return reinterpret_cast<char *>(b->data);
}

// A text chunk of 2^32 - 1 bytes leaves no room for the terminator in a 32-bit size.
bool text_chunk_too_long(png_struct *png_ptr, uint32_t length, const char *message) {
  if (length < 0xffffffffu) return false;
  skip_chunk(png_ptr, length, message);
  return true;
}

// Hands a finished text, the keyword first, to the description record, or frees it when there is
// none. The context holds the buffer until the record does, so that a refused growth of the entry
// array leaves it to the destroy functions.
void store_text(png_struct *png_ptr, png_info *info_ptr, GrowBuffer *b, uint64_t text_at,
                uint32_t text_len, int compression) {
  if (info_ptr == nullptr) {
    vorlix::release_buffer(png_ptr, b);
    return;
  }
  char *key = reinterpret_cast<char *>(b->data);
  png_read_zTXt(png_ptr, info_ptr, key, key + text_at, text_len, compression);
  vorlix::take_buffer(b);
}

constexpr char kZtxtError[] = "Error decoding zTXt chunk";
constexpr uint32_t kZtxtErrorLength = sizeof(kZtxtError) - 1;

// The zTXt text under construction (keyword prefix, then inflated bytes) leaves room for its NUL
// in a 32-bit size.
constexpr uint64_t kMaxTextBytes = kMaxU32 - 1;

bool text_append(png_struct *png_ptr, GrowBuffer *b, const void *data, uint64_t n) {
  return vorlix::append(png_ptr, b, static_cast<const uint8_t *>(data), n, kMaxTextBytes);
}

}  // namespace

void png_handle_tEXt(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before tEXt");
  if (text_chunk_too_long(png_ptr, length, "Incorrect tEXt chunk length")) return;

  char *buf = read_text_chunk(png_ptr, length);
  char *text = buf + std::strlen(buf);
  if (text != buf + length) ++text;  // past the keyword's NUL
  uint32_t text_len = uint32_t(length - uint32_t(text - buf));

  store_text(png_ptr, info_ptr, &vorlix::state(png_ptr)->chunk_text, uint64_t(text - buf), text_len,
             -1);
}

void png_handle_zTXt(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before zTXt");
  if (text_chunk_too_long(png_ptr, length, "Incorrect zTXt chunk length")) return;

  vorlix::ContextState *st = vorlix::state(png_ptr);
  char *chunk = read_text_chunk(png_ptr, length);
  uint32_t key_len = uint32_t(std::strlen(chunk));

  // No NUL inside the data, or a NUL as the last byte (no method byte): there is no text.
  if (key_len + 1 >= length) {
    png_warning(png_ptr, "Zero length zTXt chunk");
    store_text(png_ptr, info_ptr, &st->chunk_text, length, 0, 0);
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
    store_text(png_ptr, info_ptr, &st->chunk_text, method_pos, n, 0);
    return;
  }

  uint32_t k = key_len + 2;
  vorlix::Inflater *inf = vorlix::context_inflater(png_ptr);
  vorlix::inflater_reset(inf);
  vorlix::InflateStream z{};
  z.next_in = reinterpret_cast<uint8_t *>(chunk) + k;
  z.avail_in = length - k;
  z.next_out = png_ptr->zbuf;
  z.avail_out = png_ptr->zbuf_size;

  // The keyword, its NUL and the method byte lead the text buffer, so that the entry's key is
  // the start of the one allocation it owns.
  GrowBuffer *text = &st->ztxt_text;
  if (!text_append(png_ptr, text, chunk, k)) png_error(png_ptr, "Out of Memory");

  bool failed = false;
  const char *failure = nullptr;
  while (z.avail_in != 0) {
    int ret = vorlix::inflater_run(inf, &z);
    if (ret != vorlix::kInflateOk && ret != vorlix::kInflateStreamEnd) {
      const char *message = vorlix::inflater_message(inf);
      failure = message != nullptr ? message : "zTXt decompression error";
      failed = true;
      break;
    }
    if (z.avail_out == 0 || ret == vorlix::kInflateStreamEnd) {
      if (!text_append(png_ptr, text, png_ptr->zbuf, png_ptr->zbuf_size - z.avail_out)) {
        failure = "zTXt text too long";
        failed = true;
        break;
      }
      z.next_out = png_ptr->zbuf;
      z.avail_out = png_ptr->zbuf_size;
      if (ret == vorlix::kInflateStreamEnd) break;
    }
  }
  // Input used up before the end of the stream: keep what the inflater produced so far as well.
  if (!failed && z.avail_out != png_ptr->zbuf_size) {
    if (!text_append(png_ptr, text, png_ptr->zbuf, png_ptr->zbuf_size - z.avail_out)) {
      failure = "zTXt text too long";
      failed = true;
    }
  }

  if (failed) {
    png_warning(png_ptr, failure);
    vorlix::release_buffer(png_ptr, text);
    text_append(png_ptr, text, chunk, k);
    text_append(png_ptr, text, kZtxtError, kZtxtErrorLength);
  }

  vorlix::inflater_reset(inf);
  vorlix::release_buffer(png_ptr, &st->chunk_text);

  const uint64_t text_len = text->size - k;
  const uint8_t nul = 0;
  vorlix::append(png_ptr, text, &nul, 1, kMaxU32);
  store_text(png_ptr, info_ptr, text, k, uint32_t(text_len), 0);
}

void png_handle_tIME(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before tIME");
  if (length != 7) return skip_chunk(png_ptr, length, "Incorrect tIME chunk length");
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
  if (length != 9) return skip_chunk(png_ptr, length, "Incorrect pHYs chunk length");
  uint8_t buf[9];
  png_crc_read(png_ptr, buf, 9);
  png_read_pHYs(png_ptr, info_ptr, png_get_uint_32(buf), png_get_uint_32(buf + 4), buf[8]);
}

void png_handle_oFFs(png_struct *png_ptr, png_info *info_ptr, uint32_t length) {
  require_ihdr(png_ptr, "Missing IHDR before oFFs");
  if (length != 9) return skip_chunk(png_ptr, length, "Incorrect oFFs chunk length");
  uint8_t buf[9];
  png_crc_read(png_ptr, buf, 9);
  png_read_oFFs(png_ptr, info_ptr, int32_t(png_get_uint_32(buf)), int32_t(png_get_uint_32(buf + 4)),
                buf[8]);
}
