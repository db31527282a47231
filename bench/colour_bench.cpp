// colour_bench.cpp: cost of the colour set-up (gamma tables, dithering tables) and of the colour
// row steps (gamma, background, dither) on synthetic rows.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "internal.h"

namespace {

// Runs the library's colour functions directly on read structs filled in by hand, with no PNG data
// involved. make_context supplies the struct; the set-up benchmarks create and destroy one inside
// the timed loop, so that cost is in their figures, while the row benchmarks build their tables
// once beforehand and time the row step, plus the copy that restores the row where there is one.
// The set-up calls run under setjmp on png->jmpbuf, because the library reports fatal errors by
// jumping there.
png_struct *make_context(int bit_depth, int color_type, uint32_t transformations) {
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  png->bit_depth = uint8_t(bit_depth);
  png->color_type = uint8_t(color_type);
  png->transformations = transformations | PNG_GAMMA;
  // The two gammas nearly cancel: 0.45455 * 2.2 = 1.00001.
  png->gamma = 0.45455f;
  png->screen_gamma = 2.2f;
  return png;
}

// One gamma table build per iteration: 256 pow() for 8 bits, 65536 at gamma_shift 0, 256 for the
// inverted table that 16-to-8 stripping uses.
void BM_GammaTables(benchmark::State &state) {
  const int depth = int(state.range(0));
  const uint32_t extra = uint32_t(state.range(1));
  for (auto _ : state) {
    png_struct *png = make_context(depth, PNG_COLOR_TYPE_RGB, extra);
    if (setjmp(png->jmpbuf) == 0) png_build_gamma_table(png);
    benchmark::DoNotOptimize(png->gamma_table);
    png_destroy_read_struct(&png, nullptr, nullptr);
  }
}
// The first argument is the bit depth, the second the extra transformation flags for make_context.
BENCHMARK(BM_GammaTables)
    ->Args({8, 0})
    ->Args({8, PNG_BACKGROUND})
    ->Args({16, 0})
    ->Args({16, PNG_STRIP_16})
    ->Args({16, PNG_BACKGROUND | PNG_STRIP_16});

// The generator starts from a fixed value, so each run merges the same colours. Its lowest bits
// repeat quickly, which is why the channels come from the upper 24.
std::vector<png_color> random_palette(int n) {
  std::vector<png_color> p(static_cast<size_t>(n));
  uint32_t x = 12345;
  for (auto &c : p) {
    x = x * 1103515245u + 12345u;
    c = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8)};
  }
  return p;
}

// png_set_dither on a 256-colour palette: merging without a histogram, then the lookup cube.
void BM_DitherSetup(benchmark::State &state) {
  const int maximum = int(state.range(0));
  const int full = int(state.range(1));
  const auto original = random_palette(256);
  for (auto _ : state) {
    // A fresh copy gives each iteration the same 256 colours, even if the call rewrites the array
    // it is handed.
    auto palette = original;
    png_struct *png = make_context(8, PNG_COLOR_TYPE_RGB, 0);
    if (setjmp(png->jmpbuf) == 0)
      png_set_dither(png, palette.data(), 256, maximum, nullptr, full);
    // The colours belong to the local vector, so the pointer is cleared before the destroy call
    // could release them.
    png->palette = nullptr;
    png_destroy_read_struct(&png, nullptr, nullptr);
  }
}
// The arguments are maximum and full; the two rows with 16 differ only in full, which isolates its
// cost.
BENCHMARK(BM_DitherSetup)->Args({256, 1})->Args({16, 0})->Args({16, 1})->Args({2, 0});

constexpr uint32_t kWidth = 4096;

void BM_GammaRow(benchmark::State &state) {
  const int depth = int(state.range(0));
  png_struct *png = make_context(depth, PNG_COLOR_TYPE_RGB_ALPHA, 0);
  if (setjmp(png->jmpbuf) == 0) png_build_gamma_table(png);
  // Four channels of depth / 8 bytes: 16384 bytes at depth 8 and 32768 at depth 16.
  std::vector<uint8_t> row(kWidth * 4 * size_t(depth) / 8);
  // As 7 is odd, the bytes run through all 256 values before they repeat.
  for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 7);
  for (auto _ : state) {
    png_row_info ri{kWidth, uint32_t(row.size()), PNG_COLOR_TYPE_RGB_ALPHA, uint8_t(depth), 4,
                    uint8_t(4 * depth)};
    png_do_gamma(&ri, row.data(), png->gamma_table, png->gamma16_table, png->gamma_shift);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(row.size()));
  png_destroy_read_struct(&png, nullptr, nullptr);
}
BENCHMARK(BM_GammaRow)->Arg(8)->Arg(16);

// Compositing an RGBA row under gamma; the row is restored each time, as the step narrows it.
void BM_BackgroundRow(benchmark::State &state) {
  const int depth = int(state.range(0));
  png_struct *png = make_context(depth, PNG_COLOR_TYPE_RGB_ALPHA, PNG_BACKGROUND);
  png->background.red = png->background.green = png->background.blue = 100;
  if (setjmp(png->jmpbuf) == 0) png_init_read_transformations(png);
  std::vector<uint8_t> source(kWidth * 4 * size_t(depth) / 8), row(source.size());
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 13);
  for (auto _ : state) {
    std::memcpy(row.data(), source.data(), row.size());
    // Rebuilt with the row, since the step changes the layout that this describes; the last field
    // is bits per pixel, 32 or 64.
    png_row_info ri{kWidth, uint32_t(row.size()), PNG_COLOR_TYPE_RGB_ALPHA, uint8_t(depth), 4,
                    uint8_t(4 * depth)};
    png_do_background(&ri, row.data(), nullptr, &png->background, &png->background_linear,
                      png->gamma_table, png->gamma_from_linear, png->gamma_to_linear,
                      png->gamma16_table, png->gamma16_from_linear, png->gamma16_to_linear,
                      png->gamma_shift);
    benchmark::ClobberMemory();
  }
  // Counts the RGBA bytes going in, not the shorter row that comes out.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
  png_destroy_read_struct(&png, nullptr, nullptr);
}
BENCHMARK(BM_BackgroundRow)->Arg(8)->Arg(16);

void BM_DitherRow(benchmark::State &state) {
  auto palette = random_palette(256);
  png_struct *png = make_context(8, PNG_COLOR_TYPE_RGB, 0);
  if (setjmp(png->jmpbuf) == 0) png_set_dither(png, palette.data(), 256, 256, nullptr, 1);
  std::vector<uint8_t> source(kWidth * 3), row(source.size());
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 29);
  for (auto _ : state) {
    std::memcpy(row.data(), source.data(), row.size());
    png_row_info ri{kWidth, uint32_t(row.size()), PNG_COLOR_TYPE_RGB, 8, 3, 24};
    png_do_dither(&ri, row.data(), png->dither_lookup, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
  png->palette = nullptr;
  png_destroy_read_struct(&png, nullptr, nullptr);
}
BENCHMARK(BM_DitherRow);

}  // namespace
