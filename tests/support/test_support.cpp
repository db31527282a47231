// test_support.cpp: helpers shared by the tests.
#include "test_support.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "internal.h"

#ifndef VORLIX_TEST_DATA_DIR
#error "VORLIX_TEST_DATA_DIR must name tests/data"
#endif

namespace vt {

namespace {

// With VORLIX_INFLATE_CAREFUL=1 in the environment (the test stage "careful"), the library's
// inflater runs its careful loop alone in every test: the fast loop's off switch, set before any
// test runs.
const bool kCarefulInflater = [] {
  const char *careful = std::getenv("VORLIX_INFLATE_CAREFUL");
  // Only the first character counts, so "10" switches the fast loop off as well. An unset or
  // different value leaves the library's default alone.
  if (careful != nullptr && careful[0] == '1') vorlix::inflater_fast_loop(false);
  return true;
}();

// Installed by attach_source, whose MemSource must outlive the reads, since the context holds only
// a pointer to it.
void mem_read(png_struct *png_ptr, uint8_t *data, uint32_t length) {
  auto *src = static_cast<MemSource *>(png_get_io_ptr(png_ptr));
  // Compares with what is left rather than adding length to pos, so the sum cannot wrap. pos moves
  // only after this check and so never passes the end, which keeps the subtraction from wrapping.
  // png_error does not return, so a short read copies nothing.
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
  // Matches the whole message, not a part of it.
  return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

void record_error(png_struct *png_ptr, const char *message) {
  // Copies the text, so the message buffer may be reused afterwards. The context's error pointer
  // must be a Messages.
  static_cast<Messages *>(png_get_error_ptr(png_ptr))->errors.emplace_back(message);
}

void record_warning(png_struct *png_ptr, const char *message) {
  static_cast<Messages *>(png_get_error_ptr(png_ptr))->warnings.emplace_back(message);
}

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  // Stream buffer iterators take the bytes raw, whereas istream_iterator would skip whitespace.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string suite_dir() { return VORLIX_TEST_DATA_DIR "/pngsuite"; }
std::string suite_png(const std::string &name) { return suite_dir() + "/png/" + name + ".png"; }
std::string suite_json(const std::string &name) { return suite_dir() + "/json/" + name + ".json"; }

std::vector<std::string> suite_names() {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(VORLIX_TEST_DATA_DIR "/pngsuite/png"))
    if (entry.path().extension() == ".png") names.push_back(entry.path().stem().string());
  // Directory order is unspecified; sorting gives each run the same order.
  std::sort(names.begin(), names.end());
  return names;
}

// Not a JSON parser: each run of digits is a sample and any other byte ends it, so "[12, 0,255]"
// gives 12, 0 and 255. A sign or decimal point is a separator too, and digits inside a key would
// be taken as a sample.
std::vector<uint32_t> read_json_samples(const std::string &path) {
  Bytes text = read_file(path);
  std::vector<uint32_t> samples;
  uint32_t value = 0;
  bool in_number = false;
  for (uint8_t c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      // A flag rather than a test of value, because 0 is a valid sample.
      in_number = true;
    } else if (in_number) {
      samples.push_back(value);
      value = 0;
      in_number = false;
    }
  }
  // Keeps a number that runs up to the end of the file.
  if (in_number) samples.push_back(value);
  return samples;
}

Bytes zlib_compress(const Bytes &raw, int level) {
  // The worst-case size going in; compress2 replaces it with the size used, to which the buffer is
  // then cut.
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  if (compress2(out.data(), &size, raw.data(), raw.size(), level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

Bytes zlib_unfinished(const Bytes &raw, int level) {
  z_stream zs{};
  if (deflateInit(&zs, level) != Z_OK) throw std::runtime_error("deflateInit failed");
  Bytes out(raw.size() + 64);
  zs.next_in = const_cast<uint8_t *>(raw.data());
  zs.avail_in = uInt(raw.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  // A sync flush puts out all pending data up to a byte boundary, but writes no final block and no
  // Adler-32.
  const int rc = deflate(&zs, Z_SYNC_FLUSH);
  const size_t used = out.size() - zs.avail_out;
  deflateEnd(&zs);
  // Checked after deflateEnd, so the throw leaks no zlib state. Input left over means that the
  // output buffer filled first.
  if (rc != Z_OK || zs.avail_in != 0) throw std::runtime_error("deflate failed");
  out.resize(used);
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
  // Room first: inlined into a caller's fresh builder, GCC 12 takes the growing insert into an
  // empty vector for an overflow.
  out_.reserve(out_.size() + 8);
  out_.insert(out_.end(), kSig, kSig + 8);
  return *this;
}

PngBuilder &PngBuilder::raw(const Bytes &bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

// The CRC covers type and data but not the length field, so it stays correct even when length is
// false. type must hold at least four characters.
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
  // Adding one wraps modulo 2^32, so the stored CRC differs from the right one for any data.
  return raw(be32(crc32_of(body) + 1));
}

// Nothing is validated, so tests can write illegal headers. Interlace is stored last although it
// comes before compression and filter in the arguments.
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

// Bytes is spelled out because bare braces would fit both chunk overloads.
PngBuilder &PngBuilder::iend() { return chunk("IEND", Bytes{}); }

// Fills each byte from its lowest bit and leaves 0 to 7 bits pending between calls. The block
// header, bits(1, 1) then bits(1, 2), leaves acc_ at 3 and used_ at 3. A count of 0 writes
// nothing, which match relies on for codes without extra bits.
void FixedDeflate::bits(uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    acc_ |= ((value >> i) & 1u) << used_;
    if (++used_ == 8) {
      out_.push_back(uint8_t(acc_));
      acc_ = 0;
      used_ = 0;
    }
  }
}

void FixedDeflate::code(uint32_t value, int length) {
  for (int i = length - 1; i >= 0; --i) bits((value >> i) & 1u, 1);
}

// Writes the block header before the first symbol, then picks the code by range: literal 65
// becomes 0x30 + 65 = 0x71 in 8 bits, and end of block, 256, becomes seven zero bits.
void FixedDeflate::symbol(uint32_t v) {
  if (!started_) {
    bits(1, 1);  // the final block
    bits(1, 2);  // fixed Huffman codes
    started_ = true;
  }
  if (v < 144)
    code(0x30 + v, 8);
  else if (v < 256)
    code(0x190 + (v - 144), 9);
  else if (v < 280)
    code(v - 256, 7);
  else
    code(0xc0 + (v - 280), 8);
}

FixedDeflate &FixedDeflate::literal(uint8_t byte) {
  symbol(byte);
  return *this;
}

FixedDeflate &FixedDeflate::literals(const Bytes &bytes) {
  for (uint8_t b : bytes) symbol(b);
  return *this;
}

FixedDeflate &FixedDeflate::match(uint32_t length, uint32_t distance) {
  static const uint32_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const int kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  // Finds the largest base not above length, which must be at least 3 or the walk leaves the
  // table. Length 20 stops at base 19, index 12: symbol 269, then 1 in two extra bits. Starting at
  // the top gives 258 its own code.
  int l = 28;
  while (kLenBase[l] > length) --l;
  symbol(257 + uint32_t(l));
  bits(length - kLenBase[l], kLenExtra[l]);
  // Distance codes: 0..3 stand for 1..4; after that each pair doubles the range.
  uint32_t d = 0, base = 1;
  int extra = 0;
  // The ranges rise without gaps, so the first whose end lies beyond distance holds it. Distance
  // 100 passes code 12 (65 to 96) and stops at 13 (97 to 128), leaving 3 for five extra bits.
  // Distance is not compared with the bytes written so far, so a match may reach before the start
  // of the data.
  for (d = 0; d < 30; ++d) {
    extra = d < 4 ? 0 : int(d / 2) - 1;
    base = d < 4 ? d + 1 : (1u << (d / 2)) + (d & 1) * (1u << (d / 2 - 1)) + 1;
    if (distance < base + (1u << extra)) break;
  }
  code(d, 5);
  bits(distance - base, extra);
  return *this;
}

FixedDeflate &FixedDeflate::unused_length_code() {
  symbol(286);
  return *this;
}

FixedDeflate &FixedDeflate::unused_distance_code() {
  // Symbol 257 is a match of length 3 without extra bits, so the distance code must follow
  // directly.
  symbol(257);
  code(30, 5);
  return *this;
}

// Call it last, and once: the end code stays in out_. The class does not track decoded output, so
// the caller passes the bytes to checksum, with matches expanded.
Bytes FixedDeflate::zlib(const Bytes &checked) {
  symbol(256);
  // With no bits pending, the padding would add a whole zero byte before the checksum.
  if (used_ != 0) bits(0, 8 - used_);
  Bytes z;
  z.reserve(2 + out_.size() + 4);
  z.push_back(0x78);
  z.push_back(0x01);
  z.insert(z.end(), out_.begin(), out_.end());
  Bytes adler = be32(uint32_t(adler32(1, checked.data(), uInt(checked.size()))));
  z.insert(z.end(), adler.begin(), adler.end());
  return z;
}

Bytes idat_stream(const Bytes &png) {
  Bytes out;
  // Starts after the 8-byte signature; 12 is a chunk's length, type and CRC fields together.
  for (size_t pos = 8; pos + 12 <= png.size();) {
    uint32_t length = uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 |
                      uint32_t(png[pos + 2]) << 8 | png[pos + 3];
    // The loop condition keeps this subtraction from wrapping. A chunk that runs past the end
    // stops the walk, and the data gathered so far is returned. CRCs are not checked.
    if (length > png.size() - pos - 12) break;
    if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0)
      out.insert(out.end(), png.begin() + long(pos + 8), png.begin() + long(pos + 8 + length));
    pos += 12 + length;
  }
  return out;
}

}  // namespace vt
