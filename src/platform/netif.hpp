// The host's IPv4 interfaces, the best-route question and the datagram socket
// of one interface, for discovery and blink.
//
// Threads: any; nothing here keeps state between calls or takes a lock. The
// route lookup runs on a client's receive thread, the rest on the thread that
// starts a search or a blink.
#pragma once

#include <cstdint>

#include "platform/handle.hpp"
#include "ulmara/types.hpp"

namespace Ulmara::platform {

/// One IPv4 address of a local interface.
struct tInterfaceAddress {
  uint32_t udwIndex;    // interface index
  uint32_t udwAddress;  // IPv4 address, network byte order
};

/// The IPv4 address table, read once at construction in the system's order.
/// Empty when the table cannot be read or no memory is left for it.
class CInterfaceTable {
 public:
  CInterfaceTable();
  ~CInterfaceTable();
  CInterfaceTable(const CInterfaceTable&) = delete;
  CInterfaceTable& operator=(const CInterfaceTable&) = delete;

  uint32_t Count() const { return count_; }
  const tInterfaceAddress& Row(uint32_t i) const { return rows_[i]; }

 private:
  tInterfaceAddress* rows_ = nullptr;
  uint32_t count_ = 0;
};

/// Whether the host reaches `udwDestination` directly from the local address
/// `udwSource` (both network byte order; a source of 0 leaves the choice to the
/// host): a route without gateway C_Yes, one through a gateway C_Unknown, no
/// route or a failed lookup C_No. A lookup the host refuses for its source (a
/// loopback source towards an outside address) is asked again without it.
tConnectable BestRouteConnectable(uint32_t udwDestination, uint32_t udwSource);

/// A datagram socket with address reuse and broadcast, bound to port `uwPort`
/// of every address and tied to interface `udwIndex`, so that it sends through
/// that interface and hears unicast and broadcast datagrams arriving on it.
/// With `udwAddress` 0 it is not tied to any interface; with `uwPort` 0 it gets
/// an ephemeral port. Invalid on failure.
tHandle OpenInterfaceSocket(uint32_t udwIndex, uint32_t udwAddress, uint16_t uwPort);

/// Closes a socket that was never handed to a port.
void CloseSocket(tHandle socket);

}  // namespace Ulmara::platform
