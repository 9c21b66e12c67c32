/*
 * Replaces the global operator new and delete forms with malloc-based versions that count the
 * throwing allocations made on the calling thread while counting is on. The counters are
 * thread_local, so work on other threads never adds to a test's count. The nothrow forms call
 * malloc directly and are not counted. Every delete form frees with std::free.
 */
#include "support/alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool tCounting = false;
thread_local size_t tAllocs = 0;

void* Alloc(size_t n) {
  if (tCounting) ++tAllocs;
  // malloc(0) may return null, so zero is raised to 1 to keep operator new from reporting failure
  // for an empty request.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* AllocAligned(size_t n, std::align_val_t a) {
  if (tCounting) ++tAllocs;
  size_t al = static_cast<size_t>(a);
  // aligned_alloc needs a size that is a multiple of the alignment. With n = 10 and alignment 16:
  // (10 + 15) / 16 * 16 = 16.
  void* p = std::aligned_alloc(al, (n + al - 1) / al * al);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

namespace sltest {
void StartCountingAllocs() {
  // The count is reset before the flag is set, so a run never includes allocations from an earlier
  // run.
  tAllocs = 0;
  tCounting = true;
}
size_t StopCountingAllocs() {
  tCounting = false;
  return tAllocs;
}
size_t CountedAllocs() { return tAllocs; }
}  // namespace sltest

void* operator new(size_t n) { return Alloc(n); }
void* operator new[](size_t n) { return Alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new(size_t n, std::align_val_t a) { return AllocAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return AllocAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
