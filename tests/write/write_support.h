// write_support.h: helpers for the encoder tests: writing images into memory, a small reference
// reader that returns the pixels in the file's own layout, chunk listing, and a pngcheck runner.
// The reader shares nothing with the library: its signature, integers, CRC (zlib's crc32),
// unfiltering and Adam7 geometry are its own, so that a fault in the library's copies of them
// cannot hide a fault of the encoder.
#ifndef VORLIX_WRITE_SUPPORT_H
#define VORLIX_WRITE_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal.h"
#include "test_support.h"

namespace wt {

using vt::Bytes;

struct Chunk {
  std::string type;
  Bytes data;
};

inline constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

inline uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Splits a PNG stream into its chunks, checking the signature, every length and every CRC.
inline bool parse_chunks(const Bytes &png, std::vector<Chunk> &chunks, std::string &error) {
  chunks.clear();
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) {
    error = "bad signature";
    return false;
  }
  size_t pos = 8;
  while (pos < png.size()) {
    if (png.size() - pos < 12) {
      error = "truncated chunk at " + std::to_string(pos);
      return false;
    }
    uint32_t length = be32(&png[pos]);
    if (length > 0x7fffffffu || png.size() - pos - 12 < length) {
      error = "bad length at " + std::to_string(pos);
      return false;
    }
    Chunk c;
    c.type.assign(reinterpret_cast<const char *>(&png[pos + 4]), 4);
    c.data.assign(png.begin() + long(pos) + 8, png.begin() + long(pos) + 8 + length);
    uint32_t crc = uint32_t(crc32(0, &png[pos + 4], uInt(length) + 4));
    if (crc != be32(&png[pos + 8 + length])) {
      error = "bad CRC in " + c.type;
      return false;
    }
    chunks.push_back(std::move(c));
    pos += size_t(length) + 12;
  }
  return true;
}

inline std::vector<std::string> chunk_types(const Bytes &png) {
  std::vector<Chunk> chunks;
  std::string error;
  std::vector<std::string> types;
  if (!parse_chunks(png, chunks, error)) return {"<" + error + ">"};
  for (auto &c : chunks) types.push_back(c.type);
  return types;
}

inline bool inflate_all(const Bytes &in, Bytes &out) {
  out.clear();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<Bytef *>(in.data());
  zs.avail_in = uInt(in.size());
  uint8_t buf[16384];
  int ret;
  do {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
  } while (ret == Z_OK);
  bool ok = ret == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return ok;
}

// An image in the file's layout: rows of (width x pixel bits + 7) / 8 bytes, samples packed and
// big-endian as in the file, padding bits of a row's last byte zero.
struct Image {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  Bytes pixels;
  int channels() const {
    switch (color_type) {
      case 2:
        return 3;
      case 4:
        return 2;
      case 6:
        return 4;
      default:
        return 1;
    }
  }
  int pixel_bits() const { return channels() * bit_depth; }
  size_t row_bytes(uint32_t w) const { return (size_t(w) * pixel_bits() + 7) / 8; }
  size_t row_bytes() const { return row_bytes(width); }
  uint8_t *row(uint32_t y) { return pixels.data() + y * row_bytes(); }
  const uint8_t *row(uint32_t y) const { return pixels.data() + y * row_bytes(); }
};

// Adam7: pass p takes the pixels at columns x0 + k dx of the rows y0 + k dy.
struct Pass {
  uint32_t x0, dx, y0, dy;
};
inline constexpr Pass kAdam7[7] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                   {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};

inline uint32_t pass_cols(uint32_t w, int p) {
  const Pass &a = kAdam7[p];
  return w > a.x0 ? (w - a.x0 + a.dx - 1) / a.dx : 0;
}
inline uint32_t pass_rows(uint32_t h, int p) {
  const Pass &a = kAdam7[p];
  return h > a.y0 ? (h - a.y0 + a.dy - 1) / a.dy : 0;
}

// Copies pixel `from_x` of `src` to pixel `to_x` of `dst` (both rows of `bits` per pixel).
inline void copy_pixel(const uint8_t *src, uint32_t from_x, uint8_t *dst, uint32_t to_x, int bits) {
  if (bits >= 8) {
    std::memcpy(dst + size_t(to_x) * (bits / 8), src + size_t(from_x) * (bits / 8),
                size_t(bits / 8));
    return;
  }
  size_t fb = size_t(from_x) * bits, tb = size_t(to_x) * bits;
  unsigned mask = (1u << bits) - 1;
  unsigned v = (src[fb / 8] >> (8 - bits - fb % 8)) & mask;
  unsigned shift = unsigned(8 - bits - tb % 8);
  dst[tb / 8] = uint8_t((dst[tb / 8] & ~(mask << shift)) | (v << shift));
}

inline void mask_padding(Image &img) {
  size_t bits = size_t(img.width) * img.pixel_bits();
  if (bits % 8 == 0) return;
  uint8_t keep = uint8_t(0xff << (8 - bits % 8));
  for (uint32_t y = 0; y < img.height; ++y) img.row(y)[img.row_bytes() - 1] &= keep;
}

inline uint8_t paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return pb <= pc ? uint8_t(b) : uint8_t(c);
}

// Undoes the filter of one row in place; `prior` is the previous unfiltered row (zeros first).
inline bool unfilter(uint8_t type, uint8_t *row, const uint8_t *prior, size_t n, size_t bpp) {
  for (size_t i = 0; i < n; ++i) {
    int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
    switch (type) {
      case 0:
        break;
      case 1:
        row[i] = uint8_t(row[i] + a);
        break;
      case 2:
        row[i] = uint8_t(row[i] + b);
        break;
      case 3:
        row[i] = uint8_t(row[i] + ((a + b) >> 1));
        break;
      case 4:
        row[i] = uint8_t(row[i] + paeth(a, b, c));
        break;
      default:
        return false;
    }
  }
  return true;
}

struct Decoded {
  Image image;
  std::vector<Chunk> chunks;
  std::vector<int> filter_types;  // of every row in stream order
  size_t idat_count = 0;
};

// Reads a whole PNG stream into the file layout. Returns false with a reason on any fault.
inline bool decode(const Bytes &png, Decoded &out, std::string &error) {
  out = Decoded{};
  if (!parse_chunks(png, out.chunks, error)) return false;
  if (out.chunks.empty() || out.chunks[0].type != "IHDR" || out.chunks[0].data.size() != 13) {
    error = "no IHDR first";
    return false;
  }
  if (out.chunks.back().type != "IEND") {
    error = "no IEND last";
    return false;
  }
  Image &img = out.image;
  const Bytes &h = out.chunks[0].data;
  img.width = be32(&h[0]);
  img.height = be32(&h[4]);
  img.bit_depth = h[8];
  img.color_type = h[9];
  img.interlace = h[12];
  Bytes z;
  bool in_idat = false, idat_done = false;
  for (auto &c : out.chunks) {
    if (c.type == "IDAT") {
      if (idat_done) {
        error = "IDAT chunks not consecutive";
        return false;
      }
      in_idat = true;
      out.idat_count++;
      z.insert(z.end(), c.data.begin(), c.data.end());
    } else if (in_idat) {
      in_idat = false;
      idat_done = true;
    }
  }
  Bytes raw;
  if (!inflate_all(z, raw)) {
    error = "bad zlib stream";
    return false;
  }
  img.pixels.assign(img.row_bytes() * img.height, 0);
  size_t bpp = size_t(std::max(1, img.pixel_bits() / 8));
  size_t pos = 0;
  int passes = img.interlace ? 7 : 1;
  for (int p = 0; p < passes; ++p) {
    uint32_t pw = img.interlace ? pass_cols(img.width, p) : img.width;
    uint32_t ph = img.interlace ? pass_rows(img.height, p) : img.height;
    if (pw == 0 || ph == 0) continue;
    size_t n = img.row_bytes(pw);
    Bytes prior(n, 0), cur(n);
    for (uint32_t y = 0; y < ph; ++y) {
      if (raw.size() - pos < n + 1) {
        error = "image data too short";
        return false;
      }
      uint8_t type = raw[pos];
      out.filter_types.push_back(type);
      std::memcpy(cur.data(), &raw[pos + 1], n);
      pos += n + 1;
      if (!unfilter(type, cur.data(), prior.data(), n, bpp)) {
        error = "bad filter type";
        return false;
      }
      if (!img.interlace) {
        std::memcpy(img.row(y), cur.data(), n);
      } else {
        const Pass &a = kAdam7[p];
        uint32_t iy = a.y0 + y * a.dy;
        for (uint32_t x = 0; x < pw; ++x)
          copy_pixel(cur.data(), x, img.row(iy), a.x0 + x * a.dx, img.pixel_bits());
      }
      prior = cur;
    }
  }
  if (pos != raw.size()) {
    error = "extra image data";
    return false;
  }
  mask_padding(img);
  return true;
}

// The row of pass `p` numbered `y`, gathered from a full image (what a caller supplies when it
// writes an interlaced image without interlace handling).
inline Bytes pass_row(const Image &img, int p, uint32_t y) {
  uint32_t pw = pass_cols(img.width, p);
  Bytes r(img.row_bytes(pw), 0);
  const Pass &a = kAdam7[p];
  uint32_t iy = a.y0 + y * a.dy;
  for (uint32_t x = 0; x < pw; ++x)
    copy_pixel(img.row(iy), a.x0 + x * a.dx, r.data(), x, img.pixel_bits());
  return r;
}

// ---- encoding into memory ---------------------------------------------------------------------

// A write context with a memory sink and message capture, released on scope exit.
struct Writer {
  vt::MemSink sink;
  vt::Messages msgs;
  png_struct *png = nullptr;
  png_info *info = nullptr;
  Writer() {
    png =
        png_create_write_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
    info = png_create_info_struct(png);
    vt::attach_sink(png, &sink);
  }
  ~Writer() { png_destroy_write_struct(&png, &info); }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;
  void header(uint32_t w, uint32_t h, int depth, int color, int interlace = 0) {
    info->width = w;
    info->height = h;
    info->bit_depth = uint8_t(depth);
    info->color_type = uint8_t(color);
    info->interlace_type = uint8_t(interlace);
  }
};

inline std::vector<uint8_t *> row_pointers(Bytes &pixels, size_t row_bytes, uint32_t height) {
  std::vector<uint8_t *> rows(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + y * row_bytes;
  return rows;
}

// ---- pngcheck -----------------------------------------------------------------------------

inline bool have_pngcheck() { return std::system("command -v pngcheck >/dev/null 2>&1") == 0; }

// Runs `pngcheck -v` on the files; true when it exits 0 and declares each file error-free.
// `report` receives its output.
inline bool pngcheck_ok(const std::vector<std::string> &files, std::string &report) {
  std::string cmd = "pngcheck -v";
  for (auto &f : files) cmd += " '" + f + "'";
  cmd += " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    report = "cannot run pngcheck";
    return false;
  }
  report.clear();
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) report.append(buf, got);
  int status = pclose(p);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return false;
  for (auto &f : files)
    if (report.find("No errors detected in " + f) == std::string::npos) return false;
  return true;
}

// What `pngcheck -q` says about one file (nothing for a good one), with the file's name
// replaced by "<file>" so that reports about different files compare.
inline std::string pngcheck_quiet(const std::string &file) {
  FILE *p = popen(("pngcheck -q '" + file + "' 2>&1").c_str(), "r");
  if (p == nullptr) return "cannot run pngcheck";
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  pclose(p);
  for (size_t at; (at = out.find(file)) != std::string::npos;)
    out.replace(at, file.size(), "<file>");
  return out;
}

// A fresh directory under the system's temporary directory, removed on scope exit.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorlix-write-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string write(const std::string &name, const Bytes &data) const {
    std::string file = (path / name).string();
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
    return file;
  }
};

}  // namespace wt

#endif
