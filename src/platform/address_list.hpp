// What a tAddressList holds: the resolver's own list, on every system.
#pragma once

#if defined(_WIN32)
#include "platform/win/object.hpp"
// After winsock2.h, which it needs.
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include "platform/socket.hpp"

namespace Ulmara::platform {

struct tAddressList::tList {
  addrinfo* info = nullptr;
};

/// The system's network interface ready for use (Winsock started); false when it cannot be.
bool StartNetwork();

}  // namespace Ulmara::platform
