// fuzz_replay_test.cpp: runs every committed fuzz input (fuzz/corpus and fuzz/regressions)
// through its target in the ordinary test builds, so that a regression on a known input fails
// here too, under the AddressSanitizer build as well as the plain one. Each target runs with the
// row kernels at the processor's best level, capped at SSE2 and capped at scalar, so that hostile
// input reaches every kernel and not only the fastest one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "kernel_test_support.h"
#include "test_support.h"

#ifndef VORLIX_FUZZ_DIR
#error "VORLIX_FUZZ_DIR must name fuzz/"
#endif

namespace {

using Target = int (*)(const uint8_t *, size_t);

struct Case {
  const char *name;
  Target run;
  int level;  // PNG_SIMD_*: the cap on the row kernels
};

std::vector<std::string> inputs_of(const std::string &target) {
  std::vector<std::string> files;
  for (const char *kind : {"corpus", "regressions"}) {
    std::filesystem::path dir = std::filesystem::path(VORLIX_FUZZ_DIR) / kind / target;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name << ' ' << kt::level_name(c.level); }

class FuzzReplay : public testing::TestWithParam<Case> {};

TEST_P(FuzzReplay, EveryCommittedInputRunsClean) {
  const Case &c = GetParam();
  if (c.level > vorlix::simd_supported()) GTEST_SKIP() << "the processor lacks this level";
  kt::LevelCap cap(c.level);
  std::vector<std::string> files = inputs_of(c.name);
  ASSERT_FALSE(files.empty()) << "no committed inputs for " << c.name;
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    vt::Bytes data = vt::read_file(file);
    // A finding aborts or trips a sanitizer; the file name is in the trace of the last input.
    c.run(data.data(), data.size());
  }
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (int level : {vorlix::kSimdAvx2, vorlix::kSimdSse2, vorlix::kSimdScalar})
    for (Case c : {Case{"read", vfuzz::fuzz_read, 0}, Case{"roundtrip", vfuzz::fuzz_roundtrip, 0},
                   Case{"write", vfuzz::fuzz_write, 0}, Case{"inflate", vfuzz::fuzz_inflate, 0}}) {
      c.level = level;
      out.push_back(c);
    }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name) + "_" +
                                  kt::level_name(info.param.level);
                         });

}  // namespace
