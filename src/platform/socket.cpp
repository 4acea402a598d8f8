/*
 * Opens, connects, tunes and uses sockets by direct system calls, reporting failures as error
 * codes. A stream goes through OpenStream and then ConnectStream with the same candidate list:
 * both take its first entry, and the socket's family must match the address. Receive and the sends
 * ask for no waiting call by call, so the descriptor itself can stay in blocking mode for
 * ReceiveBlocking.
 */
#include "platform/socket.hpp"

#include "platform/address_list.hpp"
#include "platform/descriptor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <new>

namespace Ulmara::platform {

namespace {
std::error_code SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return LastError();
  return err != 0 ? std::error_code(err, std::system_category()) : std::error_code{};
}
// Waits for an outcome of a connect in progress: timeoutMs 0 without limit.
std::error_code AwaitConnect(int fd, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs != 0) {
      // Measured against a fixed deadline, so signals that interrupt poll cannot stretch the wait:
      // of 3000 ms, an interruption after 1200 leaves at most 1800.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return TimedOut();
      wait = static_cast<int>(left);
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return LastError();
    if (r == 0) return TimedOut();
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
    return SocketError(fd);
  }
}
}  // namespace

std::error_code OpenStream(const tAddressList& candidates, tHandle& out) {
  if (candidates.Empty()) return std::error_code(EAI_NONAME, resolver_category());
  const addrinfo& c = *candidates.list_->info;
  const int s = socket(c.ai_family, c.ai_socktype | SOCK_CLOEXEC, c.ai_protocol);
  if (s < 0) return LastError();
  out = tHandle::FromRaw(s);
  return {};
}

std::error_code ConnectStream(tHandle h, const tAddressList& candidates, uint32_t timeoutMs) {
  if (candidates.Empty()) return std::error_code(EAI_NONAME, resolver_category());
  const addrinfo& c = *candidates.list_->info;
  const int fd = Fd(h);
  if (timeoutMs == 0) {
    if (connect(fd, c.ai_addr, c.ai_addrlen) == 0) return {};
    // An interrupted connect goes on in the background: wait for its outcome.
    if (errno != EINTR) return LastError();
    return AwaitConnect(fd, 0);
  }
  const int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode makes connect return EINPROGRESS, so that poll can bound the wait; the old
  // flags are kept to be restored.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return LastError();
  std::error_code ec;
  if (connect(fd, c.ai_addr, c.ai_addrlen) != 0) {
    ec = (errno == EINPROGRESS || errno == EINTR) ? AwaitConnect(fd, timeoutMs) : LastError();
  }
  // The connected socket goes on as a blocking one, like one from a plain connect.
  if (!ec && fcntl(fd, F_SETFL, flags) != 0) ec = LastError();
  // On failure the descriptor stays open and may still be non-blocking; closing it is left to the
  // caller.
  return ec;
}

std::error_code SetKeepAlive(tHandle h, uint32_t ms) {
  const int fd = Fd(h);
  const int on = ms != 0 ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return LastError();
  if (on == 0) return {};
  // Cut to whole seconds: 2500 ms gives 2, and 300 ms gives 1 because the system rejects 0.
  const int seconds = ms < 1000 ? 1 : static_cast<int>(ms / 1000);
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0) return LastError();
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) return LastError();
  return {};
}

void SetNoDelay(tHandle h) {
  const int on = 1;
  (void)setsockopt(Fd(h), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

tIoResult Receive(tHandle h, uint8_t* buffer, size_t size) {
  return Result(recv(Fd(h), buffer, size, MSG_DONTWAIT));
}

tIoResult ReceiveBlocking(tHandle h, uint8_t* buffer, size_t size) { return Result(recv(Fd(h), buffer, size, 0)); }

tIoResult Send(tHandle h, const uint8_t* data, size_t length) {
  // A closed peer gives EPIPE instead of a signal that would end the process; a full buffer may
  // take only part of the data.
  return Result(send(Fd(h), data, length, MSG_NOSIGNAL | MSG_DONTWAIT));
}

tIoResult SendTo(tHandle h, const uint8_t* data, size_t length, const tIPv4Endpoint& to) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(to.udwAddress);
  address.sin_port = htons(to.uwPort);
  return Result(sendto(Fd(h), data, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address));
}

// The descriptor stays allocated, so a thread still using it cannot meet a reused number; Close
// must still follow.
void Shutdown(tHandle h) { shutdown(Fd(h), SHUT_RDWR); }

void ShutdownReceive(tHandle h) { shutdown(Fd(h), SHUT_RD); }

}  // namespace Ulmara::platform
