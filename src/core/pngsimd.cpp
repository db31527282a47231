// pngsimd.cpp: which vector instruction set the row kernels may use on this processor.
//
// The library is built for baseline x86-64 (SSE2); the faster kernels carry function-level
// target attributes and are only called once the processor has been asked what it supports.
// Everything else stays in plain C++, so other architectures get the scalar kernels.
#include <atomic>

#include "../internal.h"

namespace {

// -1 until the first query. Detection is idempotent, so two threads racing on the first query
// store the same value and neither needs a lock.
std::atomic<int> g_detected{-1};
std::atomic<int> g_features{-1};
std::atomic<int> g_limit{vorlix::kSimdAvx2};

int detect() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  // The processor flags alone are not enough for AVX2: the operating system must also save the
  // wide registers, which libgcc's check includes.
  if (__builtin_cpu_supports("avx2")) return vorlix::kSimdAvx2;
  if (__builtin_cpu_supports("ssse3")) return vorlix::kSimdSsse3;
  return vorlix::kSimdSse2;
#else
  return vorlix::kSimdScalar;
#endif
}

int detect_features() {
  int features = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("pclmul")) features |= vorlix::kSimdPclmul;
  // The wide form is used with the AVX2 kernels only, whose check covers the wide registers.
  if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2"))
    features |= vorlix::kSimdVpclmul;
#endif
  return features;
}

}  // namespace

bool vorlix::simd_has(unsigned feature) {
  int features = g_features.load(std::memory_order_relaxed);
  if (features < 0) {
    features = detect_features();
    g_features.store(features, std::memory_order_relaxed);
  }
  return (unsigned(features) & feature) == feature;
}

int vorlix::simd_supported() {
  int level = g_detected.load(std::memory_order_relaxed);
  if (level < 0) {
    level = detect();
    g_detected.store(level, std::memory_order_relaxed);
  }
  return level;
}

int vorlix::simd_level() {
  int level = vorlix::simd_supported();
  int limit = g_limit.load(std::memory_order_relaxed);
  return level < limit ? level : limit;
}

int vorlix::simd_limit(int level) {
  if (level < vorlix::kSimdScalar) level = vorlix::kSimdScalar;
  if (level > vorlix::kSimdAvx2) level = vorlix::kSimdAvx2;
  return g_limit.exchange(level, std::memory_order_relaxed);
}
