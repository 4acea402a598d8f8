// Counts every operator new of the benchmark process, so that a benchmark can
// show how many heap allocations its measured loop made. Include it in
// exactly one translation unit of a benchmark program.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace ulmara_bench {
inline std::atomic<unsigned long long> g_newCalls{0};
// Out of line, so that the compiler does not pair an inlined free with a
// new expression and warn about a mismatch that is none.
[[gnu::noinline]] inline void ReleaseBlock(void* p) noexcept { std::free(p); }
}  // namespace ulmara_bench

void* operator new(std::size_t size) {
  ulmara_bench::g_newCalls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ulmara_bench::g_newCalls.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { ulmara_bench::ReleaseBlock(p); }
void operator delete[](void* p) noexcept { ulmara_bench::ReleaseBlock(p); }
void operator delete(void* p, std::size_t) noexcept { ulmara_bench::ReleaseBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { ulmara_bench::ReleaseBlock(p); }
