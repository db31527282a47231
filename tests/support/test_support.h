// test_support.h: helpers shared by the tests: in-memory byte source and sink, message capture,
// a guarded call that receives the library's long jump, and a builder of chunk streams.
#ifndef VORLIX_TEST_SUPPORT_H
#define VORLIX_TEST_SUPPORT_H

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "vorlix.h"

namespace vt {

using Bytes = std::vector<uint8_t>;

// Reads `data` from `pos` on; running past the end is the fatal "Read Error".
struct MemSource {
  Bytes data;
  size_t pos = 0;
};
void attach_source(png_struct *png_ptr, MemSource *src);

// Collects everything written; counts flush calls.
struct MemSink {
  Bytes data;
  int flushes = 0;
};
void attach_sink(png_struct *png_ptr, MemSink *sink);

// Error and warning messages seen by a context. Install with png_set_error_fn(png, &msgs,
// vt::record_error, vt::record_warning) or by passing them to the create functions.
struct Messages {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  bool has_warning(const std::string &text) const;
};
void record_error(png_struct *png_ptr, const char *message);
void record_warning(png_struct *png_ptr, const char *message);

// Runs f() with the context's jump buffer armed. Returns true when f returned normally and false
// when the library long-jumped out of it. Objects with destructors must live outside f.
#define VT_GUARDED(png_ptr, ...) \
  (setjmp((png_ptr)->jmpbuf) == 0 ? ((__VA_ARGS__), true) : false)

template <class F>
bool guarded(png_struct *png_ptr, F &&f) {
  // The lambda's frames are skipped by the jump; it must not own destructible objects.
  if (setjmp(png_ptr->jmpbuf) != 0) return false;
  f();
  return true;
}

Bytes read_file(const std::string &path);
// Directory of the conformance images (tests/data/pngsuite/png) and their expected arrays.
std::string suite_dir();
std::string suite_png(const std::string &name);   // e.g. "basn0g01" -> ".../png/basn0g01.png"
std::string suite_json(const std::string &name);  // ".../json/basn0g01.json"
std::vector<std::string> suite_names();           // every conformance image, without extension
// The flat sample array of an expected-image JSON file.
std::vector<uint32_t> read_json_samples(const std::string &path);

// zlib-compresses `raw` (default level) into one zlib stream.
Bytes zlib_compress(const Bytes &raw, int level = 6);

// The zlib stream of `raw`, flushed but never finished: a decoder sees its data simply stop.
Bytes zlib_unfinished(const Bytes &raw, int level = 6);

// Builds PNG streams chunk by chunk with correct lengths and CRCs, or deliberately broken ones.
class PngBuilder {
 public:
  PngBuilder &sig();
  PngBuilder &raw(const Bytes &bytes);
  PngBuilder &chunk(const char *type, const Bytes &data);
  PngBuilder &chunk(const char *type, const std::string &data);
  // A chunk whose stored length is `length` regardless of the data that follows it.
  PngBuilder &chunk_with_length(const char *type, uint32_t length, const Bytes &data);
  // A chunk whose stored CRC is off by one.
  PngBuilder &chunk_bad_crc(const char *type, const Bytes &data);
  PngBuilder &ihdr(uint32_t width, uint32_t height, int bit_depth, int color_type,
                   int interlace = 0, int compression = 0, int filter = 0);
  // One IDAT holding the zlib stream of `filtered` (rows with their filter bytes).
  PngBuilder &idat_rows(const Bytes &filtered, int level = 6);
  PngBuilder &iend();
  const Bytes &bytes() const { return out_; }

 private:
  Bytes out_;
};

// A zlib stream written by hand with deflate's fixed Huffman codes, for streams that zlib's own
// compressor never makes, such as a match that reaches before the start of the data.
class FixedDeflate {
 public:
  FixedDeflate &literal(uint8_t byte);
  FixedDeflate &literals(const Bytes &bytes);
  // A match of `length` (3..258) bytes `distance` (1..32768) bytes back.
  FixedDeflate &match(uint32_t length, uint32_t distance);
  // Codes the format leaves unused: literal/length 286 or 287, or a match with distance code 30.
  FixedDeflate &unused_length_code();
  FixedDeflate &unused_distance_code();
  // Ends the (single, final) block: the zlib header, the block and the Adler-32 of `checked`.
  Bytes zlib(const Bytes &checked);

 private:
  void bits(uint32_t value, int count);  // least significant bit first
  void code(uint32_t code, int length);  // a Huffman code, most significant bit first
  void symbol(uint32_t lit_len);
  Bytes out_;
  uint32_t acc_ = 0;
  int used_ = 0;
  bool started_ = false;
};

// Every IDAT chunk of a PNG stream, concatenated: the zlib stream of its image.
Bytes idat_stream(const Bytes &png);

Bytes be32(uint32_t v);
Bytes be16(uint32_t v);
uint32_t crc32_of(const Bytes &type_and_data);

}  // namespace vt

#endif
