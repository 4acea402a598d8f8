/*
 * Lists the IPv4 addresses of running adapters, asks the system whether a destination is directly
 * reachable, and opens UDP sockets bound to one interface. Addresses stay in network byte order
 * throughout, as the socket structures hold them, while ports arrive in host order and are
 * converted at the bind. A socket opened here ends up in the handle table, so it is closed through
 * its handle.
 */
#include "platform/netif.hpp"
#include "platform/route_question.hpp"
#include "platform/io.hpp"

#include "platform/win/adapters.hpp"
#include "platform/win/object.hpp"
// After winsock2.h, which they need.
#include <ws2tcpip.h>
#include <netioapi.h>

#include <memory>
#include <new>


namespace Ulmara::platform {

namespace win {

std::error_code AdoptSocket(SOCKET s, tHandle& out);

std::unique_ptr<uint8_t[]> ReadAdapterTable() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<uint8_t[]> buffer;
  // Starting with the overflow code lets the loop run its first round. A call that finds the
  // buffer too small writes the needed size back, so the next round allocates that much; after
  // four overflows the table counts as unreadable.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The table may grow between the two calls: ask again a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.reset(new (std::nothrow) uint8_t[size]);
    if (!buffer) return nullptr;
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (rc != NO_ERROR) return nullptr;
  return buffer;
}

}  // namespace win

// Works in two passes over the same snapshot: the first counts the matching addresses, the second
// fills an array of exactly that size. Both must apply the same tests, or the array would be cut
// short or left partly unfilled. An adapter with two IPv4 addresses gives two rows with the same
// index. Without a table or memory the constructor returns early and adds no rows.
CInterfaceTable::CInterfaceTable() {
  const std::unique_ptr<uint8_t[]> table = win::ReadAdapterTable();
  if (!table) return;
  const IP_ADAPTER_ADDRESSES* first = win::FirstAdapter(table);
  uint32_t rows = 0;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
      if (u->Address.lpSockaddr != nullptr && u->Address.lpSockaddr->sa_family == AF_INET) ++rows;
  }
  if (rows > 0) rows_ = new (std::nothrow) tInterfaceAddress[rows];
  if (rows_ == nullptr) return;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr && count_ < rows; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      rows_[count_++] = tInterfaceAddress{a->IfIndex, sin->sin_addr.s_addr};
    }
  }
}

CInterfaceTable::~CInterfaceTable() { delete[] rows_; }

namespace {

// 4 << 20 is 4,194,304 bytes.
constexpr int kReceiveRoom = 4 << 20;

// Expects the address in network byte order and stores it unchanged; the port stays 0 until a
// caller sets it.
sockaddr_in Inet(uint32_t address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  return a;
}

// Route lookup of the older interface, for hosts that lack the newer one.
tConnectable AskRouteV1(uint32_t udwDestination, uint32_t udwSource) {
  MIB_IPFORWARDROW row{};
  if (GetBestRoute(udwDestination, udwSource, &row) != NO_ERROR) return C_No;
  if (row.dwForwardType == MIB_IPROUTE_TYPE_INVALID) return C_No;
  // A direct route, or one without a next hop, means the destination is on the link. A route
  // through a gateway exists but does not prove that the destination answers, hence C_Unknown.
  return row.dwForwardNextHop == 0 || row.dwForwardType == MIB_IPROUTE_TYPE_DIRECT ? C_Yes : C_Unknown;
}

}  // namespace

tConnectable AskRoute(uint32_t udwDestination, uint32_t udwSource, bool& refused) {
  SOCKADDR_INET destination{};
  destination.Ipv4 = Inet(udwDestination);
  SOCKADDR_INET source{};
  source.Ipv4 = Inet(udwSource);
  MIB_IPFORWARD_ROW2 row{};
  SOCKADDR_INET chosen{};
  // A zero source is passed as null, which leaves the choice of the source address to the system.
  const DWORD rc = GetBestRoute2(nullptr, 0, udwSource != 0 ? &source : nullptr, &destination, 0, &row, &chosen);
  if (rc == ERROR_NOT_SUPPORTED || rc == ERROR_CALL_NOT_IMPLEMENTED) return AskRouteV1(udwDestination, udwSource);
  if (rc != NO_ERROR) {
    // Tells a question the system rejected from a destination without a route, as both answer
    // C_No. No other path here writes the flag, so the caller's initial value stands there.
    refused = rc == ERROR_INVALID_PARAMETER;
    return C_No;
  }
  return row.NextHop.Ipv4.sin_addr.s_addr == 0 ? C_Yes : C_Unknown;
}

tHandle OpenInterfaceSocket(uint32_t /*udwIndex*/, uint32_t udwAddress, uint16_t uwPort) {
  if (!win::StartWinsock()) return {};
  const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {};
  const BOOL on = TRUE;
  // Address reuse has to be set before the bind to have an effect on it, and without SO_BROADCAST
  // the system refuses sends to a broadcast address.
  bool ok = setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) == 0 &&
            setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) == 0;
  // Every device answers the same broadcast at once: room for many answers
  // (as far as the host allows; not an error when not).
  if (ok) {
    const int room = kReceiveRoom;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&room), sizeof room);
  }
  // Bound to the interface's own address, the socket sends through that
  // interface and still hears the broadcasts arriving on it.
  if (ok) {
    sockaddr_in local = Inet(udwAddress);
    local.sin_port = htons(uwPort);
    ok = bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  if (!ok) {
    closesocket(s);
    return {};
  }
  tHandle h;
  if (win::AdoptSocket(s, h)) return {};
  const std::shared_ptr<win::tObject> o = win::Find(h);
  // Ties the object's event to arriving data and to the close, which is what WaitReadable waits
  // on; the call also makes the socket non-blocking. The socket is reachable through its handle by
  // now, so a failure is undone with Close, which also takes the entry out of the table.
  if (!o || WSAEventSelect(s, o->socketEvent, FD_READ | FD_CLOSE) != 0) {
    Close(h);
    return {};
  }
  return h;
}

void CloseSocket(tHandle socket) {
  if (socket.Valid()) Close(socket);
}

}  // namespace Ulmara::platform
