// The few socket calls of the test peers, on POSIX and on Winsock alike.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ulmara_test::net {

#if defined(_WIN32)
using tSocket = SOCKET;
inline constexpr tSocket kNoSocket = INVALID_SOCKET;
using tLength = int;
inline constexpr int kConnectionRefused = WSAECONNREFUSED;
inline constexpr int kTimedOut = WSAETIMEDOUT;
/// Winsock, started once for the test process.
inline bool Started() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return started;
}
/// As socket() makes it (overlapped), but not inherited: a program a test
/// starts must not hold the test's ports open.
inline tSocket OpenSocket(int family, int type) {
  Started();
  return ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
inline void CloseSocket(tSocket s) { closesocket(s); }
inline tSocket Accept(tSocket listener) { return ::accept(listener, nullptr, nullptr); }
inline bool SetNonBlocking(tSocket s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
inline int PollIn(tSocket s, int timeoutMs) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return WSAPoll(&p, 1, timeoutMs);
}
inline int PollOut(tSocket s, int timeoutMs) {
  WSAPOLLFD p{s, POLLWRNORM, 0};
  return WSAPoll(&p, 1, timeoutMs);
}
inline long Recv(tSocket s, uint8_t* buf, size_t n) {
  return recv(s, reinterpret_cast<char*>(buf), static_cast<int>(n), 0);
}
inline long SendSome(tSocket s, const uint8_t* data, size_t n) {
  return send(s, reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
}
inline long SendTo(tSocket s, const uint8_t* data, size_t n, const sockaddr_in& to) {
  return sendto(s, reinterpret_cast<const char*>(data), static_cast<int>(n), 0,
                reinterpret_cast<const sockaddr*>(&to), sizeof to);
}
/// Bytes waiting to be read; -1 when the system does not say.
inline int Queued(tSocket s) {
  u_long n = 0;
  return ioctlsocket(s, FIONREAD, &n) == 0 ? static_cast<int>(n) : -1;
}
#else
using tSocket = int;
inline constexpr tSocket kNoSocket = -1;
using tLength = socklen_t;
inline constexpr int kConnectionRefused = ECONNREFUSED;
inline constexpr int kTimedOut = ETIMEDOUT;
inline bool Started() { return true; }
inline tSocket OpenSocket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }
inline void CloseSocket(tSocket s) { ::close(s); }
inline tSocket Accept(tSocket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
inline bool SetNonBlocking(tSocket s) {
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
inline int PollIn(tSocket s, int timeoutMs) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs);
}
inline int PollOut(tSocket s, int timeoutMs) {
  pollfd p{s, POLLOUT, 0};
  return ::poll(&p, 1, timeoutMs);
}
// read, not recv: a Connection may also hold a pseudo-terminal's master.
inline long Recv(tSocket s, uint8_t* buf, size_t n) { return ::read(s, buf, n); }
inline long SendSome(tSocket s, const uint8_t* data, size_t n) { return ::send(s, data, n, MSG_NOSIGNAL); }
inline long SendTo(tSocket s, const uint8_t* data, size_t n, const sockaddr_in& to) {
  return ::sendto(s, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}
inline int Queued(tSocket s) {
  int n = 0;
  return ::ioctl(s, FIONREAD, &n) == 0 ? n : -1;
}
#endif

/// All of `data`, or false when the connection took less.
inline bool SendAll(tSocket s, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const long sent = SendSome(s, data + done, n - done);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

/// The next close resets the connection, as a device that drops off does.
inline bool ResetOnClose(tSocket s) {
  const linger hard{1, 0};
  return ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard) == 0;
}
inline void SetNoDelay(tSocket s) {
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

/// 127.0.0.1 on `port`, in network order.
inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

/// A socket of `type` bound to the loopback address `host` ("127.0.0.1" or
/// "::1") on a port the system picks; `port` tells it. kNoSocket on failure.
inline tSocket Bound(const char* host, int type, uint16_t& port, int receiveBuffer = 0) {
  const bool v6 = std::strchr(host, ':') != nullptr;
  const tSocket s = OpenSocket(v6 ? AF_INET6 : AF_INET, type);
  if (s == kNoSocket) return s;
  if (receiveBuffer > 0)
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
  sockaddr_storage ss{};
  tLength len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  len = sizeof ss;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return s;
}

/// A TCP socket bound to 127.0.0.1 on a port the system picks; `port` tells it.
inline tSocket BoundLoopback(uint16_t& port, int receiveBuffer = 0) {
  return Bound("127.0.0.1", SOCK_STREAM, port, receiveBuffer);
}

}  // namespace ulmara_test::net
