// crafted_streams.h: zlib streams written bit by bit that use what the format allows a decoder to
// refuse and zlib does refuse (incomplete code sets, codes that stand for nothing, too many code
// lengths), each with the bytes a decoder that takes them anyway would produce. The whole-image
// inflate must give zlib's verdict on all of them.
#ifndef VORLIX_CRAFTED_STREAMS_H
#define VORLIX_CRAFTED_STREAMS_H

#include <zlib.h>

#include <string>
#include <vector>

#include "inflate_compare.h"
#include "test_support.h"

namespace cs {

using vt::Bytes;

// A writer of deflate blocks by hand: the shared bit writer, with deflate's fixed codes, stored
// blocks and the zlib framing.
class Bits : public vinf::BitWriter {
 public:
  Bits &put(uint32_t value, int count) {
    BitWriter::put(value, unsigned(count));
    return *this;
  }
  Bits &code(uint32_t value, int length) {
    BitWriter::code(value, unsigned(length));
    return *this;
  }
  // A code of deflate's fixed literal/length code.
  Bits &fixed(uint32_t v) {
    if (v < 144) return code(0x30 + v, 8);
    if (v < 256) return code(0x190 + (v - 144), 9);
    if (v < 280) return code(v - 256, 7);
    return code(0xc0 + (v - 280), 8);
  }
  // A stored block of `data`, final or not.
  Bits &stored(const Bytes &data, bool final) {
    put(final ? 1 : 0, 1).put(0, 2);
    align();
    const uint32_t n = uint32_t(data.size());
    for (uint32_t v : {n & 0xff, n >> 8, ~n & 0xff, (~n >> 8) & 0xff}) byte(uint8_t(v));
    for (uint8_t v : data) byte(v);
    return *this;
  }
  // The zlib stream: header, these blocks, the Adler-32 of `data`.
  Bytes zlib(const Bytes &data) const {
    Bytes z = {0x78, 0x01};
    const Bytes body = bytes();
    z.insert(z.end(), body.begin(), body.end());
    const uint32_t a = uint32_t(adler32(1, data.data(), uInt(data.size())));
    for (int s = 24; s >= 0; s -= 8) z.push_back(uint8_t(a >> s));
    return z;
  }
};

struct Crafted {
  std::string name;
  Bytes stream;                       // the zlib stream
  Bytes data;                         // what it inflates to when its oddity is taken
  bool lenient_decoder_takes = true;  // false: a decoder may refuse it too
};

// A dynamic block header whose code lengths are sent with a code length code of four codes:
// 18 (1 bit, a run of zeros), 0 (2 bits), 1 and 2 (3 bits each), so that any code of lengths up
// to 2 can be sent. `lens` are the literal/length then distance code lengths.
// `order_lens` may leave code 2 out (an incomplete code length code), when no length is 2.
constexpr int kSmallOrderLens[18] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 3};
constexpr int kWithoutTwoOrderLens[18] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
inline void small_header(Bits &b, const std::vector<uint8_t> &lens, uint32_t nlen, uint32_t ndist,
                         const int (&order_lens)[18] = kSmallOrderLens) {
  b.put(nlen - 257, 5).put(ndist - 1, 5).put(18 - 4, 4);
  // Order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1.
  for (int l : order_lens) b.put(uint32_t(l), 3);
  size_t i = 0;
  while (i < lens.size()) {
    size_t run = 0;
    while (i + run < lens.size() && lens[i + run] == 0 && run < 138) ++run;
    if (run >= 11) {
      b.code(0, 1).put(uint32_t(run - 11), 7);  // 18: a run of zeros
      i += run;
    } else {
      const uint8_t l = lens[i++];
      if (l == 0)
        b.code(2, 2);  // 10
      else
        b.code(l == 1 ? 6 : 7, 3);  // 110, 111
    }
  }
}

// Every crafted case; each inflates, when taken, to `data` (zero bytes, so that as image data
// every row has filter type 0).
inline std::vector<Crafted> crafted_streams() {
  std::vector<Crafted> out;
  {
    // Fixed literal/length codes 286 and 287 (taken as length 258).
    for (uint32_t sym : {286u, 287u}) {
      Bits b;
      b.put(1, 1).put(1, 2).fixed(0).fixed(sym).code(0, 5).fixed(256);
      const Bytes data(259, 0);
      out.push_back({"fixed code " + std::to_string(sym), b.zlib(data), data});
    }
  }
  {
    // Fixed distance codes 30 and 31, reaching 32769 and 49153 bytes back (with 13 zero extra
    // bits), after enough stored data for them.
    for (uint32_t dcode : {30u, 31u}) {
      const uint32_t back = dcode == 30 ? 32769 : 49153;
      Bits b;
      const Bytes zeros(back, 0);
      for (size_t at = 0; at < zeros.size(); at += 65535)
        b.stored(Bytes(zeros.begin() + long(at),
                       zeros.begin() + long(std::min(zeros.size(), at + 65535))),
                 false);
      b.put(1, 1).put(1, 2).fixed(257).code(dcode, 5).put(0, 13).fixed(256);
      const Bytes data(back + 3, 0);
      out.push_back({"fixed distance code " + std::to_string(dcode), b.zlib(data), data});
    }
  }
  // Literal/length code: 0 -> 1 bit, 256 and 257 -> 2 bits; distance code given per case.
  auto literal_lens = [](uint32_t nlen) {
    std::vector<uint8_t> lens(nlen, 0);
    lens[0] = 1;
    lens[256] = 2;
    lens[257] = 2;
    return lens;
  };
  {
    // More literal/length (287, 288) or distance (31, 32) code lengths than codes exist.
    for (uint32_t nlen : {287u, 288u}) {
      std::vector<uint8_t> lens = literal_lens(nlen);
      lens.push_back(1);
      lens.push_back(1);
      Bits b;
      b.put(1, 1).put(2, 2);
      small_header(b, lens, nlen, 2);
      b.code(0, 1).code(0, 1).code(2, 2);  // literals 0, end (0 -> 0, 256 -> 10, 257 -> 11)
      const Bytes data(2, 0);
      out.push_back({std::to_string(nlen) + " literal/length lengths", b.zlib(data), data});
    }
    for (uint32_t ndist : {31u, 32u}) {
      std::vector<uint8_t> lens = literal_lens(257 + 1);
      lens.resize(258 + ndist, 0);
      lens[258] = 1;
      lens[259] = 1;
      Bits b;
      b.put(1, 1).put(2, 2);
      small_header(b, lens, 258, ndist);
      b.code(0, 1).code(0, 1).code(2, 2);
      const Bytes data(2, 0);
      out.push_back({std::to_string(ndist) + " distance lengths", b.zlib(data), data});
    }
  }
  {
    // A run of zeros past the last code length: lengths 1 (literal 0), 255 zeros, 1 (end), then
    // the one distance length as a run of 11 zeros, 10 of them past the end.
    Bits b;
    b.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(18 - 4, 4);
    for (int l : kSmallOrderLens) b.put(uint32_t(l), 3);
    b.code(6, 3).code(0, 1).put(138 - 11, 7).code(0, 1).put(117 - 11, 7);
    b.code(6, 3).code(0, 1).put(0, 7);
    b.code(0, 1).code(0, 1).code(1, 1);
    const Bytes data(2, 0);
    out.push_back({"code length run past the end", b.zlib(data), data});
  }
  {
    // A literal/length code with the end code alone, one bit long; its unused pattern "1" ends
    // the first block. The data follow in a second, fixed block.
    std::vector<uint8_t> lens(257 + 1, 0);
    lens[256] = 1;
    Bits b;
    b.put(0, 1).put(2, 2);
    small_header(b, lens, 257, 1);
    b.code(1, 1);
    b.put(1, 1).put(1, 2).fixed(0).fixed(0).fixed(256);
    const Bytes data(2, 0);
    out.push_back({"lone end code, unused pattern", b.zlib(data), data});
  }
  // A literal 0, then a match of 3 whose distance is coded as `pattern` (one bit), in a block
  // whose distance code has one code length, `dist_len`.
  auto match_case = [&](uint8_t dist_len, uint32_t pattern, const std::string &name) {
    std::vector<uint8_t> lens = literal_lens(258);
    lens.push_back(dist_len);
    Bits b;
    b.put(1, 1).put(2, 2);
    small_header(b, lens, 258, 1);
    b.code(0, 1).code(3, 2).code(pattern, 1).code(2, 2);
    const Bytes data(4, 0);
    out.push_back({name, b.zlib(data), data});
  };
  // An empty distance code and a match anyway (taken as distance 1 with one bit); a distance code
  // with one one-bit code, and its unused pattern "1"; the same used as zlib takes it, on which
  // zlib and the check must agree.
  match_case(0, 0, "match with an empty distance code");
  match_case(1, 1, "lone distance code, unused pattern");
  match_case(1, 0, "lone distance code, used pattern");
  {
    // Incomplete code sets that are no single one-bit code, which zlib refuses at the header:
    // literal/length codes 0 -> 0, 256 -> 10 and nothing for 11; distance codes 00 and 01 and
    // nothing for 1x; a code length code without its code 111.
    std::vector<uint8_t> lens(257 + 1, 0);
    lens[0] = 1;
    lens[256] = 2;
    lens[257] = 1;
    Bits b;
    b.put(1, 1).put(2, 2);
    small_header(b, lens, 257, 1);
    b.code(0, 1).code(0, 1).code(2, 2);
    out.push_back({"incomplete literal/length code", b.zlib(Bytes(2, 0)), Bytes(2, 0), false});

    lens = literal_lens(258);
    lens.push_back(2);
    lens.push_back(2);
    Bits m;
    m.put(1, 1).put(2, 2);
    small_header(m, lens, 258, 2);
    m.code(0, 1).code(3, 2).code(0, 2).code(2, 2);
    out.push_back({"incomplete distance code", m.zlib(Bytes(4, 0)), Bytes(4, 0), false});

    lens.assign(257 + 1, 0);
    lens[0] = 1;
    lens[256] = 1;
    lens[257] = 1;
    Bits c;
    c.put(1, 1).put(2, 2);
    small_header(c, lens, 257, 1, kWithoutTwoOrderLens);
    c.code(0, 1).code(0, 1).code(1, 1);
    out.push_back({"incomplete code length code", c.zlib(Bytes(2, 0)), Bytes(2, 0), false});
  }
  return out;
}

// zlib's own stream of `raw`, as an encoder makes it; the intact streams beside the crafted ones.
inline Bytes deflated(const Bytes &raw, int level, int window_bits = 15, int mem_level = 8,
                      int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, strategy);
  Bytes out(deflateBound(&z, uLong(raw.size())) + 64);
  z.next_in = const_cast<uint8_t *>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace cs

#endif
