/*
 * Maps zeroed read-write pages with VirtualAlloc, null on failure, and releases them whole by base
 * address.
 */
#include "platform/pages.hpp"

#include <windows.h>

namespace Ulmara::platform {

void* MapPages(size_t bytes) noexcept { return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }

void UnmapPages(void* pages, size_t /*bytes*/) noexcept {
  // MEM_RELEASE demands size zero.
  if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace Ulmara::platform
