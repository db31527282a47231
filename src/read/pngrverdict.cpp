// pngrverdict.cpp: whether zlib decodes a deflate stream with the codes libdeflate decoded it
// with, so that libdeflate's result can stand for zlib's.
//
// On the data itself the two agree: the same output, the same refusal of a match that reaches
// before the start (with zlib's 32 KiB window, a match may reach back to the first byte), of a
// bad stored length, of a wrong Adler-32. Where they differ is in what codes they take. libdeflate
// also takes literal/length codes 286 and 287 (as length 258) and distance codes 30 and 31 of
// fixed blocks, more than 286 literal/length or 30 distance code lengths, a run of code lengths
// past the last one, a code length code with a single one-bit code, the unused one-bit pattern of
// a literal/length or distance code with a single one-bit code (decoded as that code), and
// matches in a block whose distance code is empty; zlib refuses each. zlib_agrees walks every
// block header and every code of the stream by zlib's rules and says whether zlib takes them all.
//
// The walk knows the data libdeflate made of the stream, so it need not decode a literal to find
// it: the next literal can only be the next byte of the data, and whether the stream's next bits
// are that byte's code is a comparison the walk does not wait for. The bits of a run of literals
// are then added up without a table look-up on the bits themselves, the chain from one literal to
// the next being a shift by a length known in advance; only lengths, distances and block ends are
// looked up. A last block whose codes are complete is not walked at all: it can hold nothing
// that zlib refuses and libdeflate takes.
#include <cstring>

#include "../internal.h"

namespace {

// Table entries: the bits the code takes with its extra bits, and what it is; a literal holds
// its byte, a length its base and the code's own length (its extra bits follow the code). So
// every code, extra bits included, is dropped by one shift, the length's value being read off
// the bits before it on the side. A link entry points at the second-level table of the codes
// longer than the first level, whose entries are entries of those codes.
constexpr uint32_t kKindMask = 7u << 5;
constexpr uint32_t kLiteral = 0;  // in a distance table: a distance
constexpr uint32_t kLength = 1u << 5;
constexpr uint32_t kEnd = 2u << 5;
constexpr uint32_t kInvalid = 3u << 5;
constexpr uint32_t kLink = 4u << 5;

constexpr unsigned kRoot = 10;
constexpr unsigned kMaxBits = 15;
// Room for every code zlib accepts: a first level of 2^10 and second levels sized to their codes.
constexpr unsigned kLitTableSize = 2048;
constexpr unsigned kDistTableSize = 1536;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

uint32_t literal_entry(unsigned sym, unsigned len) {
  if (sym < 256) return kLiteral | len | (sym << 8);
  if (sym == 256) return kEnd | len;
  if (sym < 286)
    return kLength | (len + kLengthExtra[sym - 257]) | (uint32_t(kLengthBase[sym - 257]) << 8) |
           (len << 20);
  return kInvalid;  // 286 and 287: fixed codes that stand for nothing
}

uint32_t distance_entry(unsigned sym, unsigned len) {
  if (sym >= 30) return kInvalid;  // 30 and 31: fixed codes that stand for nothing
  return kLiteral | (len + (sym < 4 ? 0 : sym / 2 - 1));
}

uint32_t precode_entry(unsigned sym, unsigned len) { return len | (sym << 16); }

// Which incomplete code sets zlib takes: the code length code none; the literal/length and
// distance codes a single one-bit code; the distance code also no code at all.
enum class Rules { kCodeLengths, kLiterals, kDistances };

constexpr auto kReversedBytes = [] {
  struct Table {
    uint8_t v[256];
  } t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
    t.v[i] = uint8_t(r);
  }
  return t;
}();

// The `len` low bits of `code` in reverse order (len at most 15).
uint32_t reverse_bits(uint32_t code, unsigned len) {
  const uint32_t r = uint32_t(kReversedBytes.v[code & 0xff]) << 8 | kReversedBytes.v[code >> 8];
  return r >> (16 - len);
}

// The literals' own codes, bit-reversed as they come in the stream, for the walk's comparison.
// Each is the code, then its mask from bit 16, then its length from bit 32; a byte without a
// code has kNoCode, which no bits match (its code is outside its empty mask).
struct LiteralCodes {
  uint64_t of[256];
};
constexpr uint64_t kNoCode = 0xffff;

// A decoding table: a first level of 2^root entries, root being at most kRoot and no more than
// the longest code needs, then the second levels.
struct Table {
  uint32_t mask;  // 2^root - 1
  unsigned root;
  uint32_t *e;
};

// Builds the table of the code with `n` lengths, and the literals' codes when `literals` is
// given; false when zlib refuses the set (or, which no set zlib accepts needs, the second levels
// outgrow `capacity`). Unused patterns stay invalid.
bool build_table(const uint8_t *lens, unsigned n, Rules rules,
                 uint32_t (*entry)(unsigned, unsigned), Table *t, unsigned capacity,
                 LiteralCodes *literals = nullptr, bool *complete = nullptr) {
  if (complete != nullptr) *complete = false;
  if (literals != nullptr)
    for (uint64_t &w : literals->of) w = kNoCode;
  unsigned count[kMaxBits + 1] = {};
  for (unsigned s = 0; s < n; ++s) ++count[lens[s]];
  unsigned max = kMaxBits;
  while (max > 0 && count[max] == 0) --max;
  const unsigned root = max == 0 ? 1 : max < kRoot ? max : kRoot;
  const uint32_t mask = (1u << root) - 1;  // kept here: the table's stores may alias *t
  t->root = root;
  t->mask = mask;
  uint32_t *table = t->e;
  for (unsigned i = 0; i <= mask; ++i) table[i] = kInvalid;
  if (max == 0) return rules == Rules::kDistances;
  int left = 1;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    left = left * 2 - int(count[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (rules == Rules::kCodeLengths || max != 1)) return false;
  if (complete != nullptr) *complete = left == 0;

  // Canonical codes in order of length, then symbol.
  uint16_t sorted[320];
  unsigned offs[kMaxBits + 2] = {};
  for (unsigned len = 1; len <= kMaxBits; ++len) offs[len + 1] = offs[len] + count[len];
  for (unsigned s = 0; s < n; ++s)
    if (lens[s] != 0) sorted[offs[lens[s]]++] = uint16_t(s);
  const unsigned m = offs[kMaxBits + 1];
  uint32_t codes[320];
  uint8_t code_lens[320];
  uint32_t code = 0;
  unsigned i = 0;
  for (unsigned len = 1; len <= max; ++len) {
    for (unsigned k = 0; k < count[len]; ++k, ++i) {
      codes[i] = code++;
      code_lens[i] = uint8_t(len);
    }
    code <<= 1;
  }

  unsigned next = mask + 1;
  uint32_t group = ~0u, start = 0, sub_bits = 0;
  for (i = 0; i < m; ++i) {
    const unsigned len = code_lens[i];
    const uint32_t rev = reverse_bits(codes[i], len);
    const uint32_t e = entry(sorted[i], len);
    if (literals != nullptr && sorted[i] < 256) {
      literals->of[sorted[i]] = rev | uint64_t((1u << len) - 1) << 16 | uint64_t(len) << 32;
    }
    if (len <= root) {
      for (uint32_t j = rev; j <= mask; j += 1u << len) table[j] = e;
      continue;
    }
    const uint32_t prefix = codes[i] >> (len - root);
    if (prefix != group) {
      // Codes that share a first-level pattern follow one another; the last is the longest.
      unsigned last = i;
      while (last + 1 < m && (codes[last + 1] >> (code_lens[last + 1] - root)) == prefix) ++last;
      group = prefix;
      sub_bits = code_lens[last] - root;
      start = next;
      next += 1u << sub_bits;
      if (next > capacity) return false;
      for (uint32_t j = start; j < next; ++j) table[j] = kInvalid;
      table[rev & mask] = kLink | (sub_bits << 8) | (start << 16);
    }
    for (uint32_t j = rev >> root; j < (1u << sub_bits); j += 1u << (len - root))
      table[start + j] = e;
  }
  return true;
}

// A block's codes.
struct BlockCodes {
  uint32_t lit_entries[kLitTableSize];
  uint32_t dist_entries[kDistTableSize];
  Table lit, dist;
  LiteralCodes literals;
};

void init_codes(BlockCodes *c) {
  c->lit.e = c->lit_entries;
  c->dist.e = c->dist_entries;
}

// Built in place once (the tables point into the record, which therefore never moves).
const BlockCodes &fixed_codes() {
  static BlockCodes codes;
  static const bool built = [] {
    init_codes(&codes);
    uint8_t lens[288];
    for (unsigned s = 0; s < 288; ++s) lens[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    build_table(lens, 288, Rules::kLiterals, literal_entry, &codes.lit, kLitTableSize,
                &codes.literals);
    std::memset(lens, 5, 32);
    build_table(lens, 32, Rules::kDistances, distance_entry, &codes.dist, kDistTableSize);
    return true;
  }();
  (void)built;
  return codes;
}

// Bits least significant first, eight bytes at a time where the stream has them; past its end
// zero bytes are added and counted, so that using one of them is seen.
struct BitReader {
  const uint8_t *begin;
  const uint8_t *p;
  const uint8_t *end;
  uint64_t buf;
  unsigned cnt;
  unsigned pad;

  // Bits taken from the start of the stream, padding included.
  uint64_t position() const { return uint64_t(p - begin + pad) * 8 - cnt; }
  // To `bit` from the start; false when that lies past the end.
  bool seek(uint64_t bit) {
    if (bit > uint64_t(end - begin) * 8) return false;
    restart(begin + bit / 8);
    if (!refill()) return false;
    skip(unsigned(bit & 7));
    return true;
  }

  // At least 56 bits in buf; false once bits past the end have been used.
  bool refill() {
    if (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      buf |= v << cnt;
      p += (63 - cnt) >> 3;
      cnt |= 56;
      return true;
    }
    while (cnt <= 56) {
      if (p < end)
        buf |= uint64_t(*p++) << cnt;
      else
        ++pad;
      cnt += 8;
    }
    return pad * 8 <= cnt;
  }
  void skip(unsigned n) {
    buf >>= n;
    cnt -= n;
  }
  uint32_t take(unsigned n) {
    const uint32_t v = uint32_t(buf & ((uint64_t(1) << n) - 1));
    skip(n);
    return v;
  }
  // To the next byte boundary; the position of the next unread byte, or null past the end.
  const uint8_t *align() {
    skip(cnt & 7);
    if (cnt / 8 < pad) return nullptr;
    return p - (cnt / 8 - pad);
  }
  void restart(const uint8_t *at) {
    p = at;
    buf = 0;
    cnt = 0;
    pad = 0;
  }
};

inline uint32_t look_up(const Table &t, uint64_t buf) {
  uint32_t e = t.e[buf & t.mask];
  if ((e & kKindMask) == kLink)
    e = t.e[(e >> 16) + (uint32_t(buf >> t.root) & ((1u << ((e >> 8) & 15)) - 1))];
  return e;
}

// The 64 bits of the stream from bit `pos` on (at least 57 of them the stream's), zeros past its
// end.
inline uint64_t peek(const uint8_t *s, size_t size, uint64_t pos) {
  const uint64_t at = pos >> 3;
  uint64_t v = 0;
  if (at + 8 <= size) {
    std::memcpy(&v, s + at, 8);
  } else {
    for (uint64_t k = 0; at + k < size && k < 8; ++k) v |= uint64_t(s[at + k]) << (8 * k);
  }
  return v >> (pos & 7);
}

// The codes of one Huffman block up to its end code, which make out[*pos] on. The bits are read
// at their position in the stream rather than through a shifting buffer, so that in a run of
// literals, where the data tells where each literal's code lies, the codes are compared
// independently of one another, the only chain being the sum of their lengths.
bool walk_codes(BitReader *reader, const BlockCodes &c, const uint8_t *out, size_t out_size,
                size_t *pos) {
  const LiteralCodes &lc = c.literals;
  const uint8_t *s = reader->begin;
  const size_t size = size_t(reader->end - reader->begin);
  uint64_t bit = reader->position();
  size_t at = *pos;
  for (;;) {
    // A literal is the data's next byte, whose code either begins the bits or not (no code is
    // the beginning of another); only what is not that literal is looked up.
    while (at < out_size) {
      const uint64_t w = lc.of[out[at]];
      if ((peek(s, size, bit) & (w >> 16) & 0xffff) != (w & 0xffff)) break;
      bit += w >> 32;
      ++at;
    }
    const uint64_t bits = peek(s, size, bit);
    const uint32_t e = look_up(c.lit, bits);
    const uint32_t kind = e & kKindMask;
    if (kind == kLiteral) return false;  // another byte than the data's, or one past its end
    if (kind == kEnd) {
      *pos = at;
      return reader->seek(bit + (e & 31));
    }
    if (kind != kLength) return false;
    // The length's code and extra bits, then the distance's, all within the 57 bits read.
    const unsigned length_bits = e & 31, code_len = (e >> 20) & 15, extra = length_bits - code_len;
    at += ((e >> 8) & 511) + ((bits >> code_len) & ((1u << extra) - 1));
    const uint32_t d = look_up(c.dist, bits >> length_bits);
    if ((d & kKindMask) != kLiteral || at > out_size) return false;
    bit += length_bits + (d & 31);
  }
}

// A dynamic block's header, judged as zlib judges it, into its codes. `complete` says whether
// both codes are complete: then every pattern of bits is a code, and every code one that zlib
// takes (the header has at most 286 literal/length and 30 distance codes), so that nothing in
// the block's data can be refused but what libdeflate refuses too.
bool read_dynamic_header(BitReader &b, BlockCodes *t, bool *complete) {
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  if (!b.refill()) return false;
  const unsigned nlen = 257 + b.take(5), ndist = 1 + b.take(5), ncode = 4 + b.take(4);
  if (nlen > 286 || ndist > 30) return false;
  uint8_t pre_lens[19] = {};
  for (unsigned k = 0; k < ncode; ++k) {
    if (b.cnt < 3 && !b.refill()) return false;
    pre_lens[kOrder[k]] = uint8_t(b.take(3));
  }
  uint32_t pre_entries[1u << 7];
  Table pre{0, 0, pre_entries};
  if (!build_table(pre_lens, 19, Rules::kCodeLengths, precode_entry, &pre, 1u << 7)) return false;

  uint8_t lens[286 + 30];
  unsigned have = 0;
  while (have < nlen + ndist) {
    if (b.cnt < 16 && !b.refill()) return false;
    const uint32_t e = pre.e[b.buf & pre.mask];
    b.skip(e & 31);
    const unsigned sym = e >> 16;
    if (sym < 16) {
      lens[have++] = uint8_t(sym);
      continue;
    }
    unsigned copy;
    uint8_t value = 0;
    if (sym == 16) {
      if (have == 0) return false;
      value = lens[have - 1];
      copy = 3 + b.take(2);
    } else if (sym == 17) {
      copy = 3 + b.take(3);
    } else {
      copy = 11 + b.take(7);
    }
    if (have + copy > nlen + ndist) return false;
    std::memset(lens + have, value, copy);
    have += copy;
  }
  if (lens[256] == 0) return false;
  bool lit_complete, dist_complete;
  if (!build_table(lens, nlen, Rules::kLiterals, literal_entry, &t->lit, kLitTableSize,
                   &t->literals, &lit_complete) ||
      !build_table(lens + nlen, ndist, Rules::kDistances, distance_entry, &t->dist, kDistTableSize,
                   nullptr, &dist_complete))
    return false;
  *complete = lit_complete && dist_complete;
  return true;
}

}  // namespace

bool vorlix::zlib_agrees(const uint8_t *stream, size_t size, const uint8_t *out, size_t out_size) {
  if (size < 6) return false;
  BitReader b{stream, stream + 2, stream + size, 0, 0, 0};
  BlockCodes dynamic;
  init_codes(&dynamic);
  size_t pos = 0;
  for (;;) {
    if (!b.refill()) return false;
    const bool final = b.take(1) != 0;
    const uint32_t type = b.take(2);
    if (type == 0) {
      const uint8_t *at = b.align();
      if (at == nullptr || b.end - at < 4) return false;
      const uint32_t len = uint32_t(at[0]) | uint32_t(at[1]) << 8;
      const uint32_t nlen = uint32_t(at[2]) | uint32_t(at[3]) << 8;
      if (len != (~nlen & 0xffffu) || uint64_t(b.end - at) < 4 + uint64_t(len)) return false;
      b.restart(at + 4 + len);
      pos += len;
    } else if (type == 1) {
      if (!walk_codes(&b, fixed_codes(), out, out_size, &pos)) return false;
    } else if (type == 2) {
      bool complete;
      if (!read_dynamic_header(b, &dynamic, &complete)) return false;
      // The last block need not be walked when its codes are complete: zlib then decodes it as
      // libdeflate did, which ended it where the Adler-32 begins, with all of the data made.
      if (final && complete) return true;
      if (!walk_codes(&b, dynamic, out, out_size, &pos)) return false;
    } else {
      return false;
    }
    if (final) break;
  }
  // The Adler-32 follows and ends the data.
  const uint8_t *at = b.align();
  return at != nullptr && b.end - at == 4 && pos == out_size;
}
