// Round trips of every conformance image: read in its file layout (by the reference reader of
// write_support.h), written again under many settings, and read back identical, samples and
// metadata, by the reference reader, by the library's own decoder and by stb_image; pngcheck
// checks every file written.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "write_support.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wtype-limits"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace {

using vt::Bytes;
using wt::Image;

// ---- metadata ---------------------------------------------------------------------------------

struct Text {
  // Equality covers all four fields, so a text with the right characters still differs if it sits
  // in the wrong chunk type or on the wrong side of the image data.
  std::string key, text;
  bool compressed = false;
  bool after_idat = false;
  bool operator==(const Text &) const = default;
};

// The metadata chunks this library writes, as their data bytes (or decoded text).
struct Meta {
  // An empty optional means the chunk is absent, which differs from a chunk present with no data.
  // The bytes are kept exactly as stored in the file, big-endian.
  std::optional<Bytes> gAMA, sBIT, cHRM, PLTE, tRNS, bKGD, hIST, pHYs, oFFs, tIME;
  bool time_after_idat = false;
  std::vector<Text> texts;
  bool operator==(const Meta &) const = default;
};

// GoogleTest finds this function by argument-dependent lookup and calls it when an EXPECT_EQ on
// two Meta values fails. Texts are shown by key and size only, which keeps long ones out of the
// message.
void PrintTo(const Meta &m, std::ostream *os) {
  auto show = [os](const char *n, const std::optional<Bytes> &b) {
    if (!b) return;
    *os << n << "[";
    for (uint8_t v : *b) *os << int(v) << " ";
    *os << "] ";
  };
  show("gAMA", m.gAMA), show("sBIT", m.sBIT), show("cHRM", m.cHRM), show("PLTE", m.PLTE);
  show("tRNS", m.tRNS), show("bKGD", m.bKGD), show("hIST", m.hIST), show("pHYs", m.pHYs);
  show("oFFs", m.oFFs), show("tIME", m.tIME);
  for (auto &t : m.texts)
    *os << (t.compressed ? "zTXt " : "tEXt ") << t.key << "=" << t.text.size() << "B "
        << (t.after_idat ? "(after) " : "");
}

// Walks the chunks in file order, so texts keep that order and `after` turns true at the first
// IDAT and stays so. Chunk types without a slot, such as IHDR, are passed over.
Meta read_meta(const std::vector<wt::Chunk> &chunks) {
  Meta m;
  bool after = false;
  for (const wt::Chunk &c : chunks) {
    const std::string &t = c.type;
    if (t == "IDAT") after = true;
    // Picks the member that receives the data, so one assignment below serves all these chunk
    // types. If a type occurs twice, the later chunk replaces the earlier one.
    std::optional<Bytes> *slot = t == "gAMA"   ? &m.gAMA
                                 : t == "sBIT" ? &m.sBIT
                                 : t == "cHRM" ? &m.cHRM
                                 : t == "PLTE" ? &m.PLTE
                                 : t == "tRNS" ? &m.tRNS
                                 : t == "bKGD" ? &m.bKGD
                                 : t == "hIST" ? &m.hIST
                                 : t == "pHYs" ? &m.pHYs
                                 : t == "oFFs" ? &m.oFFs
                                 : t == "tIME" ? &m.tIME
                                               : nullptr;
    if (slot) {
      *slot = c.data;
      if (t == "tIME") m.time_after_idat = after;
    }
    if (t == "tEXt" || t == "zTXt") {
      Text x;
      // Both text chunks begin with the key and a zero byte. In a tEXt chunk without that byte,
      // the whole data becomes the key and the text stays empty.
      auto nul = std::find(c.data.begin(), c.data.end(), 0);
      x.key.assign(c.data.begin(), nul);
      x.compressed = t == "zTXt";
      x.after_idat = after;
      if (x.compressed) {
        Bytes out;
        // Skips two bytes, the zero after the key and the compression method, to reach the zlib
        // stream. A failure here is recorded, but the walk goes on with whatever was inflated.
        EXPECT_TRUE(nul + 2 <= c.data.end() && wt::inflate_all(Bytes(nul + 2, c.data.end()), out));
        x.text.assign(out.begin(), out.end());
      } else if (nul != c.data.end()) {
        x.text.assign(nul + 1, c.data.end());
      }
      m.texts.push_back(std::move(x));
    }
  }
  return m;
}

// Storage behind the pointers of the description records filled from a Meta.
struct InfoStorage {
  // png_info holds bare pointers into these vectors, so this object must outlive the writing, and
  // a vector must not grow once its data() has been handed out.
  std::vector<png_color> palette;
  Bytes trans;
  std::vector<uint16_t> hist;
  std::vector<std::string> keys, texts;
  std::vector<png_text> before, after;
};

uint16_t be16(const Bytes &b, size_t at) { return png_get_uint_16(&b[at]); }
uint32_t be32(const Bytes &b, size_t at) { return png_get_uint_32(&b[at]); }

// Fills `info` (chunks before the image data) and `end` (after it) from the metadata, the way
// a caller would: values in the fields, presence in `valid`.
void fill_info(const Meta &m, int color, png_info *info, png_info *end, InfoStorage &s) {
  if (m.gAMA) {
    info->valid |= PNG_INFO_gAMA;
    // The file stores the value times 100000, so 45455 becomes 0.45455. The float is close enough
    // that fixed() gets 45455 back by rounding.
    info->gamma = float(be32(*m.gAMA, 0) / 100000.0);
  }
  if (m.sBIT) {
    info->valid |= PNG_INFO_sBIT;
    const Bytes &b = *m.sBIT;
    // Walks the sBIT bytes: three for colour types, palette included, or one for gray. It then
    // points at the alpha byte if the type has one.
    size_t i = 0;
    if (color & PNG_COLOR_MASK_COLOR) {
      info->sig_bit.red = b[i++];
      info->sig_bit.green = b[i++];
      info->sig_bit.blue = b[i++];
    } else {
      info->sig_bit.gray = b[i++];
    }
    if (color & PNG_COLOR_MASK_ALPHA) info->sig_bit.alpha = b[i];
  }
  if (m.cHRM) {
    info->valid |= PNG_INFO_cHRM;
    float *f[8] = {&info->x_white, &info->y_white, &info->x_red,  &info->y_red,
                   &info->x_green, &info->y_green, &info->x_blue, &info->y_blue};
    for (int i = 0; i < 8; ++i) *f[i] = float(be32(*m.cHRM, size_t(4 * i)) / 100000.0);
  }
  if (m.PLTE) {
    info->valid |= PNG_INFO_PLTE;
    // The bound i + 2 < size leaves out an incomplete entry at the end, so no read passes the last
    // byte.
    for (size_t i = 0; i + 2 < m.PLTE->size(); i += 3)
      s.palette.push_back({(*m.PLTE)[i], (*m.PLTE)[i + 1], (*m.PLTE)[i + 2]});
    // Taken only after the loop, because push_back may move the vector's storage.
    info->palette = s.palette.data();
    info->num_palette = uint16_t(s.palette.size());
  }
  if (m.tRNS) {
    info->valid |= PNG_INFO_tRNS;
    const Bytes &b = *m.tRNS;
    // For a palette, tRNS is a list of alpha values and num_trans is its length. For gray and RGB
    // it is a single transparent colour, so num_trans is 1.
    if (color == PNG_COLOR_TYPE_PALETTE) {
      s.trans = b;
      info->trans = s.trans.data();
      info->num_trans = uint16_t(b.size());
    } else if (color == PNG_COLOR_TYPE_GRAY) {
      info->trans_values.gray = be16(b, 0);
      info->num_trans = 1;
    } else {
      info->trans_values.red = be16(b, 0);
      info->trans_values.green = be16(b, 2);
      info->trans_values.blue = be16(b, 4);
      info->num_trans = 1;
    }
  }
  if (m.bKGD) {
    info->valid |= PNG_INFO_bKGD;
    const Bytes &b = *m.bKGD;
    // The palette case must come first: its colour type, 3, also contains the colour bit, and the
    // branch below would read six bytes from a one-byte chunk.
    if (color == PNG_COLOR_TYPE_PALETTE) {
      info->background.index = b[0];
    } else if (color & PNG_COLOR_MASK_COLOR) {
      info->background.red = be16(b, 0);
      info->background.green = be16(b, 2);
      info->background.blue = be16(b, 4);
    } else {
      info->background.gray = be16(b, 0);
    }
  }
  if (m.hIST) {
    info->valid |= PNG_INFO_hIST;
    for (size_t i = 0; i + 1 < m.hIST->size(); i += 2) s.hist.push_back(be16(*m.hIST, i));
    info->hist = s.hist.data();
  }
  if (m.pHYs) {
    info->valid |= PNG_INFO_pHYs;
    info->x_pixels_per_unit = be32(*m.pHYs, 0);
    info->y_pixels_per_unit = be32(*m.pHYs, 4);
    info->phys_unit_type = (*m.pHYs)[8];
  }
  if (m.oFFs) {
    info->valid |= PNG_INFO_oFFs;
    // The offsets are signed: the stored 0xfffffff9 turns into -7 here.
    info->x_offset = int32_t(be32(*m.oFFs, 0));
    info->y_offset = int32_t(be32(*m.oFFs, 4));
    info->offset_unit_type = (*m.oFFs)[8];
  }
  if (m.tIME) {
    // The record that carries the time decides its place: `info` goes to png_write_info, before
    // the image data, and `end` to png_write_end, after it.
    png_info *where = m.time_after_idat ? end : info;
    where->valid |= PNG_INFO_tIME;
    const Bytes &b = *m.tIME;
    where->mod_time = {be16(b, 0), b[2], b[3], b[4], b[5], b[6]};
  }
  // Without this reserve, a growing vector would move its strings. A short string usually keeps
  // its characters inside the object, so pointers already stored in png_text entries would then
  // dangle.
  s.keys.reserve(m.texts.size());
  s.texts.reserve(m.texts.size());
  for (const Text &t : m.texts) {
    s.keys.push_back(t.key);
    s.texts.push_back(t.text);
    // Compression 0 asks for a zTXt chunk and -1 for an uncompressed tEXt.
    png_text entry{t.compressed ? 0 : -1, s.keys.back().data(), s.texts.back().data(),
                   uint32_t(t.text.size())};
    (t.after_idat ? s.after : s.before).push_back(entry);
  }
  // Both lists are complete at this point, so their data pointers stay valid. An empty list gives
  // a count of 0, and its pointer is then of no matter.
  info->text = s.before.data();
  info->num_text = int32_t(s.before.size());
  end->text = s.after.data();
  end->num_text = int32_t(s.after.size());
}

// Adds every chunk the image can carry and lacks, the time and the texts after the image data.
void add_metadata(Meta &m, const Image &img) {
  auto bytes32 = [](std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) {
      Bytes e = vt::be32(v);
      b.insert(b.end(), e.begin(), e.end());
    }
    return b;
  };
  // Palette entries always have 8-bit samples, whatever the depth of the indices, so sBIT is based
  // on 8 for them.
  int depth = img.color_type == PNG_COLOR_TYPE_PALETTE ? 8 : img.bit_depth;
  // One bit less than the sample depth, but never 0: depth 8 gives 7 and depth 1 gives 1.
  uint8_t sbit = uint8_t(depth > 1 ? depth - 1 : 1);
  if (!m.gAMA) m.gAMA = bytes32({45455});
  if (!m.cHRM) m.cHRM = bytes32({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000});
  // One byte per channel: gray 1, gray with alpha 2, RGB and palette 3, RGBA 4.
  if (!m.sBIT) m.sBIT = Bytes(size_t(img.color_type & 2 ? 3 : 1) + (img.color_type & 4 ? 1 : 0), sbit);
  // The largest sample value at this depth: 1 for one bit, 15 for four, 65535 for sixteen.
  uint16_t top = uint16_t((1u << img.bit_depth) - 1);
  // The background must fit the colour type: a palette index, one 16-bit gray, or three 16-bit
  // values. The three are `top`, 1 and 0, so a mix-up of channels changes the result.
  if (!m.bKGD) {
    if (img.color_type == PNG_COLOR_TYPE_PALETTE)
      m.bKGD = Bytes{0};
    else if (img.color_type & 2)
      m.bKGD = Bytes{uint8_t(top >> 8), uint8_t(top), 0, 1, 0, 0};
    else
      m.bKGD = Bytes{uint8_t(top >> 8), uint8_t(top)};
  }
  if (img.color_type == PNG_COLOR_TYPE_PALETTE && !m.hIST) {
    m.hIST = Bytes();
    // One 16-bit count per palette entry, the count being the entry's index. An index is at most
    // 255, so the high byte is 0. PLTE must be present, as it is required in a palette image.
    for (size_t i = 0; i < m.PLTE->size() / 3; ++i) m.hIST->insert(m.hIST->end(), {0, uint8_t(i)});
  }
  if (!m.pHYs) m.pHYs = Bytes{0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x13, 1};
  // x is -7 in two's complement and y is 12, so the signed conversion is exercised in both
  // directions.
  if (!m.oFFs) m.oFFs = Bytes{0xff, 0xff, 0xff, 0xf9, 0, 0, 0, 12, 0};
  if (!m.tIME) {
    m.tIME = Bytes{0x07, 0xea, 12, 22, 11, 43, 0};
    m.time_after_idat = true;
  }
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "round trip " + std::to_string(i) + "; ";
  // Texts are compared in file order, and those before the image data come first in the file. The
  // entries with after_idat set must therefore stay last in the list.
  m.texts.push_back({"Title", "vorlix round trip", false, false});
  m.texts.push_back({"Description", long_text, true, false});
  m.texts.push_back({"Comment", "after the image data", false, true});
  m.texts.push_back({"Software", long_text.substr(0, 9000), true, true});
}

// ---- the caller's side ------------------------------------------------------------------------

struct Config {
  // The table below fills these fields by position, so a new field belongs at the end; put
  // elsewhere, it would shift the meaning of existing rows.
  const char *name;
  // 0 to 4 force that one filter on each row, and 0xf8 is the mask that lets the encoder choose
  // among all five.
  int filter = -1;       // -1: the defaults
  int flush = 0;         // rows between flushes
  bool by_rows = false;  // png_write_row instead of png_write_image
  bool toggle_interlace = false;
  bool caller_layout = false;  // hand rows over in another layout, with the requests that undo it
  bool more_metadata = false;
};

// The name labels failures and becomes part of the output file's name, so keep the names distinct.
// The combined rows check that settings also work together, such as interlaced output written row
// by row with flushes.
const Config kConfigs[] = {
    {"defaults"},
    {"none", 0},
    {"sub", 1},
    {"up", 2},
    {"average", 3},
    {"paeth", 4},
    {"all", 0xf8},
    {"flush1", 0xf8, 1},
    {"flush7", -1, 7},
    {"rows", -1, 0, true},
    {"toggled", -1, 0, false, true},
    {"toggled_rows", 4, 3, true, true},
    {"layout", -1, 0, false, false, true},
    {"layout_rows", 0xf8, 0, true, true, true},
    {"metadata", -1, 0, false, false, false, true},
};

// The caller's version of one file-layout row: one byte per sample for depths below 8, a filler
// byte for 8-bit RGB, little-endian 16-bit samples, BGR order for colour.
Bytes caller_row(const Image &img, const uint8_t *row, uint32_t width) {
  Bytes out;
  int ch = img.channels();
  // Depths below 8 occur only with gray and palette images, so a pixel is a single sample here.
  if (img.bit_depth < 8) {
    for (uint32_t x = 0; x < width; ++x) {
      size_t bit = size_t(x) * img.bit_depth;
      // The first pixel sits in the highest bits. At depth 2, pixel 1 starts at bit 2, so the byte
      // is shifted right by 8 - 2 - 2 = 4 and masked with 3.
      out.push_back(uint8_t((row[bit / 8] >> (8 - img.bit_depth - bit % 8)) & ((1 << img.bit_depth) - 1)));
    }
    return out;
  }
  size_t sample = size_t(img.bit_depth / 8);
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t *px = row + size_t(x) * ch * sample;
    for (int c = 0; c < ch; ++c) {
      int from = c;
      // Swaps the first and third channel, turning RGB into BGR. Green and alpha keep their
      // places.
      if ((img.color_type == 2 || img.color_type == 6) && (c == 0 || c == 2)) from = 2 - c;
      // For two-byte samples the index 1 - b emits the low byte first.
      for (size_t b = 0; b < sample; ++b)
        out.push_back(px[size_t(from) * sample + (sample == 2 ? 1 - b : b)]);
    }
    // The encoder has to drop this byte. If it reached the file, the sample comparison would fail.
    if (img.color_type == PNG_COLOR_TYPE_RGB && img.bit_depth == 8) out.push_back(0xee);
  }
  return out;
}

// These requests must undo what caller_row does to a row, so a change to one needs a matching
// change to the other.
void request_caller_layout(png_struct *png, const Image &img) {
  png_set_packing(png);
  png_set_swap(png);
  if (img.color_type & 2) png_set_bgr(png);
  if (img.color_type == PNG_COLOR_TYPE_RGB) png_set_filler(png, 0, PNG_FILLER_AFTER);
}

// An empty `error` means the write succeeded; the test relies on that.
struct Encoded {
  Bytes png;
  std::string error;
  std::vector<std::string> warnings;
};

// Sets up the header, metadata and options, prepares the rows, then runs the writing calls under
// vt::guarded, so a library error comes back as text in the result and does not end the test
// program.
Encoded encode(const Image &img, const Meta &meta, const Config &cfg) {
  wt::Writer w;
  png_info *end = png_create_info_struct(w.png);
  // Must live until png_write_end has run, since w.info and `end` point into it.
  InfoStorage storage;
  int interlace = cfg.toggle_interlace ? !img.interlace : img.interlace;
  w.header(img.width, img.height, img.bit_depth, img.color_type, interlace);
  fill_info(meta, img.color_type, w.info, end, storage);
  // A negative value makes no call at all, which leaves the encoder's default filter choice in
  // place.
  if (cfg.filter >= 0) png_set_filter(w.png, 0, uint8_t(cfg.filter));
  png_set_flush(w.png, cfg.flush);

  // Rows in the caller's layout, prepared before the guarded part.
  std::vector<Bytes> rows(img.height);
  for (uint32_t y = 0; y < img.height; ++y)
    rows[y] = cfg.caller_layout ? caller_row(img, img.row(y), img.width)
                                : Bytes(img.row(y), img.row(y) + img.row_bytes());
  // png_write_image takes full rows and makes the passes itself, but png_write_row on an
  // interlaced image is given the reduced rows of each pass. They are cut out here from the
  // complete image, pass by pass.
  std::vector<std::vector<Bytes>> pass_rows(7);
  if (cfg.by_rows && interlace) {
    for (int p = 0; p < 7; ++p) {
      // A pass without columns has no rows in the file, so none may be handed over. An image one
      // pixel wide has no columns in passes 1, 3 and 5, counted from 0.
      if (wt::pass_cols(img.width, p) == 0) continue;
      for (uint32_t y = 0; y < wt::pass_rows(img.height, p); ++y) {
        Bytes r = wt::pass_row(img, p, y);
        pass_rows[size_t(p)].push_back(cfg.caller_layout
                                           ? caller_row(img, r.data(), wt::pass_cols(img.width, p))
                                           : r);
      }
    }
  }
  std::vector<uint8_t *> pointers(img.height);
  for (uint32_t y = 0; y < img.height; ++y) pointers[y] = rows[y].data();

  // An error leaves this lambda by a long jump, which runs no destructors. So it creates no
  // vectors or strings of its own and works on data prepared outside.
  bool ok = vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    // Comes after the header is written and before the first row, so the requests apply to the
    // rows that follow.
    if (cfg.caller_layout) request_caller_layout(w.png, img);
    if (!cfg.by_rows) {
      png_write_image(w.png, pointers.data());
    } else if (!interlace) {
      for (uint32_t y = 0; y < img.height; ++y) png_write_row(w.png, pointers[y]);
    } else {
      for (auto &pass : pass_rows)
        for (auto &r : pass) png_write_row(w.png, r.data());
    }
    png_write_end(w.png, end);
  });
  Encoded out;
  // The fallback text keeps `error` non-empty when the guarded part failed without a recorded
  // message.
  if (!ok) out.error = w.msgs.errors.empty() ? "long jump" : w.msgs.errors.back();
  out.warnings = w.msgs.warnings;
  out.png = w.sink.data;
  // Frees only `end`; the null first argument leaves the writer's own structures alone.
  png_destroy_write_struct(nullptr, &end);
  return out;
}

// stb_image's RGBA rendering of a stream: 8-bit samples, or 16-bit ones for 16-bit files.
struct StbImage {
  int width = 0, height = 0;
  // Holds 8-bit samples widened to 16 bits too, so both kinds of file share one comparison.
  std::vector<uint16_t> samples;
  bool ok = false;
};

// Asks for 4 channels, so palette, gray and transparency are all expanded to RGBA. Two streams are
// comparable only if both were decoded with the same `sixteen`.
StbImage stb_decode(const Bytes &png, bool sixteen) {
  StbImage s;
  int comp = 0;
  if (sixteen) {
    stbi_us *p = stbi_load_16_from_memory(png.data(), int(png.size()), &s.width, &s.height, &comp, 4);
    // The cast comes first so that the product is computed in size_t and not in int.
    if (p) s.samples.assign(p, p + size_t(s.width) * s.height * 4);
    s.ok = p != nullptr;
    stbi_image_free(p);
  } else {
    stbi_uc *p = stbi_load_from_memory(png.data(), int(png.size()), &s.width, &s.height, &comp, 4);
    if (p) s.samples.assign(p, p + size_t(s.width) * s.height * 4);
    s.ok = p != nullptr;
    stbi_image_free(p);
  }
  return s;
}

// ---- the library's own decoder ----------------------------------------------------------------

uint32_t fixed(float v) { return uint32_t(double(v) * 100000.0 + 0.5); }

void put32(Bytes &b, uint32_t v) {
  Bytes e = vt::be32(v);
  b.insert(b.end(), e.begin(), e.end());
}
void put16(Bytes &b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }

// The metadata a read left in the two description records, in the chunk-data form of Meta.
Meta meta_from_records(const png_info *info, const png_info *end, int color) {
  // The reverse of fill_info: byte order, channel order and the choice by colour type must match
  // it, or equal metadata would compare as different.
  Meta m;
  const uint32_t v = info->valid;
  // emplace() creates an empty vector, which marks the chunk as present, and returns it to be
  // filled. fixed() adds 0.5 before truncating, so a float slightly under 0.45455 still gives
  // 45455 and not 45454.
  if (v & PNG_INFO_gAMA) put32(m.gAMA.emplace(), fixed(info->gamma));
  if (v & PNG_INFO_sBIT) {
    Bytes &b = m.sBIT.emplace();
    const png_color_8 &s = info->sig_bit;
    if (color & PNG_COLOR_MASK_COLOR)
      b.insert(b.end(), {s.red, s.green, s.blue});
    else
      b.push_back(s.gray);
    if (color & PNG_COLOR_MASK_ALPHA) b.push_back(s.alpha);
  }
  if (v & PNG_INFO_cHRM) {
    Bytes &b = m.cHRM.emplace();
    // Same order as the pointer array in fill_info: white, red, green, blue, with x before y.
    for (float f : {info->x_white, info->y_white, info->x_red, info->y_red, info->x_green,
                    info->y_green, info->x_blue, info->y_blue})
      put32(b, fixed(f));
  }
  if (v & PNG_INFO_PLTE) {
    Bytes &b = m.PLTE.emplace();
    for (int i = 0; i < info->num_palette; ++i)
      b.insert(b.end(), {info->palette[i].red, info->palette[i].green, info->palette[i].blue});
  }
  if (v & PNG_INFO_tRNS) {
    Bytes &b = m.tRNS.emplace();
    if (color == PNG_COLOR_TYPE_PALETTE) {
      b.assign(info->trans, info->trans + info->num_trans);
    } else if (color == PNG_COLOR_TYPE_GRAY) {
      put16(b, info->trans_values.gray);
    } else {
      put16(b, info->trans_values.red), put16(b, info->trans_values.green);
      put16(b, info->trans_values.blue);
    }
  }
  if (v & PNG_INFO_bKGD) {
    Bytes &b = m.bKGD.emplace();
    if (color == PNG_COLOR_TYPE_PALETTE) {
      b.push_back(info->background.index);
    } else if (color & PNG_COLOR_MASK_COLOR) {
      put16(b, info->background.red), put16(b, info->background.green);
      put16(b, info->background.blue);
    } else {
      put16(b, info->background.gray);
    }
  }
  if (v & PNG_INFO_hIST) {
    Bytes &b = m.hIST.emplace();
    // The record has no separate count for the histogram; it has one entry per palette colour.
    for (int i = 0; i < info->num_palette; ++i) put16(b, info->hist[i]);
  }
  if (v & PNG_INFO_pHYs) {
    Bytes &b = m.pHYs.emplace();
    put32(b, info->x_pixels_per_unit), put32(b, info->y_pixels_per_unit);
    b.push_back(info->phys_unit_type);
  }
  if (v & PNG_INFO_oFFs) {
    Bytes &b = m.oFFs.emplace();
    // The conversion to unsigned restores the stored bits: -7 becomes 0xfffffff9 again.
    put32(b, uint32_t(info->x_offset)), put32(b, uint32_t(info->y_offset));
    b.push_back(info->offset_unit_type);
  }
  // Visiting `info` before `end` puts the texts in file order, as read_meta does. The record in
  // which a time or text was found tells its side of the image data.
  for (const png_info *r : {info, end}) {
    if (r->valid & PNG_INFO_tIME) {
      Bytes &b = m.tIME.emplace();
      const png_time &t = r->mod_time;
      put16(b, t.year);
      b.insert(b.end(), {t.month, t.day, t.hour, t.minute, t.second});
      m.time_after_idat = r == end;
    }
    for (int32_t i = 0; i < r->num_text; ++i) {
      const png_text &t = r->text[i];
      // Takes text_length characters and does not stop at a zero byte, so a wrong length in the
      // record shows up as a different text.
      m.texts.push_back({t.key, std::string(t.text, t.text_length), t.compression >= 0, r == end});
    }
  }
  return m;
}

// `image` and `meta` are meaningful only if `ok` is true. A warning alone also clears `ok` and is
// added to `error`.
struct OwnDecode {
  bool ok = false;
  std::string error;
  Image image;
  Meta meta;
};

// Reads a stream back with png_read_info, png_read_image and png_read_end, no transformations:
// rows in the file's layout.
OwnDecode own_decode(const Bytes &png) {
  OwnDecode out;
  vt::MemSource src;
  src.data = png;
  vt::Messages msgs;
  png_struct *rp = png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error,
                                          vt::record_warning);
  png_info *info = png_create_info_struct(rp);
  png_info *end = png_create_info_struct(rp);
  vt::attach_source(rp, &src);
  Image &img = out.image;
  // Declared outside the guarded lambda, so a long jump out of it cannot skip this vector's
  // destructor.
  std::vector<uint8_t *> rows;
  bool ok = vt::guarded(rp, [&] {
    png_read_info(rp, info);
    img.width = info->width;
    img.height = info->height;
    img.bit_depth = info->bit_depth;
    img.color_type = info->color_type;
    img.interlace = info->interlace_type;
    // The fields above must be set first, because row_bytes() depends on them. The row pointers
    // are taken only after this allocation, which may move the pixels.
    img.pixels.assign(img.row_bytes() * img.height, 0);
    rows.resize(img.height);
    for (uint32_t y = 0; y < img.height; ++y) rows[y] = img.row(y);
    png_read_image(rp, rows.data());
    png_read_end(rp, end);
  });
  if (ok) {
    // Rows end on a byte boundary: three one-bit pixels leave five bits unused. These are no
    // samples and must not decide the comparison.
    wt::mask_padding(img);
    // Copies everything out of the records, so it has to run before they are destroyed below.
    out.meta = meta_from_records(info, end, img.color_type);
  }
  out.ok = ok && msgs.warnings.empty();
  if (!msgs.errors.empty()) out.error = msgs.errors.back();
  if (!msgs.warnings.empty()) out.error += " warning: " + msgs.warnings.front();
  png_destroy_read_struct(&rp, &info, &end);
  return out;
}

// ---- the test ---------------------------------------------------------------------------------

class RoundTrip : public testing::TestWithParam<std::string> {};

TEST_P(RoundTrip, ReadsBackIdentical) {
  const std::string name = GetParam();
  Bytes original = vt::read_file(vt::suite_png(name));
  wt::Decoded source;
  std::string error;
  ASSERT_TRUE(wt::decode(original, source, error)) << error;
  const Image &img = source.image;
  const bool sixteen = img.bit_depth == 16;
  Meta meta = read_meta(source.chunks);
  // What stb_image makes of the original is the yardstick for each rewritten file, so its RGBA
  // conversion needs no model here.
  StbImage stb_original = stb_decode(original, sixteen);
  ASSERT_TRUE(stb_original.ok) << stbi_failure_reason();

  wt::TempDir dir;
  std::vector<std::string> files;
  for (const Config &cfg : kConfigs) {
    SCOPED_TRACE(cfg.name);
    // A fresh copy for each configuration, so added chunks do not carry over into the next one.
    Meta expected = meta;
    if (cfg.more_metadata) add_metadata(expected, img);
    Encoded enc = encode(img, expected, cfg);
    ASSERT_EQ(enc.error, "");
    // The streamed part is evaluated only if the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(enc.warnings.empty()) << enc.warnings.front();

    wt::Decoded back;
    ASSERT_TRUE(wt::decode(enc.png, back, error)) << error;
    EXPECT_EQ(back.image.width, img.width);
    EXPECT_EQ(back.image.height, img.height);
    EXPECT_EQ(back.image.bit_depth, img.bit_depth);
    EXPECT_EQ(back.image.color_type, img.color_type);
    EXPECT_EQ(back.image.interlace, cfg.toggle_interlace ? !img.interlace : img.interlace);
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole pixel arrays.
    EXPECT_TRUE(back.image.pixels == img.pixels) << "samples differ";
    EXPECT_EQ(read_meta(back.chunks), expected);
    // With one forced filter, each row must carry exactly that type. For -1 and 0xf8 the encoder
    // chooses, so nothing is claimed about the types.
    if (cfg.filter >= 0 && cfg.filter <= 4) {
      EXPECT_EQ(back.filter_types, std::vector<int>(back.filter_types.size(), cfg.filter));
    }
    if (cfg.flush == 1) {
      // A flush after each row must split the data, so two or more rows give at least two IDAT
      // chunks. An image of one row needs only one.
      EXPECT_GE(back.idat_count, size_t(std::min<uint32_t>(img.height, 2)));
    }

    OwnDecode own = own_decode(enc.png);
    ASSERT_TRUE(own.ok) << own.error;
    EXPECT_EQ(own.image.width, img.width);
    EXPECT_EQ(own.image.bit_depth, img.bit_depth);
    EXPECT_EQ(own.image.color_type, img.color_type);
    EXPECT_TRUE(own.image.pixels == img.pixels) << "our decoder reads other samples";
    // Here the metadata has passed through the records twice, on writing and on reading, including
    // the trip through float.
    EXPECT_EQ(own.meta, expected);

    StbImage stb = stb_decode(enc.png, sixteen);
    ASSERT_TRUE(stb.ok) << stbi_failure_reason();
    EXPECT_EQ(stb.width, stb_original.width);
    EXPECT_EQ(stb.height, stb_original.height);
    EXPECT_TRUE(stb.samples == stb_original.samples) << "stb_image sees other samples";

    files.push_back(dir.write(name + "-" + cfg.name + ".png", enc.png));
  }

  // All other checks have run by now, and failures recorded earlier still count, so the skip
  // affects only the pngcheck part.
  if (!wt::have_pngcheck()) GTEST_SKIP() << "pngcheck is not installed; files not checked by it";
  // The original is checked first, because its result decides whether the new files must pass
  // cleanly or repeat its objection.
  std::string original_problems = wt::pngcheck_quiet(dir.write(name + ".png", original));
  if (original_problems.empty()) {
    std::string report;
    EXPECT_TRUE(wt::pngcheck_ok(files, report)) << report;
  } else {
    // pngcheck objects to the conformance file itself (cm7n0g04: a tIME in 1970, earlier than
    // it believes possible); our files must draw exactly the same objection and no other.
    for (const std::string &f : files) EXPECT_EQ(wt::pngcheck_quiet(f), original_problems) << f;
  }
}

// A zTXt written by the encoder (the reference reader inflates it to exactly the text) reads back
// through the library's decoder as that same text, once (the decoder once appended its last
// piece twice).
TEST(OwnDecoder, ReadsCompressedTextOnce) {
  wt::Writer w;
  w.header(1, 1, 8, PNG_COLOR_TYPE_GRAY);
  char key[] = "Comment";
  char text[] = "compressed text, read back once";
  // Compression 0 selects zTXt, and the length leaves out the terminating zero, which is not part
  // of the stored text.
  png_text entry = {0, key, text, uint32_t(sizeof text - 1)};
  w.info->text = &entry;
  w.info->num_text = 1;
  uint8_t px = 0;
  ASSERT_TRUE(vt::guarded(w.png, [&] {
    png_write_info(w.png, w.info);
    png_write_row(w.png, &px);
    // No second record is passed, so no text or time follows the image data.
    png_write_end(w.png, nullptr);
  }));
  std::vector<wt::Chunk> chunks;
  std::string error;
  ASSERT_TRUE(wt::parse_chunks(w.sink.data, chunks, error)) << error;
  // An assertion and not an expectation, because the next line indexes the first text.
  ASSERT_EQ(read_meta(chunks).texts.size(), 1u);
  EXPECT_EQ(read_meta(chunks).texts[0].text, text);
  OwnDecode own = own_decode(w.sink.data);
  ASSERT_TRUE(own.ok) << own.error;
  ASSERT_EQ(own.meta.texts.size(), 1u);
  EXPECT_EQ(own.meta.texts[0].text, text);
}

std::vector<std::string> conformance_images() {
  std::vector<std::string> names;
  for (const std::string &n : vt::suite_names())
    if (n[0] != 'x') names.push_back(n);  // the x images are corrupt on purpose
  return names;
}

// The file name becomes the test's name. GoogleTest requires such names to be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Conformance, RoundTrip, testing::ValuesIn(conformance_images()),
                         [](const testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace
