// test_support.cpp: helpers shared by the tests.
#include "test_support.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifndef VORLIX_TEST_DATA_DIR
#error "VORLIX_TEST_DATA_DIR must name tests/data"
#endif

namespace vt {

namespace {

void mem_read(png_struct *png_ptr, uint8_t *data, uint32_t length) {
  auto *src = static_cast<MemSource *>(png_get_io_ptr(png_ptr));
  if (src->data.size() - src->pos < length) png_error(png_ptr, "Read Error");
  std::memcpy(data, src->data.data() + src->pos, length);
  src->pos += length;
}

void mem_write(png_struct *png_ptr, const uint8_t *data, uint32_t length) {
  auto *sink = static_cast<MemSink *>(png_get_io_ptr(png_ptr));
  sink->data.insert(sink->data.end(), data, data + length);
}

void mem_flush(png_struct *png_ptr) { static_cast<MemSink *>(png_get_io_ptr(png_ptr))->flushes++; }

}  // namespace

void attach_source(png_struct *png_ptr, MemSource *src) { png_set_read_fn(png_ptr, src, mem_read); }

void attach_sink(png_struct *png_ptr, MemSink *sink) {
  png_set_write_fn(png_ptr, sink, mem_write, mem_flush);
}

bool Messages::has_warning(const std::string &text) const {
  return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

void record_error(png_struct *png_ptr, const char *message) {
  static_cast<Messages *>(png_get_error_ptr(png_ptr))->errors.emplace_back(message);
}

void record_warning(png_struct *png_ptr, const char *message) {
  static_cast<Messages *>(png_get_error_ptr(png_ptr))->warnings.emplace_back(message);
}

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string suite_dir() { return std::string(VORLIX_TEST_DATA_DIR) + "/pngsuite"; }
std::string suite_png(const std::string &name) { return suite_dir() + "/png/" + name + ".png"; }
std::string suite_json(const std::string &name) { return suite_dir() + "/json/" + name + ".json"; }

std::vector<std::string> suite_names() {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(suite_dir() + "/png"))
    if (entry.path().extension() == ".png") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint32_t> read_json_samples(const std::string &path) {
  Bytes text = read_file(path);
  std::vector<uint32_t> samples;
  uint32_t value = 0;
  bool in_number = false;
  for (uint8_t c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      in_number = true;
    } else if (in_number) {
      samples.push_back(value);
      value = 0;
      in_number = false;
    }
  }
  if (in_number) samples.push_back(value);
  return samples;
}

Bytes zlib_compress(const Bytes &raw, int level) {
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  if (compress2(out.data(), &size, raw.data(), raw.size(), level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

uint32_t crc32_of(const Bytes &type_and_data) {
  return uint32_t(crc32(0, type_and_data.data(), uInt(type_and_data.size())));
}

PngBuilder &PngBuilder::sig() {
  static const uint8_t kSig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  out_.insert(out_.end(), kSig, kSig + 8);
  return *this;
}

PngBuilder &PngBuilder::raw(const Bytes &bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

PngBuilder &PngBuilder::chunk_with_length(const char *type, uint32_t length, const Bytes &data) {
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  raw(be32(length));
  raw(body);
  return raw(be32(crc32_of(body)));
}

PngBuilder &PngBuilder::chunk(const char *type, const Bytes &data) {
  return chunk_with_length(type, uint32_t(data.size()), data);
}

PngBuilder &PngBuilder::chunk(const char *type, const std::string &data) {
  return chunk(type, Bytes(data.begin(), data.end()));
}

PngBuilder &PngBuilder::chunk_bad_crc(const char *type, const Bytes &data) {
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  raw(be32(uint32_t(data.size())));
  raw(body);
  return raw(be32(crc32_of(body) + 1));
}

PngBuilder &PngBuilder::ihdr(uint32_t width, uint32_t height, int bit_depth, int color_type,
                             int interlace, int compression, int filter) {
  Bytes d = be32(width);
  Bytes h = be32(height);
  d.insert(d.end(), h.begin(), h.end());
  d.push_back(uint8_t(bit_depth));
  d.push_back(uint8_t(color_type));
  d.push_back(uint8_t(compression));
  d.push_back(uint8_t(filter));
  d.push_back(uint8_t(interlace));
  return chunk("IHDR", d);
}

PngBuilder &PngBuilder::idat_rows(const Bytes &filtered, int level) {
  return chunk("IDAT", zlib_compress(filtered, level));
}

PngBuilder &PngBuilder::iend() { return chunk("IEND", Bytes{}); }

}  // namespace vt
