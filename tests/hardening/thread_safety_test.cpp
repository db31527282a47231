// thread_safety_test.cpp: contexts on different threads share nothing but the CRC table. Many
// threads decode and encode different images at the same moment, starting with the process's
// very first CRC, and every result must equal what one thread alone produces. Run under
// ThreadSanitizer by scripts/test.sh (the suite name contains "Thread").
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using vt::Bytes;

constexpr int kThreads = 12;

// Conformance images of different kinds; each thread decodes one of them with its own requests.
const char *const kImages[kThreads] = {"basn0g01", "basi0g16", "basn2c16", "basi3p04",
                                       "basn4a16", "basi6a08", "tbrn2c08", "tp1n3p08",
                                       "ctzn0g04", "g04n2c08", "oi9n2c16", "s39i3p04"};

struct Work {
  Bytes png_in;     // the file to decode
  Bytes decoded;    // its rows, concatenated
  Bytes encoded;    // a generated image, written
  std::string error;
};

Bytes decode(const Bytes &file, int variant, std::string *error) {
  vt::Messages msgs;
  vt::MemSource src{file, 0};
  Bytes pixels;
  std::vector<uint8_t *> rows;
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  png_info *end = png_create_info_struct(png);
  vt::attach_source(png, &src);
  bool ok = vt::guarded(png, [&] {
    png_read_info(png, info);
    png_set_expand(png);
    if (variant & 1) png_set_gamma(png, 2.2, (info->valid & PNG_INFO_gAMA) ? info->gamma : 0.45);
    if (variant & 2) png_set_strip_16(png);
    if (variant & 4) {
      png_color_16 bg{0, 30000, 20000, 10000, 25000};
      png_set_background(png, &bg, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
    }
    png_read_update_info(png, info);
    pixels.assign(size_t(info->rowbytes) * info->height, 0);
    rows.resize(info->height);
    for (uint32_t y = 0; y < info->height; ++y) rows[y] = pixels.data() + size_t(y) * info->rowbytes;
    png_read_image(png, rows.data());
    png_read_end(png, end);
  });
  png_destroy_read_struct(&png, &info, &end);
  if (!ok) *error = msgs.errors.empty() ? "read failed" : msgs.errors.back();
  return pixels;
}

Bytes encode(int seed, std::string *error) {
  vt::Messages msgs;
  vt::MemSink sink;
  const uint32_t width = 17 + uint32_t(seed) * 3, height = 11 + uint32_t(seed);
  const int color_types[4] = {0, 2, 4, 6};
  const int color_type = color_types[seed % 4];
  const int channels = color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 4 ? 2 : 4;
  const int depth = (seed & 4) ? 16 : 8;
  const size_t rowbytes = size_t(width) * size_t(channels) * size_t(depth / 8);
  Bytes pixels(rowbytes * height);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * (seed + 3) + i / rowbytes);
  std::vector<uint8_t *> rows(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + y * rowbytes;
  std::string body(5000 + size_t(seed) * 100, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * i + size_t(seed)) % 26);
  char key[] = "Comment";
  png_text text{0, key, body.data(), uint32_t(body.size())};

  png_struct *png =
      png_create_write_struct(PNG_VORLIX_VER_STRING, &msgs, vt::record_error, vt::record_warning);
  png_info *info = png_create_info_struct(png);
  vt::attach_sink(png, &sink);
  info->width = width;
  info->height = height;
  info->bit_depth = uint8_t(depth);
  info->color_type = uint8_t(color_type);
  info->interlace_type = uint8_t(seed & 1);
  info->valid = PNG_INFO_gAMA;
  info->gamma = 0.45455f;
  info->text = &text;
  info->num_text = 1;
  info->max_text = 1;
  bool ok = vt::guarded(png, [&] {
    png_set_filter(png, 0, uint8_t(0x08 << (seed % 5)) | 0x08);
    png_set_compression_level(png, seed % 10);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
  });
  png_destroy_write_struct(&png, &info);
  if (!ok) *error = msgs.errors.empty() ? "write failed" : msgs.errors.back();
  return sink.data;
}

void run(Work *w, int i) {
  w->decoded = decode(w->png_in, i, &w->error);
  w->encoded = encode(i, &w->error);
}

TEST(ThreadSafety, ConcurrentContextsFromTheFirstCrcOnMatchOneThread) {
  std::vector<Work> concurrent(kThreads), alone(kThreads);
  for (int i = 0; i < kThreads; ++i) concurrent[i].png_in = alone[i].png_in =
      vt::read_file(vt::suite_png(kImages[i]));

  // Nothing in this process has computed a CRC yet: the threads race for the table's
  // construction as well as running side by side.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      run(&concurrent[i], i);
    });
  for (std::thread &t : threads) t.join();

  for (int i = 0; i < kThreads; ++i) run(&alone[i], i);

  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(kImages[i]);
    EXPECT_EQ(alone[i].error, "");
    EXPECT_EQ(concurrent[i].error, "");
    EXPECT_FALSE(alone[i].decoded.empty());
    EXPECT_EQ(concurrent[i].decoded, alone[i].decoded);
    EXPECT_EQ(concurrent[i].encoded, alone[i].encoded);
  }
}

TEST(ThreadSafety, RepeatedRoundsOfConcurrentWork) {
  std::vector<Bytes> files;
  for (const char *name : kImages) files.push_back(vt::read_file(vt::suite_png(name)));
  std::vector<Work> reference(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    reference[i].png_in = files[size_t(i)];
    run(&reference[i], i);
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<Work> work(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each round shifts which thread gets which image, so no pairing is special.
      int k = (i + round) % kThreads;
      work[size_t(i)].png_in = files[size_t(k)];
      threads.emplace_back([&work, i, k] { run(&work[size_t(i)], k); });
    }
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      int k = (i + round) % kThreads;
      EXPECT_EQ(work[size_t(i)].decoded, reference[size_t(k)].decoded) << kImages[k];
      EXPECT_EQ(work[size_t(i)].encoded, reference[size_t(k)].encoded) << kImages[k];
    }
  }
}

}  // namespace
