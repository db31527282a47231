// The check that lets libdeflate's result stand for zlib's (vorlix::zlib_agrees), on the image
// data of every image in bench/data, next to libdeflate's inflate of the same data: what the
// whole-image reader spends on each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef VORLIX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "internal.h"

namespace {

struct Sample {
  std::string name;
  std::vector<uint8_t> stream;  // the IDAT chunks' data
  std::vector<uint8_t> data;    // what it inflates to
};

uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Joins the data of all IDAT chunks, because one zlib stream may be split across several. The walk
// starts past the 8-byte signature and steps by 12 bytes (length, type, CRC) plus the data.
// Neither signature nor CRC is checked.
std::vector<uint8_t> idat_data(const std::vector<uint8_t> &file) {
  std::vector<uint8_t> out;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t len = be32(&file[at]);
    // Added in 64 bits, so a length near 2^32 cannot wrap. A chunk that runs past the end stops
    // the walk and keeps what was gathered.
    if (at + 12 + uint64_t(len) > file.size()) break;
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
      out.insert(out.end(), file.begin() + long(at + 8), file.begin() + long(at + 8 + len));
    at += 12 + len;
  }
  return out;
}

#ifdef VORLIX_HAVE_LIBDEFLATE
std::vector<Sample> load() {
  std::vector<Sample> out;
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  for (const auto &e : std::filesystem::directory_iterator(VORLIX_BENCH_DATA_DIR)) {
    if (e.path().extension() != ".png") continue;
    std::FILE *f = std::fopen(e.path().c_str(), "rb");
    if (f == nullptr) continue;
    std::vector<uint8_t> file;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + n);
    std::fclose(f);
    Sample s{e.path().stem().string(), idat_data(file), {}};
    // Deflate expands by at most about 1032 to 1, so this always has room: a 1000-byte stream gets
    // 1,101,024 bytes.
    std::vector<uint8_t> out_buf(s.stream.size() * 1100 + 1024);
    size_t produced = 0;
    if (libdeflate_zlib_decompress(d, s.stream.data(), s.stream.size(), out_buf.data(),
                                   out_buf.size(), &produced) != LIBDEFLATE_SUCCESS)
      continue;
    // Cut to the real length, since both benchmarks take the expected size and the byte count from
    // it.
    out_buf.resize(produced);
    s.data = std::move(out_buf);
    out.push_back(std::move(s));
  }
  libdeflate_free_decompressor(d);
  return out;
}

const std::vector<Sample> &samples() {
  // Loaded once, on the first call, so an index given out at registration keeps naming the same
  // sample.
  static const std::vector<Sample> s = load();
  return s;
}

void BM_Verdict(benchmark::State &state, size_t index) {
  const Sample &s = samples()[index];
  for (auto _ : state) {
    bool ok = vorlix::zlib_agrees(s.stream.data(), s.stream.size(), s.data.data(), s.data.size());
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("refused");
  }
  // Counts inflated bytes, as BM_Libdeflate does, so the two rates compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.data.size()));
}

void BM_Libdeflate(benchmark::State &state, size_t index) {
  const Sample &s = samples()[index];
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  // Allocated before the loop, so the timing covers inflation alone.
  std::vector<uint8_t> out(s.data.size());
  for (auto _ : state) {
    size_t produced = 0;
    libdeflate_zlib_decompress(d, s.stream.data(), s.stream.size(), out.data(), out.size(),
                               &produced);
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.data.size()));
}

// The initializer runs the registration as a side effect, during static initialization, so the
// images are read and inflated before any timing starts.
const bool registered = [] {
  for (size_t i = 0; i < samples().size(); ++i) {
    benchmark::RegisterBenchmark(("BM_Verdict/" + samples()[i].name).c_str(), BM_Verdict, i);
    benchmark::RegisterBenchmark(("BM_Libdeflate/" + samples()[i].name).c_str(), BM_Libdeflate, i);
  }
  return true;
}();
#endif

}  // namespace
