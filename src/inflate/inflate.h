// inflate.h: the library's own inflater of zlib streams (an RFC 1950 header and Adler-32 trailer
// around RFC 1951 deflate data), streaming, with the verdicts and the progress of the zlib
// release the library is tested against (1.2.13): it takes what that zlib takes, refuses what
// it refuses at the same bit with the same message text, and after every call has written the
// same bytes and used the same input as zlib's inflate fed the same way (Z_PARTIAL_FLUSH). It
// knows nothing of PNG; its memory comes from the library's allocators.
//
// How to drive it:
//   Inflater *inf = inflater_create(png_ptr);   // once per context; "Out of Memory" is fatal
//   InflateStream s{};                          // per call: the input and the room, like zlib's
//   s.next_in = piece; s.avail_in = n;          // any number of bytes, any split
//   s.next_out = out;  s.avail_out = room;      // any room, 0 included
//   int ret = inflater_run(inf, &s);            // next_in/avail_in, next_out/avail_out advance
//   ... kInflateOk: call again (with more input once avail_in is 0, more room once avail_out
//   is 0); kInflateStreamEnd: the stream is complete (avail_in: the bytes after it);
//   kInflateBufError: the call could do nothing (no input used, no output made), as zlib's
//   Z_BUF_ERROR; kInflateNeedDict: the header asks for a preset dictionary, which is not
//   supported (zlib's Z_NEED_DICT: no message); kInflateDataError: inflater_message() says why.
//   inflater_reset(inf);                        // before the next stream (zlib's inflateReset)
//   inflater_destroy(png_ptr, inf);
//
// Like zlib, a call that runs out of room does not stop at once: it goes on through everything
// that needs no room (the end of a block, the next block's header, a literal's code, a match's
// length and distance codes) and stops only where it would write. So an error found there is
// reported by the call that filled the room, and a match reaching before the start of the data
// only by the next call, the one with room to copy it (inflater_error_needs_room()).
//
// Stops: a row reader that inflates several rows per call, yet must see what calls of one row of
// room each would have given, sets stop_after (bytes to the first row end; 0: no stops) and
// stop_every (the row length) to the row ends inside the room. At each such stop the call does
// what a call whose room ended there would have done, and then goes on with the next row as the
// next call would have, except where that call would have been preceded by new input: when the
// input is used up at a stop, the call returns there (avail_out still > 0), so that the reader
// fetches more input before the next row, as it would have row by row. An error then belongs to
// the row whose own call would have met it: rows ending before next_out are complete, and so is
// the row ending at next_out when this call began there or inflater_error_needs_room() says so;
// the next row is the one that fails.
//
// History: by default the inflater keeps the last 32 KiB of output itself, so the room of each
// call may be anywhere. With history_in_place set, the caller promises that the bytes before
// next_out are the output so far (all of it, or at least the last 32 KiB), as in a buffer that
// holds the whole output or a strip behind its history; nothing is copied then. A stream is
// driven one way or the other from its start (inflater_reset) to its end.
#ifndef VORLIX_INFLATE_H
#define VORLIX_INFLATE_H

#include <cstddef>
#include <cstdint>

#include "vorlix.h"

namespace vorlix {

// The results, with zlib's values.
enum : int {
  kInflateOk = 0,
  kInflateStreamEnd = 1,
  kInflateNeedDict = 2,
  kInflateDataError = -3,
  kInflateBufError = -5,
};

struct InflateStream {
  const uint8_t *next_in;
  uint32_t avail_in;
  uint8_t *next_out;
  uint32_t avail_out;
  uint32_t stop_after;  // output bytes to the first stop inside the room (0: none)
  uint32_t stop_every;  // output bytes between later stops (0: just the first)
  bool history_in_place;
};

struct Inflater;

// A reset inflater from png_malloc (the usual fatal "Out of Memory"); its 32 KiB history is
// allocated on the first call that needs it.
Inflater *inflater_create(png_struct *png_ptr);
void inflater_destroy(png_struct *png_ptr, Inflater *inf);
// Ready for a new stream, keeping the memory.
void inflater_reset(Inflater *inf);
int inflater_run(Inflater *inf, InflateStream *s);
// zlib's message for the data error the stream stopped at, or null.
const char *inflater_message(const Inflater *inf);
// True when the data error is a match reaching before the start of the data, which is found
// only when there is room to copy it: when the call stopped at a stop or the end of the room
// with the match's codes read, the row-by-row outcome is that the next call fails.
bool inflater_error_needs_room(const Inflater *inf);
// Bytes of output since the reset.
uint64_t inflater_total_out(const Inflater *inf);

// Turns the fast loop on or off for the whole process, so that tests can hold the careful loop
// alone against zlib; returns the previous setting. It starts on.
bool inflater_fast_loop(bool on);

// Adler-32 of `n` bytes continuing `adler` (1 for none yet), with the widest vector
// instructions the processor has within the kernels' cap (inflate/adler32.cpp).
uint32_t adler32_update(uint32_t adler, const uint8_t *p, size_t n);

}  // namespace vorlix

#endif
