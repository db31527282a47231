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

#include "vorlix.h"

namespace vinf {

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
