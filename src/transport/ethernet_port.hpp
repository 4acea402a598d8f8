// CEthernetPort: the CPort that talks to a device over TCP, or, for discovery
// and blink, over an adopted bound UDP socket.
//
// Threads: one receive thread per object, from construction to destruction;
// it waits on the socket (poll, 100 ms) while open and feeds the reassembler,
// so result and event handlers run on it with no lock held. The port-closed
// handler runs on whichever thread closes the port, with the open/close lock
// held. Locks: the send lock is taken before the open/close lock (a failing
// send closes the port while holding the send lock), never the other way;
// the descriptor lock is innermost and held only across one non-blocking
// recv, send or close, so a descriptor is never closed (and its number
// reused) while another thread is about to read or write it.
// The port must not be destroyed from its own receive thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "port/cport.hpp"
#include "port/reassembler.hpp"

namespace Ulmara {

class CEthernetPort : public CPort {
 public:
  static constexpr uint16_t kDefaultPort = 4010;
  static constexpr uint32_t kKeepAliveMs = 2000;

  /// Constructs the port closed and starts its receive thread. The tick
  /// source is for tests of the gap rule; null takes the platform tick.
  explicit CEthernetPort(void* pTag, CReassembler::tTickSource tick = nullptr);
  ~CEthernetPort() override;

  /// Parses host and port from the address text ("host", "host:port",
  /// "[v6]:port", bare IPv6); a non-zero port overrides the text's. Sets keep-alive.
  void SetCommunicationParameter(const char* address, uint16_t port);

  uint8_t Connect(int32_t* error) override;
  /// Adopts an already open (bound datagram) socket without any check.
  uint8_t OpenPort(int socket);
  uint8_t ClosePort() override;
  uint8_t IsOpen() override;
  uint8_t TxBlock(const uint8_t* data, uint32_t length) override;
  /// As TxBlock, but each piece is sent as a datagram to `address` (null: TxBlock).
  uint8_t TxBlockEx(const uint8_t* data, uint32_t length, const sockaddr_in* address);

  /// The reassembler entry; called only by the receive thread.
  void RxBlock(const uint8_t* data, uint32_t length);

  /// What SetCommunicationParameter stored (for tests).
  const char* HostText() const { return host_; }
  const char* PortText() const { return portText_; }
  uint16_t PortNumber() const { return portNumber_; }

 private:
  /// TCP reads take this much at once; datagrams keep their 1800 bytes.
  static constexpr uint32_t kStreamReadSize = 64 * 1024;
  static constexpr uint32_t kDatagramReadSize = 1800;
  static constexpr int kPollMs = 100;
  static constexpr uint32_t kRetryMs = 10;

  void RxThread();
  uint8_t Send(const uint8_t* data, uint32_t length, const sockaddr_in* address);
  /// Marks the port open on `fd` (open/close lock held).
  void Adopt(int fd, bool datagram);
  /// Clears the connected flag; when a socket is held, closes it and raises
  /// the port-closed event. Open/close lock held.
  void CloseLocked();
  /// CloseLocked, when the port still holds the socket `fd` of open number
  /// `generation` (a receive or send failure). Open/close lock held.
  void CloseIfCurrent(int fd, uint32_t generation);
  bool IsCurrent(int fd, uint32_t generation);
  /// Sleeps while closed, at most 10 ms, waking early on open or stop.
  void WaitWhileClosed();

  std::atomic<uint8_t> stop_{0};
  std::recursive_mutex sendLock_;
  std::recursive_mutex openCloseLock_;
  std::mutex fdLock_;
  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::thread thread_;
  CReassembler reassembler_;
  std::atomic<int> socket_{-1};
  /// Counts opens, so that a socket number reused by a reopen is told apart.
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint8_t> connected_{0};
  std::atomic<uint8_t> datagram_{0};
  uint32_t keepAliveMs_ = 0;
  char host_[256] = {};
  char portText_[256] = {};
  uint16_t portNumber_ = 0;
};

}  // namespace Ulmara
