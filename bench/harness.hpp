// What the benchmark programs share about the process they run in: loopback
// sockets, a sender forked into its own process, the CPU clocks, the counts
// of /proc/self/status and the descriptor limit. Linux only, like bench/.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace ulmara_bench {

/// A TCP listener on 127.0.0.1 at a free port; -1 if none could be made.
inline int ListenLoopback(uint16_t* port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

/// A blocking TCP connection to 127.0.0.1:port; -1 if it failed.
inline int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

/// Writes all n bytes, at most `piece` a send; false once the peer is gone.
inline bool SendAll(int fd, const uint8_t* data, size_t n, size_t piece = SIZE_MAX) {
  for (size_t off = 0; off < n;) {
    const ssize_t r = send(fd, data + off, n - off < piece ? n - off : piece, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

/// Forks a sender: the child accepts one connection on a loopback listener,
/// runs send(fd) (false: it exits with 1), then reads until the receiver
/// closes, so that no byte is lost to a reset. The child touches nothing but
/// what send captures and its sockets. Returns its pid, or -1; *port is
/// where it listens.
template <class Send>
pid_t ForkSender(uint16_t* port, Send send) {
  const int listener = ListenLoopback(port, 1);
  if (listener < 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(listener);
    return pid;
  }
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0 || !send(fd)) _exit(1);
  char c;
  while (recv(fd, &c, 1, 0) > 0) {
  }
  _exit(0);
}

inline double ClockSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// Processor time of the calling thread.
inline double ThreadCpuSeconds() { return ClockSeconds(CLOCK_THREAD_CPUTIME_ID); }

/// Processor time of the whole process, every thread.
inline double ProcessCpuSeconds() { return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

/// User and system time of the whole process, as getrusage counts them.
inline double UsageCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

/// A number of /proc/self/status ("Threads:", "VmRSS:" in kB); -1 if absent.
inline long StatusField(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

inline long ThreadCount() { return StatusField("Threads:"); }

/// Resident bytes of the process.
/// Read from smaps_rollup, which walks the page tables: statm's count is
/// kept per CPU and may be off by hundreds of kilobytes in a process with
/// many threads, as much as a hundred idle ports differ. statm where there
/// is no smaps_rollup.
inline double ResidentBytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("Rss:", 0) == 0) return std::stod(line.substr(4)) * 1024.0;
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) resident = 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

/// Each connection holds descriptors at both ends: the soft limit up to the hard one.
inline void RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace ulmara_bench
