#include "discovery/udp_client.hpp"

#include <netinet/in.h>

#include <cstring>
#include <new>

#include "discovery/search_node.hpp"
#include "platform/netif.hpp"
#include "port/alloc.hpp"
#include "transport/ethernet_port.hpp"

namespace Ulmara {

CUDPClient::CUDPClient(CSearchNode* pSearchNode, uint32_t dwIndex, uint16_t uwPort)
    : search_(pSearchNode), index_(dwIndex), portNumber_(uwPort) {
  port_ = new (std::nothrow) CEthernetPort(this);
  if (port_ != nullptr) port_->SetResultHandlerGetNetworkInformationBC(&ResultHandlerGetNetworkInformationBC);
}

CUDPClient::~CUDPClient() {
  ClosePort();
  delete port_;  // stops and joins the receive thread
}

uint8_t CUDPClient::OpenPort() {
  if (open_ == 255) return 0;
  if (port_ == nullptr) return 1;
  const int fd = platform::OpenInterfaceSocket(index_, GetIP(), portNumber_);
  if (fd < 0) return 1;
  if (port_->OpenPort(fd) != 0) {
    // The port did not adopt the socket, so it is still ours to close.
    platform::CloseSocket(fd);
    return 1;
  }
  socket_ = fd;
  open_ = 255;
  return 0;
}

uint8_t CUDPClient::ClosePort() {
  if (socket_ >= 0) {
    port_->ClosePort();  // closes the adopted socket
    socket_ = -1;
    open_ = 0;
  }
  return open_;
}

uint8_t CUDPClient::SendData(const uint8_t* pubData, uint32_t udwDataLength) {
  if (open_ != 255 || pubData == nullptr || udwDataLength == 0) return 255;
  sockaddr_in broadcast{};
  broadcast.sin_family = AF_INET;
  broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  broadcast.sin_port = htons(portNumber_);
  return port_->TxBlockEx(pubData, udwDataLength, &broadcast);
}

void CUDPClient::ResultHandlerGetNetworkInformationBC(tTVLResultFlag enTVLResultFlag,
                                                      const Native::tFoundNode* pstFoundNode, void* /*pRTLS*/,
                                                      void* pTag) {
  // Short answers arrive here with the substituted parameter-error flag.
  if (enTVLResultFlag != TVLRF_NoError || pstFoundNode == nullptr) return;
  auto* client = static_cast<CUDPClient*>(pTag);
  if (client == nullptr || client->search_ == nullptr) return;  // a blink client hears answers too

  // The answer's record and text live only during this call: the search keeps copies.
  auto* node = static_cast<Native::tFoundNode*>(Native::Allocate(sizeof(Native::tFoundNode)));
  if (node == nullptr) return;
  *node = *pstFoundNode;
  node->pcHostname = nullptr;
  if (pstFoundNode->pcHostname != nullptr) {
    const size_t length = std::strlen(pstFoundNode->pcHostname) + 1;
    node->pcHostname = static_cast<char*>(Native::Allocate(length));
    if (node->pcHostname == nullptr) {
      Native::Release(node);
      return;
    }
    std::memcpy(node->pcHostname, pstFoundNode->pcHostname, length);
  }

  uint32_t address;
  std::memcpy(&address, node->rgubIPAddress, sizeof address);
  node->enConnectable = address == 0 ? C_Unknown : platform::BestRouteConnectable(address, client->GetIP());
  client->search_->AddNodeToNodeList(node);
}

void FreeFoundNode(Native::tFoundNode* pstFoundNode) {
  if (pstFoundNode == nullptr) return;
  Native::Release(pstFoundNode->pcHostname);
  Native::Release(pstFoundNode);
}

bool AddInterfaceClients(CSearchNode* pSearchNode, CMyList<CUDPClient*>& clients, std::recursive_mutex& clientsLock) {
  bool complete = true;
  const platform::CInterfaceTable table;
  for (uint32_t i = 0; i < table.Count(); ++i) {
    const platform::tInterfaceAddress& row = table.Row(i);
    CUDPClient* client;
    {
      std::lock_guard<std::recursive_mutex> lock(clientsLock);
      client = clients.FindFirst(
          [&](CUDPClient* c) { return c->GetIndex() == row.udwIndex && c->GetPort() == CUDPClient::kPort; });
      if (client == nullptr) {
        client = new (std::nothrow) CUDPClient(pSearchNode, row.udwIndex, CUDPClient::kPort);
        if (client != nullptr && (!client->HasPort() || clients.AddTail(client) != 0)) {
          delete client;
          client = nullptr;
        }
        if (client == nullptr) {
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

uint8_t OpenClients(CMyList<CUDPClient*>& clients, std::recursive_mutex& clientsLock) {
  std::lock_guard<std::recursive_mutex> lock(clientsLock);
  uint8_t result = 0;
  clients.FindFirst([&](CUDPClient* c) {
    result |= c->OpenPort();
    return false;
  });
  return result;
}

uint8_t SendThroughClients(CMyList<CUDPClient*>& clients, std::recursive_mutex& clientsLock, const uint8_t* data,
                           uint32_t length) {
  std::lock_guard<std::recursive_mutex> lock(clientsLock);
  uint8_t result = 0;
  clients.FindFirst([&](CUDPClient* c) {
    result |= c->SendData(data, length);
    return false;
  });
  return result;
}

void DestroyClients(CMyList<CUDPClient*>& clients, std::recursive_mutex& clientsLock) {
  std::lock_guard<std::recursive_mutex> lock(clientsLock);
  CUDPClient* client = nullptr;
  while (!clients.GetHeadElementAndRemoveHead(&client)) {
    client->ClosePort();
    delete client;
  }
}

}  // namespace Ulmara
