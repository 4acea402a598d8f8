// CBlinkNode: broadcasts the blink request from every local interface.
//
// Threads: every member runs on the thread calling the class-wide BlinkNode,
// under the class-wide blink lock, which also guards the frame buffer. The
// clients' receive threads run too but their answers are ignored. Locks: the
// client-list lock, then the client list's own lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "discovery/my_list.hpp"
#include "discovery/udp_client.hpp"

namespace Ulmara {

class CBlinkNode {
 public:
  static constexpr uint32_t kFrameLength = 12;

  /// Makes one client per local interface (Initialize); no socket is opened yet.
  CBlinkNode();
  ~CBlinkNode();
  CBlinkNode(const CBlinkNode&) = delete;
  CBlinkNode& operator=(const CBlinkNode&) = delete;

  /// Opens every client: the OR of their results (non-zero also when a client
  /// could not be made at all).
  uint8_t OpenPort();
  /// Sends the 12-byte request for this 6-byte MAC and count through every
  /// client: the OR of their results.
  uint8_t SendBroadcast(const uint8_t* rgubMAC, uint8_t ubCount);

 private:
  void Initialize();

  CMyList<CUDPClient*> clients_;
  std::recursive_mutex clientsLock_;
  // Flags 0, length 12, command 0x0065; bytes 5 to 11 are rewritten per request.
  uint8_t frame_[kFrameLength] = {0x00, 0x0C, 0x00, 0x65, 0x00};
  bool clientMissing_ = false;
};

}  // namespace Ulmara
