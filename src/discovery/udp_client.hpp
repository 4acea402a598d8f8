// CUDPClient: the datagram endpoint of discovery and blink on one local
// interface. Its port, over a datagram transport, adopts the bound socket, so received datagrams
// go through reassembly, frame check and dispatcher like any TCP stream.
// A search's client listens at the answer port 4010; a blink client (no
// search) sends to 4010 from an ephemeral port, so that it never takes
// answers that belong to a search.
//
// Threads: OpenPort, ClosePort and SendData run on the thread that owns the
// search or blink sender, under that owner's client-list lock.
// ResultHandlerGetNetworkInformationBC runs on the port's receive thread with
// no lock held. The interface address is read and written whole from several
// threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "discovery/my_list.hpp"
#include "platform/handle.hpp"
#include "port/native_records.hpp"
#include "ulmara/types.hpp"

namespace Ulmara {

class CPort;
class CDatagramPort;
class CSearchNode;

class CUDPClient {
 public:
  static constexpr uint16_t kPort = 4010;

  /// Creates the port with this client as tag and installs the answer handler.
  /// pSearchNode is null for the blink sender's clients.
  CUDPClient(CSearchNode* pSearchNode, uint32_t dwIndex, uint16_t uwPort);
  ~CUDPClient();
  CUDPClient(const CUDPClient&) = delete;
  CUDPClient& operator=(const CUDPClient&) = delete;

  /// False when the port could not be created; such a client is never used.
  bool HasPort() const { return port_ != nullptr; }

  /// Binds the interface's socket (port 4010 for a search, an ephemeral one
  /// for a blink client): 0 when the client is open afterwards, 1 otherwise.
  uint8_t OpenPort();
  /// Closes the port and its socket; always 0.
  uint8_t ClosePort();
  /// Broadcasts the bytes to 255.255.255.255 at the client's port: 0 sent, 255
  /// not open, nothing to send, or the send failed.
  uint8_t SendData(const uint8_t* pubData, uint32_t udwDataLength);

  uint32_t GetIndex() const { return index_; }
  uint16_t GetPort() const { return portNumber_; }
  uint32_t GetIP() const { return ip_.load(std::memory_order_acquire); }
  void SetIP(uint32_t dwIP) { ip_.store(dwIP, std::memory_order_release); }

  /// The port's discovery-answer handler; pTag is the client.
  static void ResultHandlerGetNetworkInformationBC(tTVLResultFlag enTVLResultFlag,
                                                   const Native::tFoundNode* pstFoundNode, void* pRTLS, void* pTag);

 private:
  CSearchNode* const search_;
  std::unique_ptr<CPort> port_;
  CDatagramPort* datagram_ = nullptr;  // the transport port_ owns
  platform::tHandle socket_;
  const uint32_t index_;
  std::atomic<uint32_t> ip_{0};
  const uint16_t portNumber_;
  uint8_t open_ = 0;
};

/// The client list of a search or of the blink sender; it owns its clients.
using tClientList = CMyList<std::unique_ptr<CUDPClient>>;

/// Adds one client per local interface to `clients` (under `clientsLock`),
/// as a search and the blink sender both do. Answers false when a client could
/// not be made for some interface; no half-made client is ever listed.
bool AddInterfaceClients(CSearchNode* pSearchNode, tClientList& clients, std::recursive_mutex& clientsLock);

/// Opens every listed client (under `clientsLock`): the OR of their results,
/// 0 when all opened.
uint8_t OpenClients(tClientList& clients, std::recursive_mutex& clientsLock);

/// Sends the bytes through every listed client (under `clientsLock`): the OR
/// of their results, 0 when all sent.
uint8_t SendThroughClients(tClientList& clients, std::recursive_mutex& clientsLock, const uint8_t* data,
                           uint32_t length);

/// Closes and destroys every listed client (under `clientsLock`), head first.
void DestroyClients(tClientList& clients, std::recursive_mutex& clientsLock);

}  // namespace Ulmara
