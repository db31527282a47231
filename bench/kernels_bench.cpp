// Throughput of the row kernels alone, per instruction-set level: unfiltering one 4096-pixel row
// of random bytes (and memcpy of the same row, the speed to aim for), unfiltering a whole image
// held in memory row by row and with the many-row kernel, filter candidates, and the chunk CRC
// against zlib's.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "internal.h"

namespace {

constexpr size_t kPixels = 4096;

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = uint8_t(rng());
  return v;
}

// Arguments: filter, bytes per pixel, level.
void BM_Unfilter(benchmark::State &state) {
  int filter = int(state.range(0));
  uint32_t bpp = uint32_t(state.range(1));
  int level = int(state.range(2));
  if (level > vorlix::simd_supported()) {
    state.SkipWithError("level not supported here");
    return;
  }
  int saved = vorlix::simd_limit(level);
  size_t n = kPixels * bpp;
  auto prev = random_bytes(n, 1), row = random_bytes(n, 2);
  for (auto _ : state) {
    vorlix::unfilter_row(filter, row.data(), prev.data(), n, bpp);
    benchmark::DoNotOptimize(row.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  vorlix::simd_limit(saved);
}

// memcpy of the row that BM_Unfilter works on. Argument: bytes per pixel. The destination sits
// 64 bytes into its buffer: with two vectors allocated one after the other, this machine's
// memcpy ran 25 times slower than with most other placements of the same two buffers.
void BM_Memcpy(benchmark::State &state) {
  size_t n = kPixels * size_t(state.range(0));
  auto from = random_bytes(n, 1), to = random_bytes(n + 64, 2);
  for (auto _ : state) {
    std::memcpy(to.data() + 64, from.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// A filtered image of 64 rows of 1024 pixels, every row with the same filter, unfiltered in
// place: rows one at a time through vorlix::unfilter_row (many = 0) or all through
// vorlix::unfilter_rows (many = 1). Arguments: filter, bytes per pixel, level, many.
void BM_UnfilterImage(benchmark::State &state) {
  int filter = int(state.range(0));
  uint32_t bpp = uint32_t(state.range(1));
  int level = int(state.range(2));
  bool many = state.range(3) != 0;
  if (level > vorlix::simd_supported()) {
    state.SkipWithError("level not supported here");
    return;
  }
  int saved = vorlix::simd_limit(level);
  const size_t rows = 64, rowbytes = 1024 * size_t(bpp), stride = rowbytes + 1;
  auto image = random_bytes(rows * stride, 3);
  for (size_t y = 0; y < rows; ++y) image[y * stride] = uint8_t(filter);
  for (auto _ : state) {
    if (many) {
      vorlix::unfilter_rows(image.data(), rowbytes, bpp, 1, rows);
    } else {
      for (size_t y = 1; y < rows; ++y)
        vorlix::unfilter_row(filter, image.data() + y * stride + 1,
                             image.data() + (y - 1) * stride + 1, rowbytes, bpp);
    }
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t((rows - 1) * rowbytes));
  vorlix::simd_limit(saved);
}

void image_args(benchmark::internal::Benchmark *b) {
  for (int filter : {1, 3, 4})
    for (int bpp : {3, 4, 6, 8})
      for (int level : {vorlix::kSimdScalar, vorlix::kSimdSse2, vorlix::kSimdAvx2})
        for (int many = 0; many <= 1; ++many) b->Args({filter, bpp, level, many});
}

void BM_Candidate(benchmark::State &state) {
  int filter = int(state.range(0));
  uint32_t bpp = uint32_t(state.range(1));
  int level = int(state.range(2));
  if (level > vorlix::simd_supported()) {
    state.SkipWithError("level not supported here");
    return;
  }
  int saved = vorlix::simd_limit(level);
  size_t n = kPixels * bpp;
  auto prior = random_bytes(n, 1), raw = random_bytes(n, 2);
  std::vector<uint8_t> out(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vorlix::filter_candidate(filter, out.data(), raw.data(), prior.data(), n, bpp));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  vorlix::simd_limit(saved);
}

void kernel_args(benchmark::internal::Benchmark *b) {
  for (int filter = 1; filter <= 4; ++filter)
    for (int bpp : {1, 2, 3, 4, 6, 8})
      for (int level = vorlix::kSimdScalar; level <= vorlix::kSimdAvx2; ++level)
        b->Args({filter, bpp, level});
}

// The chunk CRC per level against zlib's crc32 on the same bytes. Argument: length, level (-1:
// zlib).
void BM_Crc(benchmark::State &state) {
  size_t n = size_t(state.range(0));
  int level = int(state.range(1));
  if (level > vorlix::simd_supported()) {
    state.SkipWithError("level not supported here");
    return;
  }
  int saved = vorlix::simd_limit(level < 0 ? vorlix::kSimdAvx2 : level);
  auto data = random_bytes(n, 3);
  for (auto _ : state) {
    if (level < 0)
      benchmark::DoNotOptimize(crc32(0, data.data(), uInt(n)));
    else
      benchmark::DoNotOptimize(vorlix::crc_update(0xffffffffu, data.data(), n));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  vorlix::simd_limit(saved);
}

void crc_args(benchmark::internal::Benchmark *b) {
  for (int n : {64, 1024, 8192, 65536})
    for (int level = -1; level <= vorlix::kSimdAvx2; ++level) b->Args({n, level});
}

BENCHMARK(BM_Crc)->Apply(crc_args);
BENCHMARK(BM_Unfilter)->Apply(kernel_args);
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(3)->Arg(4)->Arg(6)->Arg(8);
BENCHMARK(BM_UnfilterImage)->Apply(image_args);
BENCHMARK(BM_Candidate)->Apply(kernel_args);

}  // namespace
