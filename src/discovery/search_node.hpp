// CSearchNode: one discovery search over every local interface: its UDP
// clients and the list of distinct nodes found so far.
//
// Threads: constructor, OpenPort, SendBroadcast and the destructor run on the
// thread that starts or stops the search (the class-wide search lock held).
// AddNodeToNodeList runs on the clients' receive threads, several at once; it
// takes the found-list lock and calls the found-node handler after releasing
// it. Lock order: the client-list lock, then the client list's own lock; the
// found-list lock, then the found list's own lock. The destructor joins every
// receive thread, so it must not run on one of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "discovery/my_list.hpp"
#include "discovery/udp_client.hpp"
#include "events/native_records.hpp"

namespace Ulmara {

class CSearchNode {
 public:
  /// Called with each distinct node; the record stays the search's.
  using tFoundNodeHandler = void (*)(Native::tFoundNode* pstFoundNode);

  /// Makes one client per local interface; no socket is opened yet.
  CSearchNode();
  /// Closes and joins every client, then frees the nodes found.
  ~CSearchNode();
  CSearchNode(const CSearchNode&) = delete;
  CSearchNode& operator=(const CSearchNode&) = delete;

  void SetResultHandlerFoundNode(tFoundNodeHandler handler) { handler_.store(handler, std::memory_order_release); }

  /// Opens every client: the OR of their results, also non-zero when a client
  /// could not be made at all.
  uint8_t OpenPort();
  /// Broadcasts the discovery request through every client: the OR of their results.
  uint8_t SendBroadcast();
  /// Takes ownership of a found node: a duplicate of a listed one is freed,
  /// a new one is listed and handed to the found-node handler.
  void AddNodeToNodeList(Native::tFoundNode* pstFoundNode);

  /// Distinct nodes listed so far.
  uint32_t FoundNodeCount() { return found_.GetCount(); }

 private:
  CMyList<Native::tFoundNode*> found_;
  CMyList<CUDPClient*> clients_;
  std::recursive_mutex foundLock_;
  std::recursive_mutex clientsLock_;
  std::atomic<tFoundNodeHandler> handler_{nullptr};
  bool clientMissing_ = false;
};

}  // namespace Ulmara
