/*
 * Waits on descriptors with poll, pairing the caller's handle with an eventfd that another thread
 * can signal. A wait only reports the wake-up; it stays pending, ending later waits at once, until
 * Drain is called.
 */
#include "platform/io.hpp"

#include "platform/descriptor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace Ulmara::platform {

CWakeup::CWakeup() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) handle_ = tHandle::FromRaw(fd);
}

CWakeup::~CWakeup() {
  if (handle_.Valid()) close(Fd(handle_));
}

void CWakeup::Signal() {
  const uint64_t one = 1;
  // A full counter (never, in practice) still leaves the descriptor readable.
  if (handle_.Valid()) (void)!write(Fd(handle_), &one, sizeof one);
}

void CWakeup::Drain() {
  uint64_t value = 0;
  // One read takes the whole counter: after three signals it returns 3 and leaves 0. With nothing
  // pending, the non-blocking descriptor makes it return at once.
  if (handle_.Valid()) (void)!read(Fd(handle_), &value, sizeof value);
}

tReadiness WaitReadable(tHandle h, const CWakeup& wake, int timeoutMs) {
  // poll skips a negative descriptor and leaves its revents 0, so an invalid handle never looks
  // ready.
  pollfd p[2] = {{Fd(wake.Handle()), POLLIN, 0}, {h.Valid() ? Fd(h) : -1, POLLIN, 0}};
  tReadiness r;
  const int n = poll(p, 2, timeoutMs);
  if (n < 0) {
    // An interrupted wait returns with every flag false and no error, so callers must be ready to
    // wait again.
    if (errno != EINTR) r.ec = LastError();
    return r;
  }
  if (n == 0) {
    r.timedOut = true;
    return r;
  }
  r.woken = (p[0].revents & POLLIN) != 0;
  r.hangup = (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  r.ready = (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  return r;
}

tReadiness WaitWritable(tHandle h, int timeoutMs) {
  pollfd p{Fd(h), POLLOUT, 0};
  tReadiness r;
  const int n = poll(&p, 1, timeoutMs);
  if (n < 0) {
    if (errno != EINTR) r.ec = LastError();
    return r;
  }
  r.timedOut = n == 0;
  r.hangup = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  r.ready = n > 0;
  return r;
}

std::error_code Close(tHandle h) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (close(Fd(h)) == 0 || errno == EINTR) return {};
  return LastError();
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace Ulmara::platform
