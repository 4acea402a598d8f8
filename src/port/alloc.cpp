/*
 * Wraps malloc and free, asking an optional hook first whether to refuse a request.
 */
#include "port/alloc.hpp"

#include <atomic>
#include <cstdlib>

namespace Ulmara::Native {
namespace {
std::atomic<tAllocFailHook> g_hook{nullptr};
}

void SetAllocFailHook(tAllocFailHook hook) { g_hook.store(hook, std::memory_order_release); }

void* Allocate(size_t bytes) noexcept {
  tAllocFailHook hook = g_hook.load(std::memory_order_acquire);
  if (hook != nullptr && hook(bytes)) return nullptr;
  // malloc(0) may return null, which callers would take for a failure.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void Release(void* p) noexcept { std::free(p); }

}  // namespace Ulmara::Native
