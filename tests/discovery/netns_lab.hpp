// Network namespaces made by a test: the host side of discovery runs in one
// of them and simulated devices answer from others, so that no broadcast ever
// leaves the test's own veth and bridge devices.
#pragma once

#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lab {

/// Why namespaces cannot be made here (not root, no `ip netns`), or "".
std::string Unavailable();

/// Runs one `ip` command line; false when it failed.
bool Ip(const std::string& arguments);

/// A namespace with a name unique to this process, deleted on destruction.
class Netns {
 public:
  explicit Netns(const std::string& role);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& Name() const { return name_; }
  bool Ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = false;
};

/// Moves the calling thread into a namespace and back out on destruction.
/// Threads started meanwhile stay in it for their whole life.
class Enter {
 public:
  explicit Enter(const std::string& netns);
  ~Enter();
  bool Ok() const { return ok_; }

 private:
  int previous_ = -1;
  bool ok_ = false;
};

/// Frame bytes of a discovery answer (0x8064) with the given flag and data.
std::vector<uint8_t> AnswerFrame(uint8_t flag, const std::vector<uint8_t>& data);

/// Answer data: addresses, MAC, host name with its zero, DHCP byte, firmware.
std::vector<uint8_t> NodeData(std::vector<uint8_t> ip, const std::string& hostname, uint32_t firmware = 0x010203,
                              uint32_t build = 42, uint8_t mac0 = 0x02);

/// One datagram a responder sends when it hears the discovery request.
struct Reply {
  std::vector<uint8_t> bytes;
  bool broadcast = false;  // to 255.255.255.255:4010 instead of back to the sender
};

/// A simulated device: a UDP socket on port 4010 in a device namespace that
/// answers each discovery request with its replies, in order, and keeps every
/// other datagram it hears (blink requests).
class Responder {
 public:
  /// `device` ties the socket to one interface of the namespace, which also
  /// gives its broadcasts a way out without a default route.
  Responder(const std::string& netns, std::vector<Reply> replies, const std::string& device = "eth0");
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  bool Ok() const { return fd_ >= 0; }

  /// Sends the replies now, unasked, to ip:4010 (a late answer).
  void SendTo(const std::string& ip);
  /// Waits up to 5 s until `n` requests were answered.
  bool WaitRequests(size_t n);
  /// Waits up to 5 s until `n` other datagrams arrived; returns what arrived.
  std::vector<std::vector<uint8_t>> WaitCaptured(size_t n);

 private:
  void Run();
  void Answer(const void* to);

  std::vector<Reply> replies_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex lock_;
  std::condition_variable changed_;
  size_t requests_ = 0;
  std::vector<std::vector<uint8_t>> captured_;
  std::thread thread_;
};

/// The usual laboratory: host H with bridges brA 10.1.0.1/24 and brB
/// 10.2.0.1/24 and loopback; device D1 10.1.0.5 on brA, D2 10.2.0.5 on brB;
/// router R 10.1.0.254 / 10.9.0.254 towards device F 10.9.0.5 (H routes
/// 10.9.0.0/24 through R). Policy: from 10.2.0.1, 10.1.0.0/24 goes through the
/// gateway 10.2.0.254, so a node heard on brB is not judged direct.
class Lab {
 public:
  Lab();
  bool Ok() const { return ok_; }
  std::string Error() const { return ok_ ? "" : "could not build the namespaces"; }
  Netns H{"h"}, D1{"d1"}, D2{"d2"}, R{"r"}, F{"f"};

 private:
  bool ok_ = false;
};

/// Open file descriptors and threads of this process, to see that a search
/// gave back what it took.
size_t OpenFds();
size_t Threads();
/// Threads() once it has come down to `expected`: a joined thread may still be
/// listed for a moment, as the system lets its joiner go before it removes
/// the thread. The bound only keeps a leak from hanging the test.
size_t ThreadsDownTo(size_t expected);

}  // namespace lab
