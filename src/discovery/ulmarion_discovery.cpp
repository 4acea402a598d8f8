// The class-wide members of Ulmarion that search for nodes and blink them.
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "discovery/blink_node.hpp"
#include "discovery/class_wide.hpp"
#include "discovery/search_node.hpp"
#include "ulmara/ulmara.hpp"

namespace Ulmara {
namespace {

// Shared by every Ulmarion. Made on first use and never destroyed, so that an
// Ulmarion released during static destruction still finds its locks.
struct tClassWide {
  std::recursive_mutex _csSearchNode;
  CSearchNode* _pSearchNode = nullptr;
  std::recursive_mutex _csBlinkNode;
  CBlinkNode* _pBlinkNode = nullptr;
  // The callback is read by receive threads while the application may replace
  // it: each reader takes its own reference under this lock and calls it outside.
  std::mutex _csResultHandlerFoundNode;
  std::shared_ptr<const tDelegateResultHandlerFoundNode> _pResultHandlerFoundNode;
};

tClassWide& ClassWide() {
  static tClassWide* const state = new tClassWide;
  return *state;
}

std::shared_ptr<const tDelegateResultHandlerFoundNode> FoundNodeCallback() {
  tClassWide& cw = ClassWide();
  std::lock_guard<std::mutex> lock(cw._csResultHandlerFoundNode);
  return cw._pResultHandlerFoundNode;
}

std::vector<uint8_t> Bytes(const uint8_t* data, size_t length) { return std::vector<uint8_t>(data, data + length); }

// The found-node adapter, on the receive thread of the interface that heard the node.
void ResultHandlerFoundNodeNative(Native::tFoundNode* pstFoundNode) {
  if (pstFoundNode == nullptr) return;
  const auto callback = FoundNodeCallback();
  if (!callback || !*callback) return;
  // Nothing may escape into the receive thread, which would end the process.
  try {
    tFoundNode node;
    node.rgubIPAddress = Bytes(pstFoundNode->rgubIPAddress, 4);
    node.rgubSubnetMask = Bytes(pstFoundNode->rgubSubnetMask, 4);
    node.rgubGateway = Bytes(pstFoundNode->rgubGateway, 4);
    node.rgubMACAddress = Bytes(pstFoundNode->rgubMACAddress, 6);
    if (pstFoundNode->pcHostname != nullptr) node.pcHostname = pstFoundNode->pcHostname;
    node.bDHCP = pstFoundNode->bDHCP;
    node.udwFirmwareVersionHighLowSub = pstFoundNode->udwFirmwareVersionHighLowSub;
    node.udwFirmwareVersionBuild = pstFoundNode->udwFirmwareVersionBuild;
    node.enConnectable = pstFoundNode->enConnectable;
    (*callback)(node);
  } catch (...) {
  }
}

}  // namespace

namespace discovery {

void ReleaseClassWide() {
  tClassWide& cw = ClassWide();
  {
    std::lock_guard<std::recursive_mutex> lock(cw._csSearchNode);
    delete cw._pSearchNode;
    cw._pSearchNode = nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(cw._csBlinkNode);
  delete cw._pBlinkNode;
  cw._pBlinkNode = nullptr;
}

bool SearchRunning() {
  tClassWide& cw = ClassWide();
  std::lock_guard<std::recursive_mutex> lock(cw._csSearchNode);
  return cw._pSearchNode != nullptr;
}

uint32_t FoundNodeCount() {
  tClassWide& cw = ClassWide();
  std::lock_guard<std::recursive_mutex> lock(cw._csSearchNode);
  return cw._pSearchNode != nullptr ? cw._pSearchNode->FoundNodeCount() : 0;
}

bool WaitFoundNodes(uint32_t n, std::chrono::milliseconds timeout) {
  tClassWide& cw = ClassWide();
  std::lock_guard<std::recursive_mutex> lock(cw._csSearchNode);
  return cw._pSearchNode != nullptr && cw._pSearchNode->WaitFoundNodes(n, timeout);
}

}  // namespace discovery

tTVLErrorCode Ulmarion::StartSearchNode() {
  tClassWide& cw = ClassWide();
  std::lock_guard<std::recursive_mutex> lock(cw._csSearchNode);
  delete cw._pSearchNode;  // joins the old search's threads before new sockets bind
  cw._pSearchNode = new (std::nothrow) CSearchNode();
  if (cw._pSearchNode == nullptr) return TVLEC_NoMemory;
  // Decided once per search: a callback installed later reaches only the next one.
  const auto callback = FoundNodeCallback();
  cw._pSearchNode->SetResultHandlerFoundNode(callback && *callback ? &ResultHandlerFoundNodeNative : nullptr);
  if (cw._pSearchNode->OpenPort() != 0) return TVLEC_NotInitialized;
  if (cw._pSearchNode->SendBroadcast() != 0) return TVLEC_NotInitialized;
  return TVLEC_NoError;
}

tTVLErrorCode Ulmarion::StopSearchNode() {
  tClassWide& cw = ClassWide();
  std::lock_guard<std::recursive_mutex> lock(cw._csSearchNode);
  delete cw._pSearchNode;
  cw._pSearchNode = nullptr;
  return TVLEC_NoError;
}

void Ulmarion::SetResultHandlerFoundNode(tDelegateResultHandlerFoundNode pResultHandlerFoundNode) {
  std::shared_ptr<const tDelegateResultHandlerFoundNode> callback;
  if (pResultHandlerFoundNode)
    callback = std::make_shared<const tDelegateResultHandlerFoundNode>(std::move(pResultHandlerFoundNode));
  tClassWide& cw = ClassWide();
  std::lock_guard<std::mutex> lock(cw._csResultHandlerFoundNode);
  cw._pResultHandlerFoundNode.swap(callback);
  // The old callback is released when `callback` goes, after the lock.
}

tTVLErrorCode Ulmarion::BlinkNode(std::span<const uint8_t> rgubMAC, uint8_t ubBlinkCount) {
  tClassWide& cw = ClassWide();
  std::lock_guard<std::recursive_mutex> lock(cw._csBlinkNode);
  delete cw._pBlinkNode;
  cw._pBlinkNode = nullptr;
  if (rgubMAC.size() != 6) return TVLEC_WrongParameters;
  cw._pBlinkNode = new (std::nothrow) CBlinkNode();
  if (cw._pBlinkNode == nullptr) return TVLEC_NoMemory;
  uint8_t mac[6];
  std::copy(rgubMAC.begin(), rgubMAC.end(), mac);
  if (cw._pBlinkNode->OpenPort() != 0) return TVLEC_NotInitialized;
  if (cw._pBlinkNode->SendBroadcast(mac, ubBlinkCount) != 0) return TVLEC_NotInitialized;
  return TVLEC_NoError;
}

}  // namespace Ulmara
