// Heap use of the native layer: plain allocation that reports failure by a
// null pointer instead of throwing, with a seam through which tests make a
// chosen allocation fail.
#pragma once

#include <cstddef>

namespace Ulmara::Native {

/// Returns true to make the allocation of `bytes` fail. Tests only.
using tAllocFailHook = bool (*)(size_t bytes);
void SetAllocFailHook(tAllocFailHook hook);

/// Null when the allocation fails (or the hook refuses it).
void* Allocate(size_t bytes) noexcept;
void Release(void* p) noexcept;

}  // namespace Ulmara::Native
