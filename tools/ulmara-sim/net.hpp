// The simulator's sockets on POSIX and on Winsock alike: the calls whose
// names, types or error values differ between the two systems live here, so
// that the servers and sessions read the same on both.
//
// Threads: any; nothing here keeps state but the one-time Winsock start.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
// After winsock2.h, which it needs.
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Ulmara::sim::net {

#if defined(_WIN32)
using tSocket = SOCKET;
inline constexpr tSocket kNoSocket = INVALID_SOCKET;
#else
/// A socket or, on POSIX, any descriptor that reads and writes like one (a pseudo-terminal's master).
using tSocket = int;
inline constexpr tSocket kNoSocket = -1;
#endif

/// The system's sockets ready for use (Winsock started once); false when they cannot be.
bool Start();
void Close(tSocket s);
bool SetNonBlocking(tSocket s);

/// The error of the last failed socket call on this thread, and what it means.
int LastError();
/// Try again: the call would have blocked or was interrupted.
bool IsRetry(int error);
/// A pseudo-terminal's master whose line nobody holds open (never on Windows).
bool IsNoClient(int error);
/// "what: the system's text for error".
std::string ErrorText(const std::string& what, int error);

/// poll / WSAPoll: the number of ready entries, 0 on time-out, < 0 on error.
int Poll(pollfd* fds, size_t count, int timeoutMs);
/// Reads what is there; 0 at the end of the stream, < 0 on error.
long Read(tSocket s, uint8_t* buffer, size_t size);
/// Writes what the system takes now, without SIGPIPE for a socket; < 0 on error.
long Write(tSocket s, const uint8_t* data, size_t length, bool socket);
/// Ends both directions; a thread waiting on the socket wakes.
void Shutdown(tSocket s);

/// A non-blocking listening TCP socket on host:port (port 0: the system picks);
/// `actual` is the port as bound. kNoSocket with a message on failure.
tSocket Listen(const std::string& host, uint16_t port, uint16_t& actual, std::string& error);
/// The next waiting client, non-blocking and without Nagle's delay; kNoSocket when none waits.
tSocket Accept(tSocket listener);

/// Where a datagram went to (received) or leaves from (sent): an IPv4 address
/// in network order and an interface index.
struct tPacketInfo {
  in_addr address{};
  unsigned ifindex = 0;
};

/// A UDP socket on port `port` of every address that hears broadcasts, shares
/// its port (with a host's own discovery clients) and tells each datagram's
/// destination; `actual` is the port as bound. kNoSocket with a message on failure.
tSocket OpenDatagram(uint16_t port, uint16_t& actual, std::string& error);
/// One datagram into `buffer`: its length (cut to the buffer), < 0 when none
/// could be read. `to` is filled when the system told the destination.
long ReceiveDatagram(tSocket s, std::span<uint8_t> buffer, sockaddr_in& from, std::optional<tPacketInfo>& to);
/// Sends `data` to `to` as one datagram, from `via` (source address and way
/// out) when given, where the socket's own address would otherwise give way
/// to the route's; true when all of it went.
bool SendDatagram(tSocket s, const sockaddr_in& to, std::span<const uint8_t> data, const tPacketInfo* via);

/// The interface that holds IPv4 `address` (network order): its index and, if
/// it has one, its directed broadcast (else INADDR_NONE). False when no
/// interface of this host has the address.
bool FindInterface(uint32_t address, unsigned& ifindex, uint32_t& broadcast);

/// A pseudo-terminal (Linux only): the master, non-blocking, read and written
/// like a socket; its line, which the device keeps open itself so that the
/// master never sees a hang-up between two clients, raw so that no byte is
/// transformed; and the line's path.
struct tPty {
  tSocket master = kNoSocket;
  int line = -1;
  std::string path;
};
/// False with the reason in error when no pseudo-terminal can be made.
bool OpenPty(tPty& pty, std::string& error);
/// Closes a pseudo-terminal's line (-1: none); the master goes with its session.
void ClosePtyLine(int line);

}  // namespace Ulmara::sim::net
