// stream_faults_test.cpp: damaged image data read whole and row by row: the same failure at the
// same row, the same warnings, and no byte the stream did not produce.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "decode_util.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// Rows of `bytes` bytes, filter type None, with data that compresses a little.
Bytes rows_of(uint32_t rows, uint32_t bytes) {
  Bytes out;
  for (uint32_t y = 0; y < rows; ++y) {
    out.push_back(0);
    for (uint32_t i = 0; i < bytes; ++i) out.push_back(uint8_t((i / 4) * 29 + y * 7));
  }
  return out;
}

// The stream in IDAT chunks starting at the offsets `cuts`.
Bytes file_of(uint32_t width, uint32_t height, int depth, int color_type, const Bytes &stream,
              std::vector<size_t> cuts, int bad_crc = -1, int long_chunk = -1) {
  vt::PngBuilder b;
  b.sig().ihdr(width, height, depth, color_type);
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(stream.size());
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    Bytes part(stream.begin() + long(cuts[i]), stream.begin() + long(cuts[i + 1]));
    if (int(i) == bad_crc)
      b.chunk_bad_crc("IDAT", part);
    else if (int(i) == long_chunk)
      b.chunk_with_length("IDAT", 0x80000000u, part);
    else
      b.chunk("IDAT", part);
  }
  return b.iend().bytes();
}

struct Expected {
  std::string error;
  std::vector<std::string> warnings;
};

// Both ways of reading give the same failure, warnings and rows; with `want`, that outcome.
void expect_both(const Bytes &file, const Expected *want, const std::string &what) {
  SCOPED_TRACE(what);
  const dt::Result whole = dt::decode(file, 0, dt::Pull::kImage);
  const dt::Result rows = dt::decode(file, 0, dt::Pull::kRowByRow);
  if (want != nullptr) {
    EXPECT_EQ(rows.error, want->error);
    EXPECT_EQ(rows.warnings, want->warnings);
  }
  EXPECT_EQ(whole.error, rows.error);
  EXPECT_EQ(whole.warnings, rows.warnings);
  EXPECT_EQ(whole.rows, rows.rows);
}

void expect_both(const Bytes &file, const Expected &want, const std::string &what) {
  expect_both(file, &want, what);
}

TEST(StreamFaults, MatchBeforeTheStartOfTheData) {
  // 300 x 2 grey over two IDAT chunks: row 0 in literals, then 100 literals of row 1 and a
  // 200-byte match reaching 600 bytes back, before the start of the data (but not twice as far
  // back as the data reaches).
  const Bytes raw = rows_of(2, 300);
  vt::FixedDeflate d;
  d.literals(Bytes(raw.begin(), raw.begin() + 402)).match(200, 600);
  const Bytes stream = d.zlib(raw);
  const Bytes file = file_of(300, 2, 8, PNG_COLOR_TYPE_GRAY, stream, {stream.size() / 2});
  expect_both(file, {"invalid distance too far back", {}}, "match before the start");
  const dt::Result whole = dt::decode(file, 0, dt::Pull::kImage);
  ASSERT_EQ(whole.rows.size(), 2u);
  EXPECT_EQ(whole.rows[0], Bytes(raw.begin() + 1, raw.begin() + 301));
  EXPECT_EQ(whole.rows[1], Bytes(300, 0));
}

TEST(StreamFaults, LaterIdatLengthAbove2GiB) {
  const Bytes stream = vt::zlib_compress(rows_of(9, 39));
  expect_both(file_of(13, 9, 8, PNG_COLOR_TYPE_RGB, stream, {20}, -1, 1),
              {"Invalid chunk length", {}}, "second IDAT of 2^31 bytes");
}

TEST(StreamFaults, SameFailureWhicheverWayTheImageIsRead) {
  {
    // The last row has filter type 5 and the Adler-32 is wrong: zlib's verdict on the stream
    // comes first, while the last row's call is still under way.
    Bytes raw = rows_of(9, 39);
    raw[8 * 40] = 5;
    Bytes stream = vt::zlib_compress(raw);
    stream.back() ^= 1;
    expect_both(file_of(13, 9, 8, PNG_COLOR_TYPE_RGB, stream, {}), {"incorrect data check", {}},
                "bad last row and Adler-32");
  }
  {
    // A stored stream of exactly 8192 bytes, one zbuf piece, and a stray byte after it in the
    // same chunk.
    Bytes stream = vt::zlib_compress(rows_of(909, 8), 0);
    ASSERT_EQ(stream.size(), 8192u);
    stream.push_back(0);
    expect_both(file_of(8, 909, 8, PNG_COLOR_TYPE_GRAY, stream, {}), {"Extra compressed data", {}},
                "stray byte after 8192");
  }
  {
    // The Adler-32 alone in a second chunk: the first chunk's bad CRC is found while draining,
    // once every row is complete, and is only a warning then.
    const Bytes stream = vt::zlib_compress(rows_of(9, 39));
    expect_both(file_of(13, 9, 8, PNG_COLOR_TYPE_RGB, stream, {stream.size() - 4}, 0),
                {"", {"Bad CRC value"}}, "bad CRC while draining");
  }
  {
    // A bad CRC at a chunk boundary that rows still in zlib's window have not reached: the same
    // rows are handed over before the failure.
    const Bytes stream = vt::zlib_compress(rows_of(40, 39));
    for (size_t cut = 1; cut < stream.size(); cut += 7)
      expect_both(file_of(13, 40, 8, PNG_COLOR_TYPE_RGB, stream, {cut}, 0), nullptr,
                  "bad CRC at " + std::to_string(cut));
  }
}

// After the last row the rest of the stream must be its end. An Adler-32 with a stray byte after
// it, alone in the last IDAT chunk, is found only there: the stream ends with input left.
TEST(StreamFaults, StreamEndWithInputLeftAfterTheLastRow) {
  const Bytes stream = vt::zlib_compress(rows_of(9, 39));
  Bytes stray = stream;
  stray.push_back(7);
  expect_both(file_of(13, 9, 8, PNG_COLOR_TYPE_RGB, stray, {stream.size() - 4}),
              {"Extra compressed data", {}}, "Adler-32 and one byte in the last IDAT");
}

// A stream is good for the image only when it inflates to exactly the image's rows and nothing
// follows it; png_read_image refuses every other one as reading row by row does, for a small
// image and for one of more than 16 KiB.
TEST(StreamFaults, ImageDataOfExactlyTheImage) {
  const struct { uint32_t width, height; } sizes[] = {{13, 9}, {120, 60}};
  for (const auto &size : sizes) {
    const Bytes rows = rows_of(size.height, size.width * 3);
    Bytes short_rows(rows.begin(), rows.end() - 1), long_rows = rows;
    long_rows.push_back(9);
    Bytes stray = vt::zlib_compress(rows);
    stray.push_back(0);
    const struct {
      const char *what;
      Bytes stream;
      const char *error;
    } cases[] = {
        {"exact", vt::zlib_compress(rows), ""},
        {"one byte short", vt::zlib_compress(short_rows), "Extra compressed data"},
        {"one byte long", vt::zlib_compress(long_rows), "Extra compressed data"},
        {"a stray byte after the stream", stray, "Extra compressed data"},
    };
    for (const auto &c : cases)
      expect_both(file_of(size.width, size.height, 8, PNG_COLOR_TYPE_RGB, c.stream, {}),
                  {c.error, {}}, std::to_string(size.width) + " wide, " + c.what);
  }
}

}  // namespace
