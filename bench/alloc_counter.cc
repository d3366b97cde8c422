/*
 * Replaces the global new and delete operators with versions over malloc and posix_memalign that
 * keep a running byte total and its high-water mark. Allocations pass through Counted() and frees
 * through Release(). Both ask malloc_usable_size() for the block's size, so what is added on
 * allocation is what is subtracted on release, with no header stored beside the block.
 */
#include "bench/alloc_counter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

size_t g_live = 0;
size_t g_peak = 0;
bool g_counting = true;

// Null passes through uncounted, so the nothrow operators can return it as it is and Allocate()
// can turn it into bad_alloc.
void *Counted(void *memory) {
  if (memory == nullptr || !g_counting) return memory;
  g_live += malloc_usable_size(memory);
  if (g_live > g_peak) g_peak = g_live;
  return memory;
}

void *Allocate(size_t size) {
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  void *memory = Counted(std::malloc(size == 0 ? 1 : size));
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void *AllocateAligned(size_t size, std::align_val_t alignment) {
  void *memory = nullptr;
  const size_t align = static_cast<size_t>(alignment);
  // posix_memalign() rejects alignments below the size of a pointer: with 8-byte pointers, a
  // request for 4 is raised to 8.
  if (posix_memalign(&memory, align < sizeof(void *) ? sizeof(void *) : align,
                     size == 0 ? 1 : size) != 0) {
    throw std::bad_alloc();
  }
  return Counted(memory);
}

void Release(void *memory) {
  if (memory == nullptr) return;
  // The size must be read before free(), while the block is still valid.
  if (g_counting) g_live -= malloc_usable_size(memory);
  std::free(memory);
}

}  // namespace

namespace vemra_bench {

size_t LiveBytes() { return g_live; }
size_t PeakBytes() { return g_peak; }
void ResetPeak() { g_peak = g_live; }
void StopCounting() { g_counting = false; }

}  // namespace vemra_bench

void *operator new(size_t size) { return Allocate(size); }
void *operator new[](size_t size) { return Allocate(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return Counted(std::malloc(size == 0 ? 1 : size));
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return Counted(std::malloc(size == 0 ? 1 : size));
}
void *operator new(size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}
void *operator new[](size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}

void operator delete(void *memory) noexcept { Release(memory); }
void operator delete[](void *memory) noexcept { Release(memory); }
void operator delete(void *memory, size_t) noexcept { Release(memory); }
void operator delete[](void *memory, size_t) noexcept { Release(memory); }
void operator delete(void *memory, const std::nothrow_t &) noexcept { Release(memory); }
void operator delete[](void *memory, const std::nothrow_t &) noexcept { Release(memory); }
void operator delete(void *memory, std::align_val_t) noexcept { Release(memory); }
void operator delete[](void *memory, std::align_val_t) noexcept { Release(memory); }
void operator delete(void *memory, size_t, std::align_val_t) noexcept { Release(memory); }
void operator delete[](void *memory, size_t, std::align_val_t) noexcept { Release(memory); }
