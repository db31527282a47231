// pngmem.cpp: the library's allocators and the record allocator.
//
// png_malloc and png_large_malloc draw on the same heap, so a block from either may be released
// by either free function.
#include <cstdlib>
#include <cstring>

#include "../internal.h"

namespace {

// Wraps the C heap so that a failed allocation ends in png_error's long jump, while a null context
// or zero size yields null. A probe installed by watch_allocations sees only its own thread's
// requests; it counts them, can refuse a chosen one and can fill new bytes. Record creation takes
// no context to report through, so it returns null on failure.
thread_local vorlix::AllocProbe *t_probe = nullptr;

void *allocate(png_struct *png_ptr, uint32_t size) {
  if (png_ptr == nullptr || size == 0) return nullptr;
  vorlix::AllocProbe *probe = t_probe;
  // Counting starts before the comparison: from count 0, refuse_at 3 passes two requests and
  // raises on the third, before any memory is taken.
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
  if (t_probe != nullptr) t_probe->live--;
  std::free(ptr);
}

}  // namespace

vorlix::AllocProbe *vorlix::watch_allocations(AllocProbe *probe) {
  AllocProbe *previous = t_probe;
  t_probe = probe;
  return previous;
}

// Needs size >= old_size, because the fill length is an unsigned difference: growing 100 to 160
// fills 60 bytes from offset 100. On failure the old block stays valid and still belongs to the
// caller. The live count is unchanged, as one block replaces another.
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

// A failed shrink is harmless, since the original block is still large enough and is returned.
void *vorlix::shrink_block(void *ptr, uint32_t size) {
  if (ptr == nullptr || size == 0) return ptr;
  void *block = std::realloc(ptr, size);
  return block != nullptr ? block : ptr;
}

VORLIX_API void *png_malloc(png_struct *png_ptr, uint32_t size) { return allocate(png_ptr, size); }

VORLIX_API void *png_large_malloc(png_struct *png_ptr, uint32_t size) {
  return allocate(png_ptr, size);
}

VORLIX_API void *png_realloc(png_struct *png_ptr, void *ptr, uint32_t size, uint32_t old_size) {
  if (png_ptr == nullptr || old_size == 0 || ptr == nullptr || size == 0) return nullptr;
  void *block = std::realloc(ptr, size);
  if (block == nullptr) png_error(png_ptr, "Out of Memory 7");
  return block;
}

VORLIX_API void png_free(png_struct *png_ptr, void *ptr) { release(png_ptr, ptr); }

VORLIX_API void png_large_free(png_struct *png_ptr, void *ptr) { release(png_ptr, ptr); }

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
  // Zeroed pointers let create_context's failure path free zbuf and zstream even if setup never
  // assigned them.
  std::memset(record, 0, size);
  return record;
}

VORLIX_API void png_destroy_struct(void *struct_ptr) { std::free(struct_ptr); }
