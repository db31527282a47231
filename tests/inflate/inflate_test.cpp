// inflate_test.cpp: the library's inflater against zlib, the reference for every inflate result:
// for each stream of the table and each way of feeding it (whole, a byte at a time, in random
// pieces; with the room of the whole output, of a byte, of a row, at random; the history in the
// output or in the inflater's window), the same result, input left, bytes and message after
// every call; and, read as rows, the same row reached with the same outcome.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "crafted_streams.h"
#include "inflate_compare.h"
#include "internal.h"
#include "kernel_test_support.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// Image-like data: runs, repeats from a row back, noise.
Bytes sample_data(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = x >> 16;
    if (i >= 97 && (r & 3) == 0)
      b[i] = b[i - 97];
    else if (i > 0 && (r & 3) == 1)
      b[i] = b[i - 1];
    else
      b[i] = uint8_t(r >> 4);
  }
  return b;
}

// A context that owns the inflater's memory.
struct Owner {
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  ~Owner() { png_destroy_read_struct(&png, nullptr, nullptr); }
};

using vinf::Pieces;
using vinf::Plan;
using vinf::Room;

// The ways of feeding a stream call by call; `thorough` adds the byte-at-a-time ones, which are
// slow on long streams.
std::vector<Plan> call_plans(bool thorough) {
  std::vector<Plan> plans = {
      {Pieces::kWhole, Room::kWhole, 1, 0, 1, true},
      {Pieces::kWhole, Room::kWhole, 1, 0, 1, false},
      {Pieces::kRandom, Room::kRow, 97, 0, 7, false},
      {Pieces::kRandom, Room::kRandom, 300, 0, 11, true},
      {Pieces::kRandom, Room::kRandom, 1000, 0, 13, false},
  };
  if (thorough) {
    plans.push_back({Pieces::kOneByte, Room::kOneByte, 1, 0, 3, false});
    plans.push_back({Pieces::kOneByte, Room::kWhole, 1, 0, 5, true});
    plans.push_back({Pieces::kWhole, Room::kOneByte, 1, 0, 9, true});
  }
  return plans;
}

// Rows of `row` bytes read from the stream, several per call or one.
std::vector<Plan> row_plans(uint32_t row) {
  return {
      {Pieces::kWhole, Room::kRow, row, 0, 1, true},
      {Pieces::kRandom, Room::kRow, row, 0, 17, false},
      {Pieces::kRandom, Room::kRow, row, 3, 19, true},
      {Pieces::kOneByte, Room::kRow, row, 1, 23, false},
      {Pieces::kRandom, Room::kRow, row, 2, 29, false},
  };
}

// The inflater's loops a stream is read with: the fast loop as it runs here (its BMI2 build where
// the processor has it), its plain build (the kernels capped below AVX2), the careful loop alone.
enum class Loop { kFast, kFastPlain, kCareful };
constexpr Loop kLoops[] = {Loop::kFast, Loop::kFastPlain, Loop::kCareful};

const char *loop_name(Loop loop) {
  return loop == Loop::kFast        ? ""
         : loop == Loop::kFastPlain ? ", plain fast loop"
                                    : ", careful loop";
}

// Chooses the loop for a scope.
struct LoopChoice {
  bool saved_fast;
  kt::LevelCap cap;
  explicit LoopChoice(Loop loop)
      : saved_fast(vorlix::inflater_fast_loop(loop != Loop::kCareful)),
        cap(loop == Loop::kFastPlain && vorlix::simd_level() > vorlix::kSimdSsse3
                ? vorlix::kSimdSsse3
                : vorlix::simd_level()) {}
  ~LoopChoice() { vorlix::inflater_fast_loop(saved_fast); }
};

// Each plan with each loop.
void expect_agrees(const Bytes &stream, size_t limit, const std::string &name,
                   bool thorough = true) {
  Owner o;
  char detail[512];
  for (Loop loop : kLoops) {
    LoopChoice c(loop);
    for (const Plan &plan : call_plans(thorough)) {
      const char *diff = vinf::compare_calls(o.png, stream.data(), stream.size(), plan, limit,
                                             detail, sizeof detail);
      ASSERT_EQ(diff, nullptr) << name << ", pieces " << int(plan.pieces) << ", room "
                               << int(plan.room) << ", in place " << plan.in_place
                               << loop_name(loop) << ": " << diff;
    }
  }
}

void expect_rows_agree(const Bytes &stream, uint32_t row, uint32_t rows, const std::string &name) {
  Owner o;
  char detail[512];
  for (Loop loop : kLoops) {
    LoopChoice c(loop);
    for (const Plan &plan : row_plans(row)) {
      const char *diff = vinf::compare_rows(o.png, stream.data(), stream.size(), plan, rows,
                                            detail, sizeof detail);
      ASSERT_EQ(diff, nullptr) << name << ", row " << row << ", pieces " << int(plan.pieces)
                               << ", strip " << plan.strip << ", in place " << plan.in_place
                               << loop_name(loop) << ": " << diff;
    }
  }
}

TEST(Inflate, ZlibOutputAtEverySetting) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (size_t n : {size_t(0), size_t(1), size_t(300), size_t(5000)}) {
    const Bytes raw = sample_data(n, uint32_t(n) + 1);
    for (int level = 0; level <= 9; ++level)
      for (int strategy : strategies)
        for (int window_bits : {9, 12, 15})
          for (int mem_level : {1, 9})
            expect_agrees(cs::deflated(raw, level, window_bits, mem_level, strategy), n + 64,
                          std::to_string(n) + " bytes, level " + std::to_string(level) +
                              ", strategy " + std::to_string(strategy) + ", window " +
                              std::to_string(window_bits) + ", memory " +
                              std::to_string(mem_level),
                          n <= 300);
  }
  // Long streams: matches across many calls and through the window.
  for (int level : {1, 6, 9}) {
    const Bytes raw = sample_data(200000, uint32_t(level));
    expect_agrees(cs::deflated(raw, level), raw.size() + 64, "long, level " + std::to_string(level),
                  false);
  }
}

TEST(Inflate, CraftedCodeSets) {
  for (const cs::Crafted &c : cs::crafted_streams()) expect_agrees(c.stream, c.data.size() + 64, c.name);
}

// A final fixed block using code 286 after a complete dynamic block: the refusal comes after
// data that was good.
Bytes defect_after_dynamic_block() {
  std::vector<uint8_t> lens(258, 0);
  lens[0] = 1;
  lens[256] = 2;
  lens[257] = 2;
  lens.push_back(1);
  cs::Bits b;
  b.put(0, 1).put(2, 2);
  cs::small_header(b, lens, 258, 1);
  b.code(0, 1).code(0, 1).code(2, 2);  // two literals 0, end of block
  b.put(1, 1).put(1, 2).fixed(7).fixed(286).code(0, 5).fixed(256);
  return b.zlib(Bytes(3, 0));
}

TEST(Inflate, DefectsInTheData) {
  expect_agrees(defect_after_dynamic_block(), 300, "code 286 after a dynamic block");
  expect_rows_agree(defect_after_dynamic_block(), 1, 8, "code 286 after a dynamic block");
  // Codes that stand for nothing in a long fixed block, where the data is read fastest.
  for (int which = 0; which < 2; ++which) {
    const Bytes data = sample_data(3000, 8);
    vt::FixedDeflate f;
    f.literals(data);
    if (which == 0)
      f.unused_length_code();
    else
      f.unused_distance_code();
    f.literals(data);
    expect_agrees(f.zlib(data), 7000, which == 0 ? "code 286" : "distance code 30", false);
  }
  // A match reaching one byte before the start, and one reaching the first byte, after k bytes.
  std::vector<uint32_t> positions;
  for (uint32_t k = 0; k < 260; ++k) positions.push_back(k);
  for (uint32_t k = 260; k < 32768; k += 1021) positions.push_back(k);
  for (uint32_t k : {32766u, 32767u}) positions.push_back(k);
  for (uint32_t k : positions) {
    const Bytes data = sample_data(k, k);
    for (uint32_t back : {k + 1, k}) {
      if (back == 0 || back > 32768) continue;
      vt::FixedDeflate f;
      f.literals(data).match(5, back).literal(1);
      Bytes expected = data;
      const Bytes stream = f.zlib(expected);
      const std::string name = std::to_string(k) + " bytes, match " + std::to_string(back) + " back";
      expect_agrees(stream, k + 64, name, k < 40);
      if (k < 64 || k % 4 == 0) expect_rows_agree(stream, 1 + k % 13, k / (1 + k % 13) + 3, name);
    }
  }
}

// Without the history in place the last 32 KiB of output wait in the inflater's window, a ring
// that wraps where the output so far is a multiple of 32 KiB when every call is smaller. Matches
// are placed so that what they copy out of it crosses the wrap with every split that changes how
// it is copied: a match from the window alone with 1 to len + 33 of its bytes before the wrap
// (the copies read up to 32 bytes past the part they want), and, in a call that begins c bytes
// after a wrap (rows of 10923 bytes: every third call begins one byte further on), a match that
// takes t bytes before the wrap, c after it and r from the call's own output, early in the call
// and where its room ends.
struct WrapStream {
  Bytes data;
  vt::FixedDeflate f;
  uint32_t x = 99;
  void literals(size_t n) {
    Bytes b(n);
    for (uint8_t &v : b) {
      x = x * 1103515245u + 12345u;
      v = uint8_t(x >> 23);
    }
    f.literals(b);
    data.insert(data.end(), b.begin(), b.end());
  }
  void match(uint32_t len, uint32_t dist) {
    f.match(len, dist);
    for (uint32_t i = 0; i < len; ++i) data.push_back(data[data.size() - dist]);
  }
  Bytes zlib() { return f.zlib(data); }
};

void expect_window_agrees(const Bytes &stream, const Bytes &data, uint32_t row,
                          const std::string &name) {
  Bytes check(data.size());
  uLongf n = uLongf(check.size());
  ASSERT_EQ(uncompress(check.data(), &n, stream.data(), uLong(stream.size())), Z_OK) << name;
  ASSERT_EQ(check, data) << name;
  const Plan plans[] = {
      {Pieces::kWhole, Room::kRow, row, 0, 1, false},
      {Pieces::kRandom, Room::kRow, row, 0, 31, false},
      {Pieces::kRandom, Room::kRandom, 4000, 0, 37, false},
  };
  Owner o;
  char detail[512];
  for (Loop loop : kLoops) {
    LoopChoice c(loop);
    for (const Plan &plan : plans) {
      const char *diff = vinf::compare_calls(o.png, stream.data(), stream.size(), plan,
                                             data.size() + 64, detail, sizeof detail);
      ASSERT_EQ(diff, nullptr) << name << ", pieces " << int(plan.pieces) << ", room "
                               << int(plan.room) << loop_name(loop) << ": " << diff;
    }
  }
}

TEST(Inflate, MatchesAcrossTheWindowsWrap) {
  constexpr uint32_t kRing = 32768;
  {
    // Rows of 1000 bytes: the matches reach at least 1300 back, past the call's output.
    WrapStream w;
    w.literals(kRing + 500);
    std::vector<uint32_t> lengths;
    for (uint32_t len = 3; len <= 34; ++len) lengths.push_back(len);
    for (uint32_t len : {47u, 48u, 49u, 64u, 65u, 100u, 129u, 200u, 257u, 258u}) lengths.push_back(len);
    for (uint32_t len : lengths)
      for (uint32_t t = 1; t <= len + 33; ++t) {
        // The match's source begins t bytes before a multiple of the ring's size.
        uint32_t d = uint32_t((w.data.size() + t - 1) % kRing) + 1;
        if (d < 1300) {
          w.literals(1300 - d);
          d = 1300;
        }
        w.match(len, d);
      }
    expect_window_agrees(w.zlib(), w.data, 1000, "from the window alone");
  }
  {
    constexpr uint32_t kRow = 10923;  // 3 * kRow = kRing + 1
    const uint32_t rs[] = {1, 2, 3, 15, 16, 17, 31, 32, 33, 100};
    WrapStream w;
    for (uint32_t c = 1; c <= 40; ++c) {
      const size_t call = size_t(c) * (kRing + 1);  // c bytes after the c-th wrap
      w.literals(call - w.data.size());
      auto place = [&](uint32_t t, uint32_t r) {
        const uint32_t made = uint32_t(w.data.size() - call);
        w.match(t + c + r, t + c + made);
      };
      for (uint32_t t = 1; t <= 34; ++t) {
        place(t, rs[(t + c) % 10]);
        place(t, rs[(t + 3 * c) % 10]);
      }
      // Where the room ends: the last round of the fast loop, and a match the room cannot hold.
      w.literals(call + kRow - 280 - w.data.size());
      for (uint32_t t = 1 + c % 5; w.data.size() + t + c + 17 < call + kRow - 40; t += 4)
        place(t, rs[(t + c) % 6]);
      w.literals(call + kRow - 20 - w.data.size());
      place(1 + c % 9, 30);
    }
    w.literals(300);
    expect_window_agrees(w.zlib(), w.data, kRow, "from the window and the output");
  }
}

// The same deflate data behind every header zlib reads.
TEST(Inflate, HeadersAndFraming) {
  const Bytes raw = sample_data(3000, 5);
  const Bytes z = cs::deflated(raw, 6);
  const Bytes body(z.begin() + 2, z.end());
  for (unsigned cinfo = 0; cinfo < 16; ++cinfo)
    for (unsigned method : {8u, 7u, 15u})
      for (bool dict : {false, true}) {
        const unsigned cmf = cinfo << 4 | method;
        unsigned flg = (dict ? 0x20u : 0u) | 0x80u;
        flg += 31 - (cmf * 256 + flg) % 31;
        if (flg > 255) flg -= 31;
        Bytes s = {uint8_t(cmf), uint8_t(flg)};
        if (dict) s.insert(s.end(), {1, 2, 3, 4});
        s.insert(s.end(), body.begin(), body.end());
        expect_agrees(s, raw.size() + 64,
                      "window " + std::to_string(cinfo) + ", method " + std::to_string(method) +
                          (dict ? ", dictionary" : ""),
                      false);
        Bytes bad = s;
        bad[1] ^= 1;  // the header check
        expect_agrees(bad, raw.size() + 64, "bad header check", false);
      }
  // Bytes after the stream; the stream cut at every byte.
  Bytes trailing = z;
  trailing.insert(trailing.end(), {0, 1, 2, 3, 4});
  expect_agrees(trailing, raw.size() + 64, "trailing bytes");
  const Bytes small = cs::deflated(sample_data(200, 9), 9);
  for (size_t cut = 0; cut < small.size(); ++cut)
    expect_agrees(Bytes(small.begin(), small.begin() + long(cut)), 264,
                  "cut at " + std::to_string(cut));
  const Bytes stored = cs::deflated(sample_data(70000, 3), 0);
  for (size_t cut = 0; cut < stored.size(); cut += 4999)
    expect_agrees(Bytes(stored.begin(), stored.begin() + long(cut)), 70064,
                  "stored, cut at " + std::to_string(cut), false);
}

TEST(Inflate, StoredAndEmptyBlocks) {
  struct Case {
    const char *name;
    Bytes stream;
  };
  std::vector<Case> cases;
  {
    cs::Bits b;
    b.stored({}, false).stored({1, 2, 3}, false).put(0, 1).put(1, 2).fixed(256).stored({}, true);
    cases.push_back({"empty stored and fixed blocks", b.zlib({1, 2, 3})});
  }
  {
    cs::Bits b;
    b.put(1, 1).put(1, 2).fixed(256);
    cases.push_back({"one empty fixed block", b.zlib({})});
  }
  {
    cs::Bits b;
    b.stored({9, 9}, true);
    Bytes s = b.zlib({9, 9});
    s[4] ^= 0x40;  // the complement of the length
    cases.push_back({"stored lengths that disagree", s});
  }
  {
    cs::Bits b;
    b.put(1, 1).put(3, 2);
    cases.push_back({"block type 3", b.zlib({})});
  }
  {
    Bytes s = cs::deflated(sample_data(1000, 1), 6);
    s.back() ^= 1;
    cases.push_back({"wrong Adler-32", s});
  }
  for (const Case &c : cases) {
    expect_agrees(c.stream, 1100, c.name);
    expect_rows_agree(c.stream, 2, 3, c.name);
  }
}

// Damaged streams, flipped at random past the header, and read as rows of several lengths: the
// same outcome whether zlib meets the damage row by row or the inflater several rows per call.
TEST(Inflate, DamagedStreamsAndRows) {
  std::vector<Bytes> bases;
  for (const cs::Crafted &c : cs::crafted_streams())
    if (c.stream.size() < 2000) bases.push_back(c.stream);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE})
    bases.push_back(cs::deflated(sample_data(3000, uint32_t(strategy) + 3), 6, 15, 8, strategy));
  bases.push_back(defect_after_dynamic_block());
  uint32_t x = 12345;
  for (const Bytes &base : bases) {
    for (uint32_t row : {1u, 7u, 64u, 301u}) expect_rows_agree(base, row, 3100 / row + 2, "intact");
    for (int trial = 0; trial < 150; ++trial) {
      Bytes s = base;
      for (int f = 0; f <= trial % 3; ++f) {
        x = x * 1103515245u + 12345u;
        const size_t at = 2 + (x >> 8) % (s.size() - 2);
        s[at] ^= uint8_t(1u << ((x >> 4) & 7));
      }
      const std::string name = "trial " + std::to_string(trial);
      expect_agrees(s, 8000, name, false);
      expect_rows_agree(s, 1 + (x >> 20) % 200, 40, name);
    }
  }
}

// One inflater, reset between streams, reads each as a fresh one would; the Adler-32 at every
// level of the kernels' cap is zlib's.
TEST(Inflate, ResetAndAdler32) {
  Owner o;
  vorlix::Inflater *inf = vorlix::inflater_create(o.png);
  for (uint32_t seed = 1; seed < 6; ++seed) {
    const Bytes raw = sample_data(40000 * seed, seed);
    const Bytes z = cs::deflated(raw, int(seed));
    Bytes out(raw.size() + 1);
    vorlix::InflateStream s{};
    s.next_in = z.data();
    s.avail_in = uint32_t(z.size());
    s.next_out = out.data();
    s.avail_out = uint32_t(out.size());
    EXPECT_EQ(vorlix::inflater_run(inf, &s), vorlix::kInflateStreamEnd);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), raw);
    vorlix::inflater_reset(inf);
  }
  vorlix::inflater_destroy(o.png, inf);

  const Bytes data = sample_data(100000, 77);
  for (int level = vorlix::kSimdScalar; level <= vorlix::simd_supported(); ++level) {
    kt::LevelCap cap(level);
    for (size_t n : kt::lengths())
      for (size_t skew : {size_t(0), size_t(1), size_t(13)}) {
        const uint32_t start = uint32_t(skew * 977 + 1);
        ASSERT_EQ(vorlix::adler32_update(start, data.data() + skew, n),
                  uint32_t(adler32(start, data.data() + skew, uInt(n))))
            << kt::level_name(level) << ", " << n << " bytes";
      }
    ASSERT_EQ(vorlix::adler32_update(1, data.data(), data.size()),
              uint32_t(adler32(1, data.data(), uInt(data.size()))));
    std::vector<uint8_t> ff(70000, 0xff);
    ASSERT_EQ(vorlix::adler32_update(0xfff0fff0u, ff.data(), ff.size()),
              uint32_t(adler32(0xfff0fff0u, ff.data(), uInt(ff.size()))));
  }
}

}  // namespace
