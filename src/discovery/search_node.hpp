// CSearchNode: one discovery search over every local interface: its UDP
// clients and the distinct nodes found so far.
//
// Threads: constructor, OpenPort, SendBroadcast and the destructor run on the
// thread that starts or stops the search (the class-wide search lock held).
// AddNodeToNodeList runs on the clients' receive threads, several at once; it
// takes the found-list lock and calls the found-node handler after releasing
// it. Lock order: the client-list lock, then the client list's own lock; the
// found-list lock alone. The destructor joins every receive thread, so it must
// not run on one of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "discovery/udp_client.hpp"
#include "port/native_records.hpp"

namespace Ulmara {

/// A found node as the search keeps it: its own copy of an answer's record and
/// host name, the record's text pointing into that copy (absent stays absent).
class CFoundNode {
 public:
  explicit CFoundNode(const Native::tFoundNode& answer);
  CFoundNode(const CFoundNode&) = delete;
  CFoundNode& operator=(const CFoundNode&) = delete;
  Native::tFoundNode& Record() { return record_; }

 private:
  Native::tFoundNode record_;
  std::string hostname_;
};

class CSearchNode {
 public:
  /// Called with each distinct node; the record stays the search's.
  using tFoundNodeHandler = void (*)(Native::tFoundNode* pstFoundNode);

  /// Makes one client per local interface; no socket is opened yet.
  CSearchNode();
  /// Closes and joins every client, then releases the nodes found.
  ~CSearchNode();
  CSearchNode(const CSearchNode&) = delete;
  CSearchNode& operator=(const CSearchNode&) = delete;

  void SetResultHandlerFoundNode(tFoundNodeHandler handler) { handler_.store(handler, std::memory_order_release); }

  /// Opens every client: the OR of their results, also non-zero when a client
  /// could not be made at all.
  uint8_t OpenPort();
  /// Broadcasts the discovery request through every client: the OR of their results.
  uint8_t SendBroadcast();
  /// Lists a copy of an answer that equals no listed node in every field and
  /// hands the listed record to the found-node handler; a duplicate, or an
  /// answer there is no memory left for, is dropped.
  void AddNodeToNodeList(const Native::tFoundNode& stFoundNode);

  /// Distinct nodes listed so far.
  uint32_t FoundNodeCount();
  /// Waits until at least `n` distinct nodes are listed: false when `timeout`
  /// passed first.
  bool WaitFoundNodes(uint32_t n, std::chrono::milliseconds timeout);

 private:
  struct tRecordHash {
    size_t operator()(const Native::tFoundNode* node) const noexcept;
  };
  struct tRecordEqual {
    bool operator()(const Native::tFoundNode* a, const Native::tFoundNode* b) const noexcept;
  };

  // The records in the order found (a deque keeps every element in place, so
  // the handler's record stays valid while others are added) and their index.
  std::deque<CFoundNode> found_;
  std::unordered_set<const Native::tFoundNode*, tRecordHash, tRecordEqual> foundIndex_;
  tClientList clients_;
  std::mutex foundLock_;
  std::condition_variable foundChanged_;
  std::recursive_mutex clientsLock_;
  std::atomic<tFoundNodeHandler> handler_{nullptr};
  bool clientMissing_ = false;
};

}  // namespace Ulmara
