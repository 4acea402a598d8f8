/*
 * Builds system-category codes from errno or fixed errno numbers, and tests codes by category
 * before value, so a resolver code with the same number never matches.
 */
#include <cerrno>

#include "platform/handle.hpp"

namespace Ulmara::platform {

// Reads errno, so call it before another call can overwrite it.
std::error_code LastError() { return std::error_code(errno, std::system_category()); }

bool IsRetry(const std::error_code& ec) {
  return ec.category() == std::system_category() &&
         (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK || ec.value() == EINTR);
}

bool IsNoBufferSpace(const std::error_code& ec) {
  return ec.category() == std::system_category() && ec.value() == ENOBUFS;
}

std::error_code TimedOut() { return std::error_code(ETIMEDOUT, std::system_category()); }
std::error_code ResourceUnavailable() { return std::error_code(EAGAIN, std::system_category()); }
std::error_code NoSuchDevice() { return std::error_code(ENOENT, std::system_category()); }

}  // namespace Ulmara::platform
