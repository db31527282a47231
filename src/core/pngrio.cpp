// pngrio.cpp: the byte source of a read context (built-in standard stream or the caller's), and
// the bytes png_read_image read ahead, handed back before the source is read again.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "../internal.h"

namespace {

void png_stdio_read(png_struct *png_ptr, uint8_t *data, uint32_t length) {
  auto *fp = static_cast<FILE *>(png_ptr->io_ptr);
  if (fp == nullptr || std::fread(data, 1, length, fp) != length) png_error(png_ptr, "Read Error");
}

vorlix::ReadAhead *read_ahead(const png_struct *png_ptr) {
  return reinterpret_cast<vorlix::ReadAhead *>(png_ptr->save_buffer_ptr);
}

// The source's failure, reported as the source reported it: its message, or the bare jump of a
// source that jumped without one.
[[noreturn]] void raise_kept_failure(png_struct *png_ptr, const vorlix::ReadAhead *ra) {
  if (ra->failure != nullptr) png_error(png_ptr, ra->failure);
  std::longjmp(png_ptr->jmpbuf, ra->jump_value);
}

// Copies up to `length` read-ahead bytes into `data`; returns how many.
uint32_t hand_back(vorlix::ReadAhead *ra, uint8_t *data, uint32_t length) {
  uint32_t done = 0;
  while (done < length && ra->seam < ra->seam_count) {
    const vorlix::ReadSeam &s = ra->seams[ra->seam];
    uint64_t n;
    if (ra->data_pos < s.data_end) {
      n = s.data_end - ra->data_pos;
      if (n > length - done) n = length - done;
      std::memcpy(data + done, ra->data + ra->data_pos, size_t(n));
      ra->data_pos += n;
    } else if (ra->seam_pos < s.count) {
      n = uint64_t(s.count - ra->seam_pos);
      if (n > length - done) n = length - done;
      std::memcpy(data + done, s.bytes + ra->seam_pos, size_t(n));
      ra->seam_pos = uint8_t(ra->seam_pos + n);
    } else {
      ++ra->seam;
      ra->seam_pos = 0;
      continue;
    }
    done += uint32_t(n);
  }
  return done;
}

bool used_up(const vorlix::ReadAhead *ra) {
  if (ra->seam_count == 0) return true;
  const vorlix::ReadSeam &last = ra->seams[ra->seam_count - 1];
  return ra->seam >= ra->seam_count ||
         (ra->seam == ra->seam_count - 1 && ra->data_pos == last.data_end &&
          ra->seam_pos == last.count);
}

// The read being made with its failure kept: the caller's error function and jump buffer are set
// aside for it, so that a failing source reaches this file instead of the caller.
struct Capture {
  const char *message;
  bool reported;
};
thread_local Capture *t_capture = nullptr;

void capture_error(png_struct *png_ptr, const char *message) {
  t_capture->message = message;
  t_capture->reported = true;
  std::longjmp(png_ptr->jmpbuf, 1);
}

}  // namespace

VORLIX_API void png_read_data(png_struct *png_ptr, uint8_t *data, uint32_t length) {
  vorlix::ReadAhead *ra = read_ahead(png_ptr);
  if (ra != nullptr && !ra->gathering) {
    const uint32_t n = hand_back(ra, data, length);
    if (n < length && ra->failed) raise_kept_failure(png_ptr, ra);
    if (used_up(ra) && !ra->failed) vorlix::release_read_ahead(png_ptr);
    data += n;
    length -= n;
    if (length == 0) return;
  }
  if (png_ptr->read_data_fn == nullptr) png_error(png_ptr, "Call to NULL read function");
  png_ptr->read_data_fn(png_ptr, data, length);
}

bool vorlix::read_and_keep_failure(png_struct *png_ptr, ReadAhead *ra, uint8_t *data,
                                   uint32_t length) {
  jmp_buf saved;
  std::memcpy(saved, png_ptr->jmpbuf, sizeof(jmp_buf));
  const png_error_ptr error_fn = png_ptr->error_fn;
  Capture capture{nullptr, false};
  Capture *const outer = t_capture;
  t_capture = &capture;
  png_ptr->error_fn = capture_error;
  const int jumped = setjmp(png_ptr->jmpbuf);
  if (jumped == 0) png_read_data(png_ptr, data, length);
  std::memcpy(png_ptr->jmpbuf, saved, sizeof(jmp_buf));
  png_ptr->error_fn = error_fn;
  t_capture = outer;
  if (jumped == 0) return true;

  ra->failed = true;
  ra->jump_value = jumped;
  if (capture.reported) {
    const char *message = capture.message != nullptr ? capture.message : "";
    const size_t size = std::strlen(message) + 1;
    ra->failure = static_cast<char *>(png_malloc(png_ptr, uint32_t(size)));
    std::memcpy(ra->failure, message, size);
  }
  return false;
}

void vorlix::set_read_ahead(png_struct *png_ptr, ReadAhead *ra) {
  png_ptr->save_buffer_ptr = reinterpret_cast<uint8_t *>(ra);
}

void vorlix::release_read_ahead(png_struct *png_ptr) {
  ReadAhead *ra = read_ahead(png_ptr);
  if (ra == nullptr) return;
  png_ptr->save_buffer_ptr = nullptr;
  png_large_free(png_ptr, ra->data);
  png_large_free(png_ptr, ra->seams);
  png_free(png_ptr, ra->failure);
  png_free(png_ptr, ra);
}

VORLIX_API void png_set_read_fn(png_struct *png_ptr, void *io_ptr, png_rw_ptr read_data_fn) {
  png_ptr->io_ptr = io_ptr;
  png_ptr->read_data_fn = read_data_fn != nullptr ? read_data_fn : png_stdio_read;
  png_ptr->write_data_fn = nullptr;
  png_ptr->flush_fn = nullptr;
}

VORLIX_API void *png_get_io_ptr(png_struct *png_ptr) { return png_ptr->io_ptr; }

VORLIX_API void *png_get_progressive_ptr(png_struct *png_ptr) { return png_ptr->io_ptr; }
