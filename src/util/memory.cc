#include "util/memory.h"

#include <cstdlib>  // defines __GLIBC__ on the C library that has the calls below

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane::util {

namespace {
// Blocks from this size up are mapped on their own. Well above what requests, log lines and
// listing entries need; well below a result list or an answer chunk buffer of a large run.
constexpr int kMapThreshold = 256 * 1024;
// Heaps shared by all threads: the handler pool's threads share them instead of keeping one
// each; the allocator's own locking is cheap next to what a request does.
constexpr int kHeaps = 2;
}  // namespace

void TuneAllocator() {
#if defined(__GLIBC__)
  // Setting these turns off the library's dynamic threshold adjustment.
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, 2 * kMapThreshold);
  mallopt(M_ARENA_MAX, kHeaps);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quorvane::util
