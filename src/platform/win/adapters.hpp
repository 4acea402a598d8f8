// The system's table of network adapters and their IPv4 addresses, read by
// the interface table of discovery and by the simulator's interface lookup.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
// In this order: iphlpapi.h declares the routing calls only after ws2tcpip.h.
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdint>
#include <memory>

namespace Ulmara::platform::win {

/// The adapters with their IPv4 unicast addresses (no anycast, multicast or
/// DNS server entries); the first adapter starts the buffer. Null when the
/// table cannot be read.
std::unique_ptr<uint8_t[]> ReadAdapterTable();

inline const IP_ADAPTER_ADDRESSES* FirstAdapter(const std::unique_ptr<uint8_t[]>& table) {
  return reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(table.get());
}

}  // namespace Ulmara::platform::win
