/*
 * Takes private anonymous memory straight from the kernel and turns mmap's MAP_FAILED into null,
 * so callers test one value.
 */
#include "platform/pages.hpp"

#include <sys/mman.h>

namespace Ulmara::platform {

void* MapPages(size_t bytes) noexcept {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void UnmapPages(void* pages, size_t bytes) noexcept {
  if (pages != nullptr) munmap(pages, bytes);
}

}  // namespace Ulmara::platform
