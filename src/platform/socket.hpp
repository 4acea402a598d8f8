// Thin wrappers over the BSD socket calls the Ethernet transport needs. Each
// answers an errno value (0 = success) or, for reads and writes, an IoResult;
// none keeps state, so any thread may call them. Sends never raise SIGPIPE.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "platform/io.hpp"

namespace Ulmara::platform {

/// The candidate list of one resolution; frees itself.
class AddressList {
 public:
  AddressList() = default;
  ~AddressList();
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  const addrinfo* First() const { return list_; }

 private:
  friend int Resolve(const char*, const char*, AddressList&);
  addrinfo* list_ = nullptr;
};

/// getaddrinfo for a stream socket of any family: 0, or the resolver's code.
int Resolve(const char* host, const char* port, AddressList& out);

/// A socket for the candidate (close-on-exec): 0 with *fd set, or errno.
int OpenSocket(const addrinfo& candidate, int* fd);
/// Blocking connect to the candidate: 0 or errno.
int ConnectSocket(int fd, const addrinfo& candidate);
/// TCP keep-alive with `ms` idle time and probe interval (whole seconds, at
/// least one); the probe count stays the system's. 0 ms switches it off.
int SetKeepAlive(int fd, uint32_t ms);
/// Every frame is written whole in one send: Nagle's algorithm would only hold
/// a command back until the previous one is acknowledged. Best effort.
void SetNoDelay(int fd);

/// recv without waiting.
IoResult Receive(int fd, uint8_t* buffer, size_t size);
/// send without waiting and without SIGPIPE.
IoResult Send(int fd, const uint8_t* data, size_t length);
/// sendto an IPv4 address without waiting and without SIGPIPE.
IoResult SendTo(int fd, const uint8_t* data, size_t length, const sockaddr_in& to);

/// Ends both directions at once and wakes any thread polling the socket.
void Shutdown(int fd);

}  // namespace Ulmara::platform
