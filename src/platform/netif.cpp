#include "platform/netif.hpp"
#include "platform/route_question.hpp"
#include "platform/descriptor.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <new>

namespace Ulmara::platform {

CInterfaceTable::CInterfaceTable() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  uint32_t rows = 0;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next)
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) ++rows;
  if (rows > 0) rows_ = new (std::nothrow) tInterfaceAddress[rows];
  if (rows_ != nullptr) {
    for (const ifaddrs* a = list; a != nullptr && count_ < rows; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      sockaddr_in sin;
      std::memcpy(&sin, a->ifa_addr, sizeof sin);
      const unsigned index = if_nametoindex(a->ifa_name);
      if (index == 0) continue;  // the interface vanished while we read the table
      rows_[count_++] = tInterfaceAddress{index, sin.sin_addr.s_addr};
    }
  }
  freeifaddrs(list);
}

CInterfaceTable::~CInterfaceTable() { delete[] rows_; }

namespace {

constexpr uint32_t kRouteSeq = 1;
constexpr int kReceiveRoom = 4 << 20;

void PutAddressAttribute(nlmsghdr* message, uint16_t type, uint32_t address) {
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + NLMSG_ALIGN(message->nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = RTA_LENGTH(sizeof address);
  std::memcpy(RTA_DATA(attribute), &address, sizeof address);
  message->nlmsg_len = NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// Reads the answer to one RTM_GETROUTE; every length in it is checked against
// what was received before it is followed. `refused` tells that the kernel
// rejected the question itself ("Invalid argument") rather than finding no route.
tConnectable JudgeRouteAnswer(const char* data, ssize_t received, bool& refused) {
  size_t remaining = static_cast<size_t>(received);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(data);
       remaining >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= remaining;) {
    const size_t step = NLMSG_ALIGN(h->nlmsg_len);
    const bool ours = h->nlmsg_seq == kRouteSeq;
    if (ours && h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      nlmsgerr error;
      std::memcpy(&error, NLMSG_DATA(h), sizeof error);
      refused = error.error == -EINVAL;
    }
    if (ours && (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE)) return C_No;
    if (!ours || h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
      if (step >= remaining) break;
      remaining -= step;
      h = reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(h) + step);
      continue;
    }
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
    switch (route->rtm_type) {
      case RTN_UNREACHABLE:
      case RTN_BLACKHOLE:
      case RTN_PROHIBIT:
      case RTN_THROW:
        return C_No;
      default:
        break;
    }
    int attributeBytes = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(route); RTA_OK(a, attributeBytes); a = RTA_NEXT(a, attributeBytes))
      if (a->rta_type == RTA_GATEWAY || a->rta_type == RTA_VIA || a->rta_type == RTA_MULTIPATH) return C_Unknown;
    return C_Yes;
  }
  return C_No;
}

}  // namespace

tConnectable AskRoute(uint32_t udwDestination, uint32_t udwSource, bool& refused) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return C_No;
  // The kernel answers at once; the time-out only guards against a lost answer.
  const timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(rtmsg)) + 2 * RTA_SPACE(sizeof(uint32_t))] = {};
  auto* message = reinterpret_cast<nlmsghdr*>(request);
  message->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  message->nlmsg_type = RTM_GETROUTE;
  message->nlmsg_flags = NLM_F_REQUEST;
  message->nlmsg_seq = kRouteSeq;
  auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
  route->rtm_family = AF_INET;
  route->rtm_dst_len = 32;
  PutAddressAttribute(message, RTA_DST, udwDestination);
  if (udwSource != 0) {
    route->rtm_src_len = 32;
    PutAddressAttribute(message, RTA_SRC, udwSource);
  }

  tConnectable result = C_No;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, request, message->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(message->nlmsg_len)) {
    alignas(nlmsghdr) char answer[8192];
    ssize_t received;
    do {
      received = recv(fd, answer, sizeof answer, 0);
    } while (received < 0 && errno == EINTR);
    if (received > 0) result = JudgeRouteAnswer(answer, received, refused);
  }
  close(fd);
  return result;
}

tHandle OpenInterfaceSocket(uint32_t udwIndex, uint32_t udwAddress, uint16_t uwPort) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const int on = 1;
  bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
  // Every device on the network answers the same broadcast at once: room for
  // a few thousand answers, as far as the host allows (not an error when not).
  if (ok) {
    const int room = kReceiveRoom;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  // A socket bound to the interface's own address would never hear limited
  // broadcasts; bound to every address but tied to the device it hears both
  // kinds of answer arriving there, and its broadcasts leave through it.
  if (ok && udwAddress != 0) {
    char name[IF_NAMESIZE] = {};
    ok = if_indextoname(udwIndex, name) != nullptr &&
         setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) == 0;
  }
  if (ok) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(uwPort);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  if (!ok) {
    close(fd);
    return {};
  }
  return tHandle::FromRaw(fd);
}

void CloseSocket(tHandle socket) {
  if (socket.Valid()) close(Fd(socket));
}

}  // namespace Ulmara::platform
