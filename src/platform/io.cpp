#include "platform/io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace Ulmara::platform {

namespace {
int WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  const int r = poll(&p, 1, timeoutMs);
  if (r < 0) return -1;
  return r == 0 ? 0 : p.revents;
}
}  // namespace

int WaitReadable(int fd, int timeoutMs) { return WaitFor(fd, POLLIN, timeoutMs); }
int WaitWritable(int fd, int timeoutMs) { return WaitFor(fd, POLLOUT, timeoutMs); }

int Close(int fd) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace Ulmara::platform
