// inflate.cpp: the streaming inflater (see inflate.h): a careful loop that moves through the
// stream one step at a time, taking input a byte at a time exactly as far as each step needs it,
// and a fast loop for the data of a block while input and room are plentiful.
//
// What zlib takes and refuses, and where:
//   - the header: a check that is a multiple of 31 ("incorrect header check"), method 8 ("unknown
//     compression method"), a window of at most 32 KiB ("invalid window size"); whatever window
//     it declares, matches may reach 32 KiB back, to the first byte of the data;
//   - block type 3 ("invalid block type"), stored lengths that are no complements ("invalid
//     stored block lengths"), more than 286 literal/length or 30 distance codes ("too many length
//     or distance symbols");
//   - code sets: the code length code must be complete, or have no code at all, in which case
//     every code length it sends reads one bit and is 0 ("invalid code lengths set"); literal/
//     length and distance codes must be complete or a single one-bit code, whose other pattern is
//     then an invalid code; a distance code may also be empty, every pattern invalid ("invalid
//     literal/lengths set", "invalid distances set"); a repeat with nothing before it or past the
//     last length ("invalid bit length repeat"); no end code ("invalid code -- missing
//     end-of-block");
//   - in the data: fixed literal/length codes 286 and 287 and distance codes 30 and 31, and the
//     unused patterns above ("invalid literal/length code", "invalid distance code"), a match
//     reaching before the first byte ("invalid distance too far back"), checked only once there
//     is room to copy it; the Adler-32 ("incorrect data check").
// Each step waits for all the bits it needs before judging them: the three header fields of a
// block together, a repeat code with its extra bits, and so on, so that a stream cut short is
// never refused where zlib would still have waited for input.
//
// Input: after every step, the bits held are fewer than 8, so the input used is the step's last
// bit rounded up to a byte, which is what zlib has used at the same point (it also takes bytes
// only as far as a step needs them); a call that runs out of input uses all of it.
#include "inflate.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#include "../internal.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define VORLIX_INFLATE_BMI2 1
#endif

namespace vorlix {

namespace {

enum Mode : uint8_t {
  kHeader,
  kDictId,
  kDict,
  kBlock,
  kStoredLength,
  kStoredCopy,
  kTableSizes,
  kCodeLengthLengths,
  kCodeLengths,
  kCodes,
  kLiteral,
  kLengthBits,
  kDistance,
  kDistanceBits,
  kMatch,
  kCheck,
  kDone,
  kBad,
};

// Table entries. Bits 0-4: the bits the code takes with its extra bits, bit 5 clear, so that the
// entry itself is the count of a shift that drops them; 6-8: its kind; 10-13: the code's own
// length (for a link, its second level's index bits); 16-31: the literal, the base of a length or
// distance, the start of a second level. The extra bits are read off the bits below that shift,
// above the code.
constexpr uint32_t kKindMask = 7u << 6;
constexpr uint32_t kLiteralEntry = 0;  // in a distance table: a distance
constexpr uint32_t kLengthEntry = 1u << 6;
constexpr uint32_t kEndEntry = 2u << 6;
constexpr uint32_t kInvalidEntry = 3u << 6;
constexpr uint32_t kLinkEntry = 4u << 6;
// A literal entry with this bit holds two literals, the first in bits 16-23, the second in 24-31,
// whose codes together take the entry's total bits; the code's own length is the first one's.
constexpr uint32_t kPairFlag = 1u << 9;

constexpr unsigned total_bits(uint32_t e) { return e & 31; }
constexpr unsigned code_bits(uint32_t e) { return (e >> 10) & 15; }
constexpr unsigned link_bits(uint32_t e) { return (e >> 10) & 15; }
constexpr uint32_t entry_value(uint32_t e) { return e >> 16; }
constexpr uint32_t make_entry(uint32_t kind, unsigned code_len, unsigned extra, uint32_t value) {
  return kind | (code_len + extra) | (code_len << 10) | (value << 16);
}

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kLitRoot = 11;
constexpr unsigned kDistRoot = 8;
constexpr unsigned kPrecodeRoot = 7;
// Room for every code set zlib takes (a first level and the second levels its codes need).
constexpr unsigned kLitTableSize = 3072;
constexpr unsigned kDistTableSize = 1024;
constexpr unsigned kPrecodeTableSize = 1u << kPrecodeRoot;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385,
                                    24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr uint32_t literal_entry(unsigned sym, unsigned len) {
  if (sym < 256) return make_entry(kLiteralEntry, len, 0, sym);
  if (sym == 256) return make_entry(kEndEntry, len, 0, 0);
  if (sym < 286) return make_entry(kLengthEntry, len, kLengthExtra[sym - 257], kLengthBase[sym - 257]);
  return make_entry(kInvalidEntry, len, 0, 0);  // 286 and 287: fixed codes that stand for nothing
}

constexpr uint32_t distance_entry(unsigned sym, unsigned len) {
  if (sym < 30) return make_entry(kLiteralEntry, len, kDistExtra[sym], kDistBase[sym]);
  return make_entry(kInvalidEntry, len, 0, 0);  // 30 and 31: fixed codes that stand for nothing
}

constexpr uint32_t precode_entry(unsigned sym, unsigned len) {
  return make_entry(kLiteralEntry, len, 0, sym);
}

struct ByteReversal {
  uint8_t of[256];
};

constexpr ByteReversal make_byte_reversal() {
  ByteReversal t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
    t.of[b] = uint8_t(r);
  }
  return t;
}

constexpr ByteReversal kByteReversal = make_byte_reversal();

// The `len` low bits of `code` (len <= 16) in reverse order.
constexpr uint32_t reverse_bits(uint32_t code, unsigned len) {
  const uint32_t r16 =
      uint32_t(kByteReversal.of[code & 0xff]) << 8 | kByteReversal.of[(code >> 8) & 0xff];
  return r16 >> (16 - len);
}

// Which incomplete sets zlib takes: of the code length code none, but no code at all; of the
// literal/length and distance codes a single one-bit code; of the distance code also no code.
enum class Rules { kCodeLengths, kLiterals, kDistances };

// Builds the table of the code with lengths lens[0..n) into `table`, a first level of 2^root
// entries and the second levels; false when zlib refuses the set. Literal/length and distance
// tables take a first level of `max_root` bits whatever their codes, so that the fast loop's
// look-ups use constant masks (and literals pair best); the code length code's has no more bits
// than its longest code. Patterns that are no code get invalid entries one bit long, as zlib's
// own tables have them.
constexpr bool build_table(const uint8_t *lens, unsigned n, Rules rules,
                           uint32_t (*entry)(unsigned, unsigned), unsigned max_root,
                           uint32_t *table, unsigned capacity, unsigned *root_out) {
  // The lengths counted in four quarters of the symbols, whose counts do not wait for one
  // another's (neighbouring symbols mostly have the same length).
  constexpr unsigned kParts = 4;
  const unsigned part = (n + kParts - 1) / kParts;
  unsigned counts[kParts][kMaxCodeBits + 1] = {};
  for (unsigned s = 0; s < part; ++s)
    for (unsigned q = 0; q < kParts; ++q)
      if (q * part + s < n) ++counts[q][lens[q * part + s]];
  unsigned count[kMaxCodeBits + 1] = {};
  for (unsigned len = 0; len <= kMaxCodeBits; ++len)
    for (unsigned q = 0; q < kParts; ++q) count[len] += counts[q][len];
  unsigned max = kMaxCodeBits;
  while (max > 0 && count[max] == 0) --max;
  const unsigned root = rules != Rules::kCodeLengths ? max_root
                        : max == 0                   ? 1
                        : max > max_root             ? max_root
                                                     : max;
  *root_out = root;
  const uint32_t first = 1u << root;
  if (max == 0) {
    // No code at all. A code length code of none reads every length as 0, one bit each.
    const uint32_t e = rules == Rules::kCodeLengths ? make_entry(kLiteralEntry, 1, 0, 0)
                                                     : make_entry(kInvalidEntry, 1, 0, 0);
    for (uint32_t i = 0; i < first; ++i) table[i] = e;
    return rules != Rules::kLiterals;
  }
  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = left * 2 - int(count[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (rules == Rules::kCodeLengths || max != 1)) return false;

  // Canonical codes in order of length, then symbol: of each length, each quarter's symbols
  // after those of the quarters before.
  uint16_t sorted[320] = {};
  unsigned offs[kParts][kMaxCodeBits + 1] = {};
  for (unsigned len = 1, at = 0; len <= kMaxCodeBits; ++len)
    for (unsigned q = 0; q < kParts; ++q) {
      offs[q][len] = at;
      at += counts[q][len];
    }
  for (unsigned s = 0; s < part; ++s)
    for (unsigned q = 0; q < kParts; ++q) {
      const unsigned sym = q * part + s;
      if (sym < n && lens[sym] != 0) sorted[offs[q][lens[sym]]++] = uint16_t(sym);
    }
  // The first level grows as the codes get longer: before the codes of `len` bits are written,
  // the entries of the patterns of len - 1 bits are repeated for both values of the next bit,
  // so that each code is written once, at its own pattern. A pattern that is no code (the other
  // one of a single one-bit code) keeps the invalid entry it starts with.
  table[0] = make_entry(kInvalidEntry, 1, 0, 0);
  uint32_t filled = 1;
  auto grow = [&](uint32_t to) {
    for (; filled < to; filled *= 2) {
      if (std::is_constant_evaluated()) {
        for (uint32_t j = 0; j < filled; ++j) table[filled + j] = table[j];
      } else {
        std::memcpy(table + filled, table, filled * sizeof *table);
      }
    }
  };
  uint32_t code = 0;
  unsigned i = 0;
  uint32_t next = first;        // where the next second level goes
  uint32_t group = ~0u;         // the first-level pattern of the current second level
  uint32_t start = 0, sub_bits = 0;
  for (unsigned len = 1; len <= max; ++len, code <<= 1) {
    if (len <= root) grow(1u << len);
    if (len == root + 1) grow(first);
    for (unsigned k = 0; k < count[len]; ++k, ++i, ++code) {
      const uint32_t rev = reverse_bits(code, len);
      const uint32_t e = entry(sorted[i], len);
      if (len <= root) {
        table[rev] = e;
        continue;
      }
      const uint32_t prefix = rev & (first - 1);
      if (prefix != group) {
        // A new second level, for every code that shares this first-level pattern: they follow
        // one another in canonical order, and the level is as deep as the longest of them
        // needs, which the count of codes left over says (the code is complete there).
        group = prefix;
        unsigned sub_len = len;
        int room = 1 << (len - root);
        unsigned used = 0;
        for (unsigned l = len; l <= max; ++l) {
          const unsigned here = l == len ? count[l] - k : count[l];
          room -= int(here);
          used = l;
          if (room <= 0) break;
          room *= 2;
        }
        sub_len = used;
        sub_bits = sub_len - root;
        start = next;
        next += 1u << sub_bits;
        if (next > capacity) return false;
        for (uint32_t j = start; j < next; ++j) table[j] = make_entry(kInvalidEntry, 1, 0, 0);
        table[prefix] = kLinkEntry | root | (sub_bits << 10) | (start << 16);
      }
      for (uint32_t j = rev >> root; j < (1u << sub_bits); j += 1u << (len - root))
        table[start + j] = e;
    }
  }
  grow(first);
  return true;
}

// Joins two literals in one first-level entry of the literal/length table of the code with
// lengths lens[0..n) (built by build_table, first level kLitRoot bits) wherever the pattern holds
// a literal's code and, after it, another's: for every two literal codes that fit together, the
// patterns that begin with both.
void pair_literals(uint32_t *table, const uint8_t *lens, unsigned n) {
  constexpr unsigned root = kLitRoot;
  // The canonical codes' first values by length (of all the symbols), as build_table assigns them.
  unsigned count[kMaxCodeBits + 1] = {};
  for (unsigned s = 0; s < n; ++s) ++count[lens[s]];
  uint32_t next_code[kMaxCodeBits + 1] = {};
  uint32_t code = 0;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    code = (code + (len > 1 ? count[len - 1] : 0)) << 1;
    next_code[len] = code;
  }
  // The literals whose codes leave room for another, by length, with their codes reversed
  // (literals come before every other symbol, so they take the first codes of their lengths).
  unsigned by_len[root] = {}, start[root + 1] = {};
  for (unsigned s = 0; s < 256 && s < n; ++s)
    if (lens[s] != 0 && lens[s] < root) ++by_len[lens[s]];
  unsigned shortest = root;
  for (unsigned len = root - 1; len >= 1; --len)
    if (by_len[len] != 0) shortest = len;
  if (2 * shortest > root) return;
  for (unsigned len = 1; len < root; ++len) start[len + 1] = start[len] + by_len[len];
  uint8_t sym[256];
  uint16_t rev[256];
  unsigned fill[root + 1];
  for (unsigned len = 0; len <= root; ++len) fill[len] = start[len];
  for (unsigned s = 0; s < 256 && s < n; ++s) {
    const unsigned len = lens[s];
    if (len == 0 || len >= root) continue;
    sym[fill[len]] = uint8_t(s);
    rev[fill[len]] = uint16_t(reverse_bits(next_code[len] + (fill[len] - start[len]), len));
    ++fill[len];
  }
  for (unsigned len1 = shortest; len1 + shortest <= root; ++len1)
    for (unsigned i = start[len1]; i < start[len1 + 1]; ++i)
      for (unsigned len2 = shortest; len1 + len2 <= root; ++len2)
        for (unsigned k = start[len2]; k < start[len2 + 1]; ++k) {
          const unsigned total = len1 + len2;
          const uint32_t e = kLiteralEntry | kPairFlag | total | (len1 << 10) |
                             (uint32_t(sym[i]) | uint32_t(sym[k]) << 8) << 16;
          for (uint32_t j = rev[i] | uint32_t(rev[k]) << len1; j < (1u << root); j += 1u << total)
            table[j] = e;
        }
}

struct FixedTables {
  uint32_t lit[1u << kLitRoot];
  uint32_t dist[1u << kDistRoot];
};

constexpr FixedTables make_fixed_tables() {
  FixedTables t{};
  uint8_t lens[288] = {};
  for (unsigned s = 0; s < 288; ++s) lens[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  unsigned root = 0;
  build_table(lens, 288, Rules::kLiterals, literal_entry, kLitRoot, t.lit, 1u << kLitRoot, &root);
  for (unsigned s = 0; s < 32; ++s) lens[s] = 5;
  build_table(lens, 32, Rules::kDistances, distance_entry, kDistRoot, t.dist, 1u << kDistRoot,
              &root);
  return t;
}

constexpr FixedTables kFixed = make_fixed_tables();

constexpr uint64_t low_bits(unsigned n) { return (uint64_t(1) << n) - 1; }

inline uint64_t load64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

struct Inflater {
  png_struct *owner;  // whose allocators the window comes from
  Mode mode;
  bool last;            // the block under way is the final one
  bool needs_room;      // the error is a match reaching before the start
  bool history_in_place;
  uint64_t hold;        // bits taken from the input and not used yet, `bits` of them
  unsigned bits;
  uint32_t length;      // stored bytes or match bytes still to copy
  uint32_t distance;
  uint32_t extra;       // extra bits of the length or distance being read
  uint32_t literal;     // a literal decoded, waiting for room
  uint32_t nlen, ndist, ncode, have;
  uint32_t check;       // Adler-32 of the output so far
  uint64_t total_out;
  const char *msg;
  const uint32_t *lit;
  const uint32_t *dist;
  unsigned precode_root;
  uint8_t lens[286 + 30];
  uint8_t precode_lens[19];
  uint32_t precode[kPrecodeTableSize];
  uint32_t lit_table[kLitTableSize];
  uint32_t dist_table[kDistTableSize];
  // Without history in place: the last 32 KiB of output (all of it when less) in a ring, the
  // latest byte just before window_end; kWindowSlack bytes after the ring.
  uint8_t *window;
  uint32_t window_end;
};

namespace {

constexpr uint32_t kHistory = 32768;  // a power of two, for the ring
// Bytes after the window's ring that a match copied out of it may read (and then overwrite).
constexpr uint32_t kWindowSlack = 32;

void fail(Inflater *inf, const char *msg) {
  inf->msg = msg;
  inf->mode = kBad;
}

// Adds the output of one call to the window.
void keep_history(Inflater *inf, const uint8_t *out, uint32_t n) {
  if (n >= kHistory) {
    std::memcpy(inf->window, out + (n - kHistory), kHistory);
    inf->window_end = 0;
    return;
  }
  const uint32_t to_wrap = kHistory - inf->window_end;
  const uint32_t first = n < to_wrap ? n : to_wrap;
  std::memcpy(inf->window + inf->window_end, out, first);
  std::memcpy(inf->window, out + first, n - first);
  inf->window_end = (inf->window_end + n) & (kHistory - 1);
}

// The history `back` bytes (1 to 32 KiB) before the window's end; the ring wraps after
// window_wrap(inf, p) bytes from there.
inline const uint8_t *window_at(const Inflater *inf, uint32_t back) {
  return inf->window + ((inf->window_end - back) & (kHistory - 1));
}
inline uint32_t window_wrap(const Inflater *inf, const uint8_t *p) {
  return uint32_t(inf->window + kHistory - p);
}

// Copies `len` bytes to `out` from `dist` back in the output before it, exactly. A copy from
// fewer than 8 bytes back repeats a pattern of `dist` bytes: once it has been written over a
// span of 8 bytes or more, the rest follows 8 bytes at a time from that span's length back.
inline void copy_back(uint8_t *out, uint32_t dist, uint32_t len) {
  if (dist >= len) {
    std::memcpy(out, out - dist, len);
    return;
  }
  if (dist == 1) {
    std::memset(out, out[-1], len);
    return;
  }
  const uint8_t *src = out - dist;
  uint32_t step = dist;
  while (step < 8) step += dist;
  uint32_t i = 0;
  for (; i < step - dist && i < len; ++i) out[i] = src[i];
  // From here on, `step` back is at `dist` back or later: within what has been written.
  for (; i + 8 <= len; i += 8) std::memcpy(out + i, (out + i) - step, 8);
  for (; i < len; ++i) out[i] = src[i];
}

// Copies `len` bytes from `dist` back, exactly, to `out`, where `call_start` is where this call's
// output began (the bytes before it in the window, unless the history is in place).
inline void copy_exact(const Inflater *inf, uint8_t *out, uint32_t dist, uint32_t len,
                       const uint8_t *call_start) {
  const uint64_t here = uint64_t(out - call_start);
  if (!inf->history_in_place && dist > here) {
    const uint32_t back = uint32_t(dist - here);  // bytes back into the window
    const uint8_t *src = window_at(inf, back);
    uint32_t n = back < len ? back : len;
    const uint32_t to_wrap = window_wrap(inf, src);
    if (n > to_wrap) {
      std::memcpy(out, src, to_wrap);
      out += to_wrap;
      len -= to_wrap;
      n -= to_wrap;
      src = inf->window;
    }
    std::memcpy(out, src, n);
    out += n;
    len -= n;
    if (len == 0) return;
  }
  copy_back(out, dist, len);
}

}  // namespace

Inflater *inflater_create(png_struct *png_ptr) {
  auto *inf = static_cast<Inflater *>(png_malloc(png_ptr, uint32_t(sizeof(Inflater))));
  inf->owner = png_ptr;
  inf->window = nullptr;
  inflater_reset(inf);
  return inf;
}

void inflater_destroy(png_struct *png_ptr, Inflater *inf) {
  if (inf == nullptr) return;
  png_free(png_ptr, inf->window);
  png_free(png_ptr, inf);
}

void inflater_reset(Inflater *inf) {
  inf->mode = kHeader;
  inf->last = false;
  inf->needs_room = false;
  inf->history_in_place = false;
  inf->hold = 0;
  inf->bits = 0;
  inf->length = inf->distance = inf->extra = inf->literal = 0;
  inf->nlen = inf->ndist = inf->ncode = inf->have = 0;
  inf->check = 1;
  inf->total_out = 0;
  inf->msg = nullptr;
  inf->lit = nullptr;
  inf->dist = nullptr;
  inf->precode_root = 0;
  inf->window_end = 0;
}

const char *inflater_message(const Inflater *inf) { return inf->msg; }
bool inflater_error_needs_room(const Inflater *inf) { return inf->mode == kBad && inf->needs_room; }
uint64_t inflater_total_out(const Inflater *inf) { return inf->total_out; }

namespace {

// Everything one call works with, in locals the loops keep in registers.
struct Run {
  const uint8_t *in;
  const uint8_t *in_end;
  uint8_t *out;
  uint8_t *out_end;
  uint8_t *call_start;  // where the call's output began
  uint8_t *stop;        // the next stop (out_end when no other comes first)
  uint32_t stop_every;
  uint64_t hold;
  unsigned bits;
  uint64_t total_before;  // output before this call
  uint8_t *checked;       // output up to here is in the Adler-32
};

// Input for the fast loop: a refill of 8 bytes that lie within the input, leaving at least one
// byte unread behind the bits it took (so that a stop it passes always has input left).
constexpr size_t kFastInput = 16;
// The most one round of the roomy loop writes from where it starts: a match of 258 bytes and the
// stores past its end (copy_match's, or those of a match copied from the window and the output).
constexpr size_t kRoundRoom = 258 + 32;
// Output the roomy loop makes between updates of the Adler-32, which reads it while it is fresh
// in the cache.
constexpr size_t kCheckChunk = 65536;
// Dynamic blocks get literal pairs when this much input is at hand after their header, or this
// much output made before it.
constexpr size_t kPairInput = 2048;
constexpr uint64_t kPairOutput = 32768;

inline void copy16(uint8_t *to, const uint8_t *from) { std::memcpy(to, from, 16); }

// Copies `len` bytes from `src`, at least 16 bytes before `out` or in another buffer, 16 at a time:
// writes (and reads) max(32, len rounded up to 16) bytes.
inline void copy_far(uint8_t *out, const uint8_t *src, uint32_t len) {
  copy16(out, src);
  copy16(out + 16, src + 16);
  if (len <= 32) return;
  uint8_t *const end = out + len;
  out += 32;
  src += 32;
  do {
    copy16(out, src);
    out += 16;
    src += 16;
  } while (out < end);
}

// Copies `len` (at least 1) bytes from `dist` back, with stores of up to 16 bytes that may reach
// 32 bytes past the end, where the room holds them.
inline void copy_match(uint8_t *out, uint32_t dist, uint32_t len) {
  const uint8_t *src = out - dist;
  if (dist >= 16) {
    copy_far(out, src, len);
    return;
  }
  uint8_t *const end = out + len;
  if (dist >= 8) {
    do {
      std::memcpy(out, src, 8);
      std::memcpy(out + 8, src + 8, 8);
      out += 16;
      src += 16;
    } while (out < end);
  } else if (dist == 1) {
    const uint64_t v = uint64_t(*src) * 0x0101010101010101u;
    do {
      std::memcpy(out, &v, 8);
      std::memcpy(out + 8, &v, 8);
      out += 16;
    } while (out < end);
  } else if (len < 16) {
    do *out++ = *src++;
    while (out < end);
  } else {
    // A pattern of 2 to 7 bytes: 16 bytes of it made once, then stored at steps of the largest
    // multiple of its length within 16 (no store waits for one before it).
    for (unsigned k = 0; k < 16; ++k) out[k] = src[k];
    uint8_t pattern[16];
    std::memcpy(pattern, out, 16);
    const unsigned step = 16 - 16 % dist;
    out += step;
    do {
      std::memcpy(out, pattern, 16);
      out += step;
    } while (out < end);
  }
}

// Inflates the codes of a Huffman block while the input lasts, up to the end of the room;
// returns at the end of the block (mode kBlock), at an error (kBad), inside a match the room
// cannot hold (kMatch), or when the input or the room runs out (kCodes), with fewer than 8 bits
// held, the whole bytes among them given back to the input.
//
// Each round refills the bit buffer once, from 8 bytes that lie within the input, which leaves
// at least 56 bits: enough for the codes of a match (48 at most), or of up to three literal
// entries (of up to two literals each). The next round's first entry is looked up before the
// refill, from bits the refill does not change (the 64 bits held after a refill are all input,
// and no round takes more than 53 of them), so that the look-up and the refill overlap.
//
// Two loops: the roomy one while the room holds all that a round can write, which checks the
// room once a round and stores past the end of what it writes (two literals for one, 16 bytes at
// a time for a match); then, up to the end of the room, one that checks the room at every
// literal and copies a match exactly where the room ends.
//
// Built twice (fast_codes, fast_codes_bmi2), out of line: the loops keep their locals in
// registers better on their own than inside inflater_run.
inline __attribute__((always_inline)) void fast_codes_body(Inflater *inf, Run &r) {
  const uint32_t *const lit = inf->lit;
  const uint32_t *const dist = inf->dist;
  constexpr uint64_t lit_mask = low_bits(kLitRoot);
  constexpr uint64_t dist_mask = low_bits(kDistRoot);
  const uint8_t *in = r.in;
  uint8_t *out = r.out;
  uint64_t hold = r.hold;
  unsigned bits = r.bits;
  const uint8_t *const in_last = r.in_end - kFastInput;
  uint8_t *const out_end = r.out_end;
  const uint64_t history = r.total_before;
  uint8_t *const call_start = r.call_start;
  // A match from no further back than out - floor copies from the output: with the history in
  // place, all the history there is (up to 32 KiB); else this call's output. Only one from further
  // back needs a closer look (before the start of the data, or into the window).
  const uintptr_t floor =
      uintptr_t(call_start) -
      (inf->history_in_place ? (history < kHistory ? uintptr_t(history) : kHistory) : 0);
  uint32_t e;

  auto refill = [&] {
    hold |= load64(in) << bits;
    in += (63 - bits) >> 3;
    bits |= 56;
  };
  // Drops the bits of entry `e`'s code and extra bits (bit 5 of an entry is clear, so the shift
  // by the entry is a shift by its total bits).
  auto consume = [&](uint32_t entry) {
    hold >>= (entry & 63);
    bits -= total_bits(entry);
  };
  // The entry after the literal/length entry `e` when `e` is a link to a second level.
  auto second_level = [&](uint32_t entry) {
    return lit[entry_value(entry) + ((hold >> kLitRoot) & low_bits(link_bits(entry)))];
  };
  // The distance of a match whose length code `e` has been taken; false at an invalid code
  // (kBad set, its bits dropped).
  auto take_distance = [&](uint32_t *distance) {
    uint32_t d = dist[hold & dist_mask];
    if ((d & kKindMask) == kLinkEntry)
      d = dist[entry_value(d) + ((hold >> kDistRoot) & low_bits(link_bits(d)))];
    if ((d & kKindMask) != kLiteralEntry) {
      hold >>= code_bits(d);
      bits -= code_bits(d);
      fail(inf, "invalid distance code");
      return false;
    }
    *distance = entry_value(d) + uint32_t((hold & low_bits(total_bits(d))) >> code_bits(d));
    consume(d);
    return true;
  };
  // Copies a match whose room after `out` holds its stores past the end (kRoundRoom), reaching
  // `made` bytes into this call's output and `distance` - `made` into the window before it.
  auto copy_from_window = [&](uint32_t distance, uint32_t length, uint64_t made) {
    // From the window, then (when the match reaches this call's output) from the output.
    const uint32_t back = uint32_t(distance - made);
    const uint32_t n = back < length ? back : length;
    const uint8_t *src = window_at(inf, back);
    const uint32_t to_wrap = window_wrap(inf, src);
    if (n <= to_wrap) {
      copy_far(out, src, n);
    } else {
      copy_far(out, src, to_wrap);
      copy_far(out + to_wrap, inf->window, n - to_wrap);
    }
    if (back < length) copy_match(out + back, distance, length - back);
  };
  // Ends the loops at the end of the block or at an invalid literal/length code `e`.
  auto end_codes = [&](uint32_t entry) {
    hold >>= code_bits(entry);
    bits -= code_bits(entry);
    if ((entry & kKindMask) == kEndEntry)
      inf->mode = kBlock;
    else
      fail(inf, "invalid literal/length code");
  };
  // Writes the literal (or the two) of `e`, a first-level literal entry; room for one is known.
  auto put_literals = [&](uint32_t entry) {
    if ((entry & kPairFlag) != 0 && out_end - out >= 2) {
      out[0] = uint8_t(entry_value(entry));
      out[1] = uint8_t(entry_value(entry) >> 8);
      out += 2;
      consume(entry);
    } else {
      *out++ = uint8_t(entry_value(entry));
      hold >>= code_bits(entry);
      bits -= code_bits(entry);
    }
  };

  if (in > in_last || out >= out_end) return;

  if (size_t(out_end - out) > kRoundRoom) {
    // Rounds begin before here: where the room ends, or the next chunk of output to check.
    uint8_t *roomy_end = out_end - kRoundRoom;
    const bool chunked = size_t(roomy_end - r.checked) > kCheckChunk;
    if (chunked) roomy_end = r.checked + kCheckChunk;
    // Writes the literals of `e`, a first-level literal entry, storing two bytes for one.
    auto put_roomy = [&](uint32_t entry) {
      const uint16_t two = uint16_t(entry_value(entry));
      std::memcpy(out, &two, 2);
      out += 1 + ((entry & kPairFlag) != 0);
      consume(entry);
    };
    refill();
    e = lit[hold & lit_mask];
    for (;;) {
      if ((e & kKindMask) == kLiteralEntry) {
        put_roomy(e);
        e = lit[hold & lit_mask];
        if ((e & kKindMask) == kLiteralEntry) {
          put_roomy(e);
          e = lit[hold & lit_mask];
          if ((e & kKindMask) == kLiteralEntry) {
            put_roomy(e);
            e = lit[hold & lit_mask];
          }
        }
      } else {
        if ((e & kKindMask) == kLinkEntry) e = second_level(e);
        const uint32_t kind = e & kKindMask;
        if (kind == kLiteralEntry) {  // a long literal code, from the second level
          *out++ = uint8_t(entry_value(e));
          consume(e);
        } else if (kind != kLengthEntry) {
          end_codes(e);
          goto done;
        } else {
          const uint32_t length =
              entry_value(e) + uint32_t((hold & low_bits(total_bits(e))) >> code_bits(e));
          consume(e);
          uint32_t distance;
          if (!take_distance(&distance)) goto done;
          if (distance > uintptr_t(out) - floor) {
            const uint64_t made = uint64_t(out - call_start);
            if (distance > history + made) {
              inf->needs_room = true;
              fail(inf, "invalid distance too far back");
              goto done;
            }
            copy_from_window(distance, length, made);
          } else {
            copy_match(out, distance, length);
          }
          out += length;
        }
        e = lit[hold & lit_mask];
      }
      if ((in > in_last) | (out >= roomy_end)) break;
      refill();
    }
    if (in > in_last || out >= out_end || (chunked && out >= roomy_end)) goto done;
  }

  refill();
  e = lit[hold & lit_mask];
  for (;;) {
    if ((e & kKindMask) == kLiteralEntry) {
      put_literals(e);
      e = lit[hold & lit_mask];
      if ((e & kKindMask) == kLiteralEntry && out < out_end) {
        put_literals(e);
        e = lit[hold & lit_mask];
      }
      if (in > in_last || out >= out_end) break;
      refill();
      continue;
    }
    if ((e & kKindMask) == kLinkEntry) e = second_level(e);
    const uint32_t kind = e & kKindMask;
    if (kind == kLiteralEntry) {  // a long literal code, from the second level
      *out++ = uint8_t(entry_value(e));
      consume(e);
      e = lit[hold & lit_mask];
      if (in > in_last || out >= out_end) break;
      refill();
      continue;
    }
    if (kind != kLengthEntry) {
      end_codes(e);
      break;
    }
    const uint32_t length =
        entry_value(e) + uint32_t((hold & low_bits(total_bits(e))) >> code_bits(e));
    consume(e);
    uint32_t distance;
    if (!take_distance(&distance)) break;
    const bool far = distance > uintptr_t(out) - floor;
    if (far && distance > history + uint64_t(out - call_start)) {
      inf->needs_room = true;
      fail(inf, "invalid distance too far back");
      break;
    }
    const size_t room = size_t(out_end - out);
    if (length + 32 > room) {
      // Exactly, where the room ends: the rest of a match the room cannot hold waits for the
      // next call.
      const uint32_t n = length < room ? length : uint32_t(room);
      copy_exact(inf, out, distance, n, call_start);
      out += n;
      if (n < length) {
        inf->length = length - n;
        inf->distance = distance;
        inf->mode = kMatch;
        break;
      }
    } else {
      if (far)
        copy_from_window(distance, length, uint64_t(out - call_start));
      else
        copy_match(out, distance, length);
      out += length;
    }
    if (in > in_last || out >= out_end) break;
    refill();
    e = lit[hold & lit_mask];
  }
done:
  // Whole bytes not used go back.
  in -= bits >> 3;
  bits &= 7;
  hold &= low_bits(bits);
  r.in = in;
  r.out = out;
  r.hold = hold;
  r.bits = bits;
}

__attribute__((noinline)) void fast_codes(Inflater *inf, Run &r) { fast_codes_body(inf, r); }

#ifdef VORLIX_INFLATE_BMI2
// With BMI2's shifts and masks, which take their counts from any register and leave the flags.
__attribute__((noinline, target("bmi2"))) void fast_codes_bmi2(Inflater *inf, Run &r) {
  fast_codes_body(inf, r);
}
#endif

// Whether the fast loop runs its BMI2 build: with the kernels at the AVX2 level (so that the
// kernels' cap, which tests lower, chooses between the two), on a processor that has BMI2.
bool fast_codes_use_bmi2() {
#ifdef VORLIX_INFLATE_BMI2
  return simd_level() >= kSimdAvx2 && __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

}  // namespace

namespace {
std::atomic<bool> g_fast{true};
}  // namespace

bool inflater_fast_loop(bool on) { return g_fast.exchange(on); }

int inflater_run(Inflater *inf, InflateStream *s) {
  if (inf->mode == kDict) return kInflateNeedDict;
  inf->history_in_place = s->history_in_place;
  if (!inf->history_in_place && inf->window == nullptr && s->avail_out != 0) {
    // A refusal is the usual fatal error, before anything has changed.
    inf->window = static_cast<uint8_t *>(png_malloc(inf->owner, kHistory + kWindowSlack));
    // Copies out of the window may read past its end (and overwrite what they wrote from there).
    std::memset(inf->window, 0, kHistory + kWindowSlack);
  }

  Run r;
  r.in = s->next_in;
  r.in_end = s->next_in + s->avail_in;
  r.out = s->next_out;
  r.out_end = s->next_out + s->avail_out;
  r.call_start = s->next_out;
  r.stop_every = s->stop_every;
  r.stop = s->stop_after != 0 && s->stop_after < s->avail_out ? r.out + s->stop_after : r.out_end;
  r.hold = inf->hold;
  r.bits = inf->bits;
  r.total_before = inf->total_out;
  r.checked = r.out;
  int ret = kInflateOk;
#ifdef VORLIX_INFLATE_BMI2
  const bool bmi2 = fast_codes_use_bmi2();
#endif

  // Takes input bytes until `n` bits are held; false when the input runs out first.
  auto need = [&r](unsigned n) {
    while (r.bits < n) {
      if (r.in == r.in_end) return false;
      r.hold |= uint64_t(*r.in++) << r.bits;
      r.bits += 8;
    }
    return true;
  };
  auto drop = [&r](unsigned n) {
    r.hold >>= n;
    r.bits -= n;
  };
  // The entry of the next code, taking input only as far as the code's length needs; false when
  // the input runs out first.
  auto decode = [&r](const uint32_t *table, unsigned root, uint32_t *out) {
    for (;;) {
      uint32_t e = table[r.hold & low_bits(root)];
      if ((e & kKindMask) == kLinkEntry && r.bits >= root)
        e = table[entry_value(e) + ((r.hold >> root) & low_bits(link_bits(e)))];
      if ((e & kKindMask) != kLinkEntry && code_bits(e) <= r.bits) {
        *out = e;
        return true;
      }
      if (r.in == r.in_end) return false;
      r.hold |= uint64_t(*r.in++) << r.bits;
      r.bits += 8;
    }
  };
  // Before writing: at a stop the call ends as a call with room up to there would have; at an
  // inner stop it goes on with the next row, unless the input is used up. False to leave.
  auto room = [&r]() {
    while (r.out == r.stop) {
      if (r.stop == r.out_end || r.in == r.in_end) return false;
      const size_t left = size_t(r.out_end - r.stop);
      r.stop = r.stop_every != 0 && r.stop_every < left ? r.stop + r.stop_every : r.out_end;
    }
    return true;
  };

  for (bool going = true; going;) {
    switch (inf->mode) {
      case kHeader: {
        if (!need(16)) {
          going = false;
          break;
        }
        const uint32_t cmf = uint32_t(r.hold & 0xff), flg = uint32_t((r.hold >> 8) & 0xff);
        if ((cmf << 8 | flg) % 31 != 0) {
          fail(inf, "incorrect header check");
          break;
        }
        if ((cmf & 15) != 8) {
          fail(inf, "unknown compression method");
          break;
        }
        if ((cmf >> 4) + 8 > 15) {
          fail(inf, "invalid window size");
          break;
        }
        drop(16);
        inf->check = 1;
        inf->mode = (flg & 0x20) != 0 ? kDictId : kBlock;
        break;
      }
      case kDictId:
        if (!need(32)) {
          going = false;
          break;
        }
        drop(32);
        inf->mode = kDict;
        [[fallthrough]];
      case kDict:
        // No dictionary can be given: zlib's "need a dictionary", with no message.
        inf->hold = r.hold;
        inf->bits = r.bits;
        s->avail_in = uint32_t(r.in_end - r.in);
        s->next_in = r.in;
        return kInflateNeedDict;
      case kBlock: {
        if (inf->last) {
          drop(r.bits & 7);
          inf->mode = kCheck;
          break;
        }
        if (!need(3)) {
          going = false;
          break;
        }
        inf->last = (r.hold & 1) != 0;
        const unsigned type = unsigned(r.hold >> 1) & 3;
        drop(3);
        if (type == 0) {
          inf->mode = kStoredLength;
        } else if (type == 1) {
          inf->lit = kFixed.lit;
          inf->dist = kFixed.dist;
          inf->mode = kCodes;
        } else if (type == 2) {
          inf->mode = kTableSizes;
        } else {
          fail(inf, "invalid block type");
        }
        break;
      }
      case kStoredLength: {
        drop(r.bits & 7);
        if (!need(32)) {
          going = false;
          break;
        }
        const uint32_t v = uint32_t(r.hold);
        if ((v & 0xffff) != ((v >> 16) ^ 0xffff)) {
          fail(inf, "invalid stored block lengths");
          break;
        }
        inf->length = v & 0xffff;
        drop(32);
        inf->mode = kStoredCopy;
        break;
      }
      case kStoredCopy: {
        if (inf->length == 0) {
          inf->mode = kBlock;
          break;
        }
        if (!room() || r.in == r.in_end) {
          going = false;
          break;
        }
        size_t n = inf->length;
        if (n > size_t(r.in_end - r.in)) n = size_t(r.in_end - r.in);
        if (n > size_t(r.stop - r.out)) n = size_t(r.stop - r.out);
        std::memcpy(r.out, r.in, n);
        r.out += n;
        r.in += n;
        inf->length -= uint32_t(n);
        break;
      }
      case kTableSizes:
        if (!need(14)) {
          going = false;
          break;
        }
        inf->nlen = 257 + uint32_t(r.hold & 31);
        inf->ndist = 1 + uint32_t((r.hold >> 5) & 31);
        inf->ncode = 4 + uint32_t((r.hold >> 10) & 15);
        drop(14);
        if (inf->nlen > 286 || inf->ndist > 30) {
          fail(inf, "too many length or distance symbols");
          break;
        }
        inf->have = 0;
        inf->mode = kCodeLengthLengths;
        break;
      case kCodeLengthLengths: {
        bool short_of_input = false;
        while (inf->have < inf->ncode) {
          if (!need(3)) {
            short_of_input = true;
            break;
          }
          inf->precode_lens[kCodeLengthOrder[inf->have++]] = uint8_t(r.hold & 7);
          drop(3);
        }
        if (short_of_input) {
          going = false;
          break;
        }
        while (inf->have < 19) inf->precode_lens[kCodeLengthOrder[inf->have++]] = 0;
        if (!build_table(inf->precode_lens, 19, Rules::kCodeLengths, precode_entry,
                         kPrecodeRoot, inf->precode, kPrecodeTableSize, &inf->precode_root)) {
          fail(inf, "invalid code lengths set");
          break;
        }
        inf->have = 0;
        inf->mode = kCodeLengths;
        break;
      }
      case kCodeLengths: {
        const uint32_t total = inf->nlen + inf->ndist;
        bool short_of_input = false, bad = false;
        while (inf->have < total) {
          uint32_t e;
          if (!decode(inf->precode, inf->precode_root, &e)) {
            short_of_input = true;
            break;
          }
          const unsigned len = code_bits(e);
          const uint32_t sym = entry_value(e);
          if (sym < 16) {
            drop(len);
            inf->lens[inf->have++] = uint8_t(sym);
            continue;
          }
          const unsigned extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
          if (!need(len + extra)) {
            short_of_input = true;
            break;
          }
          drop(len);
          uint8_t value = 0;
          if (sym == 16) {
            if (inf->have == 0) {
              bad = true;
              break;
            }
            value = inf->lens[inf->have - 1];
          }
          const uint32_t copy = (sym == 18 ? 11 : 3) + uint32_t(r.hold & low_bits(extra));
          drop(extra);
          if (inf->have + copy > total) {
            bad = true;
            break;
          }
          std::memset(inf->lens + inf->have, value, copy);
          inf->have += copy;
        }
        if (short_of_input) {
          going = false;
          break;
        }
        if (bad) {
          fail(inf, "invalid bit length repeat");
          break;
        }
        if (inf->lens[256] == 0) {
          fail(inf, "invalid code -- missing end-of-block");
          break;
        }
        unsigned root;
        if (!build_table(inf->lens, inf->nlen, Rules::kLiterals, literal_entry, kLitRoot,
                         inf->lit_table, kLitTableSize, &root)) {
          fail(inf, "invalid literal/lengths set");
          break;
        }
        if (!build_table(inf->lens + inf->nlen, inf->ndist, Rules::kDistances, distance_entry,
                         kDistRoot, inf->dist_table, kDistTableSize, &root)) {
          fail(inf, "invalid distances set");
          break;
        }
        // Joining the pairs costs about as much as they save over a few thousand codes: not
        // for a block that begins near the end of a short stream (a small image's), whose
        // codes are probably few.
        if (size_t(r.in_end - r.in) >= kPairInput ||
            r.total_before + size_t(r.out - r.call_start) >= kPairOutput)
          pair_literals(inf->lit_table, inf->lens, inf->nlen);
        inf->lit = inf->lit_table;
        inf->dist = inf->dist_table;
        inf->mode = kCodes;
        break;
      }
      case kCodes: {
        if (size_t(r.in_end - r.in) >= kFastInput && r.out != r.out_end &&
            g_fast.load(std::memory_order_relaxed)) {
#ifdef VORLIX_INFLATE_BMI2
          if (bmi2)
            fast_codes_bmi2(inf, r);
          else
#endif
            fast_codes(inf, r);
          if (size_t(r.out - r.checked) >= kCheckChunk) {
            inf->check = adler32_update(inf->check, r.checked, size_t(r.out - r.checked));
            r.checked = r.out;
          }
          // The fast loop passes stops without ending there: it had input at every one of them.
          if (r.stop < r.out) {
            const size_t behind = size_t(r.out - r.stop);
            const size_t left = size_t(r.out_end - r.stop);
            const size_t ahead =
                r.stop_every == 0 ? left : (behind + r.stop_every - 1) / r.stop_every * r.stop_every;
            r.stop = ahead < left ? r.stop + ahead : r.out_end;
          }
          if (inf->mode != kCodes) break;
        }
        uint32_t e;
        if (!decode(inf->lit, kLitRoot, &e)) {
          going = false;
          break;
        }
        drop(code_bits(e));
        const uint32_t kind = e & kKindMask;
        if (kind == kLiteralEntry) {
          inf->literal = entry_value(e) & 0xff;
          inf->mode = kLiteral;
        } else if (kind == kLengthEntry) {
          inf->length = entry_value(e);
          inf->extra = total_bits(e) - code_bits(e);
          inf->mode = kLengthBits;
        } else if (kind == kEndEntry) {
          inf->mode = kBlock;
        } else {
          fail(inf, "invalid literal/length code");
        }
        break;
      }
      case kLiteral:
        if (!room()) {
          going = false;
          break;
        }
        *r.out++ = uint8_t(inf->literal);
        inf->mode = kCodes;
        break;
      case kLengthBits:
        if (!need(inf->extra)) {
          going = false;
          break;
        }
        inf->length += uint32_t(r.hold & low_bits(inf->extra));
        drop(inf->extra);
        inf->mode = kDistance;
        break;
      case kDistance: {
        uint32_t e;
        if (!decode(inf->dist, kDistRoot, &e)) {
          going = false;
          break;
        }
        drop(code_bits(e));
        if ((e & kKindMask) != kLiteralEntry) {
          fail(inf, "invalid distance code");
          break;
        }
        inf->distance = entry_value(e);
        inf->extra = total_bits(e) - code_bits(e);
        inf->mode = kDistanceBits;
        break;
      }
      case kDistanceBits:
        if (!need(inf->extra)) {
          going = false;
          break;
        }
        inf->distance += uint32_t(r.hold & low_bits(inf->extra));
        drop(inf->extra);
        inf->mode = kMatch;
        break;
      case kMatch: {
        if (!room()) {
          going = false;
          break;
        }
        if (inf->distance > r.total_before + uint64_t(r.out - r.call_start)) {
          inf->needs_room = true;
          fail(inf, "invalid distance too far back");
          break;
        }
        uint32_t n = inf->length;
        if (n > size_t(r.stop - r.out)) n = uint32_t(r.stop - r.out);
        copy_exact(inf, r.out, inf->distance, n, r.call_start);
        r.out += n;
        inf->length -= n;
        if (inf->length == 0) inf->mode = kCodes;
        break;
      }
      case kCheck: {
        if (!need(32)) {
          going = false;
          break;
        }
        inf->check = adler32_update(inf->check, r.checked, size_t(r.out - r.checked));
        r.checked = r.out;
        const uint32_t v = uint32_t(r.hold);
        const uint32_t stored = (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
        if (stored != inf->check) {
          fail(inf, "incorrect data check");
          break;
        }
        drop(32);
        inf->mode = kDone;
        break;
      }
      case kDone:
        ret = kInflateStreamEnd;
        going = false;
        break;
      case kBad:
        ret = kInflateDataError;
        going = false;
        break;
    }
  }

  const size_t used = size_t(r.in - s->next_in);
  const size_t made = size_t(r.out - s->next_out);
  inf->hold = r.hold;
  inf->bits = r.bits;
  if (r.out != r.checked)
    inf->check = adler32_update(inf->check, r.checked, size_t(r.out - r.checked));
  if (!inf->history_in_place && made != 0) keep_history(inf, s->next_out, uint32_t(made));
  inf->total_out += made;
  s->next_in = r.in;
  s->avail_in -= uint32_t(used);
  s->next_out = r.out;
  s->avail_out -= uint32_t(made);
  if (ret == kInflateOk && used == 0 && made == 0) ret = kInflateBufError;
  return ret;
}

}  // namespace vorlix
