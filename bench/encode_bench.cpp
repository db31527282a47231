// Encoding speed over the benchmark images: each image's pixels are read once, in the file's
// layout, before timing starts; the timed loop only encodes them (default settings: the
// default filters and compression for the image's colour type and depth) into memory.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// Registers a benchmark per .png file at start-up; each one decodes its image once through load
// and then calls encode repeatedly on the result. Both directions use memory callbacks: read_mem
// consumes a Source, write_mem appends to the output vector. A Pixels carries everything encode
// needs, but its rows point into its own data, so it must not be copied or have data resized
// between the two calls. Library errors jump back to the setjmp in load or encode, which free
// their structs and return false or 0.
struct Pixels {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  uint32_t rowbytes = 0;
  std::vector<png_color> palette;
  std::vector<uint8_t> data;
  std::vector<uint8_t *> rows;
};

struct Source {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

void read_mem(png_struct *png_ptr, uint8_t *data, uint32_t length) {
  auto *src = static_cast<Source *>(png_get_io_ptr(png_ptr));
  // Comparing with the bytes left avoids a sum that could overflow; png_error does not return, so
  // a short source is never copied from.
  if (src->bytes.size() - src->pos < length) png_error(png_ptr, "Read Error");
  std::memcpy(data, src->bytes.data() + src->pos, length);
  src->pos += length;
}

void write_mem(png_struct *png_ptr, const uint8_t *data, uint32_t length) {
  auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png_ptr));
  out->insert(out->end(), data, data + length);
}

// Nothing to flush, as write_mem has already stored the bytes in the vector.
void no_flush(png_struct *) {}

// A file that cannot be opened gives an empty vector, just as an empty file does; load rejects
// both.
std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> bytes;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
    std::fclose(f);
  }
  return bytes;
}

// Reads an image into the file's layout with the library's decoder (outside the timing).
bool load(const std::string &path, Pixels &px) {
  Source src;
  src.bytes = read_file(path);
  if (src.bytes.empty()) return false;
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  png_info *info = png_create_info_struct(png);
  // Set after both structs exist, so the error path can free them, and before the first call that
  // reads data.
  if (setjmp(png->jmpbuf)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, read_mem);
  png_read_info(png, info);
  px.width = info->width;
  px.height = info->height;
  px.bit_depth = info->bit_depth;
  px.color_type = info->color_type;
  // No transformations are requested, so this is the packed size of the file's own layout: a row
  // of 100 one-bit grey pixels takes 13 bytes.
  px.rowbytes = info->rowbytes;
  // Copied, because px must keep the palette after info is destroyed.
  if (info->palette != nullptr)
    px.palette.assign(info->palette, info->palette + info->num_palette);
  px.data.resize(size_t(px.rowbytes) * px.height);
  px.rows.resize(px.height);
  // The pointers are taken after data has its final size, since a resize may move the storage.
  for (uint32_t y = 0; y < px.height; ++y) px.rows[y] = px.data.data() + size_t(y) * px.rowbytes;
  png_read_image(png, px.rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

size_t encode(Pixels &px, std::vector<uint8_t> &out) {
  // clear keeps the capacity, so later iterations reuse the memory reserved in BM_Encode.
  out.clear();
  png_struct *png = png_create_write_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  png_info *info = png_create_info_struct(png);
  if (setjmp(png->jmpbuf)) {
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  png_set_write_fn(png, &out, write_mem, no_flush);
  info->width = px.width;
  info->height = px.height;
  info->bit_depth = uint8_t(px.bit_depth);
  info->color_type = uint8_t(px.color_type);
  if (!px.palette.empty()) {
    info->valid |= PNG_INFO_PLTE;
    // info borrows px's palette, which therefore has to stay in place until the write is finished.
    info->palette = px.palette.data();
    info->num_palette = uint16_t(px.palette.size());
  }
  png_write_info(png, info);
  png_write_image(png, px.rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out.size();
}

void BM_Encode(benchmark::State &state, std::string path) {
  Pixels px;
  if (!load(path, px)) {
    state.SkipWithError("cannot read the image");
    return;
  }
  std::vector<uint8_t> out;
  // Leaves room for data that does not compress, so that growing the vector stays out of the
  // timing: 1,000,000 pixel bytes reserve 1,129,096.
  out.reserve(px.data.size() + px.data.size() / 8 + 4096);
  size_t size = 0;
  for (auto _ : state) {
    size = encode(px, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (size == 0) state.SkipWithError("encoding failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.data.size()));
  state.counters["pixels"] = double(uint64_t(px.width) * px.height);
  // Encoded over raw size, so smaller is better: 250,000 bytes from 1,000,000 give 0.25.
  state.counters["ratio"] = px.data.empty() ? 0.0 : double(size) / double(px.data.size());
}

// One benchmark per image of bench/data, registered before the library's main runs them.
int register_images() {
  std::vector<std::string> paths;
  for (const auto &e : std::filesystem::directory_iterator(VORLIX_BENCH_DATA_DIR))
    if (e.path().extension() == ".png") paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  for (const std::string &p : paths)
    benchmark::RegisterBenchmark(("BM_Encode/" + std::filesystem::path(p).stem().string()).c_str(),
                                 BM_Encode, p)
        ->Unit(benchmark::kMillisecond);
  return 0;
}

const int registered = register_images();

}  // namespace
