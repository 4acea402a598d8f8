#include "netns_lab.hpp"

#include "count_down.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace lab {
namespace {

// Keeps names distinct when one process makes several namespaces with the same role.
std::atomic<int> g_serial{0};

// An unreadable directory counts as 0. For /proc/self/fd the total includes the descriptor opendir
// itself holds, so compare two counts rather than reading one as exact.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

// The line goes through a shell, so quotes and redirections inside the arguments take effect; Lab
// needs this for its `sh -c` step.
bool Ip(const std::string& arguments) {
  const std::string line = "ip " + arguments + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

std::string Unavailable() {
  if (geteuid() != 0) return "needs root to make network namespaces";
  // The probe runs once per process and its namespace is deleted as the lambda returns; later
  // calls reuse the result.
  static const bool works = [] {
    Netns probe("probe");
    return probe.Ok();
  }();
  return works ? "" : "`ip netns` is not available";
}

Netns::Netns(const std::string& role)
    : name_("ulmt" + std::to_string(getpid()) + "_" + std::to_string(g_serial++) + role) {
  // A new namespace starts with loopback down. If only the second command fails, ok_ stays false,
  // yet the destructor still deletes the namespace.
  ok_ = Ip("netns add " + name_) && Ip("-n " + name_ + " link set lo up");
}

Netns::~Netns() { Ip("netns del " + name_); }

Enter::Enter(const std::string& netns) {
  // The path names the calling thread, not the process, because setns moves one thread only. An
  // Enter must therefore be destroyed on the thread that made it.
  previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = previous_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
}

Enter::~Enter() {
  if (previous_ >= 0) {
    if (ok_) setns(previous_, CLONE_NEWNET);
    close(previous_);
  }
}

// The length in bytes 1 and 2 is little-endian and includes the 6 header bytes: 18 data bytes give
// 24, stored as 0x18 0x00.
std::vector<uint8_t> AnswerFrame(uint8_t flag, const std::vector<uint8_t>& data) {
  const size_t length = 6 + data.size();
  std::vector<uint8_t> frame(length);
  frame[1] = static_cast<uint8_t>(length);
  frame[2] = static_cast<uint8_t>(length >> 8);
  frame[3] = 0x64;
  frame[4] = 0x80;
  frame[5] = flag;
  std::copy(data.begin(), data.end(), frame.begin() + 6);
  return frame;
}

std::vector<uint8_t> NodeData(std::vector<uint8_t> ip, const std::string& hostname, uint32_t firmware,
                              uint32_t build, uint8_t mac0) {
  std::vector<uint8_t> d = ip;
  for (uint8_t b : std::initializer_list<uint8_t>{255, 255, 255, 0}) d.push_back(b);
  for (uint8_t b : std::initializer_list<uint8_t>{10, 1, 0, 254}) d.push_back(b);
  for (uint8_t b : std::initializer_list<uint8_t>{mac0, 0x11, 0x22, ip[1], ip[2], ip[3]}) d.push_back(b);
  d.insert(d.end(), hostname.begin(), hostname.end());
  d.push_back(0);
  d.push_back(1);  // DHCP
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(firmware >> (8 * i)));
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(build >> (8 * i)));
  return d;
}

Responder::Responder(const std::string& netns, std::vector<Reply> replies, const std::string& device)
    : replies_(std::move(replies)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  // The socket belongs to the namespace of the thread that makes it.
  std::thread maker([&] {
    Enter inside(netns);
    if (!inside.Ok()) return;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a second responder bind port 4010 in the same namespace while the first still runs.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    const int buffer = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    if (!device.empty()) setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), device.size());
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(4010);
    // fd_ is set only after a successful bind, so Ok() means the port is held. The join below
    // makes the value visible to this thread.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) fd_ = fd;
    else if (fd >= 0) close(fd);
  });
  maker.join();
  if (fd_ >= 0) thread_ = std::thread([this] { Run(); });
}

// The byte in the pipe ends the endless poll in Run. Descriptors are closed only after the join,
// so the thread cannot touch a closed or reused number.
Responder::~Responder() {
  if (thread_.joinable()) {
    const char stop = 0;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void Responder::Answer(const void* to) {
  for (const Reply& r : replies_) {
    // A fresh copy for each reply keeps a broadcast address from carrying over to the next one.
    // The port becomes 4010 whatever port the request came from.
    sockaddr_in target;
    std::memcpy(&target, to, sizeof target);
    if (r.broadcast) target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    target.sin_port = htons(4010);
    sendto(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  }
}

void Responder::SendTo(const std::string& ip) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &target.sin_addr);
  Answer(&target);
}

void Responder::Run() {
  static const uint8_t kRequest[5] = {0x00, 0x05, 0x00, 0x64, 0x00};
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Stopping comes before reading, so datagrams still queued at destruction are dropped.
    if (fds[1].revents != 0) return;
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) continue;
    const bool request = n == 5 && std::memcmp(buffer, kRequest, 5) == 0;
    // Replies are sent before the request is counted, so once WaitRequests succeeds they have been
    // handed to sendto. The lock is not held while sending.
    if (request) Answer(&from);
    // Answers of other responders heard by broadcast are not kept.
    const bool answer = n >= 5 && buffer[3] == 0x64 && buffer[4] == 0x80;
    std::lock_guard<std::mutex> lock(lock_);
    if (request) ++requests_;
    else if (!answer) captured_.emplace_back(buffer, buffer + n);
    changed_.notify_all();
  }
}

bool Responder::WaitRequests(size_t n) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_ >= n; });
}

// On timeout this returns the shorter list, so callers must check its size. The result is a copy,
// as Run may still be appending.
std::vector<std::vector<uint8_t>> Responder::WaitCaptured(size_t n) {
  std::unique_lock<std::mutex> lock(lock_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return captured_.size() >= n; });
  return captured_;
}

Lab::Lab() {
  const std::string h = H.Name(), d1 = D1.Name(), d2 = D2.Name(), r = R.Name(), f = F.Name();
  if (!H.Ok() || !D1.Ok() || !D2.Ok() || !R.Ok() || !F.Ok()) return;
  const std::vector<std::string> steps = {
      "-n " + h + " link add brA type bridge",
      "-n " + h + " link add brB type bridge",
      "-n " + h + " addr add 10.1.0.1/24 dev brA",
      "-n " + h + " addr add 10.2.0.1/24 dev brB",
      "-n " + h + " link add d1 type veth peer name eth0 netns " + d1,
      "-n " + h + " link add d2 type veth peer name eth0 netns " + d2,
      "-n " + h + " link add ra type veth peer name ra netns " + r,
      "-n " + r + " link add rf type veth peer name eth0 netns " + f,
      "-n " + h + " link set d1 master brA",
      "-n " + h + " link set ra master brA",
      "-n " + h + " link set d2 master brB",
      "-n " + d1 + " addr add 10.1.0.5/24 dev eth0",
      "-n " + d2 + " addr add 10.2.0.5/24 dev eth0",
      "-n " + r + " addr add 10.1.0.254/24 dev ra",
      "-n " + r + " addr add 10.9.0.254/24 dev rf",
      "-n " + f + " addr add 10.9.0.5/24 dev eth0",
      "-n " + h + " link set brA up",
      "-n " + h + " link set brB up",
      "-n " + h + " link set d1 up",
      "-n " + h + " link set d2 up",
      "-n " + h + " link set ra up",
      "-n " + d1 + " link set eth0 up",
      "-n " + d2 + " link set eth0 up",
      "-n " + r + " link set ra up",
      "-n " + r + " link set rf up",
      "-n " + f + " link set eth0 up",
      "-n " + f + " route add default via 10.9.0.254",
      "-n " + h + " route add 10.9.0.0/24 via 10.1.0.254",
      "-n " + h + " rule add from 10.2.0.1 lookup 100",
      "-n " + h + " route add 10.1.0.0/24 via 10.2.0.254 dev brB table 100",
      "netns exec " + r + " sh -c \"echo 1 > /proc/sys/net/ipv4/ip_forward\"",
  };
  // The first failing step leaves ok_ false; destroying the Netns members then removes whatever
  // was already built.
  for (const std::string& step : steps)
    if (!Ip(step)) return;
  ok_ = true;
}

size_t OpenFds() { return CountEntries("/proc/self/fd"); }
size_t Threads() { return CountEntries("/proc/self/task"); }

size_t ThreadsDownTo(size_t expected) { return ulmara_test::CountDownTo(expected, Threads); }

}  // namespace lab
