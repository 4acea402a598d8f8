// Descriptor calls shared by the socket and serial wrappers: poll, close,
// sleep. Stateless; any thread may call them.
#pragma once

#include <cstdint>

namespace Ulmara::platform {

/// Bytes moved (n >= 0), or n < 0 with the errno value in err.
struct IoResult {
  long n;
  int err;
};

/// poll for readability: the revents (0 on timeout), or -1 on a poll error.
/// Polling a descriptor has no side effect, so a stale one only wakes early.
int WaitReadable(int fd, int timeoutMs);
/// poll for writability: the revents (0 on timeout), or -1 on a poll error.
int WaitWritable(int fd, int timeoutMs);
/// close: 0 or errno.
int Close(int fd);
void SleepMs(uint32_t ms);

}  // namespace Ulmara::platform
