// The few socket calls of the test peers, on POSIX and on Winsock alike.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

namespace ulmara_test::net {

#if defined(_WIN32)
using tSocket = SOCKET;
inline constexpr tSocket kNoSocket = INVALID_SOCKET;
using tLength = int;
inline void CloseSocket(tSocket s) { closesocket(s); }
inline int PollIn(tSocket s, int timeoutMs) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return WSAPoll(&p, 1, timeoutMs);
}
inline long Recv(tSocket s, uint8_t* buf, size_t n) {
  return recv(s, reinterpret_cast<char*>(buf), static_cast<int>(n), 0);
}
inline long SendSome(tSocket s, const uint8_t* data, size_t n) {
  return send(s, reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
}
/// Bytes waiting to be read; -1 when the system does not say.
inline int Queued(tSocket s) {
  u_long n = 0;
  return ioctlsocket(s, FIONREAD, &n) == 0 ? static_cast<int>(n) : -1;
}
/// The next close resets the connection, as a device that drops off does.
inline void ResetOnClose(tSocket s) {
  const linger hard{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}
/// Winsock, started once for the test process.
inline bool Started() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return started;
}
#else
using tSocket = int;
inline constexpr tSocket kNoSocket = -1;
using tLength = socklen_t;
inline void CloseSocket(tSocket s) { ::close(s); }
inline int PollIn(tSocket s, int timeoutMs) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs);
}
// read, not recv: a Connection may also hold a pseudo-terminal's master.
inline long Recv(tSocket s, uint8_t* buf, size_t n) { return ::read(s, buf, n); }
inline long SendSome(tSocket s, const uint8_t* data, size_t n) { return ::send(s, data, n, MSG_NOSIGNAL); }
inline int Queued(tSocket s) {
  int n = 0;
  return ::ioctl(s, FIONREAD, &n) == 0 ? n : -1;
}
inline void ResetOnClose(tSocket s) {
  const linger hard{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}
inline bool Started() { return true; }
#endif

/// A TCP socket bound to 127.0.0.1 on a port the system picks; `port` tells it.
inline tSocket BoundLoopback(uint16_t& port, int receiveBuffer = 0) {
  Started();
  const tSocket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0)
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  tLength len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

}  // namespace ulmara_test::net
