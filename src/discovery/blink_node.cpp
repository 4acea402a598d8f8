#include "discovery/blink_node.hpp"

#include <cstring>

namespace Ulmara {

CBlinkNode::CBlinkNode() { Initialize(); }

CBlinkNode::~CBlinkNode() { DestroyClients(clients_, clientsLock_); }

void CBlinkNode::Initialize() { clientMissing_ = !AddInterfaceClients(nullptr, clients_, clientsLock_); }

uint8_t CBlinkNode::OpenPort() {
  std::lock_guard<std::recursive_mutex> lock(clientsLock_);
  uint8_t result = clientMissing_ ? 1 : 0;
  clients_.FindFirst([&](CUDPClient* c) {
    result |= c->OpenPort();
    return false;
  });
  return result;
}

uint8_t CBlinkNode::SendBroadcast(const uint8_t* rgubMAC, uint8_t ubCount) {
  std::memcpy(frame_ + 5, rgubMAC, 6);
  frame_[11] = ubCount;
  std::lock_guard<std::recursive_mutex> lock(clientsLock_);
  uint8_t result = 0;
  clients_.FindFirst([&](CUDPClient* c) {
    result |= c->SendData(frame_, kFrameLength);
    return false;
  });
  return result;
}

}  // namespace Ulmara
