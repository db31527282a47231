// read_fuzzer.cpp: decodes a hostile PNG stream with a combination of read transformations, one
// of the ways to read rows and a sequence of calls, all chosen by the input; then, for the usual
// call sequences, reads it again row by row with the separate steps and requires the same
// rows, warnings and message. The library's blocks are filled with a different byte in each
// decode, so a byte the stream did not produce reaching the caller makes the rows differ.
//
// Input layout: kOptionBytes option bytes, then the PNG stream.
//   option 0: expand, strip_16, packing, gray_to_rgb, bgr, swap, invert_mono, shift (bits 0-7)
//   option 1: filler, filler after, rgbx/xrgb instead of filler, gamma, background,
//             background need_expand, dither, full dither (bits 0-7)
//   option 2: bits 0-1 how rows are read (0 image, 1 row by row with display rows, 2 passes
//             without interlace handling, 3 png_read_rows with a display row for every other
//             image row, the others in the next pass); bit 2 png_read_update_info; bit 3
//             png_start_read_image; bit 4 null end record; bit 5 end record = main record;
//             bit 6 png_read_info with a null record only; bit 7 background from the file's bKGD
//   option 3: bits 0-1 background gamma code, bits 2-4 screen gamma, bits 5-7 file gamma
//   option 4: dither colour limit and filler value
//   option 5: background colour / index, shift counts when the file has no sBIT; bit 7 clear:
//             the chunk CRCs are rewritten first, so that mutated chunk data gets past them
//   option 6: the call sequence: bit 0 the requests come after png_read_update_info as well;
//             bit 1 interlace handling asked for after the first row; bits 2-3 rows asked for
//             after the last one (0 to 3); bit 4 no png_read_end; bits 5-6 how the context
//             goes: 0 and 3 png_destroy_read_struct, 1 the same with the main record given as
//             both records (after png_read_end into it), 2 png_read_destroy and the records
//             released one by one; bit 7 the comparison with row-by-row reading is left out
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "internal.h"

namespace vfuzz {

namespace {

constexpr size_t kOptionBytes = 7;

constexpr double kScreenGamma[8] = {2.2, 1.0, 1.8, 0.45455, 2.5, 0.1, 8.0, 1.0 / 2.2};
constexpr double kFileGamma[8] = {0.45455, 1.0, 0.5, 2.2, 0.05, 4.0, 0.25, 1.7};

// What a decode ends with. Plain data: it lives across the long jump.
struct Outcome {
  char error[96];
  uint32_t warnings;
  uint32_t warning_hash;
};

struct State {
  png_struct *png;
  png_info *info;
  png_info *end;
  Source src;
  Scratch scratch;
  uint8_t opt[kOptionBytes];
  Outcome outcome;
  uint8_t **image;  // the caller's rows, when the way of reading has them
  uint32_t height;
  uint64_t rowbytes;
};

void record_error(png_struct *png_ptr, const char *message) {
  auto *st = static_cast<State *>(png_get_error_ptr(png_ptr));
  if (st->outcome.error[0] == 0) {
    std::strncpy(st->outcome.error, message, sizeof st->outcome.error - 1);
    st->outcome.error[sizeof st->outcome.error - 1] = 0;
  }
  std::longjmp(png_ptr->jmpbuf, 1);
}

void record_warning(png_struct *png_ptr, const char *message) {
  auto *st = static_cast<State *>(png_get_error_ptr(png_ptr));
  st->outcome.warnings++;
  for (const char *c = message; *c; ++c)
    st->outcome.warning_hash = st->outcome.warning_hash * 31 + uint8_t(*c);
}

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

// Rows of every pass read one at a time, interlace handling asked for after the first when the
// input says so; false when the harness refuses the image.
bool read_rows(State *st, bool reference) {
  png_struct *png = st->png;
  png_info *info = st->info;
  const uint8_t c = st->opt[2], seq = st->opt[6];
  const int mode = reference ? 1 : c & 3;
  const uint32_t width = info->width, height = info->height;

  // The widest pixel any combination of transformations delivers is 64 bits. Without
  // png_read_update_info the caller does not know the layout, so it sizes for that. Images too
  // large for the harness are refused before the row set-up allocates for them.
  uint64_t rowbytes = uint64_t(width) * 8;
  if (rowbytes == 0 || rowbytes > kMaxRowBytes) return false;
  if (c & 0x04) {
    png_read_update_info(png, info);
    rowbytes = info->rowbytes;
  } else if (c & 0x08) {
    png_start_read_image(png);
  }
  if (!reference && (seq & 0x01)) request_transformations(st);  // refused or ignored now
  if (rowbytes == 0 || rowbytes > kMaxRowBytes) return false;

  if (mode == 2) {
    // Interlace handling off: the caller reads each pass's own rows, pass by pass.
    uint8_t **row = alloc_rows(&st->scratch, 1, rowbytes);
    if (!row) return false;
    if (uint64_t(height) * (rowbytes + 1) > 8 * kMaxImageBytes) return false;
    if (info->interlace_type == 0) {
      for (uint32_t y = 0; y < height; ++y) png_read_row(png, row[0], nullptr);
    } else {
      bool asked = false;
      for (int pass = 0; pass < 7; ++pass) {
        uint32_t cols = pass_cols(width, pass), rows = pass_rows(height, pass);
        if (cols == 0 || rows == 0) continue;
        for (uint32_t y = 0; y < rows; ++y) {
          png_read_row(png, row[0], nullptr);
          if ((seq & 0x02) && !asked) {
            png_set_interlace_handling(png);  // too late: ignored
            asked = true;
          }
        }
      }
    }
    return true;
  }

  uint8_t **image = alloc_rows(&st->scratch, height, rowbytes);
  if (!image) return false;
  st->image = image;
  st->height = height;
  st->rowbytes = rowbytes;
  if (mode == 0) {
    png_read_image(png, image);
    return true;
  }
  uint8_t **display = reference ? nullptr : alloc_rows(&st->scratch, height, rowbytes);
  if (!reference && !display) return false;
  uint8_t **some = nullptr;  // every other display row, the others null
  if (mode == 3) {
    some = static_cast<uint8_t **>(scratch_alloc(&st->scratch, uint64_t(height) * sizeof(void *)));
    if (!some) return false;
  }
  int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    if (mode == 1) {
      for (uint32_t y = 0; y < height; ++y)
        png_read_row(png, image[y], display != nullptr ? display[y] : nullptr);
    } else {
      // A pass's rows and the image rows it does not carry, each with a display row or not.
      for (uint32_t y = 0; y < height; ++y) some[y] = ((y + pass) & 1) ? display[y] : nullptr;
      png_read_rows(png, image, some, height);
    }
  }
  return true;
}

// The decode the input asks for. With `reference`, the same requests are read the plain way:
// png_read_row after png_read_update_info, the usual calls, the separate steps.
void decode(State *st, bool reference) {
  const uint8_t seq = st->opt[6];
  attach_source(st->png, &st->src);
  if (st->opt[2] & 0x40) {
    png_read_info(st->png, nullptr);
    return;
  }
  png_read_info(st->png, st->info);
  request_transformations(st);
  if (!reference && (seq & 0x02) && st->info->interlace_type != 0 && (st->opt[2] & 3) != 2) {
    // One row without interlace handling, then the request.
    uint64_t rowbytes = uint64_t(st->info->width) * 8;
    if (rowbytes == 0 || rowbytes > kMaxRowBytes) return;
    uint8_t **row = alloc_rows(&st->scratch, 1, rowbytes);
    if (!row) return;
    png_read_row(st->png, row[0], nullptr);
  }
  if (!read_rows(st, reference)) return;
  if (!reference) {
    // Rows past the last one: refused.
    uint8_t **extra = alloc_rows(&st->scratch, 1, uint64_t(st->info->width) * 8);
    for (int i = 0; i < ((seq >> 2) & 3) && extra != nullptr; ++i)
      png_read_row(st->png, extra[0], nullptr);
  }
  if (!reference && (seq & 0x10)) return;
  const bool same = (st->opt[2] & 0x20) || ((seq >> 5) & 3) == 1;
  png_info *end = (st->opt[2] & 0x10) ? nullptr : same ? st->info : st->end;
  png_read_end(st->png, end);
}

void guarded_decode(State *st, bool reference) {
  if (setjmp(st->png->jmpbuf) == 0) decode(st, reference);
}

// Ends the context the way the input asks; the records were created by the harness.
void release(State *st, bool reference) {
  const int how = reference ? 0 : (st->opt[6] >> 5) & 3;
  if (how == 1) {
    // The main record given as both: it must be released once.
    png_info *same = st->info;
    png_destroy_read_struct(&st->png, &st->info, &same);
    png_destroy_struct(st->end);
    st->end = nullptr;
    return;
  }
  if (how == 2) {
    png_read_destroy(st->png, st->info, st->end);
    png_destroy_struct(st->info);
    png_destroy_struct(st->end);
    png_destroy_struct(st->png);
    st->png = nullptr;
    return;
  }
  png_destroy_read_struct(&st->png, &st->info, &st->end);
}

// One decode, its library blocks filled with `fill`. Returns false when the context could not
// be made.
bool run(State *st, const uint8_t *stream, size_t size, bool reference, int fill) {
  st->src = Source{stream, size, 0};
  st->outcome = Outcome{};
  st->image = nullptr;
  vorlix::AllocProbe probe{0, 0, 0, fill};
  vorlix::AllocProbe *outer = vorlix::watch_allocations(&probe);
  const bool chains = vorlix::fast_chains(!reference);
  st->png = png_create_read_struct(PNG_VORLIX_VER_STRING, st, record_error, record_warning);
  bool made = st->png != nullptr;
  if (made) {
    st->info = png_create_info_struct(st->png);
    st->end = png_create_info_struct(st->png);
    if (st->info && st->end) guarded_decode(st, reference);
    release(st, reference);
  }
  vorlix::fast_chains(chains);
  vorlix::watch_allocations(outer);
  if (made && probe.live != 0) fail("blocks left behind");
  return made;
}

// Whether the call sequence is one row-by-row reading gives the same outcome for.
bool comparable(const State &st) {
  const uint8_t seq = st.opt[6];
  return !(seq & (0x80 | 0x10 | 0x03)) && ((seq >> 2) & 3) == 0 && (st.opt[2] & 3) != 2;
}

bool same_rows(uint8_t **a, uint8_t **b, uint32_t height, uint64_t rowbytes) {
  for (uint32_t y = 0; y < height; ++y)
    if (std::memcmp(a[y], b[y], size_t(rowbytes)) != 0) return false;
  return true;
}

}  // namespace

int fuzz_read(const uint8_t *data, size_t size) {
  if (size < kOptionBytes) return 0;
  // The library's inflater runs with its fast loop, or (inputs of odd length) its careful loop
  // alone.
  vorlix::inflater_fast_loop(size % 2 == 0);
  State st{};
  std::memcpy(st.opt, data, kOptionBytes);
  uint8_t *copy = nullptr;
  const uint8_t *stream = data + kOptionBytes;
  const size_t stream_size = size - kOptionBytes;
  if (!(st.opt[5] & 0x80)) {
    copy = static_cast<uint8_t *>(std::malloc(stream_size + 1));
    if (!copy) return 0;
    std::memcpy(copy, stream, stream_size);
    repair_crcs(copy, stream_size);
    stream = copy;
  }
  // Under valgrind (VORLIX_NO_FILL=1) the blocks stay as the heap gives them, for memcheck.
  const char *no_fill = std::getenv("VORLIX_NO_FILL");
  const bool fill = no_fill == nullptr || no_fill[0] != '1';
  if (run(&st, stream, stream_size, false, fill ? 0xa5 : -1) && comparable(st)) {
    const Outcome got = st.outcome;
    uint8_t **got_rows = st.image;
    const uint32_t height = st.height;
    const uint64_t rowbytes = st.rowbytes;
    if (run(&st, stream, stream_size, true, fill ? 0x5a : -1)) {
      if (std::strcmp(got.error, st.outcome.error) != 0) fail("another message than row by row");
      if (got.warnings != st.outcome.warnings || got.warning_hash != st.outcome.warning_hash)
        fail("other warnings than row by row");
      if ((got_rows == nullptr) != (st.image == nullptr) ||
          (got_rows != nullptr && (height != st.height || rowbytes != st.rowbytes ||
                                   !same_rows(got_rows, st.image, height, rowbytes))))
        fail("other rows than row by row");
    }
  }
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
