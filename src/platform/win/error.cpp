#include "platform/win/object.hpp"
// After winsock2.h, which they need.
#include <ws2tcpip.h>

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

namespace {
class ResolverCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolver"; }
  std::string message(int value) const override { return gai_strerrorA(value); }
};
}  // namespace

const std::error_category& resolver_category() {
  static const ResolverCategory category;
  return category;
}

}  // namespace Ulmara::platform
