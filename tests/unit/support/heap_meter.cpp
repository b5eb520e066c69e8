#include "support/heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace lc::test {
namespace {

// relaxed: figures for a test to read afterwards; they order nothing else.
std::atomic<size_t> inUse{0};
std::atomic<size_t> highest{0};

// The block's real size, so that a free takes off exactly what its allocation added.
size_t blockSize(void* p) {
#ifdef _WIN32
  return _msize(p);
#else
  return malloc_usable_size(p);
#endif
}

void* allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  size_t now = inUse.fetch_add(blockSize(p), std::memory_order_relaxed) + blockSize(p);
  size_t top = highest.load(std::memory_order_relaxed);
  while (now > top && !highest.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  inUse.fetch_sub(blockSize(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

HeapMeter::HeapMeter() : base_(inUse.load(std::memory_order_relaxed)) {
  highest.store(base_, std::memory_order_relaxed);
}

size_t HeapMeter::Peak() const {
  size_t top = highest.load(std::memory_order_relaxed);
  return top > base_ ? top - base_ : 0;
}

}  // namespace lc::test

// The replaceable allocation functions of the whole test executable. The aligned forms keep the
// library's own pair, which never passes through these.
void* operator new(std::size_t n) {
  void* p = lc::test::allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return lc::test::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return lc::test::allocate(n); }
void operator delete(void* p) noexcept { lc::test::release(p); }
void operator delete[](void* p) noexcept { lc::test::release(p); }
void operator delete(void* p, std::size_t) noexcept { lc::test::release(p); }
void operator delete[](void* p, std::size_t) noexcept { lc::test::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { lc::test::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { lc::test::release(p); }
