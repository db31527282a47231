// pngmem.cpp: the library's allocators and the record allocator.
//
// png_malloc and png_large_malloc draw on the same heap, so a block from either may be released
// by either free function.
#include <cstdlib>
#include <cstring>

#include "../internal.h"

namespace {

// Each thread has its own probe, so counting or refusing allocations on one thread does not
// disturb another. Null means nothing is watched.
thread_local vorlix::AllocProbe *t_probe = nullptr;

void *allocate(png_struct *png_ptr, uint32_t size) {
  // A zero size yields null without raising an error, so callers cannot read null as exhausted
  // memory.
  if (png_ptr == nullptr || size == 0) return nullptr;
  vorlix::AllocProbe *probe = t_probe;
  // The count rises before the comparison, so refuse_at = 1 refuses the first request. png_error
  // jumps away, which leaves live untouched for a refused block.
  if (probe != nullptr && ++probe->count == probe->refuse_at) png_error(png_ptr, "Out of Memory");
  void *block = std::malloc(size);
  if (block == nullptr) png_error(png_ptr, "Out of Memory");
  if (probe != nullptr) {
    probe->live++;
    if (probe->fill >= 0) std::memset(block, probe->fill, size);
  }
  return block;
}

void release(png_struct *png_ptr, void *ptr) {
  if (png_ptr == nullptr || ptr == nullptr) return;
  // Counts any block released while a probe is installed, including one allocated before it was.
  if (t_probe != nullptr) t_probe->live--;
  std::free(ptr);
}

}  // namespace

// Hands back the earlier probe so that a caller can reinstall it afterwards; passing null stops
// the watching.
vorlix::AllocProbe *vorlix::watch_allocations(AllocProbe *probe) {
  AllocProbe *previous = t_probe;
  t_probe = probe;
  return previous;
}

// Growing counts as a request that can be refused, but live stays the same because one block
// replaces another. Only the added tail is filled, so size must not be below old_size.
void *vorlix::grow_block(png_struct *png_ptr, void *ptr, uint32_t old_size, uint32_t size) {
  if (ptr == nullptr) return allocate(png_ptr, size);
  vorlix::AllocProbe *probe = t_probe;
  if (probe != nullptr && ++probe->count == probe->refuse_at) png_error(png_ptr, "Out of Memory");
  void *block = std::realloc(ptr, size);
  if (block == nullptr) png_error(png_ptr, "Out of Memory");
  if (probe != nullptr && probe->fill >= 0)
    std::memset(static_cast<uint8_t *>(block) + old_size, probe->fill, size - old_size);
  return block;
}

// Makes room for `more` bytes and returns where they go, leaving b->size for the caller to
// advance. With size 60, capacity 64, more 10 and first 64, capacity doubles to 128; a limit of
// 100 would cut that to 100. A later growth may move the block and invalidate the pointer.
uint8_t *vorlix::reserve(png_struct *png_ptr, GrowBuffer *b, uint64_t more, uint64_t first,
                         uint64_t limit) {
  // Sizes are narrowed to 32 bits for grow_block, so the limit must fit as well.
  if (limit > kMaxU32) limit = kMaxU32;
  const uint64_t needed = b->size + more;
  if (needed > limit) return nullptr;
  if (needed > b->capacity) {
    uint64_t capacity = b->capacity * 2 > first ? b->capacity * 2 : first;
    if (capacity < needed) capacity = needed;
    if (capacity > limit) capacity = limit;
    b->data = static_cast<uint8_t *>(
        grow_block(png_ptr, b->data, uint32_t(b->capacity), uint32_t(capacity)));
    // Stored only after grow_block returns: if it jumps out through png_error, the buffer still
    // describes its old, valid block.
    b->capacity = capacity;
  }
  return b->data + b->size;
}

bool vorlix::append(png_struct *png_ptr, GrowBuffer *b, const uint8_t *bytes, uint64_t n,
                    uint64_t limit) {
  uint8_t *to = reserve(png_ptr, b, n, 64, limit);
  if (to == nullptr) return false;
  if (n != 0) std::memcpy(to, bytes, size_t(n));
  b->size += n;
  return true;
}

void vorlix::release_buffer(png_struct *png_ptr, GrowBuffer *b) {
  release(png_ptr, b->data);
  *b = GrowBuffer{};
}

// Ownership passes to the caller, and the emptied buffer can no longer release the block.
uint8_t *vorlix::take_buffer(GrowBuffer *b) {
  uint8_t *data = b->data;
  *b = GrowBuffer{};
  return data;
}

VORLIX_API void *png_malloc(png_struct *png_ptr, uint32_t size) { return allocate(png_ptr, size); }

VORLIX_API void *png_large_malloc(png_struct *png_ptr, uint32_t size) {
  return allocate(png_ptr, size);
}

// old_size is only tested for zero. Calls here bypass the probe, and a zero size returns null
// while the old block stays allocated.
VORLIX_API void *png_realloc(png_struct *png_ptr, void *ptr, uint32_t size, uint32_t old_size) {
  if (png_ptr == nullptr || old_size == 0 || ptr == nullptr || size == 0) return nullptr;
  void *block = std::realloc(ptr, size);
  if (block == nullptr) png_error(png_ptr, "Out of Memory 7");
  return block;
}

VORLIX_API void png_free(png_struct *png_ptr, void *ptr) { release(png_ptr, ptr); }

VORLIX_API void png_large_free(png_struct *png_ptr, void *ptr) { release(png_ptr, ptr); }

// Uses malloc directly because no context exists yet to report an error through; failure is a null
// return. The probe does not see these records, so they go back through png_destroy_struct.
VORLIX_API void *png_create_struct(int32_t type) {
  size_t size;
  if (type == 1)
    size = sizeof(png_struct);
  else if (type == 2)
    size = sizeof(png_info);
  else
    return nullptr;
  void *record = std::malloc(size);
  if (record == nullptr) return nullptr;
  std::memset(record, 0, size);
  return record;
}

VORLIX_API void png_destroy_struct(void *struct_ptr) { std::free(struct_ptr); }
