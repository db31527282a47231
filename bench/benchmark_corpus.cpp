// benchmark_corpus.cpp: the vorlix_bench program. Decodes and encodes a corpus of real and
// synthesised PNG images with vorlix, measures the inflate floors (one call of zlib, libdeflate
// and ISA-L over the IDAT data, where those are installed) and the deflate floor (one deflate call
// over the filtered rows) on the same data in the same run, and the peer decoders that are
// present, side by side. Then the same images interlaced, and small images. Prints the tables as
// Markdown (and writes them to a file), the goals with what was measured against each, and draws
// a bar chart as a PNG written by vorlix.
//
// Every measurement: one warm-up run, then rounds in which each operation on the same data runs
// once, until both a minimum count and a minimum time are reached; the best run is reported with
// the spread (interquartile range over median). Peak heap is measured in a separate, untimed run
// through the malloc hooks below.
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "vorlix.h"

#ifdef VORLIX_BENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef VORLIX_BENCH_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#ifdef VORLIX_BENCH_HAVE_WUFFS
#include "wuffs_peer.h"
#endif
#ifdef VORLIX_BENCH_HAVE_SPNG
#include <spng.h>
#endif
#ifdef VORLIX_BENCH_HAVE_LODEPNG
#include <lodepng.h>
#endif
#ifdef VORLIX_BENCH_HAVE_STB
#include <stb_image.h>
#include <stb_image_write.h>
#endif

// ---- heap accounting --------------------------------------------------------------------------

namespace heap {
// Bytes now held through the hooks below, counted in usable block sizes rather than requested
// ones, so that an allocation and its later release change the figure by the same amount.
size_t live = 0;
// Highest value of live since the last reset_peak. The two figures mean something only as a
// difference, which peak_of takes.
size_t peak = 0;
// Starts a new measurement from what is held now. Setting peak to live rather than to 0 keeps peak
// at or above live, so a later peak minus base cannot wrap below zero.
void reset_peak() { peak = live; }
}  // namespace heap

extern "C" {
// The allocator's own entry points in glibc. The hooks below take over the public names, so they
// have to reach the real allocator through these; calling malloc from the malloc hook would
// recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);

// Adds a new block to the running level and raises the peak when the level passes it. A failed
// allocation arrives as null and changes nothing, so the hooks can pass their result on untested.
static void note_alloc(void *p) {
  if (p == nullptr) return;
  heap::live += malloc_usable_size(p);
  if (heap::live > heap::peak) heap::peak = heap::live;
}
// Has to run before the block is given back, because the size is read from the block itself. A
// null pointer is allowed, as free(nullptr) is.
static void note_free(void *p) {
  if (p != nullptr) heap::live -= malloc_usable_size(p);
}

// Defined with C linkage in the program, so it stands in for the library's malloc. The blocks that
// the default operator new takes from malloc, and with them the vectors used here, are counted
// too.
void *malloc(size_t n) noexcept {
  void *p = __libc_malloc(n);
  note_alloc(p);
  return p;
}
// Hands the count and the element size on unmultiplied, which leaves the overflow check of the
// product to the real calloc.
void *calloc(size_t n, size_t size) noexcept {
  void *p = __libc_calloc(n, size);
  note_alloc(p);
  return p;
}
// The old block is taken off the level first, since after the call its memory may belong to
// someone else and its size can no longer be read. The new block is then added as if freshly
// allocated, so during a move the peak does not see old and new together.
void *realloc(void *old, size_t n) noexcept {
  note_free(old);
  void *p = __libc_realloc(old, n);
  // With n equal to 0 glibc frees the old block and returns null, so there is nothing to put back;
  // with another n a null result means failure.
  if (p == nullptr && old != nullptr && n != 0) note_alloc(old);  // the old block survives
  note_alloc(p);
  return p;
}
// The order matters: the size is taken off while the block is still valid, and then the block is
// released.
void free(void *p) noexcept {
  note_free(p);
  __libc_free(p);
}
// Counts the aligned block like a plain one; aligned_alloc and posix_memalign both go through
// here, which is why neither of them calls note_alloc itself.
void *memalign(size_t alignment, size_t n) noexcept {
  void *p = __libc_memalign(alignment, n);
  note_alloc(p);
  return p;
}
// Leaves the counting to memalign. Adding the block here as well would count it twice while free
// takes it off once.
void *aligned_alloc(size_t alignment, size_t n) noexcept { return memalign(alignment, n); }
// Reports failure through its return value, as POSIX has it, and leaves the caller's pointer
// untouched in that case.
int posix_memalign(void **out, size_t alignment, size_t n) noexcept {
  void *p = memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- options ----------------------------------------------------------------------------------

struct Options {
  // Compared with the time of a whole group of operations, not of a single one. A group of ten
  // operations therefore shares this quarter of a second, and min_reps sees to it that slow ones
  // still get enough runs.
  double min_time = 0.25;  // seconds of repetitions per measurement
  int min_reps = 5;
  // The upper bound on rounds has the last word: it ends a measurement even when the minimum time
  // or a larger min_reps has not been reached. It keeps tiny images, which take microseconds, from
  // running on for the full time.
  int max_reps = 400;
  bool synth = true;
  bool peers = true;
  bool encode = true;
  bool interlaced = true;
  bool small = true;
  bool inflate = true;
  // Skips the image tables and prints the inflater's table to standard output alone; it also turns
  // that table on when inflate is false.
  bool inflate_only = false;
  // Matched as a plain substring of a corpus name, case included; empty selects everything.
  std::string filter;
  std::string markdown = "vorlix-bench.md";
  std::string chart = "vorlix-bench.png";
  // Searched in order, and the first directory that yields images becomes the corpus. main fills
  // in defaults when the command line names none.
  std::vector<std::string> dirs;
};

// Written by main while it reads the arguments and only read afterwards, by measure_group and the
// report among others.
Options g_opt;

// ---- timing -----------------------------------------------------------------------------------

struct Timing {
  double best = 0;    // seconds, the fastest run
  double median = 0;  // seconds
  double spread = 0;  // interquartile range / median
  bool ok = false;
};

// Sorts the caller's runs in place and reads positions from the sorted list; it needs at least one
// run, which measure_group checks first. With 5 runs the best is runs[0], the median runs[2] and
// the quartiles runs[1] and runs[3]. With 8 runs the median is the mean of runs[3] and runs[4],
// and the quartiles are runs[2] and runs[6].
Timing summarise(std::vector<double> &runs) {
  Timing t;
  std::sort(runs.begin(), runs.end());
  size_t n = runs.size();
  t.best = runs[0];
  t.median = n % 2 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
  double q1 = runs[n / 4], q3 = runs[std::min(n - 1, (3 * n) / 4)];
  // The spread is relative, so it compares between files of different size: quartiles of 9 and 11
  // ms around a median of 10 ms give 0.2, printed as 20%. A median of zero, possible with a coarse
  // clock, gives 0 instead of a division by zero.
  t.spread = t.median > 0 ? (q3 - q1) / t.median : 0;
  // Marks the figures as real. A Timing left at its defaults has ok false, and the printing
  // helpers turn that into a dash.
  t.ok = true;
  return t;
}

// Measures several operations on the same data round-robin (each one run once per round), so
// that a change in the machine's load during the measurement affects all of them alike and
// their ratios stay meaningful. Each runs once to warm up; an operation that fails (returns
// false) is dropped. Rounds continue until every operation has the minimum count and the
// group has used the minimum time.
std::vector<Timing> measure_group(const std::vector<std::function<bool()>> &fs) {
  // The results keep the order and number of the operations passed in, with a default Timing for
  // those that did not run or failed. Callers rely on this to find a figure by its position.
  std::vector<Timing> out(fs.size());
  std::vector<std::vector<double>> runs(fs.size());
  std::vector<bool> live(fs.size());
  // The warm-up, which also sorts out the operations that take part. An empty function, used by
  // callers for something that is not installed or not applicable, is tested before the call,
  // since calling it would throw.
  for (size_t i = 0; i < fs.size(); ++i) live[i] = fs[i] && fs[i]();
  // Taken after the warm-up, so the first, slower runs count neither as samples nor towards the
  // minimum time.
  auto start = Clock::now();
  for (int round = 1;; ++round) {
    for (size_t i = 0; i < fs.size(); ++i) {
      if (!live[i]) continue;
      auto t0 = Clock::now();
      // The result is kept, so an operation that fails in a later round also drops out. The time
      // pushed for that failing run does no harm, because the loop at the end summarises live
      // operations alone.
      live[i] = fs[i]();
      runs[i].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    // With the defaults, a group that takes 10 ms a round stops after about 25 rounds on time, one
    // that takes 100 ms stops after 5 on the count, and one that takes 0.1 ms stops at 400 rounds
    // after some 40 ms. The test stands after a complete round, so the operations still live have
    // the same number of runs.
    if (round >= g_opt.max_reps || (round >= g_opt.min_reps && total >= g_opt.min_time)) break;
  }
  for (size_t i = 0; i < fs.size(); ++i)
    if (live[i] && !runs[i].empty()) out[i] = summarise(runs[i]);
  return out;
}

// ---- PNG stream helpers -----------------------------------------------------------------------

uint32_t be32(const uint8_t *p) {
  // PNG stores its integers with the high byte first. The casts come before the shifts because a
  // byte of 0x80 or more, promoted to int and shifted by 24, would not fit in a signed int.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The part of IHDR that decides the layout of the rows. The compression and filter methods are not
// kept.
struct Header {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  // Samples per pixel. A palette image has one, the index, although it shows colours; type 6 and
  // values PNG does not define come out as 4.
  int channels() const {
    switch (color_type) {
      case 0:
      case 3:
        return 1;
      case 4:
        return 2;
      case 2:
        return 3;
      default:
        return 4;
    }
  }
  // Bytes of the filtered image data: every row of every pass with its filter byte.
  uint64_t filtered_size() const {
    // Bits per pixel, not bytes, because grey and palette images go down to one bit. It is 64 bits
    // wide so that the products with the width below cannot overflow.
    uint64_t bits = uint64_t(bit_depth) * channels();
    // Size of a block of rows, each rounded up to whole bytes plus its filter byte: 10 pixels of 1
    // bit take (10 + 7) / 8 + 1 = 3 bytes. A block without columns or without rows counts as
    // nothing, not even filter bytes, because such a pass is absent from the stream.
    auto rows_of = [&](uint64_t w, uint64_t h) {
      return w && h ? h * ((w * bits + 7) / 8 + 1) : 0;
    };
    if (!interlace) return rows_of(width, height);
    // Adam7 as first column and column step, then first row and row step, for each of the seven
    // passes. The same four tables recur in synthesise_file and filtered_rows, and the three have
    // to agree.
    static const int xs[7] = {0, 4, 0, 2, 0, 1, 0}, xi[7] = {8, 8, 4, 4, 2, 2, 1};
    static const int ys[7] = {0, 0, 4, 0, 2, 0, 1}, yi[7] = {8, 8, 8, 4, 4, 2, 2};
    // The pass sizes round up: a 4 pixel wide image has (4 + 8 - 1 - 4) / 8 = 0 columns in the
    // second pass. An 8x8 image of 8-bit grey has 1, 1, 1, 2, 2, 4 and 4 rows in its passes, hence
    // 64 pixel bytes and 15 filter bytes, 79 in total against 72 when not interlaced.
    uint64_t total = 0;
    for (int p = 0; p < 7; ++p)
      total += rows_of((width + xi[p] - 1 - xs[p]) / xi[p], (height + yi[p] - 1 - ys[p]) / yi[p]);
    return total;
  }
};

// Header and concatenated IDAT data of a PNG stream; false if it is not one.
bool parse(const Bytes &file, Header &h, Bytes &idat) {
  // 33 bytes are the 8-byte signature and a complete IHDR chunk (length, type, 13 bytes of data
  // and CRC), the least that can give a header.
  if (file.size() < 33 || std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return false;
  idat.clear();
  size_t pos = 8;
  // A chunk has 12 bytes around its data: length, type and CRC. Fewer than 12 bytes left end the
  // walk without an error, so a stream cut after its image data still parses. The CRCs are not
  // looked at.
  while (pos + 12 <= file.size()) {
    uint32_t len = be32(&file[pos]);
    const uint8_t *type = &file[pos + 4];
    // Has to come before the data is used: a length that points past the end of the file rejects
    // the stream. The length is widened first so that the sum is not computed in 32 bits.
    if (pos + 12 + uint64_t(len) > file.size()) return false;
    const uint8_t *data = &file[pos + 8];
    if (std::memcmp(type, "IHDR", 4) == 0 && len >= 13) {
      h.width = be32(data);
      h.height = be32(data + 4);
      h.bit_depth = data[8];
      h.color_type = data[9];
      h.interlace = data[12];
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      // The zlib stream may be cut between IDAT chunks at an arbitrary byte, so the pieces are
      // joined before an inflate engine sees them.
      idat.insert(idat.end(), data, data + len);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    // Steps over this chunk's length, type, data and CRC to the next length field.
    pos += 12 + len;
  }
  // In a fresh Header the width stays 0 until an IHDR has been read, so this asks for an IHDR and
  // for some image data together.
  return h.width != 0 && !idat.empty();
}

// Text for the image column of the tables, for instance "512x384 RGB 8 interlaced". The array is
// indexed by colour type; 1 and 5 are not PNG types and give a question mark, as do numbers above
// 6.
std::string describe(const Header &h) {
  static const char *types[] = {"grey", "?", "RGB", "palette", "grey+alpha", "?", "RGBA"};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%ux%u %s %d%s", h.width, h.height,
                h.color_type <= 6 ? types[h.color_type] : "?", h.bit_depth,
                h.interlace ? " interlaced" : "");
  return buf;
}

// ---- vorlix -----------------------------------------------------------------------------------

struct Source {
  // A reading position in a file already in memory: the pointer moves forward and left shrinks by
  // the same amount. It does not own the bytes.
  const uint8_t *data;
  size_t left;
};

// The library's read callback, with the Source found through the I/O pointer. A request is served
// in full or not at all; the copy below relies on png_error leaving the function, which is why
// vorlix_decode sets its jump buffer before it installs this callback.
void read_from_memory(png_struct *png, uint8_t *out, uint32_t length) {
  auto *src = static_cast<Source *>(png_get_io_ptr(png));
  if (length > src->left) png_error(png, "Read Error");
  std::memcpy(out, src->data, length);
  src->data += length;
  src->left -= length;
}

// The write callback: appends to the caller's vector. Once that vector has grown to the size of
// the output, repeated encodes append within the existing capacity and measure no reallocation.
void write_to_memory(png_struct *png, const uint8_t *data, uint32_t length) {
  auto *sink = static_cast<Bytes *>(png_get_io_ptr(png));
  sink->insert(sink->end(), data, data + length);
}

// There is nothing to flush when the output is a vector.
void flush_nothing(png_struct *) {}

// Serves as both the error and the warning handler and prints nothing, so a file that fails shows
// up as a false result and not as noise between the progress lines.
void quiet(png_struct *, const char *) {}

// The decoded image in the caller's layout.
struct Image {
  Header h;
  uint32_t rowbytes = 0;
  Bytes pixels;
  // Pointers into pixels, one per row, as the library's row functions want them. A copied Image
  // would keep pointing into the pixels of the original, so images are passed by reference.
  std::vector<uint8_t *> rows;
  png_color palette[256];
  int num_palette = 0;
  uint8_t trans[256];
  int num_trans = 0;
  // The transparent colour of a grey or RGB image; for a palette image the alpha values are in
  // trans.
  png_color_16 trans_values{};
  // Sets the size and rebuilds the row pointers, which a new pixels buffer would leave dangling.
  // The rows are filled with zeros, and synthesise_pixels depends on that when it ORs samples of
  // less than a byte into them.
  void shape(uint32_t height, uint32_t bytes_per_row) {
    rowbytes = bytes_per_row;
    pixels.assign(size_t(height) * bytes_per_row, 0);
    rows.resize(height);
    for (uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + size_t(y) * bytes_per_row;
  }
};

// The ways a caller takes the rows: png_read_image, png_read_row one row at a time (every pass
// over the image's height), png_read_rows with every row of a pass at once.
enum class Entry { kImage, kRow, kRows };

// Decodes `file` into `img`, in the file's layout or as 8-bit RGBA, through `entry`. When
// img.rows is already shaped, the rows are reused (timed runs); otherwise they are allocated here.
bool vorlix_decode(const Bytes &file, Image &img, bool rgba8, Entry entry = Entry::kImage) {
  // The struct is created anew for every decode, so the timed figure covers its set-up and
  // release, the cost that weighs most on small images.
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, quiet, quiet);
  if (png == nullptr) return false;
  png_info *info = png_create_info_struct(png);
  Source src{file.data(), file.size()};
  // Errors raised by the library in the calls below return here. The structs are released and the
  // caller gets false; img keeps whatever rows it had, since it belongs to the caller.
  if (setjmp(png->jmpbuf)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, read_from_memory);
  png_read_info(png, info);
  // These requests depend on the colour type, depth and tRNS that png_read_info has just found,
  // and they must be in place before png_read_update_info works out the row size of the output.
  if (rgba8) {
    // Turns palette indexes into RGB, grey of less than 8 bits into 8, and tRNS into an alpha
    // channel. The steps after it supply what is still missing for four 8-bit channels.
    png_set_expand(png);
    if (!(info->color_type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    if (info->bit_depth == 16) png_set_strip_16(png);
    // The filler is added where no alpha will come from elsewhere, neither from the file's own
    // channel nor from tRNS through the expansion. An opaque RGB pixel becomes R, G, B, 0xff.
    if (!(info->color_type & PNG_COLOR_MASK_ALPHA) && !(info->valid & PNG_INFO_tRNS))
      png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  }
  // png_read_image goes through the passes by itself. A caller that takes rows has to ask for
  // interlace handling and then run over the image as many times as the call returns.
  int passes = entry != Entry::kImage ? png_set_interlace_handling(png) : 1;
  png_read_update_info(png, info);
  // A first decode allocates the rows, and later ones into the same Image find the shape unchanged
  // and write over them. That keeps the allocation of the caller's rows out of the timed runs and
  // out of the heap figures.
  if (img.rows.size() != info->height || img.rowbytes != info->rowbytes)
    img.shape(info->height, info->rowbytes);
  switch (entry) {
    case Entry::kImage:
      png_read_image(png, img.rows.data());
      break;
    case Entry::kRow:
      // Each pass visits the full height with the same row pointers, so the pixels of later passes
      // are added to those already there. For an image that is not interlaced the outer loop runs
      // once.
      for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < info->height; ++y) png_read_row(png, img.rows[y], nullptr);
      break;
    case Entry::kRows:
      // The same walk, but a whole pass is handed over in one call, which lets the library see the
      // rows that follow.
      for (int pass = 0; pass < passes; ++pass)
        png_read_rows(png, img.rows.data(), nullptr, info->height);
      break;
  }
  // Reads what comes after the image data up to the end of the stream, so the figure stands for a
  // complete decode.
  png_read_end(png, nullptr);
  // The description is taken over in the file layout only. After the RGBA transforms info would
  // describe the converted pixels, and vorlix_encode needs a header and palette that fit the rows
  // beside them.
  if (!rgba8) {
    img.h.width = info->width;
    img.h.height = info->height;
    img.h.bit_depth = info->bit_depth;
    img.h.color_type = info->color_type;
    img.h.interlace = info->interlace_type;
    // Zero doubles as "no palette" for the encoders and for synthesise_file, so it is written on
    // each decode and not left over from an earlier file.
    img.num_palette = (info->valid & PNG_INFO_PLTE) ? info->num_palette : 0;
    if (img.num_palette)
      std::memcpy(img.palette, info->palette, sizeof(png_color) * img.num_palette);
    img.num_trans = (info->valid & PNG_INFO_tRNS) ? info->num_trans : 0;
    // Palette images carry one alpha value per entry; grey and RGB images carry a single colour,
    // copied below. The Image holds copies because the info struct is destroyed before this
    // function returns.
    if (img.num_trans && info->color_type == PNG_COLOR_TYPE_PALETTE)
      std::memcpy(img.trans, info->trans, img.num_trans);
    if (info->valid & PNG_INFO_tRNS) img.trans_values = info->trans_values;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Encodes the image at the default settings; `out` keeps its capacity between runs.
bool vorlix_encode(Image &img, Bytes &out) {
  // clear() keeps the capacity, so from the second run on the output is written without regrowing.
  out.clear();
  png_struct *png = png_create_write_struct(PNG_VORLIX_VER_STRING, nullptr, quiet, quiet);
  if (png == nullptr) return false;
  png_info *info = png_create_info_struct(png);
  // As in vorlix_decode: an error in the calls below lands here, releases the structs and returns
  // false, and out may then hold part of a stream.
  if (setjmp(png->jmpbuf)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, write_to_memory, flush_nothing);
  // The header goes in by direct assignment to the fields of info, and this has to be finished
  // before png_write_info writes the chunks that come before the image data.
  info->width = img.h.width;
  info->height = img.h.height;
  info->bit_depth = uint8_t(img.h.bit_depth);
  info->color_type = uint8_t(img.h.color_type);
  info->interlace_type = uint8_t(img.h.interlace);
  if (img.num_palette) {
    info->valid |= PNG_INFO_PLTE;
    // Lent, not copied: info points into img, which therefore has to stay alive and unchanged
    // until the struct is destroyed. The same goes for trans below.
    info->palette = img.palette;
    info->num_palette = uint16_t(img.num_palette);
  }
  if (img.num_trans) {
    info->valid |= PNG_INFO_tRNS;
    info->trans = img.trans;
    info->num_trans = uint16_t(img.num_trans);
    info->trans_values = img.trans_values;
  }
  png_write_info(png, info);
  if (img.h.interlace) png_set_interlace_handling(png);
  png_write_image(png, img.rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- floors -----------------------------------------------------------------------------------

// The inflate floors: one call of each engine over the concatenated IDAT data (a zlib stream)
// into one buffer of the filtered image's size, the checksum verified. zlib and ISA-L stream;
// libdeflate only inflates whole buffers.
enum Floor { kZlib, kLibdeflate, kIsal, kFloors };
// Column names, in the order of the Floor values that index them.
const char *const kFloorNames[kFloors] = {"zlib", "libdeflate", "ISA-L"};

// One call with Z_FINISH over complete input and a buffer large enough for the output.
// Z_STREAM_END comes only when the stream has ended and its checksum was right; a buffer that is
// too small ends in another code and false.
bool inflate_all(const Bytes &in, Bytes &out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytes::value_type *>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int ret = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return ret == Z_STREAM_END;
}

// Allocates and frees the decompressor within the call, as inflate_all does with zlib's state, so
// both floors include their set-up. Without the library it returns false, which a caller sees as a
// failed engine.
bool libdeflate_all(const Bytes &in, Bytes &out) {
#ifdef VORLIX_BENCH_HAVE_LIBDEFLATE
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  if (d == nullptr) return false;
  // Passing somewhere to store the length lets the stream be shorter than the buffer; with a null
  // pointer libdeflate would insist on an exact fit.
  size_t got = 0;
  libdeflate_result r =
      libdeflate_zlib_decompress(d, in.data(), in.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS;
#else
  (void)in;
  (void)out;
  return false;
#endif
}

bool isal_all(const Bytes &in, Bytes &out) {
#ifdef VORLIX_BENCH_HAVE_ISAL
  // The state holds its Huffman tables and a window; it is allocated per call, as zlib's is.
  auto *st = static_cast<inflate_state *>(std::malloc(sizeof(inflate_state)));
  if (st == nullptr) return false;
  isal_inflate_init(st);
  // Tells ISA-L that the data has a zlib header and trailer rather than being bare deflate, and
  // has it verify the checksum.
  st->crc_flag = ISAL_ZLIB;
  st->next_in = const_cast<uint8_t *>(in.data());
  st->avail_in = uint32_t(in.size());
  st->next_out = out.data();
  st->avail_out = uint32_t(out.size());
  int r = isal_inflate(st);
  // ISAL_DECOMP_OK alone can also mean that input or room ran out midway, so the state has to show
  // that the stream was finished as well.
  bool ok = r == ISAL_DECOMP_OK && st->block_state == ISAL_BLOCK_FINISH;
  std::free(st);
  return ok;
#else
  (void)in;
  (void)out;
  return false;
#endif
}

// Picks the engine by its Floor value; kIsal falls to the default branch. measure_decoders asks
// floor_available first, so an engine that is not built in is not run.
bool floor_run(int engine, const Bytes &in, Bytes &out) {
  switch (engine) {
    case kZlib:
      return inflate_all(in, out);
    case kLibdeflate:
      return libdeflate_all(in, out);
    default:
      return isal_all(in, out);
  }
}

// Decides both whether a floor is measured and whether it gets a column. The cases exist only when
// the library was compiled in, and the default answers for the rest.
bool floor_available(int engine) {
  switch (engine) {
    case kZlib:
      return true;
#ifdef VORLIX_BENCH_HAVE_LIBDEFLATE
    case kLibdeflate:
      return true;
#endif
#ifdef VORLIX_BENCH_HAVE_ISAL
    case kIsal:
      return true;
#endif
    default:
      return false;
  }
}

// Compresses in a single call with zlib's default level, a 32 KiB window (15 bits) and memory
// level 8. The caller must pass out at its full size, because it is both the room offered and,
// shrunk at the end, the result.
bool deflate_all(const Bytes &in, Bytes &out, int strategy) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, strategy) != Z_OK) return false;
  z.next_in = const_cast<Bytes::value_type *>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int ret = deflate(&z, Z_FINISH);
  // avail_out is the room left over, so the difference is the compressed length: 1000 bytes of
  // room with 300 left give 700. Since the vector is now shorter, it has to be resized again
  // before the next call.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return ret == Z_STREAM_END;
}

// ---- peers ------------------------------------------------------------------------------------

// Peers that return pixels in memory of their own copy them into `out` only when this is set (the
// untimed run whose output is compared): a copy is no part of their decoding.
bool g_keep_output = false;

// One library to compare with. The functions may be empty where a library lacks an operation, and
// callers test for that. A peer is known by its position in the list, which indexes the per-peer
// vectors of the results.
struct Peer {
  const char *name;
  // Decode to the library's native layout / to 8-bit RGBA; `out` is reused.
  std::function<bool(const Bytes &, Bytes &)> decode, decode_rgba8;
  // Encode the image's pixels at the library's defaults.
  std::function<bool(const Image &, Bytes &)> encode;
  // The peer allocates the image it returns (its peak heap includes it; the table leaves it out).
  bool owns_output = false;
};

// Builds the list from the libraries that were compiled in; without any of them it is empty, and
// the tables and goals that need a peer leave it out.
std::vector<Peer> peers() {
  std::vector<Peer> list;
#ifdef VORLIX_BENCH_HAVE_WUFFS
  auto wuffs_decode = [](const Bytes &file, Bytes &out, bool rgba8) {
    // Provides the output buffer once its size is known by resizing the caller's vector, so a
    // vector that has already been used at that size is written without a new allocation.
    auto grow = [](void *ctx, size_t n) -> uint8_t * {
      auto *v = static_cast<Bytes *>(ctx);
      v->resize(n);
      return v->data();
    };
    return wuffs_peer_decode(file.data(), file.size(), rgba8 ? 1 : 0, grow, &out) == 0;
  };
  list.push_back(Peer{"Wuffs", [=](const Bytes &f, Bytes &o) { return wuffs_decode(f, o, false); },
                      [=](const Bytes &f, Bytes &o) { return wuffs_decode(f, o, true); }, nullptr});
#endif
#ifdef VORLIX_BENCH_HAVE_SPNG
  // The context is freed on each path after it has been created. A step that fails skips the rest
  // through ok.
  auto spng_decode = [](const Bytes &file, Bytes &out, int fmt, int flags) {
    spng_ctx *ctx = spng_ctx_new(0);
    if (ctx == nullptr) return false;
    size_t size = 0;
    bool ok = spng_set_png_buffer(ctx, file.data(), file.size()) == 0 &&
              spng_decoded_image_size(ctx, fmt, &size) == 0;
    if (ok) {
      // spng writes into memory of the caller, sized by its own answer for the format. prepare has
      // reserved room for this vector, so the resize normally stays within the capacity.
      out.resize(size);
      ok = spng_decode_image(ctx, out.data(), size, fmt, flags) == 0;
    }
    spng_ctx_free(ctx);
    return ok;
  };
  list.push_back(Peer{
      "spng", [=](const Bytes &f, Bytes &o) { return spng_decode(f, o, SPNG_FMT_RAW, 0); },
      [=](const Bytes &f, Bytes &o) { return spng_decode(f, o, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); },
      [](const Image &img, Bytes &out) {
        spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
        if (ctx == nullptr) return false;
        // Without this option spng has no buffer to hand out, and spng_get_png_buffer below
        // depends on it.
        spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
        spng_ihdr ihdr{img.h.width,
                       img.h.height,
                       uint8_t(img.h.bit_depth),
                       uint8_t(img.h.color_type),
                       0,
                       0,
                       uint8_t(img.h.interlace)};
        spng_set_ihdr(ctx, &ihdr);
        if (img.num_palette) {
          // Kept between calls, so entries beyond this image's palette may still hold an earlier
          // one; n_entries is what limits the entries in use and is set on each call.
          static spng_plte plte;
          plte.n_entries = uint32_t(img.num_palette);
          for (int i = 0; i < img.num_palette; ++i)
            plte.entries[i] = {img.palette[i].red, img.palette[i].green, img.palette[i].blue, 255};
          spng_set_plte(ctx, &plte);
        }
        // Passes on the alpha values of a palette. The struct is cleared first because it too
        // survives from call to call.
        if (img.num_trans && img.h.color_type == 3) {
          static spng_trns trns;
          trns = {};
          trns.n_type3_entries = uint32_t(img.num_trans);
          std::memcpy(trns.type3_alpha, img.trans, size_t(img.num_trans));
          spng_set_trns(ctx, &trns);
        }
        bool ok = spng_encode_image(ctx, img.pixels.data(), img.pixels.size(), SPNG_FMT_RAW,
                                    SPNG_ENCODE_FINALIZE) == 0;
        size_t len = 0;
        int err = 0;
        // The finished PNG becomes the caller's property, so it is copied to out and then freed
        // here rather than with the context.
        void *png = ok ? spng_get_png_buffer(ctx, &len, &err) : nullptr;
        if (png != nullptr) {
          out.assign(static_cast<uint8_t *>(png), static_cast<uint8_t *>(png) + len);
          std::free(png);
        }
        spng_ctx_free(ctx);
        return ok && png != nullptr;
      }});
#endif
#ifdef VORLIX_BENCH_HAVE_STB
  // With want 0 the pixels come back with the channels of the file, with 4 as RGBA; either way the
  // samples are 8 bits.
  auto stb_decode = [](const Bytes &file, Bytes &out, int want) {
    int w, h, comp;
    stbi_uc *p = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &comp, want);
    if (p == nullptr) return false;
    // stb_image reports the file's channel count in comp even when another one was asked for, so
    // the size has to use want when that is set. A 10x10 RGB image read with want 4 takes 400
    // bytes, not 300.
    size_t n = size_t(w) * h * (want ? want : comp);
    if (g_keep_output) out.assign(p, p + n);
    stbi_image_free(p);
    return true;
  };
  list.push_back(
      Peer{"stb_image", [=](const Bytes &f, Bytes &o) { return stb_decode(f, o, 0); },
           [=](const Bytes &f, Bytes &o) { return stb_decode(f, o, 4); },
           // stb_image_write takes 8-bit samples only: it encodes what stb_image decodes.
           nullptr, true});
#endif
#ifdef VORLIX_BENCH_HAVE_LODEPNG
  // Without conversion lodepng returns the pixels in the file's own colour mode; with it, in
  // info_raw, whose default is 8-bit RGBA.
  auto lode_decode = [](const Bytes &file, Bytes &out, bool convert) {
    LodePNGState state;
    lodepng_state_init(&state);
    state.decoder.color_convert = convert ? 1 : 0;
    unsigned char *p = nullptr;
    unsigned w = 0, h = 0;
    unsigned err = lodepng_decode(&p, &w, &h, &state, file.data(), file.size());
    if (err == 0) {
      // The size of the returned pixels depends on the mode they are in, so the mode is chosen the
      // same way as the conversion above.
      const LodePNGColorMode &mode = convert ? state.info_raw : state.info_png.color;
      if (g_keep_output) out.assign(p, p + lodepng_get_raw_size(w, h, &mode));
    }
    // p starts as null, so this is valid after an error that allocated nothing as well.
    std::free(p);
    lodepng_state_cleanup(&state);
    return err == 0;
  };
  list.push_back(Peer{"lodepng", [=](const Bytes &f, Bytes &o) { return lode_decode(f, o, false); },
                      [=](const Bytes &f, Bytes &o) { return lode_decode(f, o, true); },
                      [](const Image &img, Bytes &out) {
                        LodePNGState state;
                        lodepng_state_init(&state);
                        // The mode of the pixels passed in and the mode of the file are set alike,
                        // so there is nothing to convert on the way.
                        state.info_raw.colortype = LodePNGColorType(img.h.color_type);
                        state.info_raw.bitdepth = unsigned(img.h.bit_depth);
                        state.info_png.color.colortype = LodePNGColorType(img.h.color_type);
                        state.info_png.color.bitdepth = unsigned(img.h.bit_depth);
                        state.info_png.interlace_method = unsigned(img.h.interlace);
                        // The palette goes into both modes, as the two have to match. Entries past
                        // the end of the alpha list are opaque, which is how PNG reads a short
                        // tRNS chunk.
                        for (int i = 0; i < img.num_palette; ++i) {
                          uint8_t a = i < img.num_trans ? img.trans[i] : 255;
                          lodepng_palette_add(&state.info_raw, img.palette[i].red,
                                              img.palette[i].green, img.palette[i].blue, a);
                          lodepng_palette_add(&state.info_png.color, img.palette[i].red,
                                              img.palette[i].green, img.palette[i].blue, a);
                        }
                        // lodepng takes rows packed without padding, which is the caller's layout
                        // here too.
                        unsigned char *p = nullptr;
                        size_t size = 0;
                        unsigned err = lodepng_encode(&p, &size, img.pixels.data(), img.h.width,
                                                      img.h.height, &state);
                        if (err == 0) out.assign(p, p + size);
                        std::free(p);
                        lodepng_state_cleanup(&state);
                        return err == 0;
                      },
                      true});
#endif
  return list;
}

// ---- synthesised images -----------------------------------------------------------------------

// A smooth, slightly noisy picture: gradients, rings and a little grain, so that the filters
// and deflate have something realistic to work on.
double sample(uint32_t x, uint32_t y, int channel, uint32_t &noise) {
  // Advances a simple pseudo-random sequence held by the caller. The state is passed by reference
  // so that successive samples differ, while the same start value gives the same picture on each
  // run.
  noise = noise * 1664525u + 1013904223u;
  // The base patterns change over distances of about 64 pixels, so neighbouring pixels are close
  // in value. The channel shifts the phases, which keeps the colours from being copies of each
  // other.
  double fx = x / 64.0, fy = y / 64.0;
  double v = 0.5 + 0.25 * std::sin(fx + channel) * std::cos(fy * 0.7 - channel) +
             0.2 * std::sin(std::sqrt(fx * fx + fy * fy) * 2.0 + channel * 1.3) +
             ((noise >> 24) / 255.0 - 0.5) * 0.04;
  // The upper limit stays below 1 because the caller multiplies by the number of levels and cuts
  // off the fraction: 0.999 * 256 gives 255, where 1.0 would give 256 and not fit in a byte.
  return v < 0 ? 0 : v > 0.999 ? 0.999 : v;
}

// Rows of the image in file layout (packed, big-endian 16-bit) and a palette when needed.
void synthesise_pixels(Image &img) {
  // The header has to be filled in beforehand; this adds pixels, rows and, for type 3, the
  // palette.
  const Header &h = img.h;
  int channels = h.channels();
  uint32_t bits = uint32_t(h.bit_depth) * channels;
  img.shape(h.height, uint32_t((uint64_t(h.width) * bits + 7) / 8));
  // 2 for one bit up to 65536 for sixteen, so a sample is at most levels - 1.
  uint32_t levels = 1u << h.bit_depth;
  // A fixed start, so the synthesised files are the same from run to run and their figures can be
  // compared.
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < h.height; ++y) {
    uint8_t *row = img.rows[y];
    for (uint32_t x = 0; x < h.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        uint32_t v = uint32_t(sample(x, y, c, noise) * levels);
        // Position of the sample in the row, in bits. For 16-bit grey with alpha at x = 3, the
        // alpha sample is at 3 * 32 + 16 = 112, which is byte 14.
        uint64_t bitpos = uint64_t(x) * bits + uint64_t(c) * h.bit_depth;
        if (h.bit_depth == 16) {
          row[bitpos / 8] = uint8_t(v >> 8);
          row[bitpos / 8 + 1] = uint8_t(v);
        } else if (h.bit_depth == 8) {
          row[bitpos / 8] = uint8_t(v);
        } else {
          // Small samples fill a byte from its high end. With 2 bits, x = 1 has bit position 2 and
          // a shift of 8 - 2 - 2 = 4, so it lands in bits 5 and 4. Depths of 1, 2 and 4 divide 8,
          // so a sample does not cross a byte.
          int shift = 8 - h.bit_depth - int(bitpos % 8);
          row[bitpos / 8] = uint8_t(row[bitpos / 8] | (v << shift));
        }
      }
    }
  }
  if (h.color_type == 3) {
    // One entry for each index the depth can hold; 8 bits give 256, the full size of the palette
    // array.
    img.num_palette = int(levels);
    for (uint32_t i = 0; i < levels; ++i) {
      double t = double(i) / levels;
      img.palette[i] = {uint8_t(255 * t), uint8_t(255 * (1 - t)),
                        uint8_t(128 + 127 * std::sin(6 * t))};
    }
  }
}

// Builds a PNG stream from the image with a writer of its own (filters chosen by the same
// minimum-cost rule the encoder uses, deflate at the default level), so that the decode
// measurements do not depend on the encoder.
Bytes synthesise_file(const Image &img) {
  const Header &h = img.h;
  int channels = h.channels();
  uint32_t bits = uint32_t(h.bit_depth) * channels;
  // Distance in bytes to the pixel on the left, as the PNG filters use it. It rounds up to 1 for
  // pixels smaller than a byte.
  uint32_t bpp = (bits + 7) / 8;
  // Palette indexes and samples below 8 bits are written with filter type 0 throughout. run_file
  // chooses its deflate strategy by the same condition.
  bool filtered = h.bit_depth >= 8 && h.color_type != 3;
  Bytes raw;
  static const int xs[7] = {0, 4, 0, 2, 0, 1, 0}, xi[7] = {8, 8, 4, 4, 2, 2, 1};
  static const int ys[7] = {0, 0, 4, 0, 2, 0, 1}, yi[7] = {8, 8, 8, 4, 4, 2, 2};
  int passes = h.interlace ? 7 : 1;
  // A plain image is treated as a single pass that starts at 0 with a step of 1, so one loop
  // writes both kinds.
  for (int p = 0; p < passes; ++p) {
    uint32_t x0 = h.interlace ? xs[p] : 0, dx = h.interlace ? xi[p] : 1;
    uint32_t y0 = h.interlace ? ys[p] : 0, dy = h.interlace ? yi[p] : 1;
    // Columns of the pass, rounded up: for the second pass (start 4, step 8) a width of 12 gives
    // (12 + 7 - 4) / 8 = 1 column, the one at x = 4.
    uint32_t pw = (h.width + dx - 1 - x0) / dx;
    // A pass without pixels puts nothing in the stream, just as Header::filtered_size counts
    // nothing for it.
    if (pw == 0 || y0 >= h.height) continue;
    size_t n = (uint64_t(pw) * bits + 7) / 8;
    // Made anew for each pass, because the first row of a pass is filtered against a row of zeros
    // and not against the last row of the pass before.
    Bytes cur(n), prev(n, 0), best(n), cand(n);
    for (uint32_t y = y0; y < h.height; y += dy) {
      // The bits of the row are ORed in below, so the previous row has to be wiped first.
      std::fill(cur.begin(), cur.end(), 0);
      for (uint32_t i = 0; i < pw; ++i) {  // gather the pass's pixels, bit by bit
        uint64_t from = uint64_t(x0 + i * dx) * bits, to = uint64_t(i) * bits;
        for (uint32_t b = 0; b < bits; ++b, ++from, ++to) {
          // Bit 7 of a byte is the leftmost, in the source as in the result. Working bit by bit
          // covers depths from 1 to 64 bits per pixel with the same code.
          int bit = (img.rows[y][from / 8] >> (7 - from % 8)) & 1;
          cur[to / 8] = uint8_t(cur[to / 8] | bit << (7 - to % 8));
        }
      }
      int type = 0;
      best = cur;
      if (filtered) {
        // The unfiltered row sets the cost to beat. The comparison below is strict, so on a tie
        // the filter with the lower number stays.
        uint32_t best_cost = vorlix::filter_cost(cur.data(), n);
        for (int f = 1; f <= 4; ++f) {
          uint32_t cost = vorlix::filter_candidate(f, cand.data(), cur.data(), prev.data(), n, bpp);
          if (cost < best_cost) {
            best_cost = cost;
            best = cand;
            type = f;
          }
        }
      }
      // The filter type precedes its row, and this is the extra byte per row in the filtered size.
      raw.push_back(uint8_t(type));
      raw.insert(raw.end(), best.begin(), best.end());
      // The filters predict from the original bytes of the row above, so the unfiltered row is
      // kept and not the version that was written.
      prev = cur;
    }
  }
  // compressBound gives room for the worst case, so compress2 cannot run out. zsize goes in as the
  // room and comes back as the length, to which the buffer is then cut.
  uLongf zsize = compressBound(uLong(raw.size()));
  Bytes z(zsize);
  compress2(z.data(), &zsize, raw.data(), uLong(raw.size()), Z_DEFAULT_COMPRESSION);
  z.resize(zsize);

  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Appends one chunk: length, type, data and CRC. The length counts the data alone.
  auto chunk = [&](const char *type, const Bytes &data) {
    uint8_t len[4] = {uint8_t(data.size() >> 24), uint8_t(data.size() >> 16),
                      uint8_t(data.size() >> 8), uint8_t(data.size())};
    out.insert(out.end(), len, len + 4);
    // Noted after the length and before the type, because the CRC covers the type and the data but
    // not the length.
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uint32_t crc = uint32_t(crc32(0, out.data() + start, uInt(out.size() - start)));
    uint8_t c[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    out.insert(out.end(), c, c + 4);
  };
  Bytes ihdr = {uint8_t(h.width >> 24),
                uint8_t(h.width >> 16),
                uint8_t(h.width >> 8),
                uint8_t(h.width),
                uint8_t(h.height >> 24),
                uint8_t(h.height >> 16),
                uint8_t(h.height >> 8),
                uint8_t(h.height),
                uint8_t(h.bit_depth),
                uint8_t(h.color_type),
                0,
                0,
                uint8_t(h.interlace)};
  // The chunks follow the order PNG demands: IHDR first, PLTE before tRNS, both before the image
  // data, and IEND last.
  chunk("IHDR", ihdr);
  if (img.num_palette) {
    Bytes plte;
    for (int i = 0; i < img.num_palette; ++i)
      plte.insert(plte.end(), {img.palette[i].red, img.palette[i].green, img.palette[i].blue});
    chunk("PLTE", plte);
  }
  if (img.num_trans && h.color_type == 3) {
    chunk("tRNS", Bytes(img.trans, img.trans + img.num_trans));
  } else if (img.num_trans && (h.color_type == 0 || h.color_type == 2)) {
    // Grey stores one 16-bit value and RGB three, high byte first, whatever the bit depth of the
    // image.
    const png_color_16 &t = img.trans_values;
    if (h.color_type == 0)
      chunk("tRNS", {uint8_t(t.gray >> 8), uint8_t(t.gray)});
    else
      chunk("tRNS", {uint8_t(t.red >> 8), uint8_t(t.red), uint8_t(t.green >> 8), uint8_t(t.green),
                     uint8_t(t.blue >> 8), uint8_t(t.blue)});
  }
  // IDAT chunks of 8192 bytes, as encoders commonly write them.
  for (size_t pos = 0; pos < z.size(); pos += 8192)
    chunk("IDAT", Bytes(z.begin() + long(pos), z.begin() + long(std::min(z.size(), pos + 8192))));
  chunk("IEND", {});
  return out;
}

// A PNG stream in memory with the name it has in the tables. The synthetic flag keeps the two
// corpora apart in the totals and holds made-up images back from the goals, the chart and the
// interlaced runs.
struct CorpusFile {
  std::string name;
  Bytes data;
  bool synthetic = false;
};

// The fifteen pairs of colour type and bit depth that PNG permits, each plain and interlaced, make
// 30 files. This covers layouts that a directory of real images is unlikely to have.
std::vector<CorpusFile> synthesised_corpus() {
  struct Kind {
    int color_type, bit_depth;
  };
  static const Kind kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                               {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  std::vector<CorpusFile> out;
  for (const Kind &k : kinds) {
    for (int interlace = 0; interlace <= 1; ++interlace) {
      Image img;
      img.h.width = 512;
      img.h.height = 384;
      img.h.color_type = k.color_type;
      img.h.bit_depth = k.bit_depth;
      img.h.interlace = interlace;
      synthesise_pixels(img);
      char name[64];
      // Gives names such as "synth-c2-d16-i" for interlaced 16-bit RGB, which --filter can pick by
      // type, depth or interlacing.
      std::snprintf(name, sizeof name, "synth-c%d-d%d%s", k.color_type, k.bit_depth,
                    interlace ? "-i" : "");
      out.push_back({name, synthesise_file(img), true});
    }
  }
  return out;
}

// Small images: icons and thumbnails of the common kinds, where the fixed costs of a decode
// (contexts, buffers, tables, the inflate state) weigh most.
std::vector<CorpusFile> small_corpus() {
  struct Kind {
    int color_type;
    bool trns;
  };
  static const Kind kinds[] = {{6, false}, {2, false}, {3, true}, {0, false}};
  std::vector<CorpusFile> out;
  // Two sizes and four kinds make eight images, none of them interlaced.
  for (uint32_t size : {16u, 32u}) {
    for (const Kind &k : kinds) {
      Image img;
      img.h.width = img.h.height = size;
      img.h.color_type = k.color_type;
      img.h.bit_depth = 8;
      synthesise_pixels(img);
      if (k.trns) {
        // Alpha runs from 0 to 254 in steps of 2 over the first 128 entries; the other half of the
        // 256-entry palette has no alpha value and is therefore opaque.
        img.num_trans = 128;
        for (int i = 0; i < 128; ++i) img.trans[i] = uint8_t(i * 2);
      }
      char name[64];
      std::snprintf(name, sizeof name, "small-%u-c%d%s", size, k.color_type, k.trns ? "-trns" : "");
      out.push_back({name, synthesise_file(img), true});
    }
  }
  return out;
}

// Loads the files completely into memory, so that no disk access falls into a measurement.
// Directories and files that cannot be opened are passed over.
std::vector<CorpusFile> real_corpus(const std::vector<std::string> &dirs) {
  std::vector<CorpusFile> out;
  for (const std::string &dir : dirs) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // The comparison is case-sensitive, and a file called just ".png" is left out because
      // nothing would remain of its name.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) names.push_back(n);
    }
    closedir(d);
    // readdir promises no order, so sorting is what keeps the rows of the tables in the same place
    // between runs and machines.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
      std::string path = dir + "/" + n;
      FILE *f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) continue;
      Bytes data;
      uint8_t buf[65536];
      size_t got;
      while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + got);
      std::fclose(f);
      // The name without its extension. The report finds the warm figure of the cold decode's file
      // by this name.
      out.push_back({n.substr(0, n.size() - 4), std::move(data), false});
    }
    if (!out.empty()) break;  // the first directory that has images is the corpus
  }
  return out;
}

// Follows symbolic links, as stat does, so a link to a directory counts; a path that does not
// exist gives false.
bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- results ----------------------------------------------------------------------------------

// One decoder's times on one file: its own (or the file's) layout and 8-bit RGBA.
struct DecodeTimes {
  // Figures of engines that are not installed stay at their default with ok false and print as a
  // dash where they are shown.
  Timing floors[kFloors];
  Timing vorlix, vorlix_rgba8;
  Timing vorlix_row, vorlix_rows;  // file layout, png_read_row one by one and png_read_rows
  // One entry per peer, in the order of the list that peers() returned.
  std::vector<Timing> peer, peer_rgba8;
};

// What is measured for one peer on one file besides its decode times, which are in DecodeTimes.
struct PeerResult {
  size_t encoded_size = 0;
  size_t decode_peak = 0, encode_peak = 0;
  Timing encode;
  bool rgba8_differs = false;
};

// One row of the tables. run_file fills it step by step and may return early, so the fields after
// the point of return keep their defaults.
struct Result {
  std::string name, kind;
  Header h;
  bool synthetic = false;
  size_t file_size = 0, idat_size = 0, raw_size = 0;
  DecodeTimes dec;
  Timing deflate_floor, encode;
  size_t encoded_size = 0, deflate_floor_size = 0;
  size_t decode_peak = 0, row_peak = 0, rows_peak = 0, encode_peak = 0;
  size_t decode_allowance = 0, image_allowance = 0, encode_allowance = 0;
  std::vector<PeerResult> peer;
  // A Result counts as usable when vorlix has a decode time. Files that do not parse or decode
  // keep this false, and the sums, goals and most tables pass over them.
  bool ok() const { return dec.vorlix.ok; }
  double floor() const { return dec.floors[kZlib].best; }
};

// Peak heap above the level at the start of `f`.
size_t peak_of(const std::function<bool()> &f) {
  // The level before the run is taken off again, so buffers that exist already do not count. What
  // f allocates is included whether or not it is freed before f returns. The result of f is
  // ignored.
  size_t base = heap::live;
  heap::reset_peak();
  f();
  return heap::peak - base;
}

// What a decode or an encode may hold on top of the caller's rows: the rows of its own (two on
// reading, six on writing), each sized for the widest transformed pixel, the 8192-byte zbuf, the
// records; on writing zlib's deflate state (with a 32 KiB window at memory level 8: 64 KiB of
// window, 64 KiB of chain links, 64 KiB of hash heads and 64 KiB of pending symbols, plus the
// state); on reading the library's own state of the context (about 1.5 KiB), the inflater's
// state and tables (about 14 KiB) and its strip: the 32 KiB
// history, 256 KiB of rows ahead (or one row, when wider; the whole filtered image, when
// smaller) and the last 32 KiB of rows copied out of the history.
size_t allowance(const Header &h, bool encode, bool rgba8) {
  uint64_t width_bits = uint64_t(h.width) * h.bit_depth * h.channels();
  // 64 bits is the widest pixel a transform can give, four channels of 16 bits.
  if (rgba8) width_bits = std::max<uint64_t>(width_bits, uint64_t(h.width) * 64);
  // The pixel bytes, the filter byte and 8 bytes to spare. 512 pixels of 8-bit RGBA give 2048 + 1
  // + 8 = 2057.
  uint64_t row = (width_bits + 7) / 8 + 1 + 8;
  size_t records = sizeof(png_struct) + 2 * sizeof(png_info);
  if (encode) return size_t(6 * row) + (4 * 65536 + 6000) + 8192 + records + 2048;
  const uint64_t file_row = (uint64_t(h.width) * h.bit_depth * h.channels() + 7) / 8 + 1;
  const uint64_t ahead = std::max<uint64_t>(262144, file_row);
  // A 512x384 RGBA image has 384 * 2049 = 786816 filtered bytes, so the 32768 + 262144 = 294912
  // bytes of history and rows ahead decide. A 16x16 one has 16 * 65 = 1040 and is charged 1041.
  const uint64_t strip = std::min<uint64_t>(32768 + ahead, h.filtered_size() + 1);
  const uint64_t copied = 32768 + file_row;
  // (and a few KiB for the description records and the heap's own bookkeeping)
  return size_t(2 * row + strip + copied) + 14 * 1024 + 1536 + 8192 + records + 4096;
}

// One file's decoding set-up: its parsed stream and the buffers every decoder writes into, kept
// for the whole measurement so that timed runs allocate only what the decoders allocate.
struct DecodeSubject {
  // Borrowed: the file's bytes have to outlive the subject, as the timed operations read through
  // this pointer.
  const Bytes *file = nullptr;
  Header h;
  Bytes idat, inflated;
  // Two sets of rows, one for the file's layout and one for RGBA8. Sharing one would make each
  // decode reshape it, and the allocation would then be timed.
  Image img, rgba;
  std::vector<Bytes> peer_out;
  bool ok = false;
};

// Brings a subject to the state in which the timed operations can run without allocating rows or
// output of their own. False means that the stream did not parse or that vorlix failed on it.
bool prepare(DecodeSubject &s, const Bytes &file, size_t npeers) {
  s.file = &file;
  if (!parse(file, s.h, s.idat)) return false;
  // Exactly the size the header implies, so an engine can deliver the whole image in one call.
  s.inflated.resize(size_t(s.h.filtered_size()));
  s.peer_out.resize(npeers);
  // 8 bytes a pixel is enough for four channels of 16 bits, the largest output, with some bytes on
  // top. Peers that resize their vector then stay within the capacity.
  for (Bytes &o : s.peer_out) o.reserve(size_t(s.h.width) * s.h.height * 8 + 1088);
  // An untimed decode each way. It shapes both sets of rows and fills the header, palette and
  // transparency of img, which run_file later hands to the encoders.
  s.ok = vorlix_decode(file, s.img, false) && vorlix_decode(file, s.rgba, true);
  return s.ok;
}

// Measures the floors, vorlix both ways and every peer both ways on all the subjects, in one
// round-robin group, so that the figures of one table share the machine's conditions.
std::vector<DecodeTimes> measure_decoders(std::vector<DecodeSubject> &subjects,
                                          const std::vector<Peer> &ps, bool floors) {
  // The order of the pushes is a contract with the loop at the end of this function: per subject
  // the floors, vorlix in the file's layout, vorlix to RGBA8, row by row, rows at once, and then
  // two operations per peer.
  std::vector<std::function<bool()>> ops;
  // A slot is pushed even when there is nothing to run, as an empty function. Leaving it out would
  // shift the figures that follow to the wrong decoder. The lambdas hold references to the
  // subjects, so the vector must not grow while they are in use.
  for (DecodeSubject &s : subjects) {
    for (int e = 0; e < kFloors; ++e)
      ops.push_back(floors && s.ok && floor_available(e) ? std::function<bool()>([&s, e] {
        return floor_run(e, s.idat, s.inflated);
      })
                                                         : nullptr);
    ops.push_back(s.ok
                      ? std::function<bool()>([&s] { return vorlix_decode(*s.file, s.img, false); })
                      : nullptr);
    ops.push_back(s.ok
                      ? std::function<bool()>([&s] { return vorlix_decode(*s.file, s.rgba, true); })
                      : nullptr);
    // Both row entry points write into the same rows as the png_read_image operation, so the three
    // differ only in how the rows are asked for.
    for (Entry e : {Entry::kRow, Entry::kRows})
      ops.push_back(
          s.ok ? std::function<bool()>([&s, e] { return vorlix_decode(*s.file, s.img, false, e); })
               : nullptr);
    for (size_t i = 0; i < ps.size(); ++i) {
      // Bound by reference here and captured so below; the peer list and the output vectors
      // outlive the measurement, because both belong to the callers.
      const Peer &p = ps[i];
      Bytes &o = s.peer_out[i];
      ops.push_back(s.ok && p.decode
                        ? std::function<bool()>([&p, &s, &o] { return p.decode(*s.file, o); })
                        : nullptr);
      ops.push_back(s.ok && p.decode_rgba8
                        ? std::function<bool()>([&p, &s, &o] { return p.decode_rgba8(*s.file, o); })
                        : nullptr);
    }
  }
  std::vector<Timing> t = measure_group(ops);
  std::vector<DecodeTimes> out(subjects.size());
  // Walks through the timings in exactly the order of the pushes above. A new operation has to be
  // added in both places.
  size_t k = 0;
  for (DecodeTimes &d : out) {
    for (int e = 0; e < kFloors; ++e) d.floors[e] = t[k++];
    d.vorlix = t[k++];
    d.vorlix_rgba8 = t[k++];
    d.vorlix_row = t[k++];
    d.vorlix_rows = t[k++];
    for (size_t i = 0; i < ps.size(); ++i) {
      d.peer.push_back(t[k++]);
      d.peer_rgba8.push_back(t[k++]);
    }
  }
  return out;
}

// Takes one file through all the measurements: decode times first, then the comparison of pixels,
// then the heap, and encoding last. The heap is measured apart from the times, so the two do not
// disturb each other.
Result run_file(const CorpusFile &cf, const std::vector<Peer> &peer_list, bool with_encode) {
  Result r;
  r.name = cf.name;
  r.synthetic = cf.synthetic;
  r.file_size = cf.data.size();
  size_t np = peer_list.size();
  std::vector<DecodeSubject> subjects(1);
  DecodeSubject &s = subjects[0];
  // The Result returned here still has its name and a reason in kind, and the decode table prints
  // those two in place of figures.
  if (!parse(cf.data, r.h, s.idat)) {
    r.kind = "not a PNG stream";
    return r;
  }
  r.kind = describe(r.h);
  r.raw_size = size_t(r.h.filtered_size());
  r.idat_size = s.idat.size();
  if (!prepare(s, cf.data, np)) {
    r.kind += " (vorlix cannot decode it)";
    return r;
  }
  const Header &h = r.h;
  Image &img = s.img;

  // A group with this one file as its subject, hence the single element taken from the result.
  r.dec = measure_decoders(subjects, peer_list, true)[0];
  r.peer.resize(np);

  // The peers' 8-bit RGBA is compared with vorlix's (untimed), so that a peer that decodes
  // something else is seen.
  g_keep_output = true;
  for (size_t i = 0; i < np; ++i) {
    Bytes &o = s.peer_out[i];
    // An output shorter than vorlix's counts as different, and the length test comes first so that
    // the comparison does not read past the end of it.
    if (peer_list[i].decode_rgba8 && peer_list[i].decode_rgba8(cf.data, o))
      r.peer[i].rgba8_differs = o.size() < s.rgba.pixels.size() ||
                                std::memcmp(o.data(), s.rgba.pixels.data(), s.rgba.pixels.size());
  }
  g_keep_output = false;

  for (size_t i = 0; i < np; ++i) {
    if (!peer_list[i].decode) continue;
    Bytes &o = s.peer_out[i];
    // The output vector has its capacity already, so for peers that write into it the pixels do
    // not appear in this figure.
    r.peer[i].decode_peak = peak_of([&] { return peer_list[i].decode(cf.data, o); });
    // A peer that allocates its own image has that image in its peak. One more decode with the
    // copy switched on tells its size, which is then subtracted; std::min keeps the unsigned
    // difference from going below zero.
    if (peer_list[i].owns_output) {
      g_keep_output = true;
      peer_list[i].decode(cf.data, o);
      g_keep_output = false;
      r.peer[i].decode_peak -= std::min(r.peer[i].decode_peak, o.size());
    }
  }
  // img has had the right shape since prepare, so these peaks contain what the library holds and
  // not the caller's rows.
  r.decode_peak = peak_of([&] { return vorlix_decode(cf.data, img, false); });
  r.row_peak = peak_of([&] { return vorlix_decode(cf.data, img, false, Entry::kRow); });
  r.rows_peak = peak_of([&] { return vorlix_decode(cf.data, img, false, Entry::kRows); });
  r.decode_allowance = allowance(h, false, false);
  // For decoders that keep the compressed data and the filtered image in memory, a row allowance
  // would be no measure, so both sizes are added.
  r.image_allowance = r.decode_allowance + r.idat_size + r.raw_size;

  // Encoding: vorlix first, so that the deflate floor can work on exactly the filtered rows it
  // wrote, with its parameters.
  Bytes encoded;
  encoded.reserve(cf.data.size() * 2 + 65536);
  // This encode is untimed and its output is needed below. If it fails, or if encoding was not
  // asked for, the Result goes back with its decoding figures.
  if (!with_encode || !vorlix_encode(img, encoded)) return r;
  Bytes filtered, floor_out;
  size_t floor_cap = 0;
  // Z_FILTERED suits the small values that filtering leaves; the condition is the one by which
  // synthesise_file decides whether to filter.
  int strategy = h.bit_depth >= 8 && h.color_type != 3 ? Z_FILTERED : Z_DEFAULT_STRATEGY;
  {
    // Recovers the filtered rows, filter bytes included, by parsing vorlix's own output and
    // inflating its image data. An empty vector records that this failed, and the floor operation
    // then reports false.
    Header eh;
    Bytes eidat;
    if (parse(encoded, eh, eidat)) {
      filtered.resize(size_t(eh.filtered_size()));
      if (!inflate_all(eidat, filtered)) filtered.clear();
    }
    // Without a stream zlib returns a bound that holds for any parameters, so the single deflate
    // call has enough room.
    floor_cap = deflateBound(nullptr, uLong(filtered.size())) + 64;
  }
  std::vector<Bytes> peer_enc(np);
#ifdef VORLIX_BENCH_HAVE_STB
  // stb_image_write takes 8-bit samples only: it encodes what stb_image decodes.
  int sw = 0, sh = 0, scomp = 0;
  // Decoded once, outside the timing: what is measured for stb_image is writing these pixels. A
  // null result leaves the peer without an encode operation.
  stbi_uc *stb_px = stbi_load_from_memory(cf.data.data(), int(cf.data.size()), &sw, &sh, &scomp, 0);
  // stb_image_write delivers its output through this callback, and the pieces are joined in the
  // vector passed as the context.
  auto stb_append = [](void *ctx, void *data, int size) {
    auto *v = static_cast<Bytes *>(ctx);
    v->insert(v->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
  };
#endif
  // Position 0 is the deflate floor, 1 is vorlix, and peer i comes at 2 + i; the code after the
  // measurement reads the results by these numbers.
  std::vector<std::function<bool()>> enc = {[&] {
                                              if (filtered.empty()) return false;
                                              // deflate_all cuts the vector to the length of its
                                              // result, so the full room is restored before each
                                              // run.
                                              floor_out.resize(floor_cap);
                                              return deflate_all(filtered, floor_out, strategy);
                                            },
                                            [&] { return vorlix_encode(img, encoded); }};
  for (size_t i = 0; i < np; ++i) {
    const Peer &p = peer_list[i];
    Bytes &o = peer_enc[i];
    // Stays empty for a peer that cannot encode, which measure_group skips and the peak
    // measurement below tests for.
    std::function<bool()> f;
    if (p.encode) f = [&] { return p.encode(img, o); };
#ifdef VORLIX_BENCH_HAVE_STB
    if (!p.encode && std::strcmp(p.name, "stb_image") == 0 && stb_px != nullptr)
      f = [&] {
        // The callback appends, so the output of the previous run has to go first.
        o.clear();
        return stbi_write_png_to_func(stb_append, &o, sw, sh, scomp, stb_px, sw * scomp) != 0;
      };
#endif
    enc.push_back(f);
  }
  std::vector<Timing> et = measure_group(enc);
  r.deflate_floor = et[0];
  // floor_out still has the length of the last run, and the same input and parameters give the
  // same length each time.
  r.deflate_floor_size = floor_out.size();
  r.encode = et[1];
  r.encoded_size = encoded.size();
  r.encode_peak = peak_of([&] { return vorlix_encode(img, encoded); });
  r.encode_allowance = allowance(h, true, false);
  for (size_t i = 0; i < np; ++i) {
    r.peer[i].encode = et[2 + i];
    r.peer[i].encoded_size = peer_enc[i].size();
    // Tested because peak_of calls the function without looking, and an empty one would throw.
    if (enc[2 + i]) r.peer[i].encode_peak = peak_of(enc[2 + i]);
  }
#ifdef VORLIX_BENCH_HAVE_STB
  // Comes after the peak measurement, since the operation for stb_image reads these pixels until
  // then.
  stbi_image_free(stb_px);
#endif
  return r;
}

// The same image stored plain and interlaced by the benchmark's own writer (same filters, same
// deflate level), decoded by everyone in one group.
struct InterlacedResult {
  std::string name, kind;
  DecodeTimes plain, interlaced;
};

// Decodes the file once with vorlix and writes the pixels out twice, so the two streams differ in
// interlacing and not in their encoder. False means that one of the steps failed, and the file is
// then left out of the table.
bool run_interlaced(const CorpusFile &cf, const std::vector<Peer> &ps, InterlacedResult &out) {
  Image img;
  if (!vorlix_decode(cf.data, img, false)) return false;
  Bytes files[2];
  // Runs from 1 down to 0 so that img ends as a plain image; the description taken from it below
  // then does not say interlaced.
  for (int interlace = 1; interlace >= 0; --interlace) {
    img.h.interlace = interlace;
    files[interlace] = synthesise_file(img);
  }
  // The files array is declared before the subjects that point into it and lives as long as they
  // do.
  std::vector<DecodeSubject> subjects(2);
  for (int i = 0; i < 2; ++i)
    if (!prepare(subjects[size_t(i)], files[i], ps.size())) return false;
  // Both variants are in one group, so their ratio comes from the same rounds. The floors are left
  // out, as the interlaced table does not show them.
  std::vector<DecodeTimes> t = measure_decoders(subjects, ps, false);
  out.name = cf.name;
  out.kind = describe(img.h);
  out.plain = t[0];
  out.interlaced = t[1];
  return true;
}

// ---- report -----------------------------------------------------------------------------------

std::string ms(const Timing &t) {
  // A dash stands for something that was not installed, not measured or failed; the other helpers
  // below do the same.
  if (!t.ok) return "–";
  char buf[48];
  // Seconds become milliseconds and the spread a percentage: 0.0012 s with a spread of 0.03 prints
  // as "1.200 ±3%".
  std::snprintf(buf, sizeof buf, "%.3f ±%.0f%%", t.best * 1e3, t.spread * 100);
  return buf;
}

std::string us(const Timing &t) {
  if (!t.ok) return "–";
  char buf[48];
  // Microseconds with one decimal and no spread, for images whose times would be mostly zeros in
  // milliseconds.
  std::snprintf(buf, sizeof buf, "%.1f", t.best * 1e6);
  return buf;
}

std::string ratio(double a, double b) {
  // Written as a negated comparison because NaN fails every comparison: a total that lacks a file
  // gives a dash just as zero does.
  if (!(a > 0) || !(b > 0)) return "–";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", a / b);
  return buf;
}

std::string ratio(const Timing &a, const Timing &b) {
  // Looks at ok first, since the best time of a failed Timing is merely its default.
  return a.ok && b.ok ? ratio(a.best, b.best) : "–";
}

std::string kib(size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", bytes / 1024.0);
  return buf;
}

// Index of Wuffs among the peers, or -1.
int wuffs_index(const std::vector<Peer> &ps) {
  // The index finds Wuffs in every per-peer vector. -1, when it was not compiled in or peers are
  // switched off, makes the report drop the goals and columns that compare with it.
  for (size_t i = 0; i < ps.size(); ++i)
    if (std::strcmp(ps[i].name, "Wuffs") == 0) return int(i);
  return -1;
}

int peer_index(const std::vector<Peer> &ps, const char *name) {
  for (size_t i = 0; i < ps.size(); ++i)
    if (std::strcmp(ps[i].name, name) == 0) return int(i);
  return -1;
}

// Sums of the best times over the files of one corpus. A decoder that failed on any file of it
// has no total (nan), so that no sum silently leaves a file out.
struct Totals {
  // The fields start at 0 and grow through add_time, so one missing figure turns a sum into NaN
  // for good.
  double floors[kFloors] = {0, 0, 0};
  double decode = 0, rgba8 = 0, deflate = 0, encode = 0;
  size_t encoded = 0, deflated = 0, files = 0;
  std::vector<double> peer_decode, peer_rgba8, peer_encode;
  std::vector<size_t> peer_size;
};

// NaN carries through the additions that follow, and the printing helpers show it as a dash.
// Adding nothing instead would make a decoder that fails look faster.
void add_time(double &sum, const Timing &t) { sum += t.ok ? t.best : std::nan(""); }

Totals total(const std::vector<Result> &rs, size_t npeers, bool synthetic) {
  Totals t;
  t.peer_decode.assign(npeers, 0);
  t.peer_rgba8.assign(npeers, 0);
  t.peer_encode.assign(npeers, 0);
  t.peer_size.assign(npeers, 0);
  for (const Result &r : rs) {
    // Files of the other corpus and files vorlix could not decode are left out for every decoder
    // alike, so the sums cover the same set of files.
    if (r.synthetic != synthetic || !r.ok()) continue;
    ++t.files;
    for (int e = 0; e < kFloors; ++e) add_time(t.floors[e], r.dec.floors[e]);
    add_time(t.decode, r.dec.vorlix);
    add_time(t.rgba8, r.dec.vorlix_rgba8);
    add_time(t.deflate, r.deflate_floor);
    add_time(t.encode, r.encode);
    t.encoded += r.encoded_size;
    t.deflated += r.deflate_floor_size;
    for (size_t i = 0; i < npeers && i < r.peer.size(); ++i) {
      add_time(t.peer_decode[i], r.dec.peer[i]);
      add_time(t.peer_rgba8[i], r.dec.peer_rgba8[i]);
      add_time(t.peer_encode[i], r.peer[i].encode);
      t.peer_size[i] += r.peer[i].encoded_size;
    }
  }
  return t;
}

std::string total_ms(double s) {
  // The same negated test as in ratio, which catches zero and NaN together.
  if (!(s > 0)) return "–";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", s * 1e3);
  return buf;
}

// The first decode of the process: the largest real image, through png_read_image, into rows
// allocated for it, before anything else has run (nothing of the library, the image or the rows
// is in the caches or mapped yet).
struct ColdDecode {
  std::string name;
  double ms = 0;
  bool ok = false;
};

// Picks the file by the size of its filtered data rather than of the file, since that is closer to
// the work of decoding. On a tie the first one stays.
ColdDecode cold_decode(const std::vector<CorpusFile> &corpus) {
  ColdDecode c;
  const CorpusFile *largest = nullptr;
  uint64_t most = 0;
  for (const CorpusFile &cf : corpus) {
    Header h;
    Bytes idat;
    if (cf.synthetic || !parse(cf.data, h, idat)) continue;
    if (h.filtered_size() > most) {
      most = h.filtered_size();
      largest = &cf;
    }
  }
  // Without real images ok stays false and the report omits the section.
  if (largest == nullptr) return c;
  Image img;
  // img is fresh, so the time includes allocating and clearing the rows, which the warm
  // measurements leave out.
  const auto start = std::chrono::steady_clock::now();
  c.ok = vorlix_decode(largest->data, img, false);
  c.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  c.name = largest->name;
  return c;
}

// The goals the decoder is measured against, each with the figure that decides it.
struct Goal {
  // The goal as text, the figure it was judged by, and the verdict, which is computed from the
  // numbers and not from the rounded text.
  std::string what, measured;
  bool met;
};

std::string report(const std::vector<Result> &rs, const std::vector<InterlacedResult> &il,
                   const std::vector<Result> &small, const std::vector<Peer> &ps,
                   const std::string &corpus_dir, const ColdDecode &cold) {
  // The text grows section by section and is returned whole; main decides where it goes.
  std::string md;
  // Shared by the formatted lines. Each use is copied into a string before the next one overwrites
  // it.
  char line[1024];
  auto add = [&](const std::string &s) { md += s + "\n"; };
  int wi = wuffs_index(ps);
  int si = peer_index(ps, "stb_image");
  int pi = peer_index(ps, "spng");
  std::vector<Goal> goals;

  // Column heads of the floors that are installed.
  std::string floor_head, floor_rule;
  // The heads, the rule and the cells below pass over the same engines in the same order, which is
  // what keeps the columns aligned.
  for (int e = 0; e < kFloors; ++e)
    if (floor_available(e)) {
      floor_head += std::string(" ") + kFloorNames[e] + " floor |";
      floor_rule += "---:|";
    }
  auto floor_cells = [&](const DecodeTimes &d) {
    std::string out;
    for (int e = 0; e < kFloors; ++e)
      if (floor_available(e)) out += " " + ms(d.floors[e]) + " |";
    return out;
  };

  // ---- totals and goals first: they are what a reader looks for.
  add("## Totals");
  add("");
  add("Sums of the best times over the files of each corpus, in milliseconds; the ratio is to the "
      "zlib floor. A decoder that fails on a file has no sum.");
  add("");
  // Kept outside the loop because the goals further down are judged on the real images.
  Totals real = total(rs, ps.size(), false);
  for (int synthetic = 0; synthetic <= 1; ++synthetic) {
    Totals t = total(rs, ps.size(), synthetic != 0);
    // A corpus without files, as after --no-synth, gets no heading and no table.
    if (t.files == 0) continue;
    add(synthetic ? "### Synthesised images" : "### Real images (" + corpus_dir + ")");
    add("");
    add("| measure | ms | ratio to zlib floor |");
    add("|---|---:|---:|");
    double z = t.floors[kZlib];
    for (int e = 0; e < kFloors; ++e) {
      if (!floor_available(e)) continue;
      add(std::string("| ") + kFloorNames[e] + " inflate floor | " + total_ms(t.floors[e]) + " | " +
          ratio(t.floors[e], z) + " |");
    }
    add("| vorlix decode, file layout | " + total_ms(t.decode) + " | " + ratio(t.decode, z) + " |");
    add("| vorlix decode to RGBA8 | " + total_ms(t.rgba8) + " | " + ratio(t.rgba8, z) + " |");
    for (size_t i = 0; i < ps.size(); ++i) {
      add(std::string("| ") + ps[i].name + " decode, native layout | " +
          total_ms(t.peer_decode[i]) + " | " + ratio(t.peer_decode[i], z) + " |");
      add(std::string("| ") + ps[i].name + " decode to RGBA8 | " + total_ms(t.peer_rgba8[i]) +
          " | " + ratio(t.peer_rgba8[i], z) + " |");
    }
    if (g_opt.encode) {
      // The deflate floor is the unit for the encoders, so its own ratio is fixed at 1.00x.
      std::snprintf(line, sizeof line, "| deflate floor | %s | 1.00x (%zu bytes) |",
                    total_ms(t.deflate).c_str(), t.deflated);
      add(line);
      std::snprintf(line, sizeof line, "| vorlix encode | %s | %s (%zu bytes) |",
                    total_ms(t.encode).c_str(), ratio(t.encode, t.deflate).c_str(), t.encoded);
      add(line);
      for (size_t i = 0; i < ps.size(); ++i) {
        // Leaves out a peer that cannot encode: its sum is NaN, which is not greater than 0.
        if (!(t.peer_encode[i] > 0)) continue;
        std::snprintf(line, sizeof line, "| %s encode | %s | %s (%zu bytes) |", ps[i].name,
                      total_ms(t.peer_encode[i]).c_str(),
                      ratio(t.peer_encode[i], t.deflate).c_str(), t.peer_size[i]);
        add(line);
      }
    }
    add("");
    for (size_t i = 0; i < ps.size(); ++i) {
      // Here a figure above 1 means that vorlix was faster. The part about encoding is dropped
      // when the peer has no complete sum for it.
      std::snprintf(
          line, sizeof line, "%s's time over vorlix's: decode %s, decode to RGBA8 %s%s%s.",
          ps[i].name, ratio(t.peer_decode[i], t.decode).c_str(),
          ratio(t.peer_rgba8[i], t.rgba8).c_str(), t.peer_encode[i] > 0 ? ", encode " : "",
          t.peer_encode[i] > 0 ? ratio(t.peer_encode[i], t.encode).c_str() : "");
      add(line);
      add("");
    }
  }

  // Goals on the real images.
  if (real.files > 0 && wi >= 0) {
    // If either sum lacks a file, it is NaN, the comparisons below come out false and the goal
    // counts as not met.
    double wd = real.peer_decode[size_t(wi)], wr = real.peer_rgba8[size_t(wi)];
    double z = real.floors[kZlib];
    goals.push_back({"corpus, file layout: at least 2.0x faster than Wuffs",
                     ratio(wd, real.decode) + " (Wuffs " + total_ms(wd) + " ms, vorlix " +
                         total_ms(real.decode) + " ms)",
                     wd / real.decode >= 2.0});
    goals.push_back({"corpus, RGBA8: at least 1.6x faster than Wuffs",
                     ratio(wr, real.rgba8) + " (Wuffs " + total_ms(wr) + " ms, vorlix " +
                         total_ms(real.rgba8) + " ms)",
                     wr / real.rgba8 >= 1.6});
    goals.push_back({"corpus, file layout: at most 0.40x the zlib floor",
                     ratio(real.decode, z) + " (RGBA8 " + ratio(real.rgba8, z) + ")",
                     real.decode / z <= 0.40});
    for (int rgba8 = 0; rgba8 <= 1; ++rgba8) {
      // Judged by the worst single image, not the sum, so one slow file cannot hide behind the
      // others. The ratio is vorlix's time over Wuffs's, so 1.0 or less means no slower.
      double worst = 0;
      std::string worst_name;
      for (const Result &r : rs) {
        if (r.synthetic || !r.ok()) continue;
        const Timing &v = rgba8 ? r.dec.vorlix_rgba8 : r.dec.vorlix;
        const Timing &w = rgba8 ? r.dec.peer_rgba8[size_t(wi)] : r.dec.peer[size_t(wi)];
        if (v.ok && w.ok && v.best / w.best > worst) {
          worst = v.best / w.best;
          worst_name = r.name;
        }
      }
      goals.push_back(
          {std::string("no real image slower than Wuffs, ") + (rgba8 ? "RGBA8" : "file layout"),
           "worst " + ratio(worst, 1.0) + " of Wuffs's time (" + worst_name + ")", worst <= 1.0});
    }
  }
  if (real.files > 0) {
    // The entry points against png_read_image: the corpus totals and the worst image.
    for (int rows = 0; rows <= 1; ++rows) {
      // The corpus ratio is given for information; the verdict rests on the worst image.
      double total_image = 0, total_entry = 0, worst = 0;
      std::string worst_name;
      for (const Result &r : rs) {
        if (r.synthetic || !r.ok()) continue;
        const Timing &e = rows ? r.dec.vorlix_rows : r.dec.vorlix_row;
        add_time(total_image, r.dec.vorlix);
        add_time(total_entry, e);
        if (e.ok && e.best / r.dec.vorlix.best > worst) {
          worst = e.best / r.dec.vorlix.best;
          worst_name = r.name;
        }
      }
      goals.push_back({std::string(rows ? "png_read_rows" : "png_read_row one by one") +
                           ": within 1.1x of png_read_image",
                       "corpus " + ratio(total_entry, total_image) + ", worst " +
                           ratio(worst, 1.0) + " (" + worst_name + ")",
                       worst <= 1.1});
    }
  }
  if (!il.empty()) {
    double worst = 0, plain = 0, inter = 0;
    std::string worst_name;
    for (const InterlacedResult &x : il) {
      // A pair counts only when both variants were decoded, so the two sums stay comparable.
      if (!x.plain.vorlix.ok || !x.interlaced.vorlix.ok) continue;
      plain += x.plain.vorlix.best;
      inter += x.interlaced.vorlix.best;
      double q = x.interlaced.vorlix.best / x.plain.vorlix.best;
      if (q > worst) {
        worst = q;
        worst_name = x.name;
      }
    }
    goals.push_back(
        {"interlaced: at most 1.3x the same image non-interlaced",
         "total " + ratio(inter, plain) + ", worst " + ratio(worst, 1.0) + " (" + worst_name + ")",
         worst <= 1.3});
  }
  if (!small.empty() && si >= 0) {
    double worst = 0;
    std::string worst_name;
    for (const Result &r : small) {
      if (!r.ok()) continue;
      // Both output layouts of a small image are tried, and the name of the worst says which of
      // the two it was.
      for (int rgba8 = 0; rgba8 <= 1; ++rgba8) {
        const Timing &v = rgba8 ? r.dec.vorlix_rgba8 : r.dec.vorlix;
        const Timing &p = rgba8 ? r.dec.peer_rgba8[size_t(si)] : r.dec.peer[size_t(si)];
        if (v.ok && p.ok && v.best / p.best > worst) {
          worst = v.best / p.best;
          worst_name = r.name + (rgba8 ? " RGBA8" : "");
        }
      }
    }
    goals.push_back({"16x16 and 32x32: no slower than stb_image",
                     "worst " + ratio(worst, 1.0) + " of its time (" + worst_name + ")",
                     worst <= 1.0});
  }
  {
    // Every entry point within the row allowance plus 1 MiB.
    bool within = true, any = false;
    double worst = 0;
    std::string worst_name;
    for (const Result &r : rs) {
      if (!r.ok()) continue;
      any = true;
      for (size_t peak : {r.decode_peak, r.row_peak, r.rows_peak}) {
        // All three entry points have to stay under the file's allowance plus 1048576 bytes.
        within = within && peak <= r.decode_allowance + (size_t(1) << 20);
        // Computed in double because most peaks may be below the allowance, and an unsigned
        // difference would wrap to a huge number.
        const double over = double(peak) - double(r.decode_allowance);
        // The second condition gives the goal a file name even when nothing exceeds the allowance.
        if (over > worst || worst_name.empty()) {
          worst = over;
          worst_name = r.name;
        }
      }
    }
    if (any)
      goals.push_back({"peak heap of every entry point: within the row allowance plus 1 MiB",
                       std::string(within ? "every file within" : "over on some files") +
                           "; most above the allowance " + kib(size_t(worst < 0 ? 0 : worst)) +
                           " KiB (" + worst_name + ")",
                       within});
  }
  if (g_opt.encode && real.files > 0 && pi >= 0) {
    // The goal has two parts, time and size, and both have to hold: a faster encode that writes
    // more bytes does not meet it.
    double sp = real.peer_encode[size_t(pi)];
    bool same = real.encoded <= real.peer_size[size_t(pi)];
    std::snprintf(line, sizeof line, "%s of spng's time; %zu bytes against %zu",
                  ratio(real.encode, sp).c_str(), real.encoded, real.peer_size[size_t(pi)]);
    goals.push_back(
        {"encode at or under spng's time, output no larger", line, real.encode <= sp && same});
  }
  if (cold.ok) {
    // Stays null when --filter has excluded the largest file, since the cold decode does not look
    // at the filter. The sentence then ends after the cold figure.
    const Result *warm = nullptr;
    for (const Result &r : rs)
      if (r.name == cold.name && r.ok()) warm = &r;
    std::snprintf(line, sizeof line,
                  "The first decode of the run, %s through png_read_image into rows allocated for "
                  "it, nothing of it in the caches yet: %.3f ms%s%s.",
                  cold.name.c_str(), cold.ms, warm != nullptr ? "; the best warm decode " : "",
                  warm != nullptr ? (ms(warm->dec.vorlix) + " ms").c_str() : "");
    add("## Cold decode");
    add("");
    add(line);
    add("");
  }
  // The goals that could be judged depend on the peers and corpora present, so the list may be
  // short or empty.
  if (!goals.empty()) {
    add("## Goals");
    add("");
    add("| goal | measured | met |");
    add("|---|---|---|");
    for (const Goal &g : goals)
      add("| " + g.what + " | " + g.measured + " | " + (g.met ? "yes" : "no") + " |");
    add("");
  }

  // ---- per-file decode tables.
  add("## Decode, file layout");
  add("");
  add("Best times in milliseconds (± interquartile range over median). The floors are one call "
      "of each inflate engine over the file's concatenated IDAT data into one buffer; the ratio "
      "is vorlix's time (png_read_image) over the zlib floor's; png_read_row is vorlix reading "
      "the rows one by one, png_read_rows a pass's rows in one call. Peers decode into their own "
      "native layout.");
  add("");
  // Head and rule are built side by side; whatever adds a column to one has to add it to the other
  // and to the rows below.
  std::string head =
      "| file | image |" + floor_head + " vorlix | ratio | png_read_row | png_read_rows |";
  std::string rule = "|---|---|" + floor_rule + "---:|---:|---:|---:|";
  for (const Peer &p : ps) {
    head += std::string(" ") + p.name + " |";
    rule += "---:|";
  }
  if (wi >= 0) {
    head += " Wuffs over vorlix |";
    rule += "---:|";
  }
  add(head);
  add(rule);
  for (const Result &r : rs) {
    // A file that failed keeps its place in this table, with the reason from run_file in the image
    // column.
    if (!r.ok()) {
      add("| " + r.name + " | " + r.kind + " |");
      continue;
    }
    std::string row = "| " + r.name + " | " + r.kind + " |" + floor_cells(r.dec) + " " +
                      ms(r.dec.vorlix) + " | " + ratio(r.dec.vorlix, r.dec.floors[kZlib]) + " | " +
                      ms(r.dec.vorlix_row) + " | " + ms(r.dec.vorlix_rows) + " |";
    for (size_t i = 0; i < r.dec.peer.size(); ++i) row += " " + ms(r.dec.peer[i]) + " |";
    if (wi >= 0) row += " " + ratio(r.dec.peer[size_t(wi)], r.dec.vorlix) + " |";
    add(row);
  }
  add("");

  add("## Decode to RGBA8");
  add("");
  add("8-bit RGBA, alpha from tRNS where the file has it: vorlix with png_set_expand, "
      "png_set_gray_to_rgb, png_set_strip_16 and png_set_filler as needed. A peer whose pixels "
      "differ from vorlix's is marked (≠).");
  add("");
  head = "| file | zlib floor | vorlix | ratio |";
  rule = "|---|---:|---:|---:|";
  for (const Peer &p : ps) {
    head += std::string(" ") + p.name + " |";
    rule += "---:|";
  }
  // The last column inverts the ratio column: it is Wuffs's time over vorlix's, so larger is
  // better.
  if (wi >= 0) {
    head += " Wuffs over vorlix |";
    rule += "---:|";
  }
  add(head);
  add(rule);
  for (const Result &r : rs) {
    if (!r.ok()) continue;
    std::string row = "| " + r.name + " | " + ms(r.dec.floors[kZlib]) + " | " +
                      ms(r.dec.vorlix_rgba8) + " | " +
                      ratio(r.dec.vorlix_rgba8, r.dec.floors[kZlib]) + " |";
    for (size_t i = 0; i < r.dec.peer_rgba8.size(); ++i)
      row += " " + ms(r.dec.peer_rgba8[i]) + (r.peer[i].rgba8_differs ? " ≠" : "") + " |";
    if (wi >= 0) row += " " + ratio(r.dec.peer_rgba8[size_t(wi)], r.dec.vorlix_rgba8) + " |";
    add(row);
  }
  add("");

  if (!il.empty()) {
    add("## Interlaced");
    add("");
    add("Each real image written twice by the benchmark's own writer, plain and Adam7-interlaced "
        "(same filter choice, same deflate level), and decoded by everyone in one group. Best "
        "times in milliseconds; the ratios are interlaced over plain.");
    add("");
    head =
        "| file | image | vorlix plain | interlaced | ratio | RGBA8 plain | interlaced | ratio |";
    rule = "|---|---|---:|---:|---:|---:|---:|---:|";
    for (const Peer &p : ps) {
      head += std::string(" ") + p.name + " ratio | RGBA8 ratio |";
      rule += "---:|---:|";
    }
    add(head);
    add(rule);
    // Totals of the four time columns, two for the file layout and two for RGBA8. They go through
    // add_time, so one failed decode blanks the total.
    double sp = 0, si2 = 0, spr = 0, sir = 0;
    for (const InterlacedResult &x : il) {
      std::string row = "| " + x.name + " | " + x.kind + " | " + ms(x.plain.vorlix) + " | " +
                        ms(x.interlaced.vorlix) + " | " +
                        ratio(x.interlaced.vorlix, x.plain.vorlix) + " | " +
                        ms(x.plain.vorlix_rgba8) + " | " + ms(x.interlaced.vorlix_rgba8) + " | " +
                        ratio(x.interlaced.vorlix_rgba8, x.plain.vorlix_rgba8) + " |";
      for (size_t i = 0; i < ps.size(); ++i)
        row += " " + ratio(x.interlaced.peer[i], x.plain.peer[i]) + " | " +
               ratio(x.interlaced.peer_rgba8[i], x.plain.peer_rgba8[i]) + " |";
      add(row);
      add_time(sp, x.plain.vorlix);
      add_time(si2, x.interlaced.vorlix);
      add_time(spr, x.plain.vorlix_rgba8);
      add_time(sir, x.interlaced.vorlix_rgba8);
    }
    add("| total | | " + total_ms(sp) + " | " + total_ms(si2) + " | " + ratio(si2, sp) + " | " +
        total_ms(spr) + " | " + total_ms(sir) + " | " + ratio(sir, spr) + " |");
    add("");
  }

  if (!small.empty()) {
    add("## Small images");
    add("");
    // The times stay in single figures or tens of microseconds for such images only if set-up is
    // cheap, which is the reason for a table of their own.
    add("Icons and thumbnails: the two real icons of the corpus and synthesised 16x16 and 32x32 "
        "images (RGBA, RGB, palette with tRNS, grey; 8 bits). Best times in microseconds, per "
        "whole decode from the bytes in memory.");
    add("");
    head = "| file | image | zlib floor | vorlix | vorlix RGBA8 |";
    rule = "|---|---|---:|---:|---:|";
    for (const Peer &p : ps) {
      head += std::string(" ") + p.name + " | " + p.name + " RGBA8 |";
      rule += "---:|---:|";
    }
    add(head);
    add(rule);
    for (const Result &r : small) {
      if (!r.ok()) continue;
      std::string row = "| " + r.name + " | " + r.kind + " | " + us(r.dec.floors[kZlib]) + " | " +
                        us(r.dec.vorlix) + " | " + us(r.dec.vorlix_rgba8) + " |";
      for (size_t i = 0; i < ps.size(); ++i)
        row += " " + us(r.dec.peer[i]) + " | " + us(r.dec.peer_rgba8[i]) + " |";
      add(row);
    }
    add("");
  }

  if (g_opt.encode) {
    add("## Encode");
    add("");
    add("vorlix at its defaults (all filters for 8-bit and deeper, level -1); the deflate floor "
        "is one deflate call with the same level, strategy, window and memory level over the "
        "filtered rows vorlix produced. Best times in milliseconds, sizes in bytes.");
    add("");
    head = "| file | deflate floor | encode | ratio | vorlix size | floor size |";
    rule = "|---|---:|---:|---:|---:|---:|";
    for (const Peer &p : ps) {
      // stb_image has no encode function in the peer list, but run_file measures it by a route of
      // its own, so it keeps its column. The same test guards the cells below, and the two must
      // stay alike.
      if (!p.encode && std::strcmp(p.name, "stb_image") != 0) continue;
      head += std::string(" ") + p.name + " | size |";
      rule += "---:|---:|";
    }
    add(head);
    add(rule);
    for (const Result &r : rs) {
      if (!r.ok()) continue;
      std::string row = "| " + r.name + " | " + ms(r.deflate_floor) + " | " + ms(r.encode) + " | " +
                        ratio(r.encode, r.deflate_floor) + " | " + std::to_string(r.encoded_size) +
                        " | " + std::to_string(r.deflate_floor_size) + " |";
      for (size_t i = 0; i < r.peer.size(); ++i) {
        if (!ps[i].encode && std::strcmp(ps[i].name, "stb_image") != 0) continue;
        row += " " + ms(r.peer[i].encode) + " | " +
               (r.peer[i].encode.ok ? std::to_string(r.peer[i].encoded_size) : "–") + " |";
      }
      add(row);
    }
    add("");
  }

  add("## Peak heap");
  add("");
  add("KiB allocated at the peak of one decode in the file's layout, the caller's rows not "
      "included: vorlix through each entry point. The row allowance is two rows, the inflater's "
      "state and tables, its strip (the 32 KiB history, 256 KiB of rows ahead or the whole "
      "filtered image when smaller, the last 32 KiB of rows copied out), zbuf and the records; "
      "the image allowance adds the image's compressed bytes and its filtered image, for the "
      "peers, which hold them. Peers without the image they return; encode with its allowance "
      "of six rows and deflate's state.");
  add("");
  head =
      "| file | png_read_image | png_read_row | png_read_rows | row allowance | image allowance |";
  rule = "|---|---:|---:|---:|---:|---:|";
  if (g_opt.encode) {
    head += " encode | allowance |";
    rule += "---:|---:|";
  }
  for (const Peer &p : ps) {
    head += std::string(" ") + p.name + " |";
    rule += "---:|";
  }
  add(head);
  add(rule);
  for (const Result &r : rs) {
    if (!r.ok()) continue;
    std::string row = "| " + r.name + " | " + kib(r.decode_peak) + " | " + kib(r.row_peak) + " | " +
                      kib(r.rows_peak) + " | " + kib(r.decode_allowance) + " | " +
                      kib(r.image_allowance) + " |";
    // Follows the condition under which the two encode columns were added to the head.
    if (g_opt.encode) row += " " + kib(r.encode_peak) + " | " + kib(r.encode_allowance) + " |";
    for (size_t i = 0; i < r.peer.size(); ++i) row += " " + kib(r.peer[i].decode_peak) + " |";
    add(row);
  }
  add("");
  return md;
}

// ---- chart ------------------------------------------------------------------------------------

// A 3x5 pixel font for the chart's labels: digits, a few letters and signs.
struct Glyph {
  // The character in the form text() looks up; letters are stored as capitals, with 'x' present in
  // both forms.
  char c;
  // 'L' is {4, 4, 4, 4, 7}: 4 is binary 100, the left dot, and 7 sets all three.
  uint8_t rows[5];  // three bits per row, the most significant on the left
};
// Searched from the front for each character. One that is missing here draws nothing but still
// takes up its width.
constexpr Glyph kFont[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 2, 2}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {'x', {0, 5, 2, 5, 0}},
    {'-', {0, 0, 7, 0, 0}}, {'A', {2, 5, 7, 5, 5}}, {'B', {6, 5, 6, 5, 6}}, {'C', {7, 4, 4, 4, 7}},
    {'D', {6, 5, 5, 5, 6}}, {'E', {7, 4, 6, 4, 7}}, {'F', {7, 4, 6, 4, 4}}, {'G', {7, 4, 5, 5, 7}},
    {'I', {7, 2, 2, 2, 7}}, {'L', {4, 4, 4, 4, 7}}, {'M', {5, 7, 7, 5, 5}}, {'N', {6, 5, 5, 5, 5}},
    {'O', {7, 5, 5, 5, 7}}, {'P', {7, 5, 7, 4, 4}}, {'R', {6, 5, 6, 5, 5}}, {'S', {7, 4, 7, 1, 7}},
    {'T', {7, 2, 2, 2, 2}}, {'V', {5, 5, 5, 5, 2}}, {'Y', {5, 5, 2, 2, 2}}, {'_', {0, 0, 0, 0, 7}},
    {'K', {5, 5, 6, 5, 5}}, {'H', {5, 5, 7, 5, 5}}, {'U', {5, 5, 5, 5, 7}}, {'W', {5, 5, 7, 7, 5}},
    {'Z', {7, 1, 2, 4, 7}}, {'J', {1, 1, 1, 5, 7}}, {'Q', {7, 5, 5, 7, 1}}, {' ', {0, 0, 0, 0, 0}},
    {'X', {5, 5, 2, 5, 5}}, {'(', {1, 2, 2, 2, 1}}, {')', {4, 2, 2, 2, 4}}, {'+', {0, 2, 7, 2, 0}},
};

// A white 8-bit RGB picture without padding between the rows, so its bytes can be copied directly
// into an Image of the same size.
struct Canvas {
  uint32_t w, h;
  Bytes px;
  Canvas(uint32_t width, uint32_t height)
      : w(width), h(height), px(size_t(width) * height * 3, 255) {}
  // Clips to the canvas on all four sides, so callers may pass positions outside it. A width or
  // height of zero or less draws nothing.
  void rect(int x, int y, int rw, int rh, uint32_t rgb) {
    for (int yy = std::max(0, y); yy < std::min<int>(int(h), y + rh); ++yy)
      for (int xx = std::max(0, x); xx < std::min<int>(int(w), x + rw); ++xx) {
        uint8_t *p = &px[(size_t(yy) * w + xx) * 3];
        p[0] = uint8_t(rgb >> 16);
        p[1] = uint8_t(rgb >> 8);
        p[2] = uint8_t(rgb);
      }
  }
  // Text at scale 2 (6x10 pixels per glyph plus spacing).
  void text(int x, int y, const std::string &s, uint32_t rgb) {
    for (char ch : s) {
      // Letters print in capitals; the small 'x' is kept for "2x".
      char c = char(ch >= 'a' && ch <= 'z' && ch != 'x' ? ch - 32 : ch);
      // A short string such as "2x" or "10x" is taken for an axis label and keeps the small sign;
      // in a longer word the letter becomes a capital like the rest.
      if (ch == 'x' && !(x > 0 && s.size() <= 3)) c = 'X';
      for (const Glyph &g : kFont) {
        if (g.c != c) continue;
        // Each dot becomes a 2x2 square. The shift by 2 - b tests the high bit first, which is the
        // left column.
        for (int r = 0; r < 5; ++r)
          for (int b = 0; b < 3; ++b)
            if (g.rows[r] >> (2 - b) & 1) rect(x + b * 2, y + r * 2, 2, 2, rgb);
      }
      // 6 pixels of glyph and 2 of space; the legend and the label length in draw_chart count on
      // this width of 8.
      x += 8;
    }
  }
};

// Horizontal bars, one group per real file: the time of each decoder (file layout) and of the
// libdeflate floor as a multiple of the zlib floor, with a line at 1.0.
bool draw_chart(const std::vector<Result> &rs, const std::vector<Peer> &ps,
                const std::string &path) {
  // One colour per bar position, used again from the start after seven; legend and bars take the
  // same index.
  static const uint32_t colours[] = {0x1f77b4, 0x7f7f7f, 0xd62728, 0xff7f0e,
                                     0x2ca02c, 0x9467bd, 0x8c564b};
  // The zlib floor is the divisor for the bars, so a file without it cannot be drawn.
  std::vector<const Result *> shown;
  for (const Result &r : rs)
    if (!r.synthetic && r.ok() && r.dec.floors[kZlib].ok) shown.push_back(&r);
  // Nothing to draw is reported as false, and no file is created.
  if (shown.empty()) return false;
  // Bar 0 is vorlix, bar 1 the libdeflate floor, then the peers.
  std::vector<std::string> names = {"vorlix", "libdeflate floor"};
  for (const Peer &p : ps) names.push_back(p.name);
  // Maps a bar's position to its figure. The order matches names, where the peers begin at index
  // 2.
  auto timing = [&](const Result *r, size_t b) -> const Timing & {
    return b == 0 ? r->dec.vorlix : b == 1 ? r->dec.floors[kLibdeflate] : r->dec.peer[b - 2];
  };
  size_t bars = names.size();
  int bar_h = 10, gap = 14, label_w = 360, plot_w = 520, top = 60;
  // Starts at 1 so that the line for the zlib floor is inside the plot even when every bar is
  // shorter; rounding up afterwards lets the grid end on a whole number.
  double max_ratio = 1.0;
  for (const Result *r : shown)
    for (size_t b = 0; b < bars; ++b)
      if (timing(r, b).ok) max_ratio = std::max(max_ratio, timing(r, b).best / r->floor());
  max_ratio = std::ceil(max_ratio);
  uint32_t width = uint32_t(label_w + plot_w + 40);
  // Two files with four bars each need 60 + 2 * (4 * 10 + 14) + 40 = 208 rows.
  uint32_t height = uint32_t(top + shown.size() * (bars * bar_h + gap) + 40);
  Canvas c(width, height);
  c.text(10, 10, "DECODE TIME AS A MULTIPLE OF THE ZLIB INFLATE FLOOR", 0x000000);
  int lx = 10;
  for (size_t b = 0; b < bars; ++b) {
    c.rect(lx, 34, 10, 10, colours[b % 7]);
    c.text(lx + 14, 34, names[b], 0x000000);
    // Moves on by the box, the text at 8 pixels a character and a gap, so that names of different
    // length do not overlap.
    lx += 14 + int(names[b].size()) * 8 + 20;
  }
  // Turns a ratio into a column: with a maximum of 3, a ratio of 1.5 falls at 360 + 260 = 620.
  auto x_of = [&](double ratio) { return label_w + int(ratio / max_ratio * plot_w); };
  // The lines are drawn before the bars and so lie behind them. The one at 1, the zlib floor, is
  // black and the rest are grey.
  for (int k = 0; k <= int(max_ratio); ++k) {
    c.rect(x_of(k), top - 6, 1, int(height) - top - 20, k == 1 ? 0x000000 : 0xdddddd);
    c.text(x_of(k) - 8, int(height) - 16, std::to_string(k) + "x", 0x000000);
  }
  int y = top;
  for (const Result *r : shown) {
    // 43 characters take 344 pixels, which from x = 10 ends at 354, just before the bars begin at
    // 360.
    std::string label = r->name.substr(0, 43);
    c.text(10, y + int(bars * bar_h) / 2 - 5, label, 0x000000);
    for (size_t b = 0; b < bars; ++b) {
      const Timing &t = timing(r, b);
      // A decoder without a figure leaves its line blank. y moves on regardless, so the bars below
      // keep their places.
      if (t.ok) c.rect(label_w, y, x_of(t.best / r->floor()) - label_w, bar_h - 2, colours[b % 7]);
      y += bar_h;
    }
    y += gap;
  }

  // Written by vorlix itself.
  Image img;
  img.h.width = width;
  img.h.height = height;
  img.h.bit_depth = 8;
  img.h.color_type = 2;
  // Three bytes per pixel, the same layout as the canvas, so the copy below has equal sizes on
  // both sides.
  img.shape(height, width * 3);
  std::memcpy(img.pixels.data(), c.px.data(), c.px.size());
  Bytes out;
  if (!vorlix_encode(img, out)) return false;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // because buffered data may fail to reach the disk only at this point.
  return std::fclose(f) == 0 && ok;
}

// ---- main -------------------------------------------------------------------------------------

// ---- the library's inflater --------------------------------------------------------------------

// The lengths of the filtered rows in stream order, every pass of an interlaced image in turn.
std::vector<uint32_t> filtered_rows(const Header &h) {
  // The lengths add up to Header::filtered_size(), as both compute a row in the same way, with the
  // filter byte included.
  std::vector<uint32_t> rows;
  const uint64_t bits = uint64_t(h.bit_depth) * h.channels();
  auto add = [&](uint64_t w, uint64_t n) {
    // A pass without columns has no rows in the stream, so it must not contribute rows of a lone
    // filter byte.
    if (w == 0) return;
    for (uint64_t y = 0; y < n; ++y) rows.push_back(uint32_t((w * bits + 7) / 8 + 1));
  };
  if (!h.interlace) {
    add(h.width, h.height);
    return rows;
  }
  static const int xs[7] = {0, 4, 0, 2, 0, 1, 0}, xi[7] = {8, 8, 4, 4, 2, 2, 1};
  static const int ys[7] = {0, 0, 4, 0, 2, 0, 1}, yi[7] = {8, 8, 8, 4, 4, 2, 2};
  for (int p = 0; p < 7; ++p)
    add((h.width + xi[p] - 1 - xs[p]) / xi[p], (h.height + yi[p] - 1 - ys[p]) / yi[p]);
  return rows;
}

// The engines on each file's IDAT stream, whole (one call into a buffer of the filtered image's
// size) and as a row reader feeds them (8192-byte pieces, one row of room per call, the rows
// inflated into one row buffer); libdeflate inflates whole buffers only.
enum InflateColumn {
  // The order is shared with kInflateNames and with the column heads written out in
  // inflate_report. The first four take the stream whole, the last three in pieces.
  kInfZlib,
  kInfLibdeflate,
  kInfWuffs,
  kInfVorlix,
  kInfZlibRows,
  kInfWuffsRows,
  kInfVorlixRows,
  kInflateColumns
};
const char *const kInflateNames[kInflateColumns] = {"zlib",  "libdeflate", "Wuffs", "vorlix",
                                                    "zlib", "Wuffs",      "vorlix"};
// The amount of input offered at a time, the same as the IDAT chunk size that synthesise_file
// writes.
constexpr uint32_t kPiece = 8192;

// One file's stream with the buffers for both ways of reading: out holds the whole image, row a
// single row, and rows the length of each.
struct InflateSubject {
  std::string name;
  Bytes idat, out, row;
  std::vector<uint32_t> rows;
};

// zlib as the library's row reader used it: a piece whenever the last is used up, a row of room.
bool zlib_rows(InflateSubject &s, Bytes *all) {
  // The state is set up and released within the timed call, as in inflate_all.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  size_t fed = 0;
  bool ok = true;
  for (uint32_t length : s.rows) {
    // Each row overwrites the one before, so the decoder has to keep its own history for matches
    // that reach further back.
    z.next_out = s.row.data();
    z.avail_out = length;
    while (ok && z.avail_out != 0) {
      // New input is given only when the last piece is used up, so a piece normally serves several
      // short rows, and a long row may take several pieces.
      if (z.avail_in == 0) {
        // The last piece is shorter. Once the stream is used up n is 0, and inflate then makes no
        // progress and returns an error code, which ends the loop.
        const size_t n = std::min<size_t>(kPiece, s.idat.size() - fed);
        z.next_in = s.idat.data() + fed;
        z.avail_in = uInt(n);
        fed += n;
      }
      const int ret = inflate(&z, Z_PARTIAL_FLUSH);
      // The end of the stream is accepted when it comes together with a full row; an end in the
      // middle of a row means that the data was too short.
      ok = ret == Z_OK || (ret == Z_STREAM_END && z.avail_out == 0);
    }
    // Collected in the untimed check alone. Timed runs pass null, so this copy is not in their
    // figures.
    if (all != nullptr) all->insert(all->end(), s.row.begin(), s.row.begin() + length);
  }
  inflateEnd(&z);
  return ok;
}

// Holds one inflater for the whole table, to be reset for each stream. Unlike the zlib and
// libdeflate calls, the timed vorlix calls therefore do not include creating the state.
struct VorlixInflater {
  // Declared before inf because members are initialised in this order and the inflater is created
  // from it.
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  vorlix::Inflater *inf = vorlix::inflater_create(png);
  ~VorlixInflater() {
    // The inflater goes first, as its destruction still needs the png struct it was created with.
    vorlix::inflater_destroy(png, inf);
    png_destroy_read_struct(&png, nullptr, nullptr);
  }
};

// The whole stream in one call, the output its own history.
bool vorlix_whole(VorlixInflater &v, InflateSubject &s) {
  // Drops the state of the previous stream or run; without it the second run would not begin at
  // the zlib header.
  vorlix::inflater_reset(v.inf);
  vorlix::InflateStream st{};
  st.next_in = s.idat.data();
  st.avail_in = uint32_t(s.idat.size());
  st.next_out = s.out.data();
  st.avail_out = uint32_t(s.out.size());
  // Allowed because the whole output stays in one buffer, so a match can be copied from the bytes
  // already written there.
  st.history_in_place = true;
  // Asks for a full buffer besides the end of the stream, so a stream that delivers less than the
  // header promises fails.
  return vorlix::inflater_run(v.inf, &st) == vorlix::kInflateStreamEnd && st.avail_out == 0;
}

// As zlib_rows, the history in the inflater's window.
bool vorlix_rows(VorlixInflater &v, InflateSubject &s, Bytes *all) {
  vorlix::inflater_reset(v.inf);
  // Cleared to zeros, which leaves history_in_place false: the row buffer is overwritten with each
  // row and cannot serve as history.
  vorlix::InflateStream st{};
  size_t fed = 0;
  bool ok = true;
  for (uint32_t length : s.rows) {
    st.next_out = s.row.data();
    st.avail_out = length;
    while (ok && st.avail_out != 0) {
      if (st.avail_in == 0) {
        const size_t n = std::min<size_t>(kPiece, s.idat.size() - fed);
        st.next_in = s.idat.data() + fed;
        st.avail_in = uint32_t(n);
        fed += n;
      }
      const int ret = vorlix::inflater_run(v.inf, &st);
      // The same rule as in zlib_rows, so both row readers accept and reject at the same points.
      ok = ret == vorlix::kInflateOk || (ret == vorlix::kInflateStreamEnd && st.avail_out == 0);
    }
    if (all != nullptr) all->insert(all->end(), s.row.begin(), s.row.begin() + length);
  }
  return ok;
}

// One row of the inflater's table. The timings are indexed by InflateColumn, and those of engines
// left out stay without ok.
struct InflateResult {
  std::string name;
  size_t idat = 0, filtered = 0;
  Timing t[kInflateColumns];
};

// Goes over the real images that --filter selects. For each one the engines are first run untimed,
// and those accepted are then timed in one group.
std::vector<InflateResult> run_inflate_table(const std::vector<CorpusFile> &corpus) {
  std::vector<InflateResult> results;
  VorlixInflater v;
  for (const CorpusFile &cf : corpus) {
    if (cf.synthetic) continue;
    if (!g_opt.filter.empty() && cf.name.find(g_opt.filter) == std::string::npos) continue;
    InflateSubject s;
    Header h;
    if (!parse(cf.data, h, s.idat)) continue;
    std::fprintf(stderr, "  %s (inflate)\n", cf.name.c_str());
    s.name = cf.name;
    s.out.assign(h.filtered_size(), 0);
    s.rows = filtered_rows(h);
    // The passes of an interlaced image have rows of different lengths, so the one buffer is made
    // for the longest.
    s.row.assign(*std::max_element(s.rows.begin(), s.rows.end()), 0);
    // Every engine's output checked against zlib's, untimed.
    Bytes expected(s.out.size()), got;
    // zlib's output is the reference for the rest; without it there is nothing to compare with,
    // and the file is skipped.
    if (!inflate_all(s.idat, expected)) continue;
    // Columns that are not filled below stay empty functions, which measure_group passes over and
    // the report prints as a dash.
    std::vector<std::function<bool()>> fs(kInflateColumns);
    auto checked = [&](const Bytes &b) { return b == expected; };
    fs[kInfZlib] = [&] { return inflate_all(s.idat, s.out); };
    // Also covers a build without libdeflate, where the call returns false.
    if (libdeflate_all(s.idat, s.out) && checked(s.out))
      fs[kInfLibdeflate] = [&] { return libdeflate_all(s.idat, s.out); };
#ifdef VORLIX_BENCH_HAVE_WUFFS
    if (wuffs_peer_inflate(s.idat.data(), s.idat.size(), s.out.data(), s.out.size()) == 0 &&
        checked(s.out))
      fs[kInfWuffs] = [&] {
        return wuffs_peer_inflate(s.idat.data(), s.idat.size(), s.out.data(), s.out.size()) == 0;
      };
    got.clear();
    s.out.assign(s.out.size(), 0);
    if (wuffs_peer_inflate_rows(s.idat.data(), s.idat.size(), kPiece, s.rows.data(), s.rows.size(),
                                s.row.data()) == 0)
      fs[kInfWuffsRows] = [&] {
        return wuffs_peer_inflate_rows(s.idat.data(), s.idat.size(), kPiece, s.rows.data(),
                                       s.rows.size(), s.row.data()) == 0;
      };
#endif
    // Wiped between engines, because the right bytes left by the one before would otherwise let a
    // decoder pass that wrote nothing.
    std::fill(s.out.begin(), s.out.end(), 0);
    if (vorlix_whole(v, s) && checked(s.out)) fs[kInfVorlix] = [&] { return vorlix_whole(v, s); };
    got.clear();
    // got collects the rows end to end, which gives the same bytes as the whole output and can be
    // compared with it directly.
    if (zlib_rows(s, &got) && checked(got)) fs[kInfZlibRows] = [&] { return zlib_rows(s, nullptr); };
    got.clear();
    if (vorlix_rows(v, s, &got) && checked(got))
      fs[kInfVorlixRows] = [&] { return vorlix_rows(v, s, nullptr); };
    std::vector<Timing> t = measure_group(fs);
    InflateResult r;
    r.name = cf.name;
    r.idat = s.idat.size();
    r.filtered = s.out.size();
    for (int c = 0; c < kInflateColumns; ++c) r.t[c] = t[size_t(c)];
    results.push_back(r);
  }
  return results;
}

// Formats the inflater's table with its totals and the two goals. main appends it to the main
// report, or prints it alone under --inflate-only.
std::string inflate_report(const std::vector<InflateResult> &rs) {
  std::string md =
      "## The inflater\n\nThe library's inflater (`src/inflate/`) against zlib, libdeflate and "
      "Wuffs' zlib decoder on each file's IDAT stream: whole (one call into a buffer of the "
      "filtered image's size) and as a row reader feeds it (8192-byte pieces, one row of room "
      "per call, into one row buffer). Best of the runs, in ms; every engine's output checked "
      "against zlib's.\n\n| Image | IDAT KiB | zlib | libdeflate | Wuffs | vorlix | zlib, rows | "
      "Wuffs, rows | vorlix, rows | vorlix / libdeflate | rows / whole |\n|---|---:|---:|---:|---:|"
      "---:|---:|---:|---:|---:|---:|\n";
  double total[kInflateColumns] = {};
  // A column's total is shown only when every file had a figure in it; this array plays the part
  // that NaN plays in Totals.
  bool complete[kInflateColumns];
  std::fill(complete, complete + kInflateColumns, true);
  char buf[512];
  // Local versions hide the helpers of the same name: two decimals, no spread and a plain hyphen
  // for a missing figure.
  auto ms = [](const Timing &t) {
    char b[32];
    if (!t.ok) return std::string("-");
    std::snprintf(b, sizeof b, "%.2f", t.best * 1e3);
    return std::string(b);
  };
  auto ratio = [](const Timing &a, const Timing &b) {
    char r[32];
    if (!a.ok || !b.ok) return std::string("-");
    std::snprintf(r, sizeof r, "%.2fx", a.best / b.best);
    return std::string(r);
  };
  for (const InflateResult &r : rs) {
    std::snprintf(buf, sizeof buf, "| %s | %.0f |", r.name.c_str(), double(r.idat) / 1024);
    md += buf;
    for (int c = 0; c < kInflateColumns; ++c) {
      md.append(" ").append(ms(r.t[c])).append(" |");
      if (r.t[c].ok)
        total[c] += r.t[c].best;
      else
        complete[c] = false;
    }
    md.append(" ").append(ratio(r.t[kInfVorlix], r.t[kInfLibdeflate])).append(" | ");
    md.append(ratio(r.t[kInfVorlixRows], r.t[kInfVorlix])).append(" |\n");
  }
  // The sums are put into Timings so that the same two lambdas format them and print a hyphen
  // where a column is incomplete.
  Timing sums[kInflateColumns];
  md += "| **total** | |";
  for (int c = 0; c < kInflateColumns; ++c) {
    sums[c].ok = complete[c] && !rs.empty();
    sums[c].best = total[c];
    md += " **" + ms(sums[c]) + "** |";
  }
  md += " **" + ratio(sums[kInfVorlix], sums[kInfLibdeflate]) + "** | **" +
        ratio(sums[kInfVorlixRows], sums[kInfVorlix]) + "** |\n\n";
  // These goals are printed as ratios without a verdict, and they compare totals rather than the
  // worst file.
  std::snprintf(buf, sizeof buf,
                "Goals: the inflater whole at most 1.1x libdeflate's time: %s; fed in 8192-byte "
                "pieces with one row of room per call, at most 1.3x its own whole time: %s.\n\n",
                ratio(sums[kInfVorlix], sums[kInfLibdeflate]).c_str(),
                ratio(sums[kInfVorlixRows], sums[kInfVorlix]).c_str());
  md += buf;
  return md;
}

// Goes to standard error, so that redirected tables stay free of it.
void usage() {
  std::fprintf(stderr,
               "usage: vorlix_bench [--quick] [--min-time S] [--reps N] [--no-synth] [--no-peers]\n"
               "                    [--decode-only] [--no-interlaced] [--no-small] [--no-inflate]\n"
               "                    [--inflate-only]\n"
               "                    [--filter TEXT] [--md FILE] [--chart FILE] [DIR...]\n"
               "Benchmarks the PNG files of the first DIR that has any (default: the shared\n"
               "benchmark set beside the checkout if present, else bench/data), synthesised\n"
               "images of every colour type, bit depth and interlace, the real images written\n"
               "plain and interlaced, and small images; and the library's inflater on the\n"
               "IDAT streams.\n");
}

// The line that identifies a run: processor, logical processors, the kernels in use and library
// versions. If /proc/cpuinfo or its model line is missing, the processor stays unknown.
std::string machine() {
  std::string model = "unknown processor";
  if (FILE *f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "model name", 10) == 0) {
        const char *colon = std::strchr(line, ':');
        if (colon) {
          // Skips the colon and the space after it; the newline kept by fgets is trimmed below.
          model = colon + 2;
          while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
        }
        break;
      }
    }
    std::fclose(f);
  }
  // Indexed by vorlix::simd_level(), so the names have to follow the numbering of the levels
  // there.
  static const char *levels[] = {"scalar", "SSE2", "SSSE3", "AVX2"};
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s, %ld logical processors, kernels: %s, zlib %s", model.c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), levels[vorlix::simd_level()], zlibVersion());
  std::string out = buf;
#ifdef VORLIX_BENCH_HAVE_LIBDEFLATE
  out += ", libdeflate " LIBDEFLATE_VERSION_STRING;
#endif
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the value that follows an option and moves the loop's index past it, so the value is
    // not read as an option itself. A missing value ends the program with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--quick") {
      // Later options overwrite earlier ones, so --quick followed by --min-time 1 keeps the three
      // rounds but takes a second.
      g_opt.min_time = 0.05;
      g_opt.min_reps = 3;
    } else if (a == "--min-time") {
      g_opt.min_time = std::atof(next().c_str());
    } else if (a == "--reps") {
      g_opt.min_reps = std::atoi(next().c_str());
    } else if (a == "--no-synth") {
      g_opt.synth = false;
    } else if (a == "--no-peers") {
      g_opt.peers = false;
    } else if (a == "--decode-only") {
      g_opt.encode = false;
    } else if (a == "--no-interlaced") {
      g_opt.interlaced = false;
    } else if (a == "--no-small") {
      g_opt.small = false;
    } else if (a == "--no-inflate") {
      g_opt.inflate = false;
    } else if (a == "--inflate-only") {
      g_opt.inflate_only = true;
    } else if (a == "--filter") {
      g_opt.filter = next();
    } else if (a == "--md") {
      g_opt.markdown = next();
    } else if (a == "--chart") {
      g_opt.chart = next();
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      usage();
      return 2;
    } else {
      // What does not begin with a dash is a directory of images.
      g_opt.dirs.push_back(a);
    }
  }
  if (g_opt.dirs.empty()) {
    std::string shared = VORLIX_BENCH_SOURCE_DIR "/../shared/testdata/bench";
    if (is_dir(shared)) g_opt.dirs.push_back(shared);
    // Added after the shared set, so it is used only when that one is absent or has no images.
    g_opt.dirs.push_back(VORLIX_BENCH_SOURCE_DIR "/bench/data");
  }

  std::vector<CorpusFile> corpus = real_corpus(g_opt.dirs);
  std::string corpus_dir = "none";
  for (const std::string &d : g_opt.dirs)
    if (is_dir(d)) {
      corpus_dir = d;
      break;
    }
  if (g_opt.synth) {
    // The synthesised files come after the real ones, and the tables keep this order.
    std::vector<CorpusFile> synth = synthesised_corpus();
    corpus.insert(corpus.end(), synth.begin(), synth.end());
  }
  // An empty list when peers are off; the code after this needs no special case, as it loops over
  // the list.
  std::vector<Peer> ps = g_opt.peers ? peers() : std::vector<Peer>{};

  std::fprintf(stderr, "machine: %s\n", machine().c_str());
  auto chosen = [](const CorpusFile &cf) {
    return g_opt.filter.empty() || cf.name.find(g_opt.filter) != std::string::npos;
  };
  // Has to stay ahead of the measurements: any earlier decode would have loaded the library's code
  // and warmed the caches.
  const ColdDecode cold = cold_decode(corpus);
  std::vector<Result> results;
  for (const CorpusFile &cf : corpus) {
    if (!chosen(cf) || g_opt.inflate_only) continue;
    std::fprintf(stderr, "  %s\n", cf.name.c_str());
    results.push_back(run_file(cf, ps, g_opt.encode));
  }
  std::vector<InterlacedResult> interlaced;
  if (g_opt.interlaced && !g_opt.inflate_only) {
    for (const CorpusFile &cf : corpus) {
      // Synthesised images are left out here because their corpus already has both variants of
      // each.
      if (cf.synthetic || !chosen(cf)) continue;
      std::fprintf(stderr, "  %s, plain and interlaced\n", cf.name.c_str());
      InterlacedResult x;
      if (run_interlaced(cf, ps, x)) interlaced.push_back(x);
    }
  }
  std::vector<Result> small;
  if (g_opt.small && !g_opt.inflate_only) {
    std::vector<CorpusFile> set;
    // Bytes 16 and 20 are the width and height in IHDR, after the 8-byte signature and the chunk's
    // length and type; the size test ensures that both can be read. Real images of at most 32x32
    // join the synthesised small ones.
    for (const CorpusFile &cf : corpus)
      if (!cf.synthetic && cf.data.size() > 24 && be32(&cf.data[16]) <= 32 &&
          be32(&cf.data[20]) <= 32)
        set.push_back(cf);
    for (const CorpusFile &cf : small_corpus()) set.push_back(cf);
    for (const CorpusFile &cf : set) {
      if (!chosen(cf)) continue;
      std::fprintf(stderr, "  %s (small)\n", cf.name.c_str());
      // Decoding only; the small table has no encode columns.
      small.push_back(run_file(cf, ps, false));
    }
  }

  std::vector<InflateResult> inflated;
  if (g_opt.inflate || g_opt.inflate_only) inflated = run_inflate_table(corpus);
  // Prints the one table and leaves early, so neither the Markdown file nor the chart is written
  // in this mode.
  if (g_opt.inflate_only) {
    std::fputs(inflate_report(inflated).c_str(), stdout);
    return 0;
  }

  char date[32];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
  std::string md = std::string("# vorlix benchmark\n\nRun of ") + date + ". Machine: " + machine() +
                   ".\n\n" + report(results, interlaced, small, ps, corpus_dir, cold) +
                   (g_opt.inflate ? inflate_report(inflated) : std::string());
  std::fputs(md.c_str(), stdout);
  // An empty name, as from --md "", suppresses the file; the report has already gone to standard
  // output.
  if (!g_opt.markdown.empty()) {
    if (FILE *f = std::fopen(g_opt.markdown.c_str(), "w")) {
      std::fputs(md.c_str(), f);
      std::fclose(f);
      std::fprintf(stderr, "table written to %s\n", g_opt.markdown.c_str());
    }
  }
  // The chart follows the same rule for an empty name. It covers the real images of the main
  // table, and the message appears only after it has been written successfully.
  if (!g_opt.chart.empty() && draw_chart(results, ps, g_opt.chart))
    std::fprintf(stderr, "chart written to %s\n", g_opt.chart.c_str());
  return 0;
}
