// The socket calls of the TCP and datagram transports, in the library's
// types. Each answers an std::error_code (empty = success) or a tIoResult;
// none keeps state, so any thread may call them. Sends never raise SIGPIPE
// and never wait; reads never wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include "platform/io.hpp"

namespace Ulmara::platform {

/// An IPv4 address and port, both in host order.
struct tIPv4Endpoint {
  uint32_t udwAddress = 0;
  uint16_t uwPort = 0;
};
inline constexpr uint32_t kIPv4Broadcast = 0xFFFFFFFFu;

/// The candidate addresses of one resolution; frees itself.
class tAddressList {
 public:
  tAddressList();
  ~tAddressList();
  tAddressList(const tAddressList&) = delete;
  tAddressList& operator=(const tAddressList&) = delete;
  bool Empty() const;

  struct tList;
  tList* list_ = nullptr;
};

/// Resolves a stream address of any family: nothing, or an error of
/// resolver_category() carrying the resolver's code.
std::error_code Resolve(const char* host, const char* port, tAddressList& out);
/// A socket (close-on-exec) for the first candidate.
std::error_code OpenStream(const tAddressList& candidates, tHandle& out);
/// Connects to the first candidate; timeoutMs 0 waits as long as the system
/// does (a plain blocking connect), otherwise TimedOut() after that long.
std::error_code ConnectStream(tHandle h, const tAddressList& candidates, uint32_t timeoutMs);
/// TCP keep-alive with `ms` idle time and probe interval (whole seconds, at
/// least one); the probe count stays the system's. 0 ms switches it off.
std::error_code SetKeepAlive(tHandle h, uint32_t ms);
/// Every frame is written whole in one send: Nagle's algorithm would only hold
/// a command back until the previous one is acknowledged. Best effort.
void SetNoDelay(tHandle h);

tIoResult Receive(tHandle h, uint8_t* buffer, size_t size);
tIoResult Send(tHandle h, const uint8_t* data, size_t length);
tIoResult SendTo(tHandle h, const uint8_t* data, size_t length, const tIPv4Endpoint& to);

/// Ends both directions at once and wakes any thread waiting on the socket.
void Shutdown(tHandle h);

#if defined(_WIN32)
/// Winsock sockets stay non-blocking, and a shutdown is not known to wake a
/// thread blocked in recv: the receive thread polls before it reads.
inline constexpr bool kReceiveBlocks = false;
#else
/// A receive thread may block in ReceiveBlocking on a connected stream
/// socket: any shutdown wakes it, and the state it leaves stays, so a
/// shutdown made just before the call is not missed either.
inline constexpr bool kReceiveBlocks = true;
/// recv that waits for data, the peer's close or a shutdown (the socket is
/// in blocking mode; sends pass MSG_DONTWAIT and never block on it).
tIoResult ReceiveBlocking(tHandle h, uint8_t* buffer, size_t size);
/// Ends the receiving direction only and wakes a thread blocked in recv.
void ShutdownReceive(tHandle h);
#endif

}  // namespace Ulmara::platform
