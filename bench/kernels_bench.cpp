// Throughput of the row kernels alone (unfiltering and filter candidates), per instruction-set
// level, on one 4096-pixel row of random bytes.
#include <benchmark/benchmark.h>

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
        png_filter_candidate(filter, out.data(), raw.data(), prior.data(), n, bpp));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  vorlix::simd_limit(saved);
}

void kernel_args(benchmark::internal::Benchmark *b) {
  for (int filter = 1; filter <= 4; ++filter)
    for (int bpp : {1, 3, 4, 8})
      for (int level = vorlix::kSimdScalar; level <= vorlix::kSimdAvx2; ++level)
        b->Args({filter, bpp, level});
}

BENCHMARK(BM_Unfilter)->Apply(kernel_args);
BENCHMARK(BM_Candidate)->Apply(kernel_args);

}  // namespace
