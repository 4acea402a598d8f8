// Whole pages taken from the system and given back to it on release. For
// large buffers that must not stay resident once freed: the heap keeps a
// freed block below its own mapping threshold (128 KiB in glibc) in the
// arena of the thread that freed it, so a receive thread that once held a
// large frame would hold its memory for good.
#pragma once

#include <cstddef>

namespace Ulmara::platform {

/// `bytes` of zeroed, readable and writable pages; null when the system has none.
void* MapPages(size_t bytes) noexcept;
/// Gives back what MapPages returned for the same `bytes`; null is ignored.
void UnmapPages(void* pages, size_t bytes) noexcept;

}  // namespace Ulmara::platform
