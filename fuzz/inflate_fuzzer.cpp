// inflate_fuzzer.cpp: the library's inflater against zlib fed the same way (inflate_compare.h),
// on arbitrary bytes and on streams made from the input by a generator of valid and nearly valid
// blocks: dynamic headers whose code sets are complete, a single one-bit code, empty, or one
// length off (over-subscribed, incomplete), counts past the codes that exist, repeats with
// nothing before them or past the end, no end code; data with matches that reach before the
// start; a wrong Adler-32. Any difference is a finding.
//
// Input layout: byte 0 how to feed (bits 0-1 input pieces: whole, one byte, random; bits 2-3
// room: whole, one byte, a row, random; bit 4 the history in place; bit 5 the stream made by
// the generator from the rest of the input; bit 6 read as rows as well; bit 7 the kernels capped
// at SSSE3, which runs the inflater's plain fast loop where it would run its BMI2 one); bytes 1-2
// the row length; byte 3 rows per call when read as rows; bytes 4-7 the seed of the random pieces
// and rooms; then the stream, or the generator's input.
#include <csetjmp>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "inflate_compare.h"
#include "internal.h"

namespace vfuzz {

namespace {

constexpr size_t kHeaderBytes = 8;
// Output the comparison may make: enough for what the generator writes and for long
// inputs, small enough that a run of one-byte calls stays fast.
constexpr size_t kOutputLimit = 1u << 16;

using vinf::BitWriter;

struct Rng {
  uint32_t x;
  uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
};

// Lengths for the symbols marked nonzero in `lens`, made a complete code of at most `max_len`
// bits (a lone symbol gets one bit, a single one-bit code).
void complete_code(std::vector<uint8_t> &lens, unsigned max_len, Rng &rng) {
  const uint32_t full = 1u << max_len;
  uint32_t sum = 0, used = 0;
  for (uint8_t &l : lens)
    if (l != 0) {
      l = uint8_t(1 + rng.below(max_len));
      sum += full >> l;
      ++used;
    }
  if (used == 1) {
    for (uint8_t &l : lens)
      if (l != 0) l = 1;
    return;
  }
  if (used == 0) return;
  // Too much: lengthen the shortest lengths; too little: shorten the longest that fit.
  while (sum > full) {
    uint8_t *shortest = nullptr;
    for (uint8_t &l : lens)
      if (l != 0 && l < max_len && (shortest == nullptr || l < *shortest)) shortest = &l;
    sum -= full >> (*shortest + 1);
    ++*shortest;
  }
  while (sum < full) {
    uint8_t *pick = nullptr;
    for (uint8_t &l : lens)
      if (l > 1 && (full >> (l - 1)) - (full >> l) <= full - sum &&
          (pick == nullptr || l > *pick))
        pick = &l;
    sum += (full >> (*pick - 1)) - (full >> *pick);
    --*pick;
  }
}

// Canonical codes of a set of lengths (whatever the set: an over-subscribed one gets codes too).
std::vector<uint32_t> canonical(const std::vector<uint8_t> &lens) {
  uint32_t count[16] = {}, next[16] = {};
  for (uint8_t l : lens) ++count[l];
  count[0] = 0;
  for (unsigned b = 1; b < 16; ++b) next[b] = (next[b - 1] + count[b - 1]) << 1;
  std::vector<uint32_t> codes(lens.size());
  for (size_t s = 0; s < lens.size(); ++s)
    if (lens[s] != 0) codes[s] = next[lens[s]]++;
  return codes;
}

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

uint32_t dist_base(unsigned d) {
  return d < 4 ? d + 1 : (1u << (d / 2)) + (d & 1) * (1u << (d / 2 - 1)) + 1;
}
unsigned dist_extra(unsigned d) { return d < 4 ? 0 : d / 2 - 1; }

// The codes of a block, written as the symbols are chosen; `data` receives the output.
struct Block {
  std::vector<uint8_t> lit_lens, dist_lens;
};

// Symbols of one Huffman block: literals and matches drawn from the codes that exist, ended by
// the end code (when it has one). A match reaching before the start ends the block's data.
void write_symbols(BitWriter &w, const Block &b, Rng &rng, Cursor &c, std::vector<uint8_t> &data) {
  const std::vector<uint32_t> lit = canonical(b.lit_lens), dist = canonical(b.dist_lens);
  std::vector<unsigned> literals, lengths, dists;
  for (unsigned s = 0; s < b.lit_lens.size(); ++s)
    if (b.lit_lens[s] != 0) (s < 256 ? literals : s >= 257 ? lengths : literals).push_back(s);
  for (unsigned s = 0; s < b.dist_lens.size(); ++s)
    if (b.dist_lens[s] != 0) dists.push_back(s);
  const uint32_t count = rng.below(300);
  for (uint32_t i = 0; i < count; ++i) {
    // A match when one can reach the data made so far (now and then when none can).
    const bool match = !lengths.empty() && !dists.empty() && !data.empty() &&
                       (dist_base(dists[0]) <= data.size() || rng.below(64) == 0) &&
                       rng.below(3) == 0;
    if (!match) {
      if (literals.empty()) break;
      unsigned s = literals[c.byte() % literals.size()];
      if (s == 256) continue;
      w.code(lit[s], b.lit_lens[s]);
      data.push_back(uint8_t(s));
      continue;
    }
    const unsigned ls = lengths[rng.below(uint32_t(lengths.size()))];
    // Mostly a distance code that can reach no further back than the data made so far.
    size_t reach = 0;
    while (reach < dists.size() && dist_base(dists[reach]) <= data.size()) ++reach;
    const unsigned ds = dists[reach != 0 && rng.below(32) != 0 ? rng.below(uint32_t(reach))
                                                               : rng.below(uint32_t(dists.size()))];
    w.code(lit[ls], b.lit_lens[ls]);
    uint32_t length = 3, distance = 1;
    if (ls < 286) {
      const uint32_t e = rng.below(1u << kLengthExtra[ls - 257]);
      w.put(e, kLengthExtra[ls - 257]);
      length = kLengthBase[ls - 257] + e;
    }
    w.code(dist[ds], b.dist_lens[ds]);
    if (ds < 30) {
      // Mostly within what was made, now and then just past it.
      const uint32_t span = 1u << dist_extra(ds);
      uint32_t e = rng.below(span);
      if (dist_base(ds) + e > data.size() && rng.below(16) != 0 && data.size() >= dist_base(ds))
        e = uint32_t(data.size() - dist_base(ds)) % span;
      w.put(e, dist_extra(ds));
      distance = dist_base(ds) + e;
    }
    if (ls >= 286 || ds >= 30 || distance > data.size()) return;  // the stream is refused here
    for (uint32_t k = 0; k < length; ++k) data.push_back(data[data.size() - distance]);
  }
  if (b.lit_lens.size() > 256 && b.lit_lens[256] != 0) w.code(lit[256], b.lit_lens[256]);
}

// A dynamic block header from the generator, and its symbols.
void write_dynamic(BitWriter &w, bool final, Rng &rng, Cursor &c, std::vector<uint8_t> &data) {
  const uint8_t flaw = c.byte();
  uint32_t nlen = 257 + rng.below(30), ndist = 1 + rng.below(30);
  if (flaw == 1) nlen = 287 + rng.below(2);
  if (flaw == 2) ndist = 31 + rng.below(2);
  Block b;
  b.lit_lens.assign(nlen, 0);
  b.dist_lens.assign(ndist, 0);
  const uint32_t density = 1 + rng.below(8);
  for (uint32_t s = 0; s < nlen; ++s) b.lit_lens[s] = rng.below(density) == 0;
  b.lit_lens[256] = 1;
  const uint32_t dist_kind = rng.below(6);  // 0: empty, 1: one code, else several
  for (uint32_t s = 0; s < ndist && dist_kind != 0; ++s) b.dist_lens[s] = rng.below(3) == 0;
  if (dist_kind == 1) {
    std::fill(b.dist_lens.begin(), b.dist_lens.end(), 0);
    b.dist_lens[rng.below(ndist)] = 1;
  }
  complete_code(b.lit_lens, 15, rng);
  complete_code(b.dist_lens, 15, rng);
  // One length off: over-subscribed or incomplete; or no end code.
  if (flaw == 3 || flaw == 4) {
    std::vector<uint8_t> &lens = flaw == 3 ? b.lit_lens : b.dist_lens;
    uint8_t &l = lens[rng.below(uint32_t(lens.size()))];
    l = uint8_t(l == 0 ? 1 + rng.below(15) : rng.below(2) ? l - 1 : l + 1 > 15 ? 0 : l + 1);
  }
  if (flaw == 5) b.lit_lens[256] = 0;

  // The lengths in runs: 16 repeats the last, 17 and 18 repeat zeros.
  std::vector<uint8_t> all(b.lit_lens);
  all.insert(all.end(), b.dist_lens.begin(), b.dist_lens.end());
  struct Sym {
    uint8_t sym, extra_bits;
    uint32_t extra;
  };
  std::vector<Sym> syms;
  if (flaw == 6) syms.push_back({16, 2, 0});  // a repeat with nothing before it
  for (size_t i = 0; i < all.size();) {
    size_t run = 1;
    while (i + run < all.size() && all[i + run] == all[i]) ++run;
    const bool use_runs = rng.below(4) != 0;
    if (all[i] == 0 && run >= 11 && use_runs) {
      const size_t n = run < 138 ? run : 138;
      syms.push_back({18, 7, uint32_t(n - 11)});
      i += n;
    } else if (all[i] == 0 && run >= 3 && use_runs) {
      const size_t n = run < 10 ? run : 10;
      syms.push_back({17, 3, uint32_t(n - 3)});
      i += n;
    } else if (i > 0 && all[i - 1] == all[i] && run >= 3 && use_runs) {
      const size_t n = run < 6 ? run : 6;
      syms.push_back({16, 2, uint32_t(n - 3)});
      i += n;
    } else {
      syms.push_back({all[i], 0, 0});
      ++i;
    }
  }
  if (flaw == 7) syms.push_back({18, 7, rng.below(128)});  // past the last length
  std::vector<uint8_t> pre(19, 0);
  for (const Sym &s : syms) pre[s.sym] = 1;
  complete_code(pre, 7, rng);
  if (flaw == 8) pre[rng.below(19)] = uint8_t(rng.below(8));  // perhaps incomplete, or none
  if (flaw == 9) std::fill(pre.begin(), pre.end(), 0);
  unsigned ncode = 19;
  while (ncode > 4 && pre[kOrder[ncode - 1]] == 0) --ncode;
  if (rng.below(4) == 0) ncode += rng.below(20 - ncode);

  w.put(final ? 1 : 0, 1);
  w.put(2, 2);
  w.put(nlen - 257, 5);
  w.put(ndist - 1, 5);
  w.put(ncode - 4, 4);
  for (unsigned k = 0; k < ncode; ++k) w.put(pre[kOrder[k]], 3);
  const std::vector<uint32_t> pre_codes = canonical(pre);
  for (const Sym &s : syms) {
    w.code(pre_codes[s.sym], pre[s.sym]);
    w.put(s.extra, s.extra_bits);
  }
  // The symbols use the lengths as the header sends them, flaws included.
  b.lit_lens.assign(all.begin(), all.begin() + long(nlen < 286 ? nlen : 286));
  b.dist_lens.assign(all.begin() + long(nlen), all.begin() + long(nlen + (ndist < 30 ? ndist : 30)));
  write_symbols(w, b, rng, c, data);
}

std::vector<uint8_t> generate(Cursor &c) {
  Rng rng{c.u32() | 1};
  BitWriter w;
  std::vector<uint8_t> data;
  w.byte(0x78);
  w.byte(0x9c);
  const uint32_t blocks = 1 + c.byte() % 4;
  for (uint32_t i = 0; i < blocks; ++i) {
    const bool final = i + 1 == blocks;
    const uint8_t kind = c.byte() % 8;
    if (kind == 0) {
      w.put(final ? 1 : 0, 1);
      w.put(0, 2);
      w.align();
      const uint32_t n = c.byte();
      for (uint8_t v : {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)}) w.byte(v);
      for (uint32_t k = 0; k < n; ++k) {
        const uint8_t v = c.byte();
        w.byte(v);
        data.push_back(v);
      }
    } else if (kind == 1) {
      w.put(final ? 1 : 0, 1);
      w.put(1, 2);
      Block b;
      b.lit_lens.assign(288, 8);
      for (unsigned s = 144; s < 256; ++s) b.lit_lens[s] = 9;
      for (unsigned s = 256; s < 280; ++s) b.lit_lens[s] = 7;
      b.dist_lens.assign(32, 5);
      write_symbols(w, b, rng, c, data);
    } else {
      write_dynamic(w, final, rng, c, data);
    }
  }
  std::vector<uint8_t> out = w.bytes();
  uint32_t a = vorlix::adler32_update(1, data.data(), data.size());
  if ((c.byte() & 0x3f) == 0x3f) a ^= 1u << (c.byte() % 32);
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(a >> s));
  return out;
}

// Both comparisons; the context only owns the inflater's memory, whose refusal would be a finding.
void compare(const uint8_t *stream, size_t size, const vinf::Plan &plan, bool rows_too) {
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (png == nullptr) return;
  if (setjmp(png->jmpbuf) != 0) fail("the inflater's memory was refused");
  char detail[512];
  if (vinf::compare_calls(png, stream, size, plan, kOutputLimit, detail, sizeof detail))
    fail(detail);
  if (rows_too) {
    const uint32_t rows = uint32_t(kOutputLimit / plan.row);
    if (vinf::compare_rows(png, stream, size, plan, rows < 4096 ? rows : 4096, detail,
                           sizeof detail))
      fail(detail);
  }
  png_destroy_read_struct(&png, nullptr, nullptr);
}

}  // namespace

int fuzz_inflate(const uint8_t *data, size_t size) {
  if (size < kHeaderBytes) return 0;
  Cursor c{data, size, 0};
  const uint8_t how = c.byte();
  vinf::Plan plan{};
  plan.pieces = vinf::Pieces((how & 3) % 3);
  plan.room = vinf::Room((how >> 2) & 3);
  plan.in_place = (how & 0x10) != 0;
  plan.row = 1 + c.u16() % 1024;
  plan.strip = c.byte() % 8;
  plan.seed = c.u32();

  std::vector<uint8_t> generated;
  const uint8_t *stream = data + kHeaderBytes;
  size_t stream_size = size - kHeaderBytes;
  if (how & 0x20) {
    generated = generate(c);
    stream = generated.data();
    stream_size = generated.size();
  }

  const int level = vorlix::simd_level();
  const int saved = vorlix::simd_limit(
      (how & 0x80) != 0 && level > vorlix::kSimdSsse3 ? vorlix::kSimdSsse3 : level);
  compare(stream, stream_size, plan, (how & 0x40) != 0);
  vorlix::simd_limit(saved);
  return 0;
}

}  // namespace vfuzz

#ifdef VORLIX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return vfuzz::fuzz_inflate(data, size);
}
#endif
