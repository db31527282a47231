// Tests of the library core: CRC, signature, integers, errors and warnings, allocators,
// description records, byte transfer, and read-context creation and release.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "internal.h"
#include "kernel_test_support.h"
#include "test_support.h"

namespace {

// Returns the finished CRC of a C string without its terminating null. The context's crc field
// holds the running register, so the final inversion that PNG's CRC calls for is done here by the
// caller and not by png_calculate_crc.
uint32_t crc_of(const char *text) {
  png_struct ctx{};
  png_reset_crc(&ctx);
  png_calculate_crc(&ctx, reinterpret_cast<const uint8_t *>(text), uint32_t(std::strlen(text)));
  return ~ctx.crc;
}

TEST(Crc, KnownValues) {
  // An IEND chunk has no data and a chunk's CRC covers its type and data, so this is the CRC at
  // the end of a PNG file.
  EXPECT_EQ(crc_of("IEND"), 0xAE426082u);
  EXPECT_EQ(crc_of("abc"), 0x352441C2u);
  // No bytes leave the register at its reset value of all ones, whose inverse is 0.
  EXPECT_EQ(crc_of(""), 0u);
}

// Every path of the CRC (the table loop, carry-less folding four and eight blocks wide) against
// zlib: at every level the processor offers, every length up to past several folding steps and
// odd large ones, at many alignments, starting from fresh and from running values.
TEST(Crc, MatchesZlibAtEveryLevelLengthAndAlignment) {
  std::mt19937 rng(7);
  // The 64 spare bytes keep each start and length inside the buffer: 70000 bytes are read from
  // start 1 at the latest, and start 63 goes with at most 1025 bytes.
  vt::Bytes data(70000 + 64);
  for (auto &b : data) b = uint8_t(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 700; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 1025u, 4095u, 8192u, 8199u, 32768u + 5, 70000u})
    lengths.push_back(n);
  std::vector<size_t> starts;
  for (size_t a = 0; a <= 16; ++a) starts.push_back(a);
  starts.push_back(31);
  starts.push_back(63);
  for (int level = vorlix::kSimdScalar; level <= vorlix::simd_supported(); ++level) {
    kt::LevelCap cap(level);
    for (size_t len : lengths) {
      for (size_t start : starts) {
        // Lengths from 4095 up run from starts 0 and 1 alone, while those up to 1025 run from all
        // 19 starts.
        if (len > 1100 && start > 1) continue;
        uint32_t seed = start == 3 ? 0x12345678u : 0;  // a running value from earlier data
        // crc_update takes and returns the raw register, while zlib's crc32 inverts on the way in
        // and out. The two inversions here make them comparable: seed 0 enters as 0xffffffff, the
        // same state png_reset_crc gives.
        uint32_t ours = ~vorlix::crc_update(~seed, data.data() + start, len);
        uint32_t ref = uint32_t(crc32(seed, data.data() + start, uInt(len)));
        ASSERT_EQ(ours, ref) << kt::level_name(level) << " start " << start << " len " << len;
      }
    }
    // All ones, where a fold that dropped a carry-less product's top bit would show.
    vt::Bytes ones(1000, 0xff);
    ASSERT_EQ(~vorlix::crc_update(0xffffffffu, ones.data(), ones.size()),
              uint32_t(crc32(0, ones.data(), uInt(ones.size()))))
        << kt::level_name(level);
  }
}

TEST(Crc, RunningValueContinuesAcrossCalls) {
  // Feeding "IE" and then "ND" must give the CRC of "IEND", which holds only if the register is
  // kept uninverted between calls.
  png_struct ctx{};
  png_reset_crc(&ctx);
  const uint8_t ie[] = {'I', 'E'}, nd[] = {'N', 'D'};
  png_calculate_crc(&ctx, ie, 2);
  png_calculate_crc(&ctx, nd, 2);
  EXPECT_EQ(~ctx.crc, 0xAE426082u);
}

TEST(Crc, ManyThreadsComputingTheirFirstCrcAgree) {
  // Sized before the threads start and not resized while they run, since each thread writes its
  // own element without a lock. The contexts are local to crc_of, so the threads share nothing of
  // the test's but this vector.
  std::vector<uint32_t> results(16);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&results, t] { results[t] = crc_of("IEND"); });
  for (auto &th : threads) th.join();
  for (uint32_t r : results) EXPECT_EQ(r, 0xAE426082u);
}

TEST(Signature, Prefixes) {
  // The twelve zeros after the signature make a count of 20 readable and show that bytes past the
  // eighth do not affect the answer.
  const uint8_t good[20] = {137, 80, 78, 71, 13, 10, 26, 10};
  // What the signature becomes when a line feed is rewritten as carriage return and line feed. The
  // first five bytes still match and the sixth is 13 where 10 belongs, so counts 4 and 5 pass and
  // 6 and 8 fail.
  const uint8_t ascii[8] = {137, 80, 78, 71, 13, 13, 10, 26};
  struct Case {
    const uint8_t *bytes;
    int32_t count;
    int expected;
  } cases[] = {{good, 8, 1},  {good, 20, 1}, {good, 0, 0},  {good, -3, 0},
               {ascii, 4, 1}, {ascii, 8, 0}, {ascii, 5, 1}, {ascii, 6, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(png_check_sig(c.bytes, c.count), c.expected) << "count " << c.count;
}

TEST(Integers, BigEndianRoundTrip) {
  const uint8_t thirteen[4] = {0, 0, 0, 0x0d}, all[4] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(png_get_uint_32(thirteen), 13u);
  EXPECT_EQ(png_get_uint_32(all), 4294967295u);
  uint8_t buf[4];
  png_save_uint_32(buf, 0x01020304u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  png_save_uint_16(buf, 0x12345u);  // only the low 16 bits
  EXPECT_EQ(buf[0], 0x23);
  EXPECT_EQ(buf[1], 0x45);
  EXPECT_EQ(png_get_uint_16(buf), 0x2345);
}

// A fresh context record for tests that only need the error hooks and the jump buffer.
struct RawContext {
  // Type 1 is the context record and type 2 the description record. The record comes zero-filled,
  // so no hooks are set until a test sets them.
  png_struct *png = static_cast<png_struct *>(png_create_struct(1));
  // Releases the record alone; a test that allocates through the context must free those blocks
  // itself.
  ~RawContext() { png_destroy_struct(png); }
};

// Has no jump of its own, unlike an application handler that leaves through longjmp, so the
// library has to make the jump after it.
void returning_error_fn(png_struct *png_ptr, const char *message) {
  vt::record_error(png_ptr, message);
}

TEST(Errors, ErrorFunctionThatReturnsStillJumpsWithOne) {
  RawContext ctx;
  vt::Messages msgs;
  png_set_error_fn(ctx.png, &msgs, returning_error_fn, nullptr);
  testing::internal::CaptureStderr();
  // Yields 0 on the direct call and the jump's value on the second return, so png_error runs once
  // and the code below sees 1.
  int value = setjmp(ctx.png->jmpbuf);
  if (value == 0) png_error(ctx.png, "boom");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(value, 1);
  EXPECT_EQ(msgs.errors, std::vector<std::string>{"boom"});
  // Once the handler has returned, the built-in error output speaks as well, so the message
  // arrives both in msgs and on stderr.
  EXPECT_EQ(err, "vorlix error: boom\n");
}

TEST(Errors, WarningsWithAndWithoutHandler) {
  RawContext ctx;
  vt::Messages msgs;
  png_set_error_fn(ctx.png, &msgs, nullptr, vt::record_warning);
  testing::internal::CaptureStderr();
  png_warning(ctx.png, "careful");
  // A warning handler replaces the built-in output, whereas an error handler that returns is
  // followed by it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(msgs.warnings, std::vector<std::string>{"careful"});

  png_set_error_fn(ctx.png, nullptr, nullptr, nullptr);  // back to the built-in output
  testing::internal::CaptureStderr();
  png_warning(ctx.png, "careful");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vorlix warning: careful\n");
  EXPECT_EQ(png_get_error_ptr(ctx.png), nullptr);
}

TEST(Memory, EdgeCases) {
  RawContext ctx;
  // No jump buffer has been set in this test, so the refusals below must come back as null and not
  // as fatal errors.
  EXPECT_EQ(png_malloc(ctx.png, 0), nullptr);
  EXPECT_EQ(png_large_malloc(ctx.png, 0), nullptr);
  EXPECT_EQ(png_malloc(nullptr, 16), nullptr);

  void *block = png_large_malloc(ctx.png, 16);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5a, 16);
  EXPECT_EQ(png_realloc(ctx.png, block, 32, 0), nullptr);  // count 0: untouched
  EXPECT_EQ(png_realloc(ctx.png, block, 0, 16), nullptr);
  EXPECT_EQ(png_realloc(nullptr, block, 32, 16), nullptr);
  // The last byte of the 16 still holds the pattern, so the three refused calls neither moved nor
  // freed the block.
  EXPECT_EQ(static_cast<uint8_t *>(block)[15], 0x5a);
  // Grows the block to 64 bytes and carries over the 16 old ones, the last of which is checked
  // below.
  block = png_realloc(ctx.png, block, 64, 16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(static_cast<uint8_t *>(block)[15], 0x5a);
  png_free(nullptr, block);  // no context: nothing released (the block is freed just below)
  png_free(ctx.png, block);  // malloc'd by one function, freed by the other
  png_large_free(ctx.png, nullptr);

  EXPECT_EQ(png_create_struct(3), nullptr);
  EXPECT_EQ(png_create_struct(0), nullptr);
  for (int32_t type : {1, 2}) {
    size_t size = type == 1 ? sizeof(png_struct) : sizeof(png_info);
    auto *rec = static_cast<uint8_t *>(png_create_struct(type));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(std::count(rec, rec + size, 0), ptrdiff_t(size));
    png_destroy_struct(rec);
  }
  png_destroy_struct(nullptr);
}

TEST(Memory, ZallocIsZeroFilledAndFailuresAreFatal) {
  RawContext ctx;
  auto *block = static_cast<uint8_t *>(png_zalloc(ctx.png, 1000, 300));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::count(block, block + 300000, 0), 300000);
  png_zfree(ctx.png, block);

  vt::Messages msgs;
  png_set_error_fn(ctx.png, &msgs, returning_error_fn, nullptr);
  testing::internal::CaptureStderr();
  // The product is 0x100010000, which does not fit in 32 bits. Cut to 32 bits it would be 0x10000,
  // a small block that could be allocated, so the overflow itself has to be caught.
  bool returned = vt::guarded(ctx.png, [&] { png_zalloc(ctx.png, 0x10000, 0x10001); });
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(returned);
  EXPECT_EQ(msgs.errors, std::vector<std::string>{"Out of Memory"});
}

TEST(InfoRecord, CreateMarksContextAndInitForgets) {
  RawContext ctx;
  png_info *info = png_create_info_struct(ctx.png);
  ASSERT_NE(info, nullptr);
  // The mark is kept in the context, not in the new description record.
  EXPECT_TRUE(ctx.png->owned_buffers & PNG_INFO_CREATED);
  png_text entry{};
  info->text = &entry;  // not owned: init only forgets it
  info->num_text = 1;
  png_info_init(info);
  EXPECT_EQ(info->text, nullptr);
  EXPECT_EQ(info->num_text, 0);
  png_destroy_struct(info);
}

TEST(ReadContext, VersionOutcomes) {
  struct Case {
    const char *version;
    bool created;
    const char *warning;
    const char *error;
  } cases[] = {
      {"0.89", true, nullptr, nullptr},
      {"0.8", true, "Different vorlix versions", nullptr},
      {"0.89.1", true, "Different vorlix versions", nullptr},
      {"1.0", false, nullptr, "Incompatible vorlix versions"},
      {nullptr, false, nullptr, "Incompatible vorlix versions"},
  };
  for (const auto &c : cases) {
    vt::Messages msgs;
    testing::internal::CaptureStderr();
    // The caller has no jump buffer yet at this point, so a refused version must be reported
    // through the handler and a null result, without a jump.
    png_struct *png =
        png_create_read_struct(c.version, &msgs, returning_error_fn, vt::record_warning);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(png != nullptr, c.created) << (c.version ? c.version : "null");
    EXPECT_EQ(msgs.warnings.size(), c.warning ? 1u : 0u);
    // EXPECT_EQ does not stop the test, so the vector may still be empty here and must not be
    // indexed unchecked.
    if (c.warning && !msgs.warnings.empty()) {
      EXPECT_EQ(msgs.warnings[0], c.warning);
    }
    EXPECT_EQ(msgs.errors.size(), c.error ? 1u : 0u);
    if (c.error && !msgs.errors.empty()) {
      EXPECT_EQ(msgs.errors[0], c.error);
    }
    if (png) {
      EXPECT_EQ(png->zbuf_size, 8192u);
      EXPECT_NE(png->zbuf, nullptr);
      EXPECT_EQ(png->zstream, nullptr);  // the library inflates without zlib
      EXPECT_NE(png->read_data_fn, nullptr);
      EXPECT_EQ(png->write_data_fn, nullptr);
      EXPECT_TRUE(png->owned_buffers & PNG_STRUCT_CREATED);
      png_destroy_read_struct(&png, nullptr, nullptr);
      EXPECT_EQ(png, nullptr);
    }
  }
}

TEST(ReadContext, DestroyKeepsHooksAndInitClearsThem) {
  vt::Messages msgs;
  png_struct *png =
      png_create_read_struct(PNG_VORLIX_VER_STRING, &msgs, nullptr, vt::record_warning);
  ASSERT_NE(png, nullptr);
  // Releases what the context holds but keeps the record itself, which is why its fields can be
  // read afterwards.
  png_read_destroy(png, nullptr, nullptr);
  EXPECT_EQ(png->error_ptr, &msgs);
  EXPECT_EQ(png->warning_fn, vt::record_warning);
  EXPECT_EQ(png->zbuf, nullptr);
  EXPECT_EQ(png->zstream, nullptr);
  png_read_destroy(png, nullptr, nullptr);  // a second destroy is harmless

  bool ok = vt::guarded(png, [&] { png_read_init(png); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(png->error_ptr, nullptr);
  EXPECT_EQ(png->warning_fn, nullptr);
  EXPECT_EQ(png->zbuf_size, 8192u);
  EXPECT_NE(png->zbuf, nullptr);
  EXPECT_NE(vorlix::state(png), nullptr);
  // The mark is set by png_create_read_struct; initialising an existing record leaves it clear.
  EXPECT_FALSE(png->owned_buffers & PNG_STRUCT_CREATED);
  png_destroy_read_struct(&png, nullptr, nullptr);
}

TEST(ReadContext, DestroyReleasesRecordsAndClearsPointers) {
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  png_info *info = png_create_info_struct(png);
  png_info *end = png_create_info_struct(png);
  // Text entries belong to the record: one allocation holds keyword and text.
  info->text = static_cast<png_text *>(png_large_malloc(png, 16 * sizeof(png_text)));
  info->max_text = 16;
  // Only entry 0 is filled in, so the count must be 1 although there is room for 16.
  info->num_text = 1;
  info->text[0].key = static_cast<char *>(png_large_malloc(png, 8));
  png_destroy_read_struct(&png, &info, &end);
  EXPECT_EQ(png, nullptr);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(end, nullptr);

  // Missing context: the records are still released, nothing is read through null.
  png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  info = png_create_info_struct(png);
  info->text = static_cast<png_text *>(png_large_malloc(png, sizeof(png_text)));
  info->num_text = 1;
  info->text[0].key = static_cast<char *>(png_large_malloc(png, 8));
  png_struct *none = nullptr;
  // png_free does nothing without a context, so the release of info and its text must not depend
  // on one. The real context stays alive in png and is destroyed separately.
  png_destroy_read_struct(&none, &info, nullptr);
  EXPECT_EQ(info, nullptr);
  png_destroy_read_struct(&png, nullptr, nullptr);
}

TEST(ByteTransfer, FunctionsAndPointers) {
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  int marker = 0;
  // A null function selects the built-in reader, while the pointer is stored as given.
  png_set_read_fn(png, &marker, nullptr);
  EXPECT_NE(png->read_data_fn, nullptr);  // built-in, not null
  EXPECT_EQ(png_get_io_ptr(png), &marker);
  EXPECT_EQ(png_get_progressive_ptr(png), &marker);

  vt::MemSource src{{1, 2, 3}};
  vt::attach_source(png, &src);
  uint8_t buf[3] = {};
  ASSERT_TRUE(vt::guarded(png, [&] { png_read_data(png, buf, 3); }));
  EXPECT_EQ(buf[2], 3);

  // A write function installed on a read context removes the reader.
  vt::Messages msgs;
  png_set_error_fn(png, &msgs, returning_error_fn, nullptr);
  // Null arguments are enough: installing the write side clears the read function even when no
  // function is passed.
  png_set_write_fn(png, nullptr, nullptr, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vt::guarded(png, [&] { png_read_data(png, buf, 1); }));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(msgs.errors, std::vector<std::string>{"Call to NULL read function"});
  png_destroy_read_struct(&png, nullptr, nullptr);
}

TEST(ByteTransfer, StandardStreamShortReadIsAnError) {
  png_struct *png = png_create_read_struct(PNG_VORLIX_VER_STRING, nullptr, nullptr, nullptr);
  vt::Messages msgs;
  png_set_error_fn(png, &msgs, returning_error_fn, nullptr);
  FILE *fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  fputs("ab", fp);
  // C requires a repositioning call between writing to a stream and reading from it. Two bytes are
  // then available for the four requested.
  rewind(fp);
  png_init_io(png, fp);
  uint8_t buf[4];
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vt::guarded(png, [&] { png_read_data(png, buf, 4); }));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(msgs.errors, std::vector<std::string>{"Read Error"});
  fclose(fp);
  png_destroy_read_struct(&png, nullptr, nullptr);
}

}  // namespace
