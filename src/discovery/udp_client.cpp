#include "discovery/udp_client.hpp"

#include <cstring>
#include <memory>
#include <new>

#include "discovery/search_node.hpp"
#include "platform/netif.hpp"
#include "commands/cport.hpp"
#include "transport/datagram_port.hpp"

namespace Ulmara {

CUDPClient::CUDPClient(CSearchNode* pSearchNode, uint32_t dwIndex, uint16_t uwPort)
    : search_(pSearchNode), index_(dwIndex), portNumber_(uwPort) {
  auto* link = new (std::nothrow) CDatagramPort();
  if (link == nullptr) return;
  std::unique_ptr<CTransport> owned(link);
  // When no port can be had, `owned` still holds the transport and frees it.
  port_.reset(new (std::nothrow) CPort(std::move(owned), this));
  if (port_ == nullptr) return;
  datagram_ = link;
  port_->SetResultHandlerGetNetworkInformationBC(&ResultHandlerGetNetworkInformationBC);
}

CUDPClient::~CUDPClient() {
  ClosePort();
  port_.reset();  // stops and joins the receive thread
}

uint8_t CUDPClient::OpenPort() {
  if (open_ == 255) return 0;
  if (port_ == nullptr) return 1;
  // Only a search listens at the answer port. A blink client sends from a port
  // of its own: bound to the answer port too, it would take the unicast answers
  // away from a search on the same interface (Linux gives them to one socket).
  const uint16_t localPort = search_ != nullptr ? portNumber_ : 0;
  const platform::tHandle socket = platform::OpenInterfaceSocket(index_, GetIP(), localPort);
  if (!socket.Valid()) return 1;
  if (datagram_->OpenPort(socket) != 0) {
    // The port did not adopt the socket, so it is still ours to close.
    platform::CloseSocket(socket);
    return 1;
  }
  socket_ = socket;
  open_ = 255;
  return 0;
}

uint8_t CUDPClient::ClosePort() {
  if (socket_.Valid()) {
    port_->ClosePort();  // closes the adopted socket
    socket_ = platform::tHandle{};
    open_ = 0;
  }
  return open_;
}

uint8_t CUDPClient::SendData(const uint8_t* pubData, uint32_t udwDataLength) {
  if (open_ != 255 || pubData == nullptr || udwDataLength == 0) return 255;
  const platform::tIPv4Endpoint broadcast{platform::kIPv4Broadcast, portNumber_};
  return datagram_->TxBlockEx(pubData, udwDataLength, &broadcast);
}

void CUDPClient::ResultHandlerGetNetworkInformationBC(tTVLResultFlag enTVLResultFlag,
                                                      const Native::tFoundNode* pstFoundNode, void* /*pRTLS*/,
                                                      void* pTag) {
  // Short answers arrive here with the substituted parameter-error flag.
  if (enTVLResultFlag != TVLRF_NoError || pstFoundNode == nullptr) return;
  auto* client = static_cast<CUDPClient*>(pTag);
  if (client == nullptr || client->search_ == nullptr) return;  // a blink client keeps no answers

  // The search keeps its own copy of what it lists: this record and its text
  // live only during this call.
  Native::tFoundNode node = *pstFoundNode;
  uint32_t address;
  std::memcpy(&address, node.rgubIPAddress, sizeof address);
  node.enConnectable = address == 0 ? C_Unknown : platform::BestRouteConnectable(address, client->GetIP());
  client->search_->AddNodeToNodeList(node);
}

bool AddInterfaceClients(CSearchNode* pSearchNode, tClientList& clients, std::recursive_mutex& clientsLock) {
  bool complete = true;
  const platform::CInterfaceTable table;
  for (uint32_t i = 0; i < table.Count(); ++i) {
    const platform::tInterfaceAddress& row = table.Row(i);
    CUDPClient* client;
    {
      std::lock_guard<std::recursive_mutex> lock(clientsLock);
      const auto* listed = clients.FindFirst([&](const std::unique_ptr<CUDPClient>& c) {
        return c->GetIndex() == row.udwIndex && c->GetPort() == CUDPClient::kPort;
      });
      if (listed != nullptr) {
        client = listed->get();
      } else {
        std::unique_ptr<CUDPClient> made(new (std::nothrow) CUDPClient(pSearchNode, row.udwIndex, CUDPClient::kPort));
        client = made != nullptr && made->HasPort() ? made.get() : nullptr;
        if (client == nullptr || !clients.AddTail(std::move(made))) {
          complete = false;
          continue;
        }
      }
    }
    // An interface with several addresses keeps the first non-zero one.
    if (client->GetIP() == 0) client->SetIP(row.udwAddress);
  }
  return complete;
}

uint8_t OpenClients(tClientList& clients, std::recursive_mutex& clientsLock) {
  std::lock_guard<std::recursive_mutex> lock(clientsLock);
  uint8_t result = 0;
  clients.ForEach([&](const std::unique_ptr<CUDPClient>& c) { result |= c->OpenPort(); });
  return result;
}

uint8_t SendThroughClients(tClientList& clients, std::recursive_mutex& clientsLock, const uint8_t* data,
                           uint32_t length) {
  std::lock_guard<std::recursive_mutex> lock(clientsLock);
  uint8_t result = 0;
  clients.ForEach([&](const std::unique_ptr<CUDPClient>& c) { result |= c->SendData(data, length); });
  return result;
}

void DestroyClients(tClientList& clients, std::recursive_mutex& clientsLock) {
  std::lock_guard<std::recursive_mutex> lock(clientsLock);
  while (std::optional<std::unique_ptr<CUDPClient>> client = clients.RemoveHead()) {
    (*client)->ClosePort();
    client->reset();  // destroys the port, which joins its receive thread
  }
}

}  // namespace Ulmara
