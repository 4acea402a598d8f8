// The tests' system calls beyond sockets (test_socket.hpp) and programs
// (tool_runner.hpp): this process's id for scratch names, a FIFO, and a
// pseudo-terminal that plays a serial device.
#pragma once

#if defined(_WIN32)
#include <process.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>

namespace ulmara_test {

inline unsigned long ProcessId() {
#if defined(_WIN32)
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

#if !defined(_WIN32)
/// A FIFO at path, readable and writable by its owner only.
inline bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

/// A pseudo-terminal's master, its line ready to be opened at linePath; -1 when none can be made.
inline int OpenPtyMaster(std::string& linePath) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return -1;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    return -1;
  }
  linePath = ::ptsname(master);
  return master;
}

inline void CloseDescriptor(int fd) { ::close(fd); }
#endif

}  // namespace ulmara_test
