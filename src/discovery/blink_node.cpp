#include "discovery/blink_node.hpp"

#include "discovery/requests.hpp"

namespace Ulmara {

CBlinkNode::CBlinkNode() { Initialize(); }

CBlinkNode::~CBlinkNode() { DestroyClients(clients_, clientsLock_); }

void CBlinkNode::Initialize() { clientMissing_ = !AddInterfaceClients(nullptr, clients_, clientsLock_); }

uint8_t CBlinkNode::OpenPort() {
  // A client that could not be made counts as one that did not open.
  return static_cast<uint8_t>((clientMissing_ ? 1 : 0) | OpenClients(clients_, clientsLock_));
}

uint8_t CBlinkNode::SendBroadcast(const uint8_t* rgubMAC, uint8_t ubCount) {
  return discovery::BuildBlinkNodeRequest(rgubMAC, ubCount, [this](const uint8_t* data, uint32_t length) {
    return SendThroughClients(clients_, clientsLock_, data, length);
  });
}

}  // namespace Ulmara
