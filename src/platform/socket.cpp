#include "platform/socket.hpp"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace Ulmara::platform {

AddressList::~AddressList() {
  if (list_ != nullptr) freeaddrinfo(list_);
}

int Resolve(const char* host, const char* port, AddressList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (out.list_ != nullptr) {
    freeaddrinfo(out.list_);
    out.list_ = nullptr;
  }
  const int rc = getaddrinfo(host, port, &hints, &out.list_);
  if (rc != 0) out.list_ = nullptr;
  return rc;
}

int OpenSocket(const addrinfo& candidate, int* fd) {
  const int s = socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC, candidate.ai_protocol);
  if (s < 0) return errno;
  *fd = s;
  return 0;
}

int ConnectSocket(int fd, const addrinfo& candidate) {
  if (connect(fd, candidate.ai_addr, candidate.ai_addrlen) == 0) return 0;
  if (errno != EINTR) return errno;
  // An interrupted connect goes on in the background: wait for its outcome.
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

int SetKeepAlive(int fd, uint32_t ms) {
  const int on = ms != 0 ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return errno;
  if (on == 0) return 0;
  const int seconds = ms < 1000 ? 1 : static_cast<int>(ms / 1000);
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0) return errno;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) return errno;
  return 0;
}

void SetNoDelay(int fd) {
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

namespace {
IoResult Result(ssize_t n) { return n >= 0 ? IoResult{static_cast<long>(n), 0} : IoResult{-1, errno}; }
}  // namespace

IoResult Receive(int fd, uint8_t* buffer, size_t size) { return Result(recv(fd, buffer, size, MSG_DONTWAIT)); }

IoResult Send(int fd, const uint8_t* data, size_t length) {
  return Result(send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT));
}

IoResult SendTo(int fd, const uint8_t* data, size_t length, const sockaddr_in& to) {
  return Result(sendto(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to));
}

void Shutdown(int fd) { shutdown(fd, SHUT_RDWR); }

}  // namespace Ulmara::platform
