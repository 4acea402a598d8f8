/*
 * Wraps socket, datagram, interface and pseudo-terminal calls so that callers see one set of
 * functions on Winsock and POSIX. Listen and OpenDatagram are common to both systems and build on
 * the helpers further down, each of which has one body per system, chosen by the preprocessor. A
 * TCP client comes from Listen through Accept and is then used with Poll, Read and Write; when one
 * of these fails, LastError has to be read before another call replaces the error. Datagrams carry
 * their local address and interface beside the payload as control data, which ReceiveDatagram
 * unpacks and SendDatagram builds.
 */
#include "net.hpp"

#if defined(_WIN32)
#include <mswsock.h>

#include "platform/win/adapters.hpp"
#else
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "platform/address_list.hpp"

namespace Ulmara::sim::net {

bool Start() { return platform::StartNetwork(); }

std::string ErrorText(const std::string& what, int error) {
  return what + ": " + std::error_code(error, std::system_category()).message();
}

/// A listening TCP socket on host:port, blocking; kNoSocket with a message on failure.
tSocket Listen(const std::string& host, uint16_t port, uint16_t& actual, std::string& error) {
  if (!Start()) {
    error = "cannot start the system's sockets";
    return kNoSocket;
  }
  addrinfo hints{};
  // The list may hold both IPv6 and IPv4 addresses for one name; the loop below keeps the first
  // that can be bound and listened on.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE matters only for an empty host, passed as null: the result is then the wildcard
  // address instead of loopback. AI_NUMERICSERV skips the service name lookup, as the port is
  // already a number.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string portText = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &list); rc != 0) {
    error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return kNoSocket;
  }
  tSocket s = kNoSocket;
  for (addrinfo* ai = list; ai != nullptr && s == kNoSocket; ai = ai->ai_next) {
#if defined(_WIN32)
    // No SO_REUSEADDR: on Windows it would let a second listener take the port
    // over, and a port in TIME_WAIT can be bound again without it.
    s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == kNoSocket) continue;
#else
    s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s == kNoSocket) continue;
    // Lets a restarted simulator bind its port again while connections of the previous run are
    // still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 || ::listen(s, 64) != 0) {
      // LastError comes before Close, which may set an error of its own. The text stays in error
      // even if a later address succeeds, so the returned socket alone tells the outcome.
      error = ErrorText("cannot listen on " + host + ":" + portText, LastError());
      Close(s);
      s = kNoSocket;
    }
  }
  ::freeaddrinfo(list);
  if (s == kNoSocket) return kNoSocket;
  // Large enough for either family. Asking the socket itself is what yields the real port when 0
  // was requested.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  actual = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // A client can vanish between Poll and Accept; a blocking listener would then hold its thread
  // until the next client came.
  SetNonBlocking(s);
  return s;
}

// The socket stays blocking, unlike those of Listen and Accept: ReceiveDatagram waits for a
// datagram unless the caller polls first.
tSocket OpenDatagram(uint16_t port, uint16_t& actual, std::string& error) {
  if (!Start()) {
    error = "cannot start the system's sockets";
    return kNoSocket;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
#if defined(_WIN32)
  const tSocket s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  const DWORD one = 1;
#else
  const tSocket s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
#endif
  const auto on = reinterpret_cast<const char*>(&one);
  // The chain stops at the first failure, so LastError still belongs to that call. SO_REUSEADDR
  // has to precede bind to have any effect on sharing the port. IP_PKTINFO makes the system attach
  // the destination and interface that ReceiveDatagram looks for.
  if (s == kNoSocket || ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, on, sizeof one) != 0 ||
      ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, on, sizeof one) != 0 ||
      ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, on, sizeof one) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = ErrorText("cannot bind port " + std::to_string(port), LastError());
    if (s != kNoSocket) Close(s);
    return kNoSocket;
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  actual = ntohs(addr.sin_port);
  return s;
}

#if defined(_WIN32)

void Close(tSocket s) { ::closesocket(s); }

bool SetNonBlocking(tSocket s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

int LastError() { return ::WSAGetLastError(); }
bool IsRetry(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS; }
bool IsNoClient(int) { return false; }

int Poll(pollfd* fds, size_t count, int timeoutMs) { return ::WSAPoll(fds, static_cast<ULONG>(count), timeoutMs); }

namespace {
// Winsock takes lengths as int, so a size of 0x80000000 would turn negative; it becomes 0x7fffffff
// instead. The transfer is then merely shorter, which callers must expect of Read and Write
// anyway.
int Clamp(size_t n) { return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n); }
}  // namespace

long Read(tSocket s, uint8_t* buffer, size_t size) {
  return ::recv(s, reinterpret_cast<char*>(buffer), Clamp(size), 0);
}
// The unnamed flag, socket or not, has no use here: there are no pseudo-terminals and no SIGPIPE
// on Windows.
long Write(tSocket s, const uint8_t* data, size_t length, bool) {
  return ::send(s, reinterpret_cast<const char*>(data), Clamp(length), 0);
}
void Shutdown(tSocket s) { ::shutdown(s, SD_BOTH); }

tSocket Accept(tSocket listener) {
  const tSocket s = ::accept(listener, nullptr, nullptr);
  if (s == kNoSocket) return kNoSocket;
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  SetNonBlocking(s);
  return s;
}

namespace {
// WSARecvMsg is reached only through the provider of a socket; every socket
// here has the same one.
LPFN_WSARECVMSG RecvMsgOf(tSocket s) {
  // The lookup runs once, with the first socket passed in, and its result, null included, serves
  // later calls. Initialisation of a local static is thread-safe, so several threads may arrive
  // here together.
  static const LPFN_WSARECVMSG recvMsg = [s] {
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG f = nullptr;
    DWORD bytes = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &bytes, nullptr, nullptr) != 0)
      return LPFN_WSARECVMSG{nullptr};
    return f;
  }();
  return recvMsg;
}
}  // namespace

long ReceiveDatagram(tSocket s, std::span<uint8_t> buffer, sockaddr_in& from, std::optional<tPacketInfo>& to) {
  const LPFN_WSARECVMSG recvMsg = RecvMsgOf(s);
  if (recvMsg == nullptr) return -1;
  WSABUF data{static_cast<ULONG>(buffer.size()), reinterpret_cast<char*>(buffer.data())};
  // Room for exactly one IP_PKTINFO entry, padding included, aligned because the header is
  // accessed in place.
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&from);
  msg.namelen = sizeof from;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{sizeof control, control};
  DWORD n = 0;
  if (recvMsg(s, &msg, &n, nullptr, nullptr) != 0) {
    // A datagram longer than the buffer arrives cut, as on POSIX.
    if (LastError() != WSAEMSGSIZE) return -1;
    // The call reported an error, so n is set here: the buffer is full and its size is the length
    // of what was kept.
    n = static_cast<DWORD>(buffer.size());
  }
  if (msg.namelen != sizeof from) return -1;
  // Clears the destination of an earlier datagram, so that it is not taken for this one's when the
  // system attaches none.
  to.reset();
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN_PKTINFO))) {
      IN_PKTINFO info;
      // Copied rather than cast, so that nothing depends on the alignment of the data within the
      // control buffer.
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      to = tPacketInfo{info.ipi_addr, info.ipi_ifindex};
    }
  return static_cast<long>(n);
}

bool SendDatagram(tSocket s, const sockaddr_in& to, std::span<const uint8_t> data, const tPacketInfo* via) {
  WSABUF buffer{static_cast<ULONG>(data.size()), reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()))};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(const_cast<sockaddr_in*>(&to));
  msg.namelen = sizeof to;
  msg.lpBuffers = &buffer;
  msg.dwBufferCount = 1;
  // Without via, Control stays empty and the system picks source address and interface by its
  // routes.
  if (via != nullptr) {
    msg.Control = WSABUF{sizeof control, control};
    WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    // WSA_CMSG_LEN counts header and data without the trailing padding, whereas WSA_CMSG_SPACE,
    // used to size the buffer, includes it.
    c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info{};
    info.ipi_addr = via->address;  // on sending: the source address
    info.ipi_ifindex = via->ifindex;
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
  }
  DWORD sent = 0;
  return ::WSASendMsg(s, &msg, 0, &sent, nullptr, nullptr) == 0 && sent == data.size();
}

// Both outputs are written only once the address matches, so they keep their old values when the
// table cannot be read or nothing is found.
bool FindInterface(uint32_t address, unsigned& ifindex, uint32_t& broadcast) {
  const std::unique_ptr<uint8_t[]> table = Ulmara::platform::win::ReadAdapterTable();
  if (!table) return false;
  for (auto* a = Ulmara::platform::win::FirstAdapter(table); a != nullptr; a = a->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET ||
          reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr != address)
        continue;
      ifindex = a->IfIndex;
      broadcast = INADDR_NONE;
      // As on POSIX, the loopback interface has no broadcast address.
      const unsigned prefix = u->OnLinkPrefixLength;
      if (a->IfType != IF_TYPE_SOFTWARE_LOOPBACK && prefix > 0 && prefix < 32)
        broadcast = address | htonl(~0u >> prefix);
      return ifindex != 0;
    }
  }
  return false;
}

bool OpenPty(tPty&, std::string& error) {
  error = "pseudo-terminals exist only on Linux";
  return false;
}
void ClosePtyLine(int) {}

#else

bool OpenPty(tPty& pty, std::string& error) {
  // Takes the text of errno before the closes can change it, then closes whichever descriptors are
  // open; -1 marks one not opened yet.
  const auto fail = [&](const char* what, int master, int line) {
    error = ErrorText(what, errno);
    if (line >= 0) ::close(line);
    if (master >= 0) ::close(master);
    return false;
  };
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the simulator, here and
  // for the line below.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail("posix_openpt", master, -1);
  char name[128];
  // The line can be opened only after grantpt and unlockpt. ptsname_r writes to the local buffer,
  // where ptsname would share a static one between threads.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
    return fail("pseudo-terminal", master, -1);
  const int line = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (line < 0 || ::tcgetattr(line, &tio) != 0) return fail("pseudo-terminal line", master, line);
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, B115200);
  ::tcsetattr(line, TCSANOW, &tio);
  // Only the master is polled and transferred on, so the line stays blocking.
  SetNonBlocking(master);
  // From here the caller owns both descriptors; on the failure paths pty is left untouched.
  pty = {master, line, name};
  return true;
}

void ClosePtyLine(int line) {
  if (line >= 0) ::close(line);
}

void Close(tSocket s) { ::close(s); }
// Reads the present flags first, because F_SETFL replaces the whole set.
bool SetNonBlocking(tSocket s) { return ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) == 0; }

int LastError() { return errno; }
bool IsRetry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
// Linux reports EIO on a master whose line has no open descriptor. Session::WriteAll then drops
// the bytes and keeps the session.
bool IsNoClient(int error) { return error == EIO; }

int Poll(pollfd* fds, size_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

// read, not recv: the descriptor may be a pseudo-terminal's master.
long Read(tSocket s, uint8_t* buffer, size_t size) { return ::read(s, buffer, size); }
// send works on sockets only, so a pseudo-terminal needs write. MSG_NOSIGNAL turns a write to a
// closed connection into an EPIPE error instead of a signal that would end the process.
long Write(tSocket s, const uint8_t* data, size_t length, bool socket) {
  return socket ? ::send(s, data, length, MSG_NOSIGNAL) : ::write(s, data, length);
}
void Shutdown(tSocket s) { ::shutdown(s, SHUT_RDWR); }

tSocket Accept(tSocket listener) {
  // Sets both flags in the same step as the accept; the new socket would not inherit them from the
  // listener on Linux.
  const tSocket s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) return kNoSocket;
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

long ReceiveDatagram(tSocket s, std::span<uint8_t> buffer, sockaddr_in& from, std::optional<tPacketInfo>& to) {
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(s, &msg, 0);
  if (n < 0 || msg.msg_namelen != sizeof from) return -1;
  to.reset();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // ipi_addr is the destination in the datagram's header, so it can be a broadcast address;
      // SendDatagram needs an address of this host as its source.
      to = tPacketInfo{info.ipi_addr, static_cast<unsigned>(info.ipi_ifindex)};
    }
  return static_cast<long>(n);
}

bool SendDatagram(tSocket s, const sockaddr_in& to, std::span<const uint8_t> data, const tPacketInfo* via) {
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
    in_pktinfo info{};
    info.ipi_spec_dst = via->address;  // on sending: the source address
    info.ipi_ifindex = static_cast<int>(via->ifindex);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  // An empty datagram counts as sent, as 0 equals 0, while a failure gives -1 and matches no size.
  return ::sendmsg(s, &msg, 0) == static_cast<ssize_t>(data.size());
}

bool FindInterface(uint32_t address, unsigned& ifindex, uint32_t& broadcast) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  ifindex = 0;
  broadcast = INADDR_NONE;
  // Ends at the first match with a usable index; if if_nametoindex returns 0, for an interface
  // just removed, the search goes on.
  for (ifaddrs* i = list; i != nullptr && ifindex == 0; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
        reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != address)
      continue;
    ifindex = ::if_nametoindex(i->ifa_name);
    // The flag has to be tested first: on a point-to-point interface the same field holds the
    // peer's address.
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr != nullptr)
      broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
  }
  ::freeifaddrs(list);
  return ifindex != 0;
}

#endif

}  // namespace Ulmara::sim::net
