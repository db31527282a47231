// write_fuzzer.cpp: the input fills a description record (header, palette, transparency, text
// with keywords of every length, chromaticities, times, significant bits, ...), encoder settings,
// row-layout requests and the rows themselves, and the encoder writes it.
//
// Whatever the record holds, the encoder must not crash, leak or hang. When it finishes an image
// with a valid header, the output must decode without error; when no row conversion was asked
// for, it must also decode to the rows that were given.
#include <csetjmp>
#include <cstring>

#include "fuzz_common.h"

namespace vfuzz {

namespace {

constexpr uint8_t kDepths[5] = {1, 2, 4, 8, 16};
constexpr uint8_t kColorTypes[5] = {0, 2, 3, 4, 6};
constexpr int32_t kTextCompression[6] = {-1, 0, -1, 0, 1, -7};

struct State {
  Cursor in;
  png_struct *wpng;
  png_info *winfo;
  png_info *wend;
  Sink sink;
  Scratch scratch;
  uint8_t **rows;
  uint64_t rowbytes;
  bool transformed;     // a row conversion changes samples: no sample comparison
  bool pass_rows;       // rows given pass by pass, already reduced
  bool finished;        // png_write_end returned
  png_struct *rpng;     // the decoder checking the output
  png_info *rinfo;
  Source src;
  uint8_t **decoded;
};

// Floats a caller might hold: ordinary values most of the time, now and then any bit pattern
// (infinities, NaNs, huge values).
float any_float(Cursor *in) {
  uint8_t kind = in->byte();
  if (kind < 224) return float(in->u16()) / 40000.0f;
  uint32_t bits = in->u32();
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

bool fill_record(State *st) {
  Cursor *in = &st->in;
  png_info *info = st->winfo;

  uint8_t b = in->byte();
  info->width = (b == 255) ? 0 : 1 + (in->u16() % 160);
  b = in->byte();
  info->height = (b == 255) ? 0 : 1 + (in->u16() % 96);
  b = in->byte();
  info->bit_depth = b < 250 ? kDepths[b % 5] : uint8_t(b - 247);  // 3, 4, 5, ... now and then
  b = in->byte();
  info->color_type = b < 250 ? kColorTypes[b % 5] : uint8_t((b % 3) * 2 + 1);  // 1, 5, 7 too
  b = in->byte();
  info->interlace_type = (b & 3) == 3 ? 2 : (b & 1);
  info->compression_type = (b & 0x40) ? 1 : 0;
  info->filter_type = (b & 0x80) ? 1 : 0;
  info->valid = in->u16() & 0x3FF;

  // Palette and the arrays whose size the caller promises through num_palette and num_trans.
  uint16_t num_palette = in->u16() % 300;
  info->num_palette = num_palette;
  info->palette = static_cast<png_color *>(scratch_alloc(&st->scratch, 3ull * num_palette));
  info->hist = static_cast<uint16_t *>(scratch_alloc(&st->scratch, 2ull * num_palette));
  if (!info->palette || !info->hist) return false;
  for (uint16_t i = 0; i < num_palette && in->left(); ++i) {
    info->palette[i] = png_color{in->byte(), in->byte(), in->byte()};
    info->hist[i] = uint16_t(i * 31);
  }
  uint16_t num_trans = in->u16() % 300;
  info->num_trans = num_trans;
  info->trans = static_cast<uint8_t *>(scratch_alloc(&st->scratch, num_trans));
  if (!info->trans) return false;
  for (uint16_t i = 0; i < num_trans && in->left(); ++i) info->trans[i] = in->byte();
  info->trans_values = png_color_16{in->byte(), in->u16(), in->u16(), in->u16(), in->u16()};
  info->background = png_color_16{in->byte(), in->u16(), in->u16(), in->u16(), in->u16()};

  info->gamma = any_float(in);
  info->x_white = any_float(in);
  info->y_white = any_float(in);
  info->x_red = any_float(in);
  info->y_red = any_float(in);
  info->x_green = any_float(in);
  info->y_green = any_float(in);
  info->x_blue = any_float(in);
  info->y_blue = any_float(in);
  info->sig_bit = png_color_8{uint8_t(in->byte() % 20), uint8_t(in->byte() % 20),
                              uint8_t(in->byte() % 20), uint8_t(in->byte() % 20),
                              uint8_t(in->byte() % 20)};
  info->mod_time = png_time{in->u16(), in->byte(), in->byte(), in->byte(), in->byte(), in->byte()};
  info->x_pixels_per_unit = in->u32();
  info->y_pixels_per_unit = in->u32();
  info->phys_unit_type = in->byte();
  info->x_offset = int32_t(in->u32());
  info->y_offset = int32_t(in->u32());
  info->offset_unit_type = in->byte();

  // Text entries: keywords of every length from empty to well past 80, texts with any bytes.
  b = in->byte();
  int num_text = b % 6;
  auto *text = static_cast<png_text *>(scratch_alloc(&st->scratch, sizeof(png_text) * 6));
  if (!text) return false;
  for (int i = 0; i < num_text; ++i) {
    uint8_t k = in->byte();
    uint32_t key_len = k % 100;
    uint32_t text_len = in->u16() % 3000;
    auto *key = static_cast<char *>(scratch_alloc(&st->scratch, key_len + 1));
    auto *body = static_cast<char *>(scratch_alloc(&st->scratch, text_len + 1));
    if (!key || !body) return false;
    for (uint32_t j = 0; j < key_len; ++j) key[j] = char(in->byte() | 0x20);
    for (uint32_t j = 0; j < text_len && in->left(); ++j) body[j] = char(in->byte());
    text[i].compression = kTextCompression[k % 6];
    text[i].key = key;
    text[i].text = (text_len == 0 && (k & 0x80)) ? nullptr : body;
    text[i].text_length = text_len;
  }
  info->text = text;
  info->num_text = (b & 0x80) ? -num_text : num_text;
  info->max_text = num_text;
  return true;
}

void apply_settings(State *st) {
  Cursor *in = &st->in;
  png_struct *w = st->wpng;
  uint8_t b = in->byte();
  if (b & 0x01) png_set_filter(w, (b & 0x02) && (b & 0x04) && (b & 0x08) ? 1 : 0, in->byte());
  if (b & 0x10) png_set_compression_level(w, int(in->byte() % 12) - 1);
  if (b & 0x20) png_set_compression_mem_level(w, 1 + in->byte() % 10);
  if (b & 0x40) png_set_compression_strategy(w, in->byte() % 5);
  if (b & 0x80) png_set_compression_window_bits(w, 8 + in->byte() % 9);
  b = in->byte();
  if (b & 0x01) png_set_compression_method(w, (b & 0x02) ? 7 : 8);
  if (b & 0x04) png_set_flush(w, int(int8_t(in->byte())));
}

// Row-layout requests, after png_write_info as the interface asks. Returns the bits per pixel of
// the caller's rows.
uint32_t request_row_layout(State *st) {
  Cursor *in = &st->in;
  png_struct *w = st->wpng;
  const png_info *info = st->winfo;
  uint8_t b = in->byte();
  uint32_t channels = (info->color_type == 3) ? 1
                      : (info->color_type & 2) ? 3 : 1;
  if (info->color_type & 4) channels++;
  uint32_t depth = info->bit_depth;

  if (b & 0x01) {
    png_set_packing(w);
    if (depth < 8) depth = 8;
  }
  if (b & 0x02) {
    if (b & 0x04)
      (b & 0x08) ? png_set_rgbx(w) : png_set_xrgb(w);
    else
      png_set_filler(w, in->byte(), (b & 0x08) ? PNG_FILLER_AFTER : PNG_FILLER_BEFORE);
    if (info->color_type == PNG_COLOR_TYPE_RGB && info->bit_depth == 8) channels = 4;
  }
  if (b & 0x10) {
    png_color_8 bits{uint8_t(in->byte() % 18), uint8_t(in->byte() % 18), uint8_t(in->byte() % 18),
                     uint8_t(in->byte() % 18), uint8_t(in->byte() % 18)};
    png_set_shift(w, &bits);
  }
  if (b & 0x20) png_set_swap(w);
  if (b & 0x40) png_set_bgr(w);
  if (b & 0x80) png_set_invert_mono(w);
  // Every request but interlace handling changes the bytes between the caller and the file.
  st->transformed = (b & 0xF3) != 0;
  return channels * depth;
}

void write_rows(State *st, uint32_t pixel_bits) {
  Cursor *in = &st->in;
  png_struct *w = st->wpng;
  const png_info *info = st->winfo;
  const uint32_t height = info->height;
  uint8_t how = in->byte();

  st->rowbytes = (uint64_t(info->width) * pixel_bits + 7) / 8;
  // The rows live in one block sized for the widest caller pixel, so that a row size the
  // harness got wrong shows up as a comparison failure, not as an overflow of its own buffer.
  st->rows = alloc_rows(&st->scratch, height ? height : 1, uint64_t(info->width) * 8 + 8);
  if (!st->rows) return;
  for (uint32_t y = 0; y < (height ? height : 1); ++y)
    for (uint64_t i = 0; i < st->rowbytes && in->left(); ++i) st->rows[y][i] = in->byte();
  if (in->left() == 0) {
    // Short inputs still write rows, filled from a pattern.
    for (uint32_t y = 0; y < height; ++y)
      for (uint64_t i = 0; i < st->rowbytes; ++i) st->rows[y][i] ^= uint8_t(y * 3 + i);
  }

  switch (how & 3) {
    case 0:
      png_write_image(w, st->rows);
      break;
    case 1: {
      int passes = png_set_interlace_handling(w);
      for (int pass = 0; pass < passes; ++pass) {
        uint32_t done = 0;
        while (done < height) {
          uint32_t n = 1 + (in->byte() % 7);
          if (n > height - done) n = height - done;
          png_write_rows(w, st->rows + done, n);
          done += n;
          if (how & 0x04) png_write_flush(w);
          if (how & 0x08) png_set_filter(w, 0, in->byte());
        }
      }
      break;
    }
    default: {
      // Interlace handling off: the caller hands over each pass's rows, already reduced.
      st->pass_rows = info->interlace_type != 0;
      if (info->interlace_type == 0) {
        for (uint32_t y = 0; y < height; ++y) png_write_row(w, st->rows[y]);
      } else {
        for (int pass = 0; pass < 7; ++pass) {
          uint32_t cols = pass_cols(info->width, pass), rows = pass_rows(height, pass);
          if (cols == 0 || rows == 0) continue;
          for (uint32_t y = 0; y < rows; ++y) {
            png_write_row(w, st->rows[y]);
            if (how & 0x10) png_write_flush(w);
          }
        }
      }
      break;
    }
  }
}

void encode(State *st) {
  attach_sink(st->wpng, &st->sink);
  if (!fill_record(st)) return;
  apply_settings(st);
  png_write_info(st->wpng, st->winfo);
  uint32_t pixel_bits = request_row_layout(st);
  write_rows(st, pixel_bits);
  if (!st->rows) return;

  uint8_t end = st->in.byte();
  png_info *end_info = nullptr;
  if (end & 1) {
    end_info = st->winfo;
  } else if (end & 2) {
    // A record for after the image data: a time and the same texts.
    st->wend->valid = PNG_INFO_tIME;
    st->wend->mod_time = st->winfo->mod_time;
    st->wend->text = st->winfo->text;
    st->wend->num_text = st->winfo->num_text;
    end_info = st->wend;
  }
  png_write_end(st->wpng, end_info);
  st->finished = true;
}

void check(State *st) {
  attach_source(st->rpng, &st->src);
  png_read_info(st->rpng, st->rinfo);
  png_info *r = st->rinfo;
  const png_info *w = st->winfo;
  if (r->width != w->width || r->height != w->height || r->bit_depth != w->bit_depth ||
      r->color_type != w->color_type)
    fail("the decoded header differs from the record");
  st->decoded = alloc_rows(&st->scratch, r->height, r->rowbytes);
  if (!st->decoded) return;
  png_read_image(st->rpng, st->decoded);
  png_read_end(st->rpng, nullptr);
  if (st->transformed || st->pass_rows) return;
  for (uint32_t y = 0; y < r->height; ++y)
    if (!rows_equal(st->decoded[y], st->rows[y], r->width, r->pixel_depth))
      fail("the decoded rows differ from the rows written");
}

void guarded_encode(State *st) {
  if (setjmp(st->wpng->jmpbuf) == 0) encode(st);
}

void guarded_check(State *st, bool *ok) {
  if (setjmp(st->rpng->jmpbuf) == 0) {
    check(st);
    *ok = true;
  }
}

}  // namespace

int fuzz_write(const uint8_t *data, size_t size) {
  State st{};
  st.in = Cursor{data, size, 0};
  st.wpng = png_create_write_struct(PNG_VORLIX_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!st.wpng) return 0;
  st.winfo = png_create_info_struct(st.wpng);
  st.wend = png_create_info_struct(st.wpng);
  if (st.winfo && st.wend) guarded_encode(&st);

  const png_info *w = st.winfo;
  bool valid_header = w && w->width >= 1 && w->height >= 1 && st.sink.size > 0;
  if (st.finished && valid_header) {
    st.src = Source{st.sink.data, st.sink.size, 0};
    st.rpng = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, quiet_error, quiet_warning);
    if (!st.rpng) fail("no reader for the output");
    st.rinfo = png_create_info_struct(st.rpng);
    bool ok = false;
    guarded_check(&st, &ok);
    if (!ok) fail("the encoder's output does not decode");
    png_destroy_read_struct(&st.rpng, &st.rinfo, nullptr);
  }

  // The encoder never owns what a record points to; the second record is released by hand.
  png_destroy_struct(st.wend);
  png_destroy_write_struct(&st.wpng, &st.winfo);
  sink_free(&st.sink);
  scratch_free(&st.scratch);
  return 0;
}

}  // namespace vfuzz

#ifdef VORLIX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return vfuzz::fuzz_write(data, size);
}
#endif
