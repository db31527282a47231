// read_fuzzer.cpp: decodes a hostile PNG stream with a combination of read transformations and
// one of the ways to read rows, all chosen by the input.
//
// Input layout: kOptionBytes option bytes, then the PNG stream.
//   option 0: expand, strip_16, packing, gray_to_rgb, bgr, swap, invert_mono, shift (bits 0-7)
//   option 1: filler, filler after, rgbx/xrgb instead of filler, gamma, background,
//             background need_expand, dither, full dither (bits 0-7)
//   option 2: bits 0-1 how rows are read (0 image, 1 row by row with display rows, 2 passes
//             without interlace handling, 3 png_read_rows); bit 2 png_read_update_info; bit 3
//             png_start_read_image; bit 4 null end record; bit 5 end record = main record;
//             bit 6 png_read_info with a null record only; bit 7 background from the file's bKGD
//   option 3: bits 0-1 background gamma code, bits 2-4 screen gamma, bits 5-7 file gamma
//   option 4: dither colour limit and filler value
//   option 5: background colour / index, shift counts when the file has no sBIT; bit 7 clear:
//             the chunk CRCs are rewritten first, so that mutated chunk data gets past them
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"

namespace vfuzz {

namespace {

constexpr size_t kOptionBytes = 6;

constexpr double kScreenGamma[8] = {2.2, 1.0, 1.8, 0.45455, 2.5, 0.1, 8.0, 1.0 / 2.2};
constexpr double kFileGamma[8] = {0.45455, 1.0, 0.5, 2.2, 0.05, 4.0, 0.25, 1.7};

struct State {
  png_struct *png;
  png_info *info;
  png_info *end;
  Source src;
  Scratch scratch;
  uint8_t opt[kOptionBytes];
};

void request_transformations(State *st) {
  png_struct *png = st->png;
  png_info *info = st->info;
  const uint8_t a = st->opt[0], b = st->opt[1], c = st->opt[2], d = st->opt[3];
  const uint8_t e = st->opt[4], f = st->opt[5];

  if (a & 0x01) png_set_expand(png);
  if (a & 0x02) png_set_strip_16(png);
  if (a & 0x04) png_set_packing(png);
  if (a & 0x08) png_set_gray_to_rgb(png);
  if (a & 0x10) png_set_bgr(png);
  if (a & 0x20) png_set_swap(png);
  if (a & 0x40) png_set_invert_mono(png);
  if (a & 0x80) {
    png_color_8 bits;
    if (info->valid & PNG_INFO_sBIT) {
      bits = info->sig_bit;
    } else {
      uint8_t n = uint8_t((f & 0x0F) + 1);
      bits = png_color_8{n, n, n, n, n};
    }
    png_set_shift(png, &bits);
  }

  if (b & 0x01) {
    if (b & 0x04)
      (b & 0x02) ? png_set_rgbx(png) : png_set_xrgb(png);
    else
      png_set_filler(png, e, (b & 0x02) ? PNG_FILLER_AFTER : PNG_FILLER_BEFORE);
  }
  if (b & 0x08) {
    double file_gamma = (info->valid & PNG_INFO_gAMA) ? info->gamma : kFileGamma[d >> 5];
    png_set_gamma(png, kScreenGamma[(d >> 2) & 7], file_gamma);
  }
  if (b & 0x10) {
    if ((c & 0x80) && (info->valid & PNG_INFO_bKGD)) {
      png_set_background(png, &info->background, PNG_BACKGROUND_GAMMA_FILE, 1, 1.0);
    } else {
      png_color_16 bg{f, uint16_t(f * 257), uint16_t(f * 3), uint16_t(0xFFFF - f), uint16_t(f)};
      png_set_background(png, &bg, d & 3, (b & 0x20) != 0, kFileGamma[(d >> 2) & 7]);
    }
  }
  if (b & 0x40) {
    int full = (b & 0x80) != 0;
    int max_colors = 1 + (e & 0xFF);
    if (info->color_type == PNG_COLOR_TYPE_PALETTE) {
      const uint16_t *hist = (info->valid & PNG_INFO_hIST) ? info->hist : nullptr;
      png_set_dither(png, info->palette, info->num_palette, max_colors, hist, full);
    } else {
      // A caller's palette: a grey ramp mixed with primaries, as many entries as option 5 says.
      int count = 2 + f;
      auto *pal = static_cast<png_color *>(scratch_alloc(&st->scratch, sizeof(png_color) * 258));
      auto *hist = static_cast<uint16_t *>(scratch_alloc(&st->scratch, sizeof(uint16_t) * 258));
      if (!pal || !hist) return;
      for (int i = 0; i < count; ++i) {
        pal[i] = png_color{uint8_t(i * 37), uint8_t(i * 255 / count), uint8_t(255 - i * 11)};
        hist[i] = uint16_t(i * 7919);
      }
      png_set_dither(png, pal, count, max_colors, (e & 1) ? hist : nullptr, full);
    }
  }
}

void read_rows(State *st) {
  png_struct *png = st->png;
  png_info *info = st->info;
  const uint8_t c = st->opt[2];
  const int mode = c & 3;
  const uint32_t width = info->width, height = info->height;

  // The widest pixel any combination of transformations delivers is 64 bits. Without
  // png_read_update_info the caller does not know the layout, so it sizes for that. Images too
  // large for the harness are refused before the row set-up allocates for them.
  uint64_t rowbytes = uint64_t(width) * 8;
  if (rowbytes == 0 || rowbytes > kMaxRowBytes) return;
  if (c & 0x04) {
    png_read_update_info(png, info);
    rowbytes = info->rowbytes;
  } else if (c & 0x08) {
    png_start_read_image(png);
  }
  if (rowbytes == 0 || rowbytes > kMaxRowBytes) return;

  if (mode == 2) {
    // Interlace handling off: the caller reads each pass's own rows, pass by pass.
    uint8_t **row = alloc_rows(&st->scratch, 1, rowbytes);
    if (!row) return;
    if (uint64_t(height) * (rowbytes + 1) > 8 * kMaxImageBytes) return;
    if (info->interlace_type == 0) {
      for (uint32_t y = 0; y < height; ++y) png_read_row(png, row[0], nullptr);
    } else {
      for (int pass = 0; pass < 7; ++pass) {
        uint32_t cols = pass_cols(width, pass), rows = pass_rows(height, pass);
        if (cols == 0 || rows == 0) continue;
        for (uint32_t y = 0; y < rows; ++y) png_read_row(png, row[0], nullptr);
      }
    }
    return;
  }

  uint8_t **image = alloc_rows(&st->scratch, height, rowbytes);
  if (!image) return;
  if (mode == 0) {
    png_read_image(png, image);
    return;
  }
  uint8_t **display = alloc_rows(&st->scratch, height, rowbytes);
  if (!display) return;
  int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    if (mode == 1) {
      for (uint32_t y = 0; y < height; ++y) png_read_row(png, image[y], display[y]);
    } else {
      png_read_rows(png, image, (pass & 1) ? display : nullptr, height);
    }
  }
}

void decode(State *st) {
  attach_source(st->png, &st->src);
  if (st->opt[2] & 0x40) {
    png_read_info(st->png, nullptr);
    return;
  }
  png_read_info(st->png, st->info);
  request_transformations(st);
  read_rows(st);
  png_info *end = (st->opt[2] & 0x10) ? nullptr : (st->opt[2] & 0x20) ? st->info : st->end;
  png_read_end(st->png, end);
}

void guarded_decode(State *st) {
  if (setjmp(st->png->jmpbuf) == 0) decode(st);
}

}  // namespace

int fuzz_read(const uint8_t *data, size_t size) {
  if (size < kOptionBytes) return 0;
  State st{};
  std::memcpy(st.opt, data, kOptionBytes);
  uint8_t *copy = nullptr;
  const uint8_t *stream = data + kOptionBytes;
  if (!(st.opt[5] & 0x80)) {
    copy = static_cast<uint8_t *>(std::malloc(size - kOptionBytes + 1));
    if (!copy) return 0;
    std::memcpy(copy, stream, size - kOptionBytes);
    repair_crcs(copy, size - kOptionBytes);
    stream = copy;
  }
  st.src = Source{stream, size - kOptionBytes, 0};
  st.png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!st.png) return 0;
  st.info = png_create_info_struct(st.png);
  st.end = png_create_info_struct(st.png);
  if (st.info && st.end) guarded_decode(&st);
  png_destroy_read_struct(&st.png, &st.info, &st.end);
  scratch_free(&st.scratch);
  std::free(copy);
  return 0;
}

}  // namespace vfuzz

#ifdef VORLIX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return vfuzz::fuzz_read(data, size);
}
#endif
