// optimize_test.cpp: `vorlix optimize` run as a process: every result decodes (by an
// independent decoder) to the input's samples, keeps the input's chunks in their places, is
// never larger than the input, and lands where the command line says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "spawn.h"
#include "stb_png.h"
#include "test_support.h"

namespace {

using vt::Bytes;
using vt::tool_path;  // "" when the tool is not built: every test skips

// Its status stays -1 until run() stores the child's result. It has the same name as vt::Outcome
// in spawn.h, but the two don't clash because just Bytes and tool_path are brought in from vt.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Builds the string from an iterator pair, so NUL bytes in the file survive.
std::string slurp(const std::string &path) {
  Bytes b = vt::read_file(path);
  return std::string(b.begin(), b.end());
}

// Replaces a file that is already there. The ASSERT needs a function returning void, and on
// failure it leaves spit() alone: the test is marked failed but the caller runs on.
void spit(const std::string &path, const Bytes &data) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// Runs the tool; its standard output and error go to files in DIR, read back afterwards.
// With STDOUT_TO, standard output goes to that file and is not read.
Outcome run(const std::string &dir, const std::vector<std::string> &args,
            const std::string &stdin_from = "/dev/null", const std::string &stdout_to = "") {
  Outcome r;
  // Both files are overwritten by the next run in the same directory, so runs that share a
  // directory must follow one another. The Outcome holds copies and outlives them.
  std::string out = stdout_to.empty() ? dir + "/.stdout" : stdout_to, err = dir + "/.stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(stdin_from.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0), dup2(o, 1), dup2(e, 2);
    // execv takes pointers to non-const char, hence the casts. The argument pointers refer to the
    // strings in args, which live until the process image is replaced.
    std::vector<char *> argv{const_cast<char *>(tool_path()), const_cast<char *>("optimize")};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool_path(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise print pending test output twice; 127 then arrives as
    // the status.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is mapped above the ordinary codes, e.g. SIGABRT (6) gives 134, so a crash
  // cannot pass for the exit status 1 or 2 that the failure tests expect.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (stdout_to.empty()) r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// ---- reading results ----------------------------------------------------------------------

struct Pixels {
  int width = 0, height = 0;
  std::vector<uint16_t> rgba;  // 16-bit samples, as the independent decoder gives them
};

// Any layout is brought to four 16-bit channels, which makes files of different colour type and
// depth comparable: an 8-bit 0x12 is widened to 0x1212, equal to the 16-bit sample 0x1212. A file
// that does not decode gives empty Pixels, so two failures compare equal and callers must also
// check that rgba is not empty.
Pixels decode(const Bytes &png) {
  Pixels p;
  int comp = 0;
  stbi_us *d = stbi_load_16_from_memory(png.data(), int(png.size()), &p.width, &p.height, &comp, 4);
  if (d == nullptr) return Pixels{};
  p.rgba.assign(d, d + size_t(p.width) * size_t(p.height) * 4);
  stbi_image_free(d);
  return p;
}

struct Chunk {
  std::string type;
  Bytes data;
  int place;  // 0 before PLTE (or IDAT without PLTE), 1 between PLTE and IDAT, 2 after IDAT
};

// Lists the chunks in file order without checking their CRCs. The place is a state that moves
// forward as PLTE and IDAT go by and is stamped on each other chunk.
std::vector<Chunk> chunks(const Bytes &png) {
  std::vector<Chunk> list;
  int place = 0;
  // Starts after the 8-byte signature. A chunk takes 12 bytes besides its data (length, type,
  // CRC): IHDR at 8 with 13 data bytes puts the next chunk at 8 + 12 + 13 = 33.
  for (size_t pos = 8; pos + 12 <= png.size();) {
    uint32_t n = uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 |
                 uint32_t(png[pos + 2]) << 8 | png[pos + 3];
    // A length that runs past the end of the file ends the list, so the copies below stay inside
    // the buffer.
    if (pos + 12 + n > png.size()) break;
    std::string type(png.begin() + long(pos) + 4, png.begin() + long(pos) + 8);
    // The test for 0 keeps a PLTE that comes after image data from moving the place back from 2 to
    // 1.
    if (type == "PLTE" && place == 0) place = 1;
    if (type == "IDAT") place = 2;
    // PLTE and IDAT are the marks that places are measured against, so they get -1 instead of a
    // place of their own.
    list.push_back({type, Bytes(png.begin() + long(pos) + 8, png.begin() + long(pos + 8 + n)),
                    type == "IDAT" || type == "PLTE" ? -1 : place});
    pos += 12 + n;
  }
  return list;
}

// The ancillary chunks whose contents do not depend on the layout, with their places.
std::vector<Chunk> carried(const Bytes &png) {
  std::vector<Chunk> list;
  // A lower-case first letter marks a chunk as ancillary in PNG, which drops IHDR, PLTE, IDAT and
  // IEND. The four types named here are left out because the tool may rewrite them for a new
  // layout.
  for (auto &c : chunks(png))
    if (islower(c.type[0]) && c.type != "tRNS" && c.type != "bKGD" && c.type != "hIST" &&
        c.type != "sBIT")
      list.push_back(c);
  return list;
}

// Compares pairwise, so order and duplicates count as well as contents. If the input has no PLTE
// and the output gained one, a pHYs may go from place 0 to place 1 without having moved relative
// to the image data; plte_in_both = false lets that pass.
bool same_places(const std::vector<Chunk> &a, const std::vector<Chunk> &b, bool plte_in_both) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].type != b[i].type || a[i].data != b[i].data) return false;
    // without a PLTE on both sides only "before or after the image data" can be compared
    int pa = plte_in_both ? a[i].place : a[i].place == 2,
        pb = plte_in_both ? b[i].place : b[i].place == 2;
    if (pa != pb) return false;
  }
  return true;
}

// The defaults are values no valid IHDR holds for depth and colour type, so a file too short to
// have a header fails the comparisons.
struct Header {
  int depth = 0, colour = -1, interlace = -1;
};

Header header(const Bytes &png) {
  Header h;
  // IHDR's data begins at 16 (signature 8, length 4, type 4). Width and height fill 16 to 23, then
  // come depth at 24, colour type at 25 and interlace at 28, which is why 29 bytes are needed.
  if (png.size() >= 29) h = {png[24], png[25], png[28]};
  return h;
}

bool has_chunk(const Bytes &png, const std::string &type) {
  for (auto &c : chunks(png))
    if (c.type == type) return true;
  return false;
}

// pngcheck is optional: where the shell does not find it, the tests go without this second
// opinion.
bool have_pngcheck() { return system("command -v pngcheck >/dev/null 2>&1") == 0; }

// The path is placed between single quotes in a shell command, so it must not contain one itself.
bool pngcheck_ok(const std::string &path) {
  return system(("pngcheck -q '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

// ---- building inputs ----------------------------------------------------------------------

// A PNG with samples given per pixel channel (in the file's depth), unfiltered rows, and
// EXTRA chunks before the image data (PLTE goes among them where a test wants it).
Bytes make_png(uint32_t w, uint32_t h, int depth, int colour, const std::vector<uint32_t> &s,
               const std::vector<std::pair<std::string, Bytes>> &before = {},
               const std::vector<std::pair<std::string, Bytes>> &after = {}, int interlace = 0) {
  // Colour types 0 (grey) and 3 (palette index) both have one sample per pixel and share the last
  // branch.
  int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  size_t rowbytes = (size_t(w) * size_t(channels) * size_t(depth) + 7) / 8;
  Bytes rows;
  // Appends the rows of one pass: the pixels at x0, x0 + dx, ... of the lines y0, y0 + dy, .... A
  // plain image is the single pass 0, 1, 0, 1.
  auto put_rows = [&](uint32_t x0, uint32_t dx, uint32_t y0, uint32_t dy) {
    for (uint32_t y = y0; y < h; y += dy) {
      // A pass without columns contributes no rows at all, not even filter bytes; an interlaced
      // image narrower than five pixels has such a pass, the one that starts at x = 4.
      if (x0 >= w) break;
      // Rounds up the number of columns in the pass: w = 32, x0 = 4, dx = 8 gives (28 + 7) / 8 =
      // 4, the columns 4, 12, 20 and 28.
      uint32_t pw = (w - x0 + dx - 1) / dx;
      size_t rb = (size_t(pw) * size_t(channels) * size_t(depth) + 7) / 8;
      // The extra leading byte is the row's filter type, left at 0 for no filter. The zero fill
      // also matters for depths below 8, whose samples are ORed in.
      Bytes row(rb + 1, 0);
      // Counts samples, not pixels, across the row of this pass, while the lookup in s uses the
      // coordinates of the full image.
      size_t k = 0;
      for (uint32_t x = x0; x < w; x += dx)
        for (int c = 0; c < channels; c++, k++) {
          uint32_t v = s[(size_t(y) * w + x) * size_t(channels) + size_t(c)];
          if (depth == 16) {
            // PNG stores 16-bit samples with the high byte first.
            row[1 + 2 * k] = uint8_t(v >> 8), row[2 + 2 * k] = uint8_t(v);
          } else if (depth == 8) {
            row[1 + k] = uint8_t(v);
          } else {
            size_t per = 8 / size_t(depth);
            // The leftmost sample takes the highest bits: at depth 2, sample k = 1 is shifted by 8
            // - 2 * 2 = 4 into bits 5 and 4. A value must fit the depth, or its upper bits would
            // run into the sample before it.
            row[1 + k / per] |= uint8_t(v << (8 - depth * int(k % per + 1)));
          }
        }
      rows.insert(rows.end(), row.begin(), row.end());
    }
  };
  (void)rowbytes;
  if (interlace) {
    // The seven Adam7 passes as start and step in x and y. Their order is fixed by the PNG format,
    // because the decoder takes the rows from one continuous stream.
    static const uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
    static const uint32_t y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; p++) put_rows(x0[p], dx[p], y0[p], dy[p]);
  } else {
    put_rows(0, 1, 0, 1);
  }
  vt::PngBuilder b;
  b.sig().ihdr(w, h, depth, colour, interlace);
  for (auto &c : before) b.chunk(c.first.c_str(), c.second);
  b.idat_rows(rows, 0);  // stored: anything the tool makes is smaller
  for (auto &c : after) b.chunk(c.first.c_str(), c.second);
  return b.iend().bytes();
}

// Takes a std::string so that text with embedded NULs can be passed, provided the caller
// constructs it with an explicit length.
Bytes text_chunk(const std::string &s) { return Bytes(s.begin(), s.end()); }

class Optimize : public ::testing::Test {
 protected:
  void SetUp() override {
    if (*tool_path() == '\0') GTEST_SKIP() << "the tool is not built (VORLIX_TOOLS=OFF)";
    char templ[] = "/tmp/vorlix-optimize-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ignored;  // a directory left behind in /tmp fails no test
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // Optimises BYTES and returns the result; checks the properties every result has.
  Bytes optimise(const Bytes &in, const std::vector<std::string> &extra = {}) {
    std::string n = std::to_string(++optimised_);
    std::string in_path = path("in" + n + ".png"), out_path = path("out" + n + ".png");
    spit(in_path, in);
    std::vector<std::string> args{in_path, "-o", out_path, "-j", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = run(dir_, args);
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes out = vt::read_file(out_path);
    EXPECT_LE(out.size(), in.size());
    Pixels a = decode(in), b = decode(out);
    EXPECT_FALSE(a.rgba.empty());
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_TRUE(a.rgba == b.rgba) << "the samples differ";
    EXPECT_TRUE(
        same_places(carried(in), carried(out), has_chunk(in, "PLTE") && has_chunk(out, "PLTE")));
    if (have_pngcheck()) {
      EXPECT_TRUE(pngcheck_ok(out_path));
    }
    return out;
  }
  std::string dir_;
  int optimised_ = 0;
};

// ---- the conformance images ---------------------------------------------------------------

// At every level; and a level is never larger than the one below it, on any image.
TEST_F(Optimize, EveryConformanceImageKeepsItsSamplesChunksAndSize) {
  std::vector<std::string> args;
  std::vector<std::string> names;
  for (const auto &name : vt::suite_names()) {
    if (name[0] == 'x') continue;  // corrupt on purpose
    names.push_back(name);
    args.push_back(vt::suite_png(name));
  }
  ASSERT_GT(names.size(), 100u);
  bool check = have_pngcheck();
  std::vector<size_t> below(names.size(), SIZE_MAX);
  for (const char *level : {"fast", "default", "max"}) {
    SCOPED_TRACE(level);
    std::string dir = path(level) + "/";  // made by the tool
    std::vector<std::string> a = args;
    a.insert(a.end(), {"-o", dir, "-j", "4", "--level", level});
    Outcome r = run(dir_, a);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("total: " + std::to_string(names.size()) + " files"), std::string::npos)
        << r.out;
    for (size_t i = 0; i < names.size(); i++) {
      const std::string &name = names[i];
      SCOPED_TRACE(name);
      Bytes in = vt::read_file(vt::suite_png(name));
      Bytes out = vt::read_file(dir + name + ".png");
      EXPECT_LE(out.size(), in.size());
      EXPECT_LE(out.size(), below[i]);
      below[i] = out.size();
      Pixels a = decode(in), b = decode(out);
      ASSERT_FALSE(a.rgba.empty());
      EXPECT_TRUE(a.width == b.width && a.height == b.height && a.rgba == b.rgba);
      EXPECT_TRUE(
          same_places(carried(in), carried(out), has_chunk(in, "PLTE") && has_chunk(out, "PLTE")));
      EXPECT_EQ(header(out).interlace, header(in).interlace);
      // the input's own verdict: one conformance image has a tIME that pngcheck refuses
      if (check && pngcheck_ok(vt::suite_png(name))) {
        EXPECT_TRUE(pngcheck_ok(dir + name + ".png"));
      }
    }
  }
}

// ---- layouts that lose nothing ------------------------------------------------------------

struct LayoutCase {
  const char *what;
  // Builds the input when its case runs, under that case's trace message.
  std::function<Bytes()> make;
  int colour, depth;  // what the result must be
  bool trns;          // the result has a tRNS chunk
};

std::vector<uint32_t> many_colours(int channels, uint32_t scale, int alpha_mode) {
  // 32 x 16 pixels of distinct colours; alpha_mode 0: opaque, 1: one transparent colour
  // nowhere else, 2: that colour also under an opaque pixel
  std::vector<uint32_t> s;
  // Red and green alone tell the pixels apart, so mode 0 has 512 colours and the other modes still
  // have far more than 256. That rules out a palette and leaves the choice between RGB and RGBA. A
  // scale of 257 repeats the byte in a 16-bit sample: 8 * 257 = 0x0808.
  for (uint32_t y = 0; y < 16; y++)
    for (uint32_t x = 0; x < 32; x++) {
      uint32_t r = x * 8, g = y * 16, b = (x * 7 + y * 3) & 255;
      bool clear = alpha_mode && x < 4 && y < 4;
      // Red is otherwise a multiple of 8, so 1, 2, 3 occurs nowhere else. In mode 2 the last pixel
      // has it too, but opaque; a tRNS colour would make that pixel transparent as well, so the
      // alpha channel has to stay.
      if (clear || (alpha_mode == 2 && x == 31 && y == 15)) r = 1, g = 2, b = 3;
      for (uint32_t v : {r, g, b}) s.push_back(v * scale);
      if (channels == 4) s.push_back(clear ? 0 : 255 * scale);
    }
  return s;
}

// Levels must be at least 2, and levels - 1 must divide 255 for the top level to be white. With 16
// levels the step is 17, giving 0x00, 0x11, ... 0xff, exactly what 4-bit grey widens to; with 2
// levels the values are 0 and 255.
std::vector<uint32_t> grey_levels(uint32_t levels, uint32_t scale, int channels) {
  std::vector<uint32_t> s;
  for (uint32_t i = 0; i < 32 * 16; i++) {
    uint32_t v = (i * 37 % levels) * (255 / (levels - 1));  // every level, scattered
    // With two channels the second one is alpha and is fully opaque, so dropping it loses nothing.
    for (int c = 0; c < channels; c++)
      s.push_back(channels == 2 && c == 1 ? 255 * scale : v * scale);
  }
  return s;
}

// An index that looks random: rows of it compress about as well under any layout.
uint32_t scatter(uint32_t i) {
  // Unsigned arithmetic wraps, so the result depends on i alone and the test images are the same
  // in each run.
  uint32_t x = i * 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  return x ^ (x >> 13);
}

// n may be 1 to 5, the size of the table. None of the colours is grey, so a small palette is the
// compact layout to expect rather than greyscale.
std::vector<uint32_t> few_colours(int n) {
  static const uint32_t rgb[][3] = {
      {200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {90, 90, 10}, {10, 90, 90}};
  std::vector<uint32_t> s;
  for (uint32_t i = 0; i < 32 * 16; i++)
    for (int c = 0; c < 3; c++) s.push_back(rgb[scatter(i) % uint32_t(n)][c]);
  return s;
}

// The entries differ from one another in their first byte, and the pixels use just the indices
// below used (1 to 256). Five used entries need three bits, and as PNG has no depth 3 the expected
// depth is 4.
Bytes palette_of_256(int used) {
  Bytes plte;
  for (int i = 0; i < 256; i++)
    plte.insert(plte.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  std::vector<uint32_t> s;
  for (uint32_t i = 0; i < 32 * 16; i++) s.push_back(scatter(i) % uint32_t(used));
  return make_png(32, 16, 8, 3, s, {{"PLTE", plte}});
}

TEST_F(Optimize, ReductionsThatLoseNothing) {
  // The explicit length of 9 keeps both NULs: one ends the profile name, the other is the
  // compression method. The zlib stream appended below completes the iCCP layout.
  Bytes icc = text_chunk(std::string("profile\0\0", 9));
  Bytes profile = vt::zlib_compress(Bytes(200, 7));
  icc.insert(icc.end(), profile.begin(), profile.end());
  const std::vector<LayoutCase> cases = {
      {"16-bit RGB whose samples are all v * 257",
       [] { return make_png(32, 16, 16, 2, many_colours(3, 257, 0)); }, 2, 8, false},
      {"16-bit RGB with one sample that is not",
       [] {
         auto s = many_colours(3, 257, 0);
         // Sample 5 is the blue of the second pixel: 7 * 257 = 0x0707 becomes 0x0708. Its two
         // bytes now differ, so one sample out of 1536 is enough to keep the image at 16 bits.
         s[5] += 1;
         return make_png(32, 16, 16, 2, s);
       },
       2, 16, false},
      {"opaque RGBA", [] { return make_png(32, 16, 8, 6, many_colours(4, 1, 0)); }, 2, 8, false},
      {"RGBA whose transparent pixels share a colour no opaque pixel has",
       [] { return make_png(32, 16, 8, 6, many_colours(4, 1, 1)); }, 2, 8, true},
      {"RGBA whose transparent colour an opaque pixel also has",
       [] { return make_png(32, 16, 8, 6, many_colours(4, 1, 2)); }, 6, 8, false},
      {"grey RGB of 256 levels", [] { return make_png(32, 16, 8, 2, grey_levels(256, 1, 3)); }, 0,
       8, false},
      {"grey RGB of 16 levels", [] { return make_png(32, 16, 8, 2, grey_levels(16, 1, 3)); }, 0, 4,
       false},
      {"16-bit grey of two levels", [] { return make_png(32, 16, 16, 0, grey_levels(2, 257, 1)); },
       0, 1, false},
      {"opaque grey+alpha", [] { return make_png(32, 16, 8, 4, grey_levels(256, 1, 2)); }, 0, 8,
       false},
      {"three RGB colours", [] { return make_png(32, 16, 8, 2, few_colours(3)); }, 3, 2, false},
      {"five colours of a 256-entry palette", [] { return palette_of_256(5); }, 3, 4, false},
      {"16-bit grey RGB with a colour profile stays colour",
       [icc] {
         auto s = grey_levels(256, 257, 3);
         // Turns even values such as 0x0202 into 0x0203, which rules out 8 bits while red, green
         // and blue stay equal. Greyscale is then the tempting reduction, and the profile, made
         // for colour data, has to prevent it.
         for (auto &v : s) v |= 1;
         return make_png(32, 16, 16, 2, s, {{"iCCP", icc}});
       },
       2, 16, false},
      // an animation's frames are such a chunk: they are compressed in the file's layout
      {"16-bit RGB with a private chunk that is not safe to copy keeps its layout",
       [] {
         // The upper-case last letter of prVT is PNG's mark for a chunk that is not safe to copy
         // when the image data changes; prVt, used in another test, is the safe form.
         return make_png(32, 16, 16, 2, many_colours(3, 257, 0), {{"prVT", {1, 2}}});
       },
       2, 16, false},
      {"interlaced 16-bit RGB",
       [] { return make_png(32, 16, 16, 2, many_colours(3, 257, 0), {}, {}, 1); }, 2, 8, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes in = c.make();
    Bytes out = optimise(in);
    Header h = header(out);
    EXPECT_EQ(h.colour, c.colour);
    EXPECT_EQ(h.depth, c.depth);
    // The interlaced case is the one that gives this check weight; the other inputs are not
    // interlaced.
    EXPECT_EQ(h.interlace, header(in).interlace);
    EXPECT_EQ(has_chunk(out, "tRNS"), c.trns);
  }
}

// --no-interlace changes the interlace method and nothing else; a file whose layout stays as
// it is keeps that too.
TEST_F(Optimize, NoInterlaceOnRequest) {
  const struct {
    const char *what;
    Bytes in;
    int interlace, depth;  // what the result must have
  } cases[] = {
      {"interlaced 16-bit RGB", make_png(32, 16, 16, 2, many_colours(3, 257, 0), {}, {}, 1), 0, 8},
      {"interlaced, with a private chunk that is not safe to copy",
       make_png(32, 16, 16, 2, many_colours(3, 257, 0), {{"prVT", {1, 2}}}, {}, 1), 1, 16},
      {"not interlaced", make_png(32, 16, 16, 2, many_colours(3, 257, 0)), 0, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out = optimise(c.in, {"--no-interlace"});
    EXPECT_EQ(header(out).interlace, c.interlace);
    EXPECT_EQ(header(out).depth, c.depth);
  }
}

// The chunks whose contents follow the layout are rewritten for it, meaning the same.
TEST_F(Optimize, BackgroundSignificantBitsAndSuggestedPaletteFollowTheLayout) {
  // three colours and a background that is none of them: a palette of four
  Bytes in = make_png(32, 16, 8, 2, few_colours(3),
                      {{"sBIT", {5, 6, 5}}, {"bKGD", Bytes{0, 7, 0, 8, 0, 9}}});
  Bytes out = optimise(in);
  // Stops the test here if there is no palette, because the checks below read bKGD as an index
  // into it.
  ASSERT_EQ(header(out).colour, 3);
  Bytes plte, bkgd, sbit;
  for (auto &c : chunks(out)) {
    if (c.type == "PLTE") plte = c.data;
    if (c.type == "bKGD") bkgd = c.data;
    if (c.type == "sBIT") sbit = c.data;
  }
  // In a palette image bKGD is a single index, where the RGB input had three 16-bit samples.
  ASSERT_EQ(bkgd.size(), 1u);
  // The whole three-byte entry must lie inside PLTE before it is read: index 3 needs bytes 9 to
  // 11.
  ASSERT_LT(size_t(bkgd[0]) * 3 + 2, plte.size());
  EXPECT_EQ(Bytes(plte.begin() + bkgd[0] * 3, plte.begin() + bkgd[0] * 3 + 3), (Bytes{7, 8, 9}));
  // sBIT has three bytes for palette images as for RGB, so the values carry over unchanged.
  EXPECT_EQ(sbit, (Bytes{5, 6, 5}));

  // a suggested palette keeps the image in colour, and goes along unchanged
  Bytes suggestion{1, 2, 3, 4, 5, 6};
  in = make_png(32, 16, 16, 2, many_colours(3, 257, 0), {{"PLTE", suggestion}});
  out = optimise(in);
  EXPECT_EQ(header(out).colour, 2);
  EXPECT_EQ(header(out).depth, 8);
  bool found = false;
  // The contents are compared too, so a palette made by the tool would not count as the suggested
  // one.
  for (auto &c : chunks(out)) found |= c.type == "PLTE" && c.data == suggestion;
  EXPECT_TRUE(found);
}

// Every palette order the tool makes (by alpha and luminance, first use, use count, neighbours)
// puts the entries with alpha first, so that tRNS holds only them, and the background keeps
// its colour wherever its entry lands.
TEST_F(Optimize, PaletteOrdersKeepTransparencyAndBackground) {
  // 32 colours of scattered luminance, the first two with alpha
  std::vector<std::array<uint32_t, 4>> colours;
  // Colours 0 and 1 are the ones with an alpha below 255, which is where the two tRNS bytes
  // expected below come from.
  for (uint32_t k = 0; k < 32; k++)
    colours.push_back({scatter(k) & 255, scatter(k + 99) & 255, scatter(k + 999) & 255,
                       k == 0   ? 0u
                       : k == 1 ? 128u
                                : 255u});
  const struct {
    const char *what;
    std::function<uint32_t(uint32_t, uint32_t)> pick;  // the colour at x, y
    const char *winner;                                // the order that must win, if any
  } arrangements[] = {
      {"scattered, one colour most used",
       [](uint32_t x, uint32_t y) {
         // About four pixels in nine get colour 5 outright and the rest are spread over the 32
         // colours, so an order by use count differs clearly from an order by first use.
         return scatter(y * 64 + x) % 9 < 4 ? 5 : scatter(x * 64 + y) % 32;
       },
       nullptr},
      {"bands", [](uint32_t, uint32_t y) { return y / 2 % 32; }, nullptr},
      // a noisy diagonal ramp through the colours, met first in a scrambled row: only an
      // order that follows the neighbours gives the filters small steps
      {"a ramp whose colours first appear out of order",
       [](uint32_t x, uint32_t y) {
         // Row 0 decides the order of first use, so scrambling it makes that order useless for the
         // ramp in the rows below.
         if (y == 0) return scatter(x + 7) % 32;
         // Each colour spans about two pixels and the random bit blurs the edges: at y = 4, x = 10
         // gives 7 with either bit, while x = 11 gives 7 or 8. Neighbouring pixels are thus mostly
         // the same or adjacent colours.
         return (x + y + (scatter(y * 64 + x) & 1)) / 2 % 32;
       },
       "by neighbours"},
  };
  for (const auto &arr : arrangements) {
    SCOPED_TRACE(arr.what);
    std::vector<uint32_t> s;
    for (uint32_t y = 0; y < 64; y++)
      for (uint32_t x = 0; x < 64; x++) {
        const auto &c = colours[arr.pick(x, y)];
        s.insert(s.end(), c.begin(), c.end());
      }
    Bytes in = make_png(64, 64, 8, 6, s, {{"bKGD", Bytes{0, 77, 0, 88, 0, 99}}});
    spit(path("in.png"), in);
    // This run is for the messages: the orders tried are looked for on standard error, the winner
    // in the summary on standard output. The image itself is checked in a second run through
    // optimise().
    Outcome r = run(dir_, {path("in.png"), "-o", path("verbose.png"), "--level", "max", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("most used first"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("by neighbours"), std::string::npos) << r.err;
    if (arr.winner != nullptr) {
      EXPECT_NE(r.out.find(std::string(arr.winner) + ", filter"), std::string::npos) << r.out;
    }
    Bytes out = optimise(in, {"--level", "max"});
    ASSERT_EQ(header(out).colour, 3);
    Bytes plte, trns, bkgd;
    for (auto &c : chunks(out)) {
      if (c.type == "PLTE") plte = c.data;
      if (c.type == "tRNS") trns = c.data;
      if (c.type == "bKGD") bkgd = c.data;
    }
    // tRNS may be shorter than PLTE, and entries beyond its end are opaque. Two bytes therefore
    // mean that the two colours with alpha lead the palette and no opaque entry is listed.
    ASSERT_EQ(trns.size(), 2u);
    EXPECT_TRUE(trns[0] != 255 && trns[1] != 255);
    ASSERT_EQ(bkgd.size(), 1u);
    ASSERT_LT(size_t(bkgd[0]) * 3 + 2, plte.size());
    EXPECT_EQ(Bytes(plte.begin() + bkgd[0] * 3, plte.begin() + bkgd[0] * 3 + 3),
              (Bytes{77, 88, 99}));
  }
}

// ---- chunks -------------------------------------------------------------------------------

TEST_F(Optimize, EveryAncillaryChunkStaysInItsPlace) {
  // A minimal big-endian TIFF structure: the byte order mark, the number 42 (an asterisk), the
  // offset 8 and a directory of zero entries.
  Bytes exif{'M', 'M', 0, '*', 0, 0, 0, 8, 0, 0};
  Bytes splt = text_chunk(std::string("pal\0\x08", 5) + std::string("\x10\x20\x30\xff\0\x01", 6));
  Bytes in = make_png(32, 16, 8, 2, few_colours(3),
                      {{"gAMA", vt::be32(45455)},
                       {"sRGB", {0}},
                       {"pHYs", {0, 0, 11, 19, 0, 0, 11, 19, 1}},
                       {"sPLT", splt},
                       {"eXIf", exif},
                       {"prVt", {1, 2, 3}},
                       {"tEXt", text_chunk(std::string("Title\0before", 12))}},
                      {{"zTXt", Bytes{'C', 0, 0, 0x78, 0x9c, 3, 0, 0, 0, 0, 1}},
                       {"iTXt", text_chunk(std::string("Note\0\0\0en\0Hinweis\0after", 23))},
                       {"tIME", {0x07, 0xe8, 2, 29, 12, 0, 0}}});
  Bytes out = optimise(in);
  EXPECT_EQ(header(out).colour, 3);  // a palette came in between: the places still hold
  std::vector<Chunk> list = chunks(out);
  size_t plte = 0, idat = 0;
  // Index 0 is IHDR, so 0 can stand for not found yet; for IDAT the first one is kept.
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].type == "PLTE") plte = i;
    if (list[i].type == "IDAT" && idat == 0) idat = i;
  }
  for (size_t i = 0; i < list.size(); i++) {
    const std::string &t = list[i].type;
    // PNG wants gAMA and sRGB ahead of PLTE, while the other leading chunks need only precede
    // IDAT. The input has no PLTE, so the tool has to insert the new one at the right point
    // between them.
    bool before_plte = t == "gAMA" || t == "sRGB";
    bool before_idat = t == "pHYs" || t == "sPLT" || t == "eXIf" || t == "prVt" || t == "tEXt";
    bool after_idat = t == "zTXt" || t == "iTXt" || t == "tIME";
    // Each check reads as an implication: if the chunk belongs to the group, its index must lie on
    // the right side.
    EXPECT_TRUE(!before_plte || i < plte) << t;
    EXPECT_TRUE(!before_idat || i < idat) << t;
    EXPECT_TRUE(!after_idat || i > idat) << t;
  }
  int idat_count = 0;
  for (auto &c : list) idat_count += c.type == "IDAT";
  EXPECT_EQ(idat_count, 1);
}

// Trailing bytes are reported on standard error but are not a failure: the exit status stays 0.
TEST_F(Optimize, BytesAfterTheEndAreNamed) {
  Bytes in = make_png(32, 16, 8, 6, many_colours(4, 1, 0));
  in.insert(in.end(), {'j', 'u', 'n', 'k'});
  spit(path("in.png"), in);
  Outcome r = run(dir_, {path("in.png"), "-o", path("out.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("4 bytes after IEND are not kept"), std::string::npos) << r.err;
}

// ---- where results go ---------------------------------------------------------------------

TEST_F(Optimize, NothingSmallerKeepsTheInput) {
  Bytes first = optimise(make_png(32, 16, 8, 2, few_colours(5)));
  spit(path("best.png"), first);
  // a second run finds nothing smaller: -o gets the input's bytes, --in-place leaves it alone
  Outcome r = run(dir_, {path("best.png"), "-o", path("again.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kept"), std::string::npos) << r.out;
  EXPECT_EQ(vt::read_file(path("again.png")), first);
  struct stat before, after;
  stat(path("best.png").c_str(), &before);
  r = run(dir_, {"--in-place", path("best.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  stat(path("best.png").c_str(), &after);
  // The inode number would change if the tool wrote a new file and moved it over the old one, even
  // with identical bytes.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(vt::read_file(path("best.png")), first);
}

TEST_F(Optimize, InPlaceAndDirectoryOutputs) {
  Bytes a = make_png(32, 16, 16, 2, many_colours(3, 257, 0));
  Bytes b = make_png(32, 16, 8, 6, many_colours(4, 1, 0));
  spit(path("a.png"), a);
  spit(path("b.png"), b);
  chmod(path("a.png").c_str(), 0640);
  Outcome r = run(dir_, {"--in-place", path("a.png"), path("b.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes a2 = vt::read_file(path("a.png")), b2 = vt::read_file(path("b.png"));
  struct stat st;
  ASSERT_EQ(stat(path("a.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file keeps its mode
  EXPECT_LT(a2.size(), a.size());
  EXPECT_LT(b2.size(), b.size());
  EXPECT_TRUE(decode(a).rgba == decode(a2).rgba);
  EXPECT_TRUE(decode(b).rgba == decode(b2).rgba);
  // a summary per file and a total
  EXPECT_NE(r.out.find(path("a.png") + ": " + std::to_string(a.size()) + " -> " +
                       std::to_string(a2.size()) + " bytes"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("total: 2 files, " + std::to_string(a.size() + b.size()) + " -> " +
                       std::to_string(a2.size() + b2.size()) + " bytes"),
            std::string::npos)
      << r.out;
  // through a symbolic link: the file it names is replaced, the link stays
  spit(path("c.png"), a);
  ASSERT_EQ(symlink("c.png", path("link.png").c_str()), 0);
  r = run(dir_, {"--in-place", path("link.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat lst;
  ASSERT_EQ(lstat(path("link.png").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(vt::read_file(path("c.png")), a2);
  // several inputs into a directory, under their own names; the inputs stay as they are
  mkdir(path("dir").c_str(), 0755);
  spit(path("a.png"), a);
  r = run(dir_, {path("a.png"), path("b.png"), "-o", path("dir")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vt::read_file(path("dir/a.png")), a2);
  EXPECT_EQ(vt::read_file(path("dir/b.png")), b2);
  EXPECT_EQ(vt::read_file(path("a.png")), a);
  // a directory named with a '/' at the end is made, for one input or several
  for (const char *made : {"one/", "two/"}) {
    std::vector<std::string> args{path("a.png")};
    if (made[0] == 't') args.push_back(path("b.png"));
    args.insert(args.end(), {"-o", path(made)});
    r = run(dir_, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vt::read_file(path(made) + "a.png"), a2);
    EXPECT_NE(r.out.find(path("a.png") + ": "), std::string::npos) << r.out;
  }
  EXPECT_EQ(vt::read_file(path("two/b.png")), b2);
  // standard input to standard output
  r = run(dir_, {"-", "-o", "-"}, path("a.png"), path("stdout.png"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vt::read_file(path("stdout.png")), a2);
  EXPECT_NE(r.err.find("standard input: "), std::string::npos) << r.err;  // summary on stderr
}

TEST_F(Optimize, SameResultOnAnyNumberOfThreads) {
  // every trial of the small image; the large one (160 KiB of rows) takes the per-row deflate
  // price through more than its 128 KiB of history; the largest (1.2 MiB of rows, smooth
  // above, noise below) is compressed in parts that are joined, the second starting with
  // stored blocks; the widest (2.8 MiB of rows) has its per-row deflate prices made in parts
  std::vector<uint32_t> large, largest, widest;
  for (uint32_t y = 0; y < 160; y++)
    for (uint32_t x = 0; x < 256; x++)
      for (uint32_t v : {x, y + (scatter(x * 977 + y) & 7), (x ^ y) & 255, 128 + (x + y) / 4})
        large.push_back(v & 255);
  for (uint32_t y = 0; y < 640; y++)
    for (uint32_t x = 0; x < 512; x++)
      for (uint32_t c = 0; c < 4; c++)
        largest.push_back(y < 300 ? (x * (c + 1) + y) & 255 : scatter((y * 512 + x) * 4 + c) & 255);
  for (uint32_t y = 0; y < 720; y++)
    for (uint32_t x = 0; x < 1024; x++)
      for (uint32_t c = 0; c < 4; c++)
        widest.push_back(((x >> 3) * (c + 1) + (y >> 2) + (scatter(y * 1024 + x) & 3)) & 255);
  const struct {
    Bytes png;
    const char *level;
  } inputs[] = {{make_png(32, 16, 8, 6, many_colours(4, 1, 1)), "max"},
                {make_png(256, 160, 8, 6, large), "default"},
                {make_png(512, 640, 8, 6, largest), "default"},
                {make_png(1024, 720, 8, 6, widest), "fast"}};
  for (const auto &in : inputs) {
    spit(path("in.png"), in.png);
    Bytes first;
    for (const char *jobs : {"1", "2", "7"}) {
      SCOPED_TRACE(std::string(in.level) + " -j " + jobs);
      Outcome r =
          run(dir_, {path("in.png"), "-o", path("out.png"), "-j", jobs, "--level", in.level});
      ASSERT_EQ(r.status, 0) << r.err;
      Bytes out = vt::read_file(path("out.png"));
      if (first.empty()) first = out;
      EXPECT_EQ(out, first);
    }
    EXPECT_LT(first.size(), in.png.size());
    EXPECT_TRUE(decode(first).rgba == decode(in.png).rgba);
  }
}

TEST_F(Optimize, BrokenFilesFailWithoutStoppingTheOthers) {
  Bytes good = make_png(32, 16, 8, 6, many_colours(4, 1, 0));
  // Takes off the 12 bytes of IEND and 18 more, so the cut reaches into the chunk before it.
  Bytes cut(good.begin(), good.begin() + long(good.size()) - 30);
  spit(path("good.png"), good);
  spit(path("cut.png"), cut);
  // Has a .png name but no PNG signature, so it must be refused by its contents.
  spit(path("text.png"), text_chunk("P5 1 1 255 x"));
  mkdir(path("out").c_str(), 0755);
  Outcome r = run(dir_, {path("cut.png"), path("text.png"), path("good.png"), "-o", path("out")});
  // Status 1 means that some file failed, as opposed to 2 for a wrong command line. The good file
  // comes last on the command line, so its result shows that the failures before it did not end
  // the run.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(path("cut.png") + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(path("text.png") + ": not a PNG file"), std::string::npos) << r.err;
  EXPECT_LT(vt::read_file(path("out/good.png")).size(), good.size());
  // A failed input must not leave an output file behind, not even a partial one.
  EXPECT_NE(access(path("out/cut.png").c_str(), F_OK), 0);
}

TEST_F(Optimize, UsageErrors) {
  Bytes in = make_png(32, 16, 8, 2, few_colours(3));
  spit(path("a.png"), in);
  mkdir(path("sub").c_str(), 0755);
  spit(path("sub/a.png"), in);
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  const std::vector<Case> cases = {
      {{path("a.png")}, "-o OUT or --in-place"},
      {{path("a.png"), "-o", path("b.png"), "--in-place"}, "exclude each other"},
      {{path("a.png"), "-o", path("b.png"), "--level", "extreme"},
       "bad value for --level: 'extreme' (expected fast, default or max)"},
      {{path("a.png"), "-o", path("b.png"), "-j", "0"}, "bad value for --jobs: '0'"},
      {{path("a.png"), path("sub/a.png"), "-o", path("b.png")}, "names a directory"},
      {{path("a.png"), path("sub/a.png"), "-o", dir_}, "would both become"},
      {{"--in-place", "-"}, "cannot replace standard input"},
      {{"-o", path("b.png")}, "no files"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    Outcome r = run(dir_, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_NE(access(path("b.png").c_str(), F_OK), 0);  // nothing was written
  // with several inputs a directory that is not there is named as such
  Outcome r = run(dir_, {path("a.png"), path("sub/a.png"), "-o", path("none")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("'" + path("none") + "' does not exist (a name that ends in '/' is made)"),
            std::string::npos)
      << r.err;
  r = run(dir_, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: vorlix optimize", 0), 0u);
}

// On a terminal the progress line shows the file count, the share of the work done and the
// trials run.
TEST_F(Optimize, ProgressOnATerminal) {
  spit(path("in.png"), make_png(32, 16, 16, 2, many_colours(3, 257, 0)));
  spit(path("in2.png"), make_png(32, 16, 8, 2, few_colours(3)));
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  std::string out = path("out/"), in = path("in.png"), in2 = path("in2.png");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    int null = open("/dev/null", O_WRONLY);
    dup2(fd, 2);
    dup2(null, 1);
    execl(tool_path(), tool_path(), "optimize", in.c_str(), in2.c_str(), "-o", out.c_str(), "-j",
          "1", static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string seen;
  for (;;) {
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, size_t(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(seen.find("[1/2] " + in + " "), std::string::npos) << seen;
  EXPECT_NE(seen.find("[2/2] " + in2 + " 100%, "), std::string::npos) << seen;
  EXPECT_NE(seen.find("%, 1 trial"), std::string::npos) << seen;
}

}  // namespace
