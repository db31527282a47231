// decode_bench.cpp: whole-image decode of every image in bench/data, in the file's own layout,
// through png_read_image from memory. Reports bytes of decoded pixels per second.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vorlix.h"

namespace {

// Registers a benchmark for each .png file in the data directory during static initialisation. A
// benchmark loads its file once, untimed, then decodes it from memory with a new read struct per
// iteration, so creating and destroying the struct is part of the time. Source is the I/O pointer
// from which read_mem copies, and it borrows the file bytes. pixels and rows outlive the
// iterations, so their allocation falls on the first.
struct Source {
  const std::vector<uint8_t> *data;
  size_t pos;
};

void read_mem(png_struct *png, uint8_t *out, uint32_t length) {
  auto *src = static_cast<Source *>(png_get_io_ptr(png));
  // pos never passes the size, so the subtraction cannot wrap. png_error does not return, which
  // keeps the memcpy within the data.
  if (src->data->size() - src->pos < length) png_error(png, "Read Error");
  std::memcpy(out, src->data->data() + src->pos, length);
  src->pos += length;
}

// Swallows warnings, so that printing them does not disturb the timing.
void quiet(png_struct *, const char *) {}

// Decodes one file; returns the number of pixel bytes delivered, or 0 on a fatal error.
uint64_t decode(const std::vector<uint8_t> &file, std::vector<uint8_t> &pixels,
                std::vector<uint8_t *> &rows) {
  Source src{&file, 0};
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, quiet);
  png_info *info = png_create_info_struct(png);
  png_set_read_fn(png, &src, read_mem);
  uint64_t bytes = 0;
  if (setjmp(png->jmpbuf) == 0) {
    png_read_info(png, info);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    bytes = uint64_t(info->rowbytes) * info->height;
    if (pixels.size() < bytes) pixels.resize(bytes);
    rows.resize(info->height);
    for (uint32_t y = 0; y < info->height; ++y)
      rows[y] = pixels.data() + size_t(y) * info->rowbytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
  } else {
    // bytes changed after setjmp, so its value is indeterminate after a jump back until it is set
    // here.
    bytes = 0;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return bytes;
}

void BM_Decode(benchmark::State &state, const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  std::vector<uint8_t> pixels;
  std::vector<uint8_t *> rows;
  uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = decode(file, pixels, rows);
    benchmark::DoNotOptimize(pixels.data());
    if (bytes == 0) {
      state.SkipWithError("decode failed");
      // SkipWithError does not leave a range-based loop by itself.
      break;
    }
  }
  state.SetBytesProcessed(int64_t(bytes) * int64_t(state.iterations()));
  state.counters["file_KiB"] = double(file.size()) / 1024.0;
}

// One benchmark per image, registered at start-up from the data directory.
const bool registered = [] {
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(VORLIX_BENCH_DATA_DIR))
    if (e.path().extension() == ".png") files.push_back(e.path());
  // Directory order is unspecified; sorting keeps the report order stable.
  std::sort(files.begin(), files.end());
  for (const auto &p : files)
    benchmark::RegisterBenchmark(("BM_Decode/" + p.stem().string()).c_str(), BM_Decode, p.string())
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
