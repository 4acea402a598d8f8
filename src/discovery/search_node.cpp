/*
 * Collects the answers to one discovery broadcast and keeps each distinct node once. The
 * constructor makes the interface clients, OpenPort must come before SendBroadcast, and answers
 * then arrive through AddNodeToNodeList on receive threads. Records live in a deque, while a hash
 * set of pointers to them finds duplicates by content. Both change together under the found-list
 * lock, which the count and the wait also take.
 */
#include "discovery/search_node.hpp"

#include <cstring>
#include <functional>
#include <new>
#include <string_view>

#include "discovery/requests.hpp"

namespace Ulmara {
namespace {

// Null equals only null, so an absent name differs from "", and strcmp never sees a null.
bool SameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// The fixed-size fields in one block, for hashing.
struct tFixedFields {
  // 32 bytes, one term per put in FixedFields plus the host name flag; a new field must be added
  // in both places.
  uint8_t bytes[4 + 4 + 4 + 6 + 4 + 4 + 1 + 4 + 1];
};

// Packing the fields one by one leaves out the record's padding, whose bytes could differ between
// equal answers.
tFixedFields FixedFields(const Native::tFoundNode& n) {
  tFixedFields f{};
  uint8_t* p = f.bytes;
  const auto put = [&p](const void* data, size_t size) {
    std::memcpy(p, data, size);
    p += size;
  };
  put(n.rgubIPAddress, 4);
  put(n.rgubSubnetMask, 4);
  put(n.rgubGateway, 4);
  put(n.rgubMACAddress, 6);
  put(&n.udwFirmwareVersionHighLowSub, 4);
  put(&n.udwFirmwareVersionBuild, 4);
  put(&n.bDHCP, 1);
  const int32_t connectable = n.enConnectable;
  put(&connectable, 4);
  *p = n.pcHostname != nullptr ? 1 : 0;  // an absent text differs from an empty one
  return f;
}

}  // namespace

CFoundNode::CFoundNode(const Native::tFoundNode& answer)
    : record_(answer), hostname_(answer.pcHostname != nullptr ? answer.pcHostname : "") {
  // Points at this object's own string, which is why a CFoundNode must not be copied.
  record_.pcHostname = answer.pcHostname != nullptr ? hostname_.data() : nullptr;
}

// Must use the same fields as tRecordEqual, since equal records need equal hashes.
size_t CSearchNode::tRecordHash::operator()(const Native::tFoundNode* node) const noexcept {
  const tFixedFields fixed = FixedFields(*node);
  const std::hash<std::string_view> hash;
  const size_t h = hash(std::string_view(reinterpret_cast<const char*>(fixed.bytes), sizeof fixed.bytes));
  const std::string_view text = node->pcHostname != nullptr ? node->pcHostname : "";
  return h ^ (hash(text) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

bool CSearchNode::tRecordEqual::operator()(const Native::tFoundNode* a, const Native::tFoundNode* b) const noexcept {
  return std::memcmp(FixedFields(*a).bytes, FixedFields(*b).bytes, sizeof(tFixedFields::bytes)) == 0 &&
         SameText(a->pcHostname, b->pcHostname);
}

CSearchNode::CSearchNode() { clientMissing_ = !AddInterfaceClients(this, clients_, clientsLock_); }

// Members declared after the client list, such as the found-list lock, would otherwise be
// destroyed while receive threads still used them.
CSearchNode::~CSearchNode() {
  // Clients first: once their receive threads are joined nobody adds nodes.
  DestroyClients(clients_, clientsLock_);
}

uint8_t CSearchNode::OpenPort() {
  // A client that could not be made counts as one that did not open.
  return static_cast<uint8_t>((clientMissing_ ? 1 : 0) | OpenClients(clients_, clientsLock_));
}

uint8_t CSearchNode::SendBroadcast() {
  return discovery::BuildGetNetworkInformationBCRequest(
      [this](const uint8_t* data, uint32_t length) { return SendThroughClients(clients_, clientsLock_, data, length); });
}

void CSearchNode::AddNodeToNodeList(const Native::tFoundNode& stFoundNode) {
  Native::tFoundNode* listed = nullptr;
  {
    std::lock_guard<std::mutex> lock(foundLock_);
    // Search and insertion share one lock, so two threads with the same answer cannot both list
    // it.
    if (foundIndex_.contains(&stFoundNode)) return;  // a duplicate
    try {
      CFoundNode& node = found_.emplace_back(stFoundNode);
      try {
        foundIndex_.insert(&node.Record());
      } catch (const std::bad_alloc&) {
        // Takes the record back out, so that the deque never holds one the index lacks.
        found_.pop_back();
        throw;
      }
      listed = &node.Record();
    } catch (const std::bad_alloc&) {
      return;
    }
    foundChanged_.notify_all();
  }
  // Outside the lock: the application's callback may take its time.
  if (tFoundNodeHandler handler = handler_.load(std::memory_order_acquire)) handler(listed);
}

uint32_t CSearchNode::FoundNodeCount() {
  std::lock_guard<std::mutex> lock(foundLock_);
  return found_.size() < UINT32_MAX ? static_cast<uint32_t>(found_.size()) : UINT32_MAX;
}

// The lock is released while waiting, so nodes can be added; n = 0 succeeds at once.
bool CSearchNode::WaitFoundNodes(uint32_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(foundLock_);
  return foundChanged_.wait_for(lock, timeout, [&] { return found_.size() >= n; });
}

}  // namespace Ulmara
