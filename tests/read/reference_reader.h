// reference_reader.h: the image data of a PNG stream read the plain way, on zlib's inflate, as the
// expected outcome every way of reading rows is held against: IDAT data moves through an
// 8192-byte buffer, one piece of a chunk at a time; inflate is called with the partial flush and
// room for exactly one filtered row, and asked again while the row has room; the next IDAT chunk
// is taken (CRC checked, header read) only when the last piece is used up; after the last row the
// stream is drained through one byte of room. It knows nothing of the library: geometry, filters
// and the framing are written out here.
#ifndef VORLIX_REFERENCE_READER_H
#define VORLIX_REFERENCE_READER_H

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace ref {

using vt::Bytes;

// What the reader needs of the header, and where png_read_info left the stream: at the data of
// the first IDAT chunk, whose length it had read.
struct Start {
  uint32_t width, height;
  unsigned pixel_depth;  // bits per pixel in the file
  bool interlaced;
  size_t data_pos;       // offset of the first IDAT chunk's data in the file
  uint32_t idat_length;  // that chunk's length
};

struct Rows {
  std::vector<Bytes> rows;  // the unfiltered rows of every pass in stream order, without filter byte
  std::vector<int> passes;  // the pass of each (0 without interlacing)
  size_t image_rows = 0;    // rows the image has in all its passes
  std::string error;        // the first fatal message; empty when every row came and the end held
  std::vector<std::string> warnings;
  size_t pos = 0;  // where the source stands after the rows and the drain, or at the failure
  uint32_t crc = 0;  // CRC-32 of the current chunk's type and data read so far
};

// One row of each pass with columns and rows: the pass's row width in pixels and its row count.
struct PassShape {
  int pass;
  uint32_t columns, rows;
};

inline std::vector<PassShape> pass_shapes(uint32_t width, uint32_t height, bool interlaced) {
  if (!interlaced) return {{0, width, height}};
  static const uint32_t kStart[7] = {0, 4, 0, 2, 0, 1, 0}, kInc[7] = {8, 8, 4, 4, 2, 2, 1};
  static const uint32_t kYStart[7] = {0, 0, 4, 0, 2, 0, 1}, kYInc[7] = {8, 8, 8, 4, 4, 2, 2};
  std::vector<PassShape> out;
  for (int p = 0; p < 7; ++p) {
    const uint64_t cols = (uint64_t(width) + kInc[p] - 1 - kStart[p]) / kInc[p];
    const uint64_t rows = (uint64_t(height) + kYInc[p] - 1 - kYStart[p]) / kYInc[p];
    if (cols != 0 && rows != 0) out.push_back({p, uint32_t(cols), uint32_t(rows)});
  }
  return out;
}

// Undoes one row's filter in place; false for a filter type that does not exist.
inline bool unfilter(uint8_t filter, uint8_t *row, const uint8_t *prev, size_t n, size_t bpp) {
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
    int add;
    switch (filter) {
      case 0:
        return true;
      case 1:
        add = a;
        break;
      case 2:
        add = b;
        break;
      case 3:
        add = (a + b) / 2;
        break;
      case 4: {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        break;
      }
      default:
        return false;
    }
    row[i] = uint8_t(row[i] + add);
  }
  return true;
}

class Reader {
 public:
  Reader(const Bytes &file, const Start &start) : file_(file), start_(start) {
    pos_ = start.data_pos;
    remaining_ = start.idat_length;
    crc_ = uint32_t(crc32(0, reinterpret_cast<const uint8_t *>("IDAT"), 4));
    inflateInit(&zs_);
  }
  ~Reader() { inflateEnd(&zs_); }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  Rows run() {
    for (const PassShape &s : pass_shapes(start_.width, start_.height, start_.interlaced))
      out_.image_rows += s.rows;
    if (!read_all_rows()) return finish();
    if (!ended_ && !drain()) return finish();
    if (remaining_ != 0 || zs_.avail_in != 0) fail("Extra compression data");
    return finish();
  }

 private:
  Rows finish() {
    out_.pos = pos_;
    out_.crc = crc_;
    return std::move(out_);
  }
  // A fatal error; false, for the callers to return at once.
  bool fail(const char *message) {
    if (out_.error.empty()) out_.error = message;
    return false;
  }

  // The source as the tests' own reads it: a read past the end fails and takes nothing.
  bool read(uint8_t *dst, size_t n) {
    if (file_.size() - pos_ < n) return fail("Read Error");
    std::memcpy(dst, file_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool crc_read(uint8_t *dst, size_t n) {
    if (!read(dst, n)) return false;
    crc_ = uint32_t(crc32(crc_, dst, uInt(n)));
    return true;
  }

  // Past used-up IDAT chunks: each one's CRC, then the next chunk's length and type (one read).
  bool advance(bool draining) {
    while (remaining_ == 0) {
      uint8_t b[8];
      if (!read(b, 4)) return false;
      if (crc_ != be32(b)) {
        if (!draining) return fail("Bad CRC value");
        out_.warnings.push_back("Bad CRC value");
      }
      if (!read(b, 8)) return false;
      remaining_ = be32(b);
      crc_ = uint32_t(crc32(0, b + 4, 4));
      if (std::memcmp(b + 4, "IDAT", 4) != 0)
        return fail(draining ? "Not enough image data" : "Not enough IDATs for image");
      if (remaining_ > 0x7fffffffu) return fail("Invalid chunk length");
    }
    return true;
  }
  bool feed(bool draining) {
    if (!advance(draining)) return false;
    const uint32_t n = remaining_ < sizeof zbuf_ ? remaining_ : uint32_t(sizeof zbuf_);
    if (!crc_read(zbuf_, n)) return false;
    zs_.next_in = zbuf_;
    zs_.avail_in = n;
    remaining_ -= n;
    return true;
  }

  bool read_all_rows() {
    const size_t bpp = (start_.pixel_depth + 7) / 8;
    for (const PassShape &s : pass_shapes(start_.width, start_.height, start_.interlaced)) {
      const size_t n = (uint64_t(s.columns) * start_.pixel_depth + 7) / 8;
      Bytes prev(n, 0), row(n + 1);
      for (uint32_t y = 0; y < s.rows; ++y) {
        if (!inflate_row(row)) return false;
        if (!unfilter(row[0], row.data() + 1, prev.data(), n, bpp))
          return fail("Bad adaptive filter type");
        prev.assign(row.begin() + 1, row.end());
        out_.rows.push_back(prev);
        out_.passes.push_back(s.pass);
      }
    }
    return true;
  }

  bool inflate_row(Bytes &row) {
    zs_.next_out = row.data();
    zs_.avail_out = uInt(row.size());
    while (zs_.avail_out != 0) {
      if (zs_.avail_in == 0 && !feed(false)) return false;
      const int ret = inflate(&zs_, Z_PARTIAL_FLUSH);
      if (ret == Z_STREAM_END) {
        if (zs_.avail_out != 0 || zs_.avail_in != 0 || remaining_ != 0)
          return fail("Extra compressed data");
        ended_ = true;
        break;
      }
      if (ret != Z_OK) return fail(zs_.msg != nullptr ? zs_.msg : "Decompression error");
    }
    return true;
  }

  bool drain() {
    uint8_t extra;
    zs_.next_out = &extra;
    zs_.avail_out = 1;
    for (;;) {
      if (zs_.avail_in == 0 && !feed(true)) return false;
      const int ret = inflate(&zs_, Z_PARTIAL_FLUSH);
      if (ret == Z_STREAM_END) {
        if (zs_.avail_out == 0 || zs_.avail_in != 0 || remaining_ != 0)
          return fail("Extra compressed data");
        return true;
      }
      if (ret != Z_OK) return fail(zs_.msg != nullptr ? zs_.msg : "Decompression Error");
      if (zs_.avail_out == 0) return fail("Extra compressed data");
    }
  }

  static uint32_t be32(const uint8_t *b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }

  const Bytes &file_;
  const Start start_;
  size_t pos_;
  uint32_t remaining_;
  uint32_t crc_;
  bool ended_ = false;
  z_stream zs_{};
  uint8_t zbuf_[8192];
  Rows out_;
};

inline Rows read_rows(const Bytes &file, const Start &start) { return Reader(file, start).run(); }

}  // namespace ref

#endif
