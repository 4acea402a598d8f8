#include "platform/socket.hpp"

#include "platform/address_list.hpp"
// After winsock2.h, which it needs.
#include <mstcpip.h>

#include <chrono>
#include <new>


namespace Ulmara::platform {

using win::tKind;
using win::tObject;

namespace win {

void SocketEvents(tObject& o, bool& hangup) {
  WSANETWORKEVENTS happened{};
  // Also resets the event; the next recv arms it again while data is left.
  if (WSAEnumNetworkEvents(o.socket, o.socketEvent, &happened) == 0 && (happened.lNetworkEvents & FD_CLOSE) != 0)
    hangup = true;
}

/// A socket of the table, non-blocking for good, its event signalled on data
/// and on close (WSAEventSelect makes it non-blocking anyway).
std::error_code AdoptSocket(SOCKET s, tHandle& out) {
  std::shared_ptr<tObject> o;
  try {
    o = std::make_shared<tObject>(tKind::Socket);
  } catch (const std::bad_alloc&) {
    closesocket(s);
    return win::ErrorOf(WSA_NOT_ENOUGH_MEMORY);
  }
  o->socket = s;
  o->socketEvent = WSACreateEvent();
  if (o->socketEvent == WSA_INVALID_EVENT) return LastError();
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return LastError();
  out = Register(std::move(o));
  return out.Valid() ? std::error_code{} : win::ErrorOf(WSA_NOT_ENOUGH_MEMORY);
}

}  // namespace win

namespace {

// The socket of `h`, held for as long as this lives: a Close on another thread
// meanwhile cannot release it (nor let its number go to a new socket) under
// the call that uses it.
struct tSock {
  explicit tSock(tHandle h) : object(win::Find(h)) {
    if (object && object->kind == tKind::Socket) socket = object->socket;
  }
  std::shared_ptr<tObject> object;
  SOCKET socket = INVALID_SOCKET;
};

// A count of 0 is a success here; from recv on a stream with a non-empty buffer it means the peer
// has closed its side.
tIoResult Result(int n) {
  if (n != SOCKET_ERROR) return tIoResult{static_cast<size_t>(n), {}};
  return tIoResult{0, LastError()};
}

// Winsock lengths are int, so a larger size is cut to 2147483647; the returned count tells the
// caller how much was moved.
int Clamp(size_t n) { return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n); }

std::error_code SocketError(SOCKET s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return LastError();
  return err != 0 ? win::ErrorOf(static_cast<DWORD>(err)) : std::error_code{};
}

// select, not WSAPoll: only select reports a refused connect on every version.
std::error_code AwaitConnect(SOCKET s, uint32_t timeoutMs) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  // 1500 ms becomes 1 s and 500000 µs; a timeout of 0 passes no limit and waits until the connect
  // settles.
  timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
  const int n = select(0, nullptr, &writable, &failed, timeoutMs != 0 ? &limit : nullptr);
  if (n == SOCKET_ERROR) return LastError();
  if (n == 0) return TimedOut();
  // Readiness only means the connect has ended; SO_ERROR tells success from failure.
  return SocketError(s);
}

}  // namespace

std::error_code OpenStream(const tAddressList& candidates, tHandle& out) {
  if (candidates.Empty()) return std::error_code(EAI_NONAME, resolver_category());
  if (!win::StartWinsock()) return win::ErrorOf(WSASYSNOTREADY);
  // Only the first candidate is used; ConnectStream also takes the first, so the address family
  // matches when both get the same list.
  const addrinfo& c = *candidates.list_->info;
  const SOCKET s = WSASocketW(c.ai_family, c.ai_socktype, c.ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return LastError();
  return win::AdoptSocket(s, out);
}

std::error_code ConnectStream(tHandle h, const tAddressList& candidates, uint32_t timeoutMs) {
  if (candidates.Empty()) return std::error_code(EAI_NONAME, resolver_category());
  const std::shared_ptr<tObject> o = win::Find(h);
  if (!o || o->kind != tKind::Socket) return win::ErrorOf(WSAENOTSOCK);
  const addrinfo& c = *candidates.list_->info;
  const SOCKET s = o->socket;
  std::error_code ec;
  if (connect(s, c.ai_addr, static_cast<int>(c.ai_addrlen)) != 0) {
    ec = LastError();
    if (ec.value() == WSAEWOULDBLOCK) ec = AwaitConnect(s, timeoutMs);
  }
  if (!ec && WSAEventSelect(s, o->socketEvent, FD_READ | FD_CLOSE) != 0) ec = LastError();
  return ec;
}

std::error_code SetKeepAlive(tHandle h, uint32_t ms) {
  const tSock held(h);
  const SOCKET s = held.socket;
  if (s == INVALID_SOCKET) return win::ErrorOf(WSAENOTSOCK);
  // Whole seconds, as elsewhere: the same probes on every system.
  const ULONG seconds = ms < 1000 ? 1 : ms / 1000;
  tcp_keepalive values{ms != 0 ? 1u : 0u, seconds * 1000, seconds * 1000};
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) == 0) return {};
  // Without the per-socket times, at least keep-alive itself.
  const BOOL on = ms != 0 ? TRUE : FALSE;
  if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0) return LastError();
  return {};
}

void SetNoDelay(tHandle h) {
  const BOOL on = TRUE;
  const tSock held(h);
  (void)setsockopt(held.socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

tIoResult Receive(tHandle h, uint8_t* buffer, size_t size) {
  const tSock held(h);
  return Result(recv(held.socket, reinterpret_cast<char*>(buffer), Clamp(size), 0));
}

tIoResult Send(tHandle h, const uint8_t* data, size_t length) {
  const tSock held(h);
  return Result(send(held.socket, reinterpret_cast<const char*>(data), Clamp(length), 0));
}

tIoResult SendTo(tHandle h, const uint8_t* data, size_t length, const tIPv4Endpoint& to) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(to.udwAddress);
  address.sin_port = htons(to.uwPort);
  const tSock held(h);
  return Result(sendto(held.socket, reinterpret_cast<const char*>(data), Clamp(length), 0,
                       reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

void Shutdown(tHandle h) {
  const tSock held(h);
  shutdown(held.socket, SD_BOTH);
}

}  // namespace Ulmara::platform
