// inflate_compare.cpp: the drivers that hold the inflater against zlib (see inflate_compare.h).
#include "inflate_compare.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"

namespace vinf {

namespace {

// Pieces and rooms from a seed, the same sequence for both sides.
struct Random {
  uint32_t x;
  uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  // Mostly small numbers, now and then up to `max`.
  uint32_t size(uint32_t max) {
    const uint32_t kind = next() % 4;
    const uint32_t top = kind == 0 ? 4 : kind == 1 ? 64 : kind == 2 ? 1024 : max;
    return 1 + next() % (top < max ? top : max);
  }
};

uint32_t next_piece(const Plan &plan, Random &rng, size_t left) {
  uint32_t n = plan.pieces == Pieces::kWhole     ? 0xffffffffu
               : plan.pieces == Pieces::kOneByte ? 1
                                                 : rng.size(8192);
  return n < left ? n : uint32_t(left);
}

const char *differ(char *detail, size_t detail_size, const char *what, long call, long a,
                   long b) {
  std::snprintf(detail, detail_size, "%s at call %ld: zlib %ld, inflater %ld", what, call, a, b);
  return detail;
}

bool same_message(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

const uint8_t kGuard = 0xa5;
const size_t kGuardBytes = 32;

}  // namespace

const char *compare_calls(png_struct *png, const uint8_t *stream, size_t size, const Plan &plan,
                          size_t limit, char *detail, size_t detail_size) {
  z_stream z{};
  inflateInit(&z);
  vorlix::Inflater *inf = vorlix::inflater_create(png);
  vorlix::InflateStream s{};
  s.history_in_place = plan.in_place;
  std::vector<uint8_t> expected(limit + 1), got(limit + 1);
  std::vector<uint8_t> scratch;
  Random rng{plan.seed | 1};
  size_t fed = 0, made = 0;
  const char *result = nullptr;
  int repeats = 0;
  const long max_calls = long(size + limit) * 2 + 64;
  for (long call = 0; call < max_calls && result == nullptr; ++call) {
    if (z.avail_in == 0 && fed < size) {
      const uint32_t n = next_piece(plan, rng, size - fed);
      z.next_in = const_cast<uint8_t *>(stream + fed);
      z.avail_in = n;
      s.next_in = stream + fed;
      s.avail_in = n;
      fed += n;
    }
    size_t room = plan.room == Room::kWhole     ? limit - made
                  : plan.room == Room::kOneByte ? 1
                  : plan.room == Room::kRow     ? plan.row - made % plan.row
                                                : rng.size(4 * plan.row + 64);
    if (room > limit - made) room = limit - made;

    z.next_out = expected.data() + made;
    z.avail_out = uInt(room);
    const int zret = inflate(&z, Z_PARTIAL_FLUSH);
    const size_t zmade = room - z.avail_out;

    uint8_t *out;
    if (plan.in_place) {
      out = got.data() + made;
    } else {
      // The room on its own, garbage before and after it: the history must come from the window.
      scratch.assign(room + 2 * kGuardBytes, kGuard);
      out = scratch.data() + kGuardBytes;
    }
    s.next_out = out;
    s.avail_out = uint32_t(room);
    const int ret = vorlix::inflater_run(inf, &s);
    const size_t mine = room - s.avail_out;
    if (!plan.in_place) {
      for (size_t i = 0; i < kGuardBytes; ++i)
        if (scratch[i] != kGuard || scratch[kGuardBytes + room + i] != kGuard)
          return differ(detail, detail_size, "write outside the room", call, 0, long(i));
      std::memcpy(got.data() + made, out, mine);
    }

    if (ret != zret) result = differ(detail, detail_size, "result", call, zret, ret);
    else if (s.avail_in != z.avail_in)
      result = differ(detail, detail_size, "input left", call, long(z.avail_in), long(s.avail_in));
    else if (mine != zmade)
      result = differ(detail, detail_size, "bytes made", call, long(zmade), long(mine));
    else if (std::memcmp(expected.data() + made, got.data() + made, mine) != 0)
      result = differ(detail, detail_size, "bytes differ", call, long(made), long(mine));
    else if (ret == Z_DATA_ERROR && !same_message(z.msg, vorlix::inflater_message(inf))) {
      std::snprintf(detail, detail_size, "message at call %ld: zlib \"%s\", inflater \"%s\"", call,
                    z.msg != nullptr ? z.msg : "(none)",
                    vorlix::inflater_message(inf) ? vorlix::inflater_message(inf) : "(none)");
      result = detail;
    }
    made += mine;
    if (result != nullptr) break;
    // The end, an error or a dictionary stays what it is: one call more must say it again.
    if (ret != Z_OK && ret != Z_BUF_ERROR && ++repeats == 2) break;
    if (ret == Z_BUF_ERROR && z.avail_in == 0 && fed == size) break;
    if (ret == Z_BUF_ERROR && made == limit) break;
  }
  vorlix::inflater_destroy(png, inf);
  inflateEnd(&z);
  return result;
}

namespace {

// Where reading rows ended: every row read, or the row whose call ended the reading.
struct Outcome {
  int how;          // kAllRows, kNoInput, or the result of the call that ended it
  uint32_t rows;    // rows complete
  uint32_t filled;  // bytes of the next row made
  size_t fed;       // input handed out
  uint32_t left;    // of which not used
  const char *msg;
};
constexpr int kAllRows = 100;
constexpr int kNoInput = 101;

// zlib with one row of room per call, more input taken whenever a call has used it up.
Outcome zlib_rows(const uint8_t *stream, size_t size, const Plan &plan, uint32_t rows,
                  uint8_t *out) {
  z_stream z{};
  inflateInit(&z);
  Random rng{plan.seed | 1};
  Outcome o{kAllRows, 0, 0, 0, 0, nullptr};
  for (uint32_t r = 0; r < rows && o.how == kAllRows; ++r) {
    uint32_t filled = 0;
    for (;;) {
      if (z.avail_in == 0) {
        if (o.fed == size) {
          o = {kNoInput, r, filled, o.fed, 0, nullptr};
          break;
        }
        const uint32_t n = next_piece(plan, rng, size - o.fed);
        z.next_in = const_cast<uint8_t *>(stream + o.fed);
        z.avail_in = n;
        o.fed += n;
      }
      z.next_out = out + size_t(r) * plan.row + filled;
      z.avail_out = plan.row - filled;
      const int ret = inflate(&z, Z_PARTIAL_FLUSH);
      filled = plan.row - z.avail_out;
      if (ret != Z_OK) {
        o = {ret, r, filled, o.fed, 0, ret == Z_DATA_ERROR ? z.msg : nullptr};
        break;
      }
      if (filled == plan.row) break;
    }
    if (o.how == kAllRows) o.rows = r + 1;
  }
  o.left = z.avail_in;
  inflateEnd(&z);
  return o;
}

// The inflater with several rows per call and a stop at every row end.
Outcome inflater_rows(png_struct *png, const uint8_t *stream, size_t size, const Plan &plan,
                      uint32_t rows, uint8_t *out) {
  vorlix::Inflater *inf = vorlix::inflater_create(png);
  vorlix::InflateStream s{};
  s.history_in_place = plan.in_place;
  Random rng{plan.seed | 1};
  const uint64_t row = plan.row, total = uint64_t(rows) * row;
  std::vector<uint8_t> scratch;
  Outcome o{kAllRows, rows, 0, 0, 0, nullptr};
  uint64_t p = 0;
  while (p < total) {
    if (s.avail_in == 0) {
      if (o.fed == size) {
        o = {kNoInput, uint32_t(p / row), uint32_t(p % row), o.fed, 0, nullptr};
        break;
      }
      const uint32_t n = next_piece(plan, rng, size - o.fed);
      s.next_in = stream + o.fed;
      s.avail_in = n;
      o.fed += n;
    }
    // Up to the end of the row `strip` rows on, or of the last row.
    uint64_t end = (p / row + (plan.strip == 0 ? rows : plan.strip)) * row;
    if (end > total) end = total;
    const uint32_t room = uint32_t(end - p);
    uint8_t *target = out + p;
    if (!plan.in_place) {
      scratch.assign(room, kGuard);
      target = scratch.data();
    }
    s.next_out = target;
    s.avail_out = room;
    s.stop_after = uint32_t(row - p % row);
    s.stop_every = uint32_t(row);
    const uint64_t began = p;
    const int ret = vorlix::inflater_run(inf, &s);
    const uint32_t made = room - s.avail_out;
    if (!plan.in_place) std::memcpy(out + p, scratch.data(), made);
    p += made;
    if (ret != vorlix::kInflateOk) {
      // Rows ending before the stop are complete; the row ending there is complete when the
      // call began there or when the failure needs room.
      uint64_t complete = p == 0 ? 0 : (p - 1) / row;
      if (p % row == 0 && p != 0 &&
          (began == p || (ret == vorlix::kInflateDataError && vorlix::inflater_error_needs_room(inf))))
        complete = p / row;
      o = {ret, uint32_t(complete), uint32_t(p - complete * row), o.fed, 0,
           ret == vorlix::kInflateDataError ? vorlix::inflater_message(inf) : nullptr};
      break;
    }
  }
  o.left = s.avail_in;
  vorlix::inflater_destroy(png, inf);
  return o;
}

}  // namespace

const char *compare_rows(png_struct *png, const uint8_t *stream, size_t size, const Plan &plan,
                         uint32_t rows, char *detail, size_t detail_size) {
  const size_t total = size_t(rows) * plan.row;
  std::vector<uint8_t> expected(total + 1, 0), got(total + 1, 0);
  const Outcome z = zlib_rows(stream, size, plan, rows, expected.data());
  const Outcome m = inflater_rows(png, stream, size, plan, rows, got.data());
  const char *what = z.how != m.how         ? "how it ended"
                     : z.rows != m.rows     ? "rows complete"
                     : z.filled != m.filled ? "bytes of the last row"
                     : z.fed != m.fed       ? "input taken"
                     : z.left != m.left     ? "input left"
                     : !same_message(z.msg, m.msg) ? "message"
                                                   : nullptr;
  if (what == nullptr &&
      std::memcmp(expected.data(), got.data(), size_t(z.rows) * plan.row + z.filled) != 0)
    what = "bytes";
  if (what == nullptr) return nullptr;
  std::snprintf(detail, detail_size,
                "%s: zlib ended %d in row %u (+%u bytes), %zu fed, %u left, \"%s\"; inflater %d in "
                "row %u (+%u bytes), %zu fed, %u left, \"%s\"",
                what, z.how, z.rows, z.filled, z.fed, z.left, z.msg ? z.msg : "", m.how, m.rows,
                m.filled, m.fed, m.left, m.msg ? m.msg : "");
  return detail;
}

}  // namespace vinf
