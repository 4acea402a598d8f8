// Counts every operator new of the process (calls, and blocks not yet
// deleted), so that a test or benchmark can show how many heap allocations a
// stretch of code made or kept. Include it in exactly one translation unit of
// a program; sanitizer runtimes that define operator new themselves (clang's,
// statically linked) cannot be combined with it.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace ulmara_alloc {
inline std::atomic<unsigned long long> g_newCalls{0};
inline std::atomic<long long> g_liveBlocks{0};
// Out of line, so that the compiler does not pair an inlined free with a
// new expression and warn about a mismatch that is none.
[[gnu::noinline]] inline void ReleaseBlock(void* p) noexcept {
  if (p != nullptr) g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
inline void* NewBlock(std::size_t size) noexcept {
  g_newCalls.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}
}  // namespace ulmara_alloc

void* operator new(std::size_t size) {
  if (void* p = ulmara_alloc::NewBlock(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return ulmara_alloc::NewBlock(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { ulmara_alloc::ReleaseBlock(p); }
void operator delete[](void* p) noexcept { ulmara_alloc::ReleaseBlock(p); }
void operator delete(void* p, std::size_t) noexcept { ulmara_alloc::ReleaseBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { ulmara_alloc::ReleaseBlock(p); }
