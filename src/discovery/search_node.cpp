#include "discovery/search_node.hpp"

#include <cstring>

namespace Ulmara {
namespace {

// The discovery request: flags 0, length 5, command 0x0064, no payload.
constexpr uint8_t kRequest[5] = {0x00, 0x05, 0x00, 0x64, 0x00};

bool SameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

bool SameNode(const Native::tFoundNode& a, const Native::tFoundNode& b) {
  return std::memcmp(a.rgubIPAddress, b.rgubIPAddress, 4) == 0 &&
         std::memcmp(a.rgubSubnetMask, b.rgubSubnetMask, 4) == 0 &&
         std::memcmp(a.rgubGateway, b.rgubGateway, 4) == 0 &&
         std::memcmp(a.rgubMACAddress, b.rgubMACAddress, 6) == 0 && SameText(a.pcHostname, b.pcHostname) &&
         a.udwFirmwareVersionHighLowSub == b.udwFirmwareVersionHighLowSub &&
         a.udwFirmwareVersionBuild == b.udwFirmwareVersionBuild && a.bDHCP == b.bDHCP &&
         a.enConnectable == b.enConnectable;
}

}  // namespace

CSearchNode::CSearchNode() { clientMissing_ = !AddInterfaceClients(this, clients_, clientsLock_); }

CSearchNode::~CSearchNode() {
  // Clients first: once their receive threads are joined nobody adds nodes.
  DestroyClients(clients_, clientsLock_);
  std::lock_guard<std::recursive_mutex> lock(foundLock_);
  Native::tFoundNode* node = nullptr;
  while (!found_.GetHeadElementAndRemoveHead(&node)) FreeFoundNode(node);
}

uint8_t CSearchNode::OpenPort() {
  // A client that could not be made counts as one that did not open.
  return static_cast<uint8_t>((clientMissing_ ? 1 : 0) | OpenClients(clients_, clientsLock_));
}

uint8_t CSearchNode::SendBroadcast() {
  return SendThroughClients(clients_, clientsLock_, kRequest, sizeof kRequest);
}

void CSearchNode::AddNodeToNodeList(Native::tFoundNode* pstFoundNode) {
  if (pstFoundNode == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> lock(foundLock_);
    const bool duplicate =
        found_.FindFirst([&](Native::tFoundNode* listed) { return SameNode(*listed, *pstFoundNode); }) != nullptr;
    if (duplicate || found_.AddTail(pstFoundNode) != 0) {
      FreeFoundNode(pstFoundNode);
      return;
    }
  }
  // Outside the lock: the application's callback may take its time.
  if (tFoundNodeHandler handler = handler_.load(std::memory_order_acquire)) handler(pstFoundNode);
}

}  // namespace Ulmara
