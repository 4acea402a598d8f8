// What a handle is on POSIX systems: a file descriptor. For the POSIX files
// of src/platform only; the Windows files keep an object table instead.
#pragma once

#include <sys/types.h>

#include "platform/io.hpp"

namespace Ulmara::platform {

inline int Fd(tHandle h) { return static_cast<int>(h.Raw()); }

/// The outcome of a read or write call: its count, or the thread's error.
inline tIoResult Result(ssize_t n) {
  if (n >= 0) return tIoResult{static_cast<size_t>(n), {}};
  return tIoResult{0, LastError()};
}

}  // namespace Ulmara::platform
