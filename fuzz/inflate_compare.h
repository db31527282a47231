// inflate_compare.h: the library's inflater held against zlib fed the same way. Shared by the
// inflater's tests and its fuzz target.
//
// compare_calls drives both with the same input pieces and the same room per call and compares
// after every call: the result, the input left, the bytes made, the message of an error.
// compare_rows reads rows the way a row reader does: zlib with the room of one row per call,
// the inflater with several rows per call and a stop at every row end; the two must end in the
// same row with the same outcome, the same bytes and the same input used.
#ifndef VORLIX_INFLATE_COMPARE_H
#define VORLIX_INFLATE_COMPARE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorlix.h"

namespace vinf {

// Deflate data written bit by bit, least significant bit first, for streams made by hand.
class BitWriter {
 public:
  // `count` bits of `value`, least significant first (header fields, extra bits).
  BitWriter &put(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) bit((value >> i) & 1u);
    return *this;
  }
  // A Huffman code of `length` bits, most significant first.
  BitWriter &code(uint32_t value, unsigned length) {
    for (unsigned i = length; i-- > 0;) bit((value >> i) & 1u);
    return *this;
  }
  // Zero bits up to the next byte boundary.
  BitWriter &align() {
    while (used_ != 0) bit(0);
    return *this;
  }
  // A whole byte, at a byte boundary.
  BitWriter &byte(uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  // What is written, the last byte padded with zero bits.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out = out_;
    if (used_ != 0) out.push_back(acc_);
    return out;
  }

 private:
  void bit(uint32_t b) {
    acc_ = uint8_t(acc_ | (b << used_));
    if (++used_ == 8) {
      out_.push_back(acc_);
      acc_ = 0;
      used_ = 0;
    }
  }
  std::vector<uint8_t> out_;
  uint8_t acc_ = 0;
  unsigned used_ = 0;
};

enum class Pieces : uint8_t { kWhole, kOneByte, kRandom };
enum class Room : uint8_t { kWhole, kOneByte, kRow, kRandom };

struct Plan {
  Pieces pieces;
  Room room;         // compare_calls: the room per call
  uint32_t row;      // bytes of a row (kRow, compare_rows), at least 1
  uint32_t strip;    // compare_rows: rows per inflater call at most (0: all that are left)
  uint32_t seed;     // random pieces and rooms
  bool in_place;     // the inflater's history in its output buffer, else in its window
};

// Null when the two agree; otherwise a description of the first difference, in `detail`.
// `limit` bounds the output (a call for more is not made). `png` owns the inflater's memory.
const char *compare_calls(png_struct *png, const uint8_t *stream, size_t size, const Plan &plan,
                          size_t limit, char *detail, size_t detail_size);
// `rows` rows of plan.row bytes.
const char *compare_rows(png_struct *png, const uint8_t *stream, size_t size, const Plan &plan,
                         uint32_t rows, char *detail, size_t detail_size);

}  // namespace vinf

#endif
