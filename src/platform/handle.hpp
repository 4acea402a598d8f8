// The library's names for what the operating system hands out: an open socket
// or serial line (tHandle) and an error (std::error_code, system category).
// Above src/platform nothing knows what a handle holds or what an error
// number means beyond the helpers here.
#pragma once

#include <cstdint>
#include <system_error>

namespace Ulmara::platform {

/// An open socket or serial line. Trivially copyable, so it can live in a
/// std::atomic; the default value names nothing.
class tHandle {
 public:
  constexpr tHandle() = default;
  constexpr bool Valid() const { return raw_ >= 0; }
  friend constexpr bool operator==(tHandle, tHandle) = default;

  /// For src/platform only: the operating system's own value.
  static constexpr tHandle FromRaw(intptr_t raw) {
    tHandle h;
    h.raw_ = raw;
    return h;
  }
  constexpr intptr_t Raw() const { return raw_; }

 private:
  intptr_t raw_ = -1;
};

/// The error of the last failed system call on this thread.
std::error_code LastError();
/// Try again: the call would have blocked or was interrupted.
bool IsRetry(const std::error_code& ec);
/// No buffer space now (a datagram or stream send to retry shortly).
bool IsNoBufferSpace(const std::error_code& ec);
/// A wait that ran out of time.
std::error_code TimedOut();
/// No thread (or other resource) could be had now.
std::error_code ResourceUnavailable();
/// The device (or the name that should lead to it) does not exist.
std::error_code NoSuchDevice();

/// Name resolution failures carry the resolver's own code; the category
/// tells them apart from system errors with the same number.
const std::error_category& resolver_category();

}  // namespace Ulmara::platform
