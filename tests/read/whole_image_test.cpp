// png_read_image takes whole non-interlaced images in one inflate pass; whatever the stream
// holds, the outcome must be the one that reading the same rows one by one gives: the same
// pixels, or the same first error and the same warnings.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "decode_util.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// Decodes the same file both ways and compares the results. Pixels count only when both reads
// succeed; a failed read is judged by its error and warnings.
void expect_same_outcome(const Bytes &file, uint32_t requests, const std::string &what) {
  dt::Result whole = dt::decode(file, requests, dt::Pull::kImage);
  dt::Result rows = dt::decode(file, requests, dt::Pull::kRowByRow);
  SCOPED_TRACE(what);
  // A fatal assertion returns from this helper only, so a caller's loop still goes on to its next
  // file or cut.
  ASSERT_EQ(whole.ok, rows.ok) << "whole: " << whole.error << " / rows: " << rows.error;
  EXPECT_EQ(whole.error, rows.error);
  EXPECT_EQ(whole.warnings, rows.warnings);
  if (whole.ok) {
    EXPECT_EQ(whole.rows, rows.rows);
    EXPECT_EQ(whole.end_info.num_text, rows.end_info.num_text);
  }
}

TEST(WholeImage, ConformanceImagesMatchRowByRow) {
  const uint32_t request_sets[] = {0, dt::kExpand | dt::kGrayToRgb | dt::kStrip16 | dt::kFillerAfter,
                                   dt::kGamma | dt::kExpand};
  for (const std::string &name : vt::suite_names())
    for (uint32_t requests : request_sets)
      expect_same_outcome(vt::read_file(vt::suite_png(name)), requests,
                          name + " requests " + std::to_string(requests));
}

// A 13 x 9 RGB image whose rows use every filter type.
Bytes filtered_rows(uint32_t rows = 9) {
  Bytes raw;
  for (uint32_t y = 0; y < rows; ++y) {
    // Nine rows get filter bytes 0 to 4 and then 0 to 3, so each type occurs. The bytes after it
    // are arbitrary filtered values, wrapping at 256; no filter is applied here.
    raw.push_back(uint8_t(y % 5));
    for (uint32_t i = 0; i < 13 * 3; ++i) raw.push_back(uint8_t(i * 7 + y * 31));
  }
  return raw;
}

Bytes zlib_stream(const Bytes &raw, int window_bits = 15, const Bytes *dictionary = nullptr) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  if (dictionary) deflateSetDictionary(&z, dictionary->data(), uInt(dictionary->size()));
  // deflateBound depends on the settings given to deflateInit2, so it comes after it. The single
  // Z_FINISH call below needs room for the whole stream.
  Bytes out(deflateBound(&z, uLong(raw.size())) + 16);
  z.next_in = const_cast<uint8_t *>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  size_t produced = size_t(z.total_out);
  deflateEnd(&z);
  return Bytes(out.data(), out.data() + std::min(produced, out.size()));
}

// The stream in IDAT chunks of `piece` bytes (the last may be shorter), then IEND.
Bytes png_with(const Bytes &stream, size_t piece = 0, bool bad_first_crc = false) {
  vt::PngBuilder b;
  b.sig().ihdr(13, 9, 8, 2);
  // A piece of 0 puts the whole stream in one chunk. An empty stream yields no IDAT chunk at all,
  // because the loop never runs.
  if (piece == 0) piece = stream.size() ? stream.size() : 1;
  bool first = true;
  for (size_t pos = 0; pos < stream.size(); pos += piece) {
    size_t end = std::min(stream.size(), pos + piece);
    Bytes part(stream.data() + pos, stream.data() + end);
    // The CRC is spoiled only if more data follows, so the flag does nothing for a stream that
    // fits in one chunk.
    if (first && bad_first_crc && pos + piece < stream.size())
      b.chunk_bad_crc("IDAT", part);
    else
      b.chunk("IDAT", part);
    first = false;
  }
  b.iend();
  return b.bytes();
}

TEST(WholeImage, DamagedStreamsFailAsRowByRow) {
  Bytes stream = zlib_stream(filtered_rows());
  expect_same_outcome(png_with(stream), 0, "intact");
  expect_same_outcome(png_with(stream, 1), 0, "one-byte IDAT chunks");
  expect_same_outcome(png_with(stream, 7, true), 0, "bad CRC on the first IDAT chunk");
  // The cuts run from no IDAT at all to a stream lacking just the last byte of its Adler-32.
  for (size_t cut = 0; cut < stream.size(); ++cut)
    expect_same_outcome(png_with(Bytes(stream.data(), stream.data() + cut)), 0,
                        "stream cut at " + std::to_string(cut));
  Bytes garbage = stream;
  for (uint8_t extra_byte : {1, 2, 3}) garbage.push_back(extra_byte);
  expect_same_outcome(png_with(garbage), 0, "bytes after the stream");
  Bytes bad_adler = stream;
  // Only the checksum's last byte changes, so every row still inflates before the mismatch shows.
  bad_adler.back() ^= 1;
  expect_same_outcome(png_with(bad_adler), 0, "wrong Adler-32");
  // Eight rows make 320 bytes where the 9-row image needs 360; ten rows make 400.
  expect_same_outcome(png_with(zlib_stream(filtered_rows(8))), 0, "a row short");
  expect_same_outcome(png_with(zlib_stream(filtered_rows(10))), 0, "a row too many");
  Bytes bad_filter = filtered_rows();
  // A row is 1 + 39 = 40 bytes, so offset 160 is the filter byte of row 4, and 5 is just past the
  // last defined type.
  bad_filter[40 * 4] = 5;
  expect_same_outcome(png_with(zlib_stream(bad_filter)), 0, "filter type 5");
  expect_same_outcome(png_with(zlib_stream(filtered_rows(), 9)), 0, "a 512-byte window");
  Bytes dictionary = {1, 2, 3, 4};
  expect_same_outcome(png_with(zlib_stream(filtered_rows(), 15, &dictionary)), 0,
                      "a preset dictionary");
  Bytes bad_header = stream;
  // The two header bytes, read as a 16-bit number, must be a multiple of 31; flipping the lowest
  // bit changes that number by one.
  bad_header[1] ^= 1;
  expect_same_outcome(png_with(bad_header), 0, "bad zlib header check");
  Bytes corrupt = stream;
  corrupt[stream.size() / 2] ^= 0x55;
  expect_same_outcome(png_with(corrupt), 0, "corrupt deflate data");
  // Data in a further IDAT chunk after the one that ends the stream.
  vt::PngBuilder extra;
  // Here the spare byte has a chunk of its own, while the garbage above shares the chunk that ends
  // the stream.
  extra.sig().ihdr(13, 9, 8, 2).chunk("IDAT", stream).chunk("IDAT", Bytes{0}).iend();
  expect_same_outcome(extra.bytes(), 0, "an IDAT chunk after the stream");
}

}  // namespace
