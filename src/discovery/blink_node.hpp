// CBlinkNode: broadcasts the blink request from every local interface.
//
// Threads: every member runs on the thread calling the class-wide BlinkNode,
// under the class-wide blink lock. The clients' receive threads run too but
// their answers are ignored. Locks: the
// client-list lock, then the client list's own lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "discovery/udp_client.hpp"

namespace Ulmara {

class CBlinkNode {
 public:
  /// Makes one client per local interface (Initialize); no socket is opened yet.
  CBlinkNode();
  ~CBlinkNode();
  CBlinkNode(const CBlinkNode&) = delete;
  CBlinkNode& operator=(const CBlinkNode&) = delete;

  /// Opens every client: the OR of their results (non-zero also when a client
  /// could not be made at all).
  uint8_t OpenPort();
  /// Sends the 12-byte request for this 6-byte MAC and count through every
  /// client: the OR of their results (non-zero, nothing sent, when rgubMAC is null).
  uint8_t SendBroadcast(const uint8_t* rgubMAC, uint8_t ubCount);

 private:
  void Initialize();

  tClientList clients_;
  std::recursive_mutex clientsLock_;
  bool clientMissing_ = false;
};

}  // namespace Ulmara
