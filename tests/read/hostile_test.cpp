// hostile_test.cpp: damaged streams made from every conformance file (truncated, bytes flipped,
// lengths and CRCs corrupted) never crash, hang, touch memory out of bounds or leak; each ends
// in a complete image or a fatal error. Meant to run in the sanitizer build.
#include <gtest/gtest.h>

#include <random>

#include "decode_util.h"

namespace {

struct Chunk {
  size_t offset;  // of the length field
  uint32_t length;
};

// The chunk layout of a well-formed file (stops at the first chunk that runs past the end).
std::vector<Chunk> chunks_of(const vt::Bytes &file) {
  std::vector<Chunk> out;
  size_t pos = 8;
  while (pos + 12 <= file.size()) {
    uint32_t length = uint32_t(file[pos]) << 24 | uint32_t(file[pos + 1]) << 16 |
                      uint32_t(file[pos + 2]) << 8 | file[pos + 3];
    if (pos + 12 + uint64_t(length) > file.size()) break;
    out.push_back({pos, length});
    pos += 12 + size_t(length);
  }
  return out;
}

void put32(vt::Bytes &b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// Recomputes the stored CRC of a chunk so that a damaged body reaches the handlers.
void fix_crc(vt::Bytes &b, const Chunk &c) {
  vt::Bytes body(b.begin() + long(c.offset) + 4, b.begin() + long(c.offset) + 8 + long(c.length));
  put32(b, c.offset + 8 + c.length, vt::crc32_of(body));
}

const uint32_t kCombos[] = {
    dt::kExpand | dt::kGrayToRgb | dt::kFillerAfter,
    dt::kPacking | dt::kShiftSbit | dt::kSwap | dt::kBgr | dt::kInvert | dt::kFillerBefore,
    dt::kStrip16 | dt::kGrayToRgb | dt::kGamma | dt::kBackground | dt::kExpand,
};

void expect_clean_end(const vt::Bytes &variant, const std::string &what) {
  for (uint32_t combo : kCombos) {
    dt::Result r = dt::decode(variant, combo, dt::Pull::kImage);
    // A stream either decodes whole or stops with a reported fatal error.
    if (!r.ok) {
      ASSERT_FALSE(r.error.empty()) << what;
    }
  }
}

TEST(Hostile, DamagedConformanceFilesEndCleanly) {
  std::mt19937 rng(12345);
  size_t variants = 0;
  for (const auto &name : vt::suite_names()) {
    SCOPED_TRACE(name);
    const vt::Bytes file = vt::read_file(vt::suite_png(name));
    const std::vector<Chunk> chunks = chunks_of(file);

    // Truncation at about 24 offsets spread over the file, plus every chunk boundary.
    std::vector<size_t> cuts;
    for (size_t i = 0; i < 24; ++i) cuts.push_back(file.size() * i / 24);
    for (const Chunk &c : chunks) {
      cuts.push_back(c.offset);
      cuts.push_back(c.offset + 8);
    }
    for (size_t cut : cuts) {
      expect_clean_end(vt::Bytes(file.begin(), file.begin() + long(cut)), "cut");
      ++variants;
    }

    // Flipped bytes, with the chunk's CRC left broken and with it repaired.
    std::uniform_int_distribution<size_t> any_byte(8, file.size() - 1);
    for (int i = 0; i < 12; ++i) {
      vt::Bytes v = file;
      v[any_byte(rng)] ^= uint8_t(1u << (rng() % 8));
      expect_clean_end(v, "flip");
      ++variants;
    }
    for (size_t ci = 1; ci < chunks.size(); ++ci) {  // IHDR stays sane: see below
      const Chunk &c = chunks[ci];
      for (int i = 0; i < 3 && c.length > 0; ++i) {
        vt::Bytes v = file;
        v[c.offset + 8 + rng() % c.length] ^= uint8_t(1 + rng() % 255);
        fix_crc(v, c);
        expect_clean_end(v, "flip with CRC");
        ++variants;
      }
    }

    // Corrupted lengths and CRCs of every chunk.
    const uint32_t lengths[] = {0, 1, 0x7fffffffu, 0x80000000u, 0xfffffff0u, 0xffffffffu};
    for (const Chunk &c : chunks) {
      for (uint32_t l : lengths) {
        vt::Bytes v = file;
        put32(v, c.offset, l);
        expect_clean_end(v, "length");
      }
      vt::Bytes v = file;
      put32(v, c.offset, c.length + 1);
      expect_clean_end(v, "length + 1");
      v = file;
      v[c.offset + 8 + c.length] ^= 0x40;
      expect_clean_end(v, "crc");
      variants += 8;
    }
  }
  EXPECT_GT(variants, 10000u);
}

// IHDR bodies with a repaired CRC: any field value, the sizes only within reach of the memory
// a test may take (a hostile width can legitimately ask for gigabytes of row buffer).
TEST(Hostile, DamagedHeadersWithValidCrc) {
  const vt::Bytes file = vt::read_file(vt::suite_png("basn3p04"));
  const Chunk ihdr = chunks_of(file).front();
  for (size_t field = 8; field < 13; ++field) {
    for (int v = 0; v < 256; v += 3) {
      vt::Bytes b = file;
      b[ihdr.offset + 8 + field] = uint8_t(v);
      fix_crc(b, ihdr);
      expect_clean_end(b, "ihdr");
    }
  }
  for (uint32_t size : {1u, 2u, 7u, 33u, 1000u, 65535u}) {
    for (size_t at : {size_t(0), size_t(4)}) {
      vt::Bytes b = file;
      put32(b, ihdr.offset + 8 + at, size);
      fix_crc(b, ihdr);
      expect_clean_end(b, "size");
    }
  }
}

// Chunks claiming about 2^31 bytes in a stream of a few dozen fail at the first short read,
// with nothing left allocated.
TEST(Hostile, HugeClaimedLengthsInShortFiles) {
  const char *types[] = {"tEXt", "zTXt", "PLTE", "tRNS", "hIST",
                         "bKGD", "gAMA", "IDAT", "abCD", "tIME"};
  for (const char *type : types) {
    for (uint32_t length : {0x7ffffff0u, 0x80000000u, 0xffffffffu}) {
      SCOPED_TRACE(std::string(type) + " " + std::to_string(length));
      vt::PngBuilder b;
      b.sig().ihdr(4, 4, 8, PNG_COLOR_TYPE_PALETTE);
      if (std::string(type) == "hIST" || std::string(type) == "bKGD")
        b.chunk("PLTE", vt::Bytes(12, 7));
      b.chunk_with_length(type, length, vt::Bytes{'k', 0, 0, 1, 2, 3});
      dt::Result r = dt::decode(b.bytes(), dt::kExpand);
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.error.empty());
    }
  }
}

}  // namespace
