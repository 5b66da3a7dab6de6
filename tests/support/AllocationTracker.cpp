/*
 * Counts heap allocations and keeps the largest size asked for, by sending every replaceable
 * global operator new through one counting function that calls malloc, with each operator delete
 * freeing through free to match. The replacements are compiled only when __SANITIZE_ADDRESS__ is
 * undefined; without them the counters stay at zero. The counters are process-wide atomics, read
 * and reset through the kwtest functions.
 */
#include "AllocationTracker.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KW_TRACK_ALLOCATIONS 0
#else
#define KW_TRACK_ALLOCATIONS 1
#endif

namespace {
std::atomic<size_t> gLargest{0};
std::atomic<size_t> gCount{0};

[[maybe_unused]] void* Allocate(size_t n) noexcept {
  gCount.fetch_add(1, std::memory_order_relaxed);
  size_t seen = gLargest.load(std::memory_order_relaxed);
  // The maximum only ever rises: a failed compare-exchange reloads seen with the current value, so
  // if two threads ask for 40 and 100 bytes, 100 remains whichever stores first.
  while (n > seen && !gLargest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {}
  // A zero-byte request still gets a distinct non-null block, as operator new must return one.
  return std::malloc(n ? n : 1);
}
}  // namespace

namespace kwtest {
bool AllocationTracking() { return KW_TRACK_ALLOCATIONS; }
void ResetLargestAllocation() {
  gLargest = 0;
  gCount = 0;
}
size_t LargestAllocation() { return gLargest.load(); }
size_t AllocationCount() { return gCount.load(); }
}  // namespace kwtest

#if KW_TRACK_ALLOCATIONS
// GCC cannot see that these free() calls pair with the malloc() above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif
