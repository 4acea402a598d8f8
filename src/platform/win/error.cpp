/*
 * Turns the calling thread's last Windows error into a system-category code and sorts such codes
 * into those worth another try and those that are not.
 */
#include "platform/win/object.hpp"

#include "platform/handle.hpp"

namespace Ulmara::platform {

// Winsock's last error is the thread's last error: one call covers both.
std::error_code LastError() { return win::ErrorOf(GetLastError()); }

bool IsRetry(const std::error_code& ec) {
  if (ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case WSAEWOULDBLOCK:
    case WSAEINTR:
    case WSAEINPROGRESS:
    // The two overlapped statuses count as retries because the serial calls answer
    // ERROR_IO_PENDING while a read or write is still under way.
    case ERROR_IO_PENDING:
    case ERROR_IO_INCOMPLETE:
      return true;
    default:
      return false;
  }
}

bool IsNoBufferSpace(const std::error_code& ec) {
  return ec.category() == std::system_category() && ec.value() == WSAENOBUFS;
}

std::error_code TimedOut() { return win::ErrorOf(WSAETIMEDOUT); }
std::error_code ResourceUnavailable() { return win::ErrorOf(ERROR_NO_SYSTEM_RESOURCES); }
std::error_code NoSuchDevice() { return win::ErrorOf(ERROR_FILE_NOT_FOUND); }

}  // namespace Ulmara::platform
