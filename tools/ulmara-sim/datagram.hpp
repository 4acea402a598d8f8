// Sending one UDP datagram with its source chosen: IP_PKTINFO names the
// source address (ipi_spec_dst) and the way out (ipi_ifindex), where the
// socket's own address would otherwise give way to the route's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <span>

namespace Ulmara::sim {

/// Sends `data` to `to` as one datagram, through `via` when given; true when all of it went.
inline bool SendDatagram(int fd, const sockaddr_in& to, std::span<const uint8_t> data, const in_pktinfo* via) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (via != nullptr) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    std::memcpy(CMSG_DATA(c), via, sizeof *via);
  }
  return ::sendmsg(fd, &msg, 0) == static_cast<ssize_t>(data.size());
}

}  // namespace Ulmara::sim
