// ULMARA_BENCH_OWN_MAIN
// Device: the GetTime round trip (blocking Device call, raw Ulmarion callback,
// bare socket ping-pong and a bare two-thread reader, all against one minimal
// echo device in a separate process) under fixed placements of the peer and
// the client on the CPUs this process may use (every client side is given the
// same CPUs, and its threads inherit them), pipelined calls over 16 answer ids
// against the in-process simulator (Device beside the raw Ulmarion path), and
// heap allocations per call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "sim_server.hpp"
#include "ulmara/device.hpp"
#include "ulmara/ulmara.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Layout as EchoDevice parses it: a flag byte, a little-endian 16-bit length that counts the whole
// frame (5), then the little-endian command id 0x0006.
constexpr uint8_t kRequest[5] = {0x00, 0x05, 0x00, 0x06, 0x00};
// Length 10 and id 0x8006, the request's id with the top bit set. The five bytes after the id are
// the result flag 0 and a 32-bit value, low byte first.
constexpr uint8_t kAnswer[10] = {0x00, 0x0A, 0x00, 0x06, 0x80, 0x00, 0x78, 0x56, 0x34, 0x12};

// target: the column of bench/run-all.sh ("x1.3": the ratio to the baseline at most 1.3).
void Figure(const std::string& figure, double value, const char* unit, const std::string& base, double baseValue,
            const char* target = "") {
  // Seven tab-separated columns. An empty target still leaves its tab, so the column count stays
  // the same for the script that reads these rows.
  std::printf("FIGURE\t%s\t%.9g\t%s\t%s\t%.9g\t%s\n", figure.c_str(), value, unit, base.c_str(), baseValue, target);
}

// Without this, Nagle's algorithm may hold back a small frame until earlier data is acknowledged,
// and the round trips would time that delay.
void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---- The echo device, in a child process: GetTime is answered with the 10
// bytes above, every other request with its id | 0x8000, flag 0 and 16 zero
// bytes (enough for each command the pipeline uses); connections are served
// one after another. ----
[[noreturn]] void EchoDevice(int listener, const cpu_set_t* cpus) {
  // Pid 0 means the calling thread, the only one in the forked child. With a null set the child
  // keeps the CPUs it inherited.
  if (cpus != nullptr) ::sched_setaffinity(0, sizeof *cpus, cpus);
  for (;;) {
    const int c = ::accept(listener, nullptr, nullptr);
    // _exit rather than exit, so the child runs none of the parent's exit handlers and flushes no
    // stdio buffers copied by the fork.
    if (c < 0) _exit(0);
    NoDelay(c);
    // A frame's length is a 16-bit field, at most 65535, so an unfinished frame moved to the front
    // still leaves room in these 65536 bytes for recv.
    std::vector<uint8_t> buf(1 << 16);
    size_t have = 0;
    std::vector<uint8_t> out;
    for (;;) {
      const ssize_t n = ::recv(c, buf.data() + have, buf.size() - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      out.clear();
      size_t used = 0;
      // TCP keeps no frame borders: one recv may bring many pipelined requests, or end inside one.
      // Whole frames are answered here, and the rest stays for the next recv. Five bytes are the
      // least a frame can have: flag byte, length and id.
      while (have - used >= 5) {
        const uint8_t* f = buf.data() + used;
        // With bit 0x10 set, 24 more bytes stand between the flag byte and the length, so the
        // length sits at offsets 25 and 26 and the id at 27. Otherwise they sit at 1, 2 and 3.
        const size_t header = (f[0] & 0x10) ? 27 : 3;
        if (have - used < header + 2) break;
        const size_t length = f[header - 2] | (f[header - 1] << 8);
        // A length too short to cover header and id ends the loop too; with a length of 0, used
        // would never advance.
        if (length < header + 2 || have - used < length) break;
        const uint16_t id = static_cast<uint16_t>(f[header] | (f[header + 1] << 8));
        if (id == 0x0006) {
          out.insert(out.end(), kAnswer, kAnswer + sizeof kAnswer);
        } else {
          // 22 bytes are 3 of header, 2 of id, 1 flag and 16 of payload; the bytes not listed are
          // zero. Request id 0x0123 is answered with the id bytes 0x23 0x81, which is 0x8123.
          const uint8_t generic[22] = {0x00, 22, 0x00, static_cast<uint8_t>(id), static_cast<uint8_t>((id >> 8) | 0x80)};
          out.insert(out.end(), generic, generic + sizeof generic);
        }
        used += length;
      }
      // The remainder can overlap its new place at the front, hence memmove and not memcpy.
      std::memmove(buf.data(), buf.data() + used, have - used);
      have -= used;
      // All answers to one recv leave in a single send, so pipelined requests do not cost a system
      // call each. MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE
      // that would end the device.
      if (!out.empty() && ::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  }
}

// Returns the port in host byte order and the child's pid through `child`; the caller must signal
// and reap that process. The socket already listens before the fork, so a client may connect as
// soon as this returns, even if the child has not yet run.
uint16_t StartEchoDevice(pid_t& child, const cpu_set_t* cpus = nullptr) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 16);
  // The address was bound with port 0, which lets the kernel pick a free port; getsockname reads
  // the choice back into `a`.
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // EchoDevice never returns, so the child cannot fall through into the parent's code. The parent
  // closes its copy of the listener, which keeps later children from inheriting it.
  child = ::fork();
  if (child == 0) EchoDevice(listener, cpus);
  ::close(listener);
  return ntohs(a.sin_port);
}

// Returns a blocking socket that the caller must close, or -1 when the connection fails.
int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  NoDelay(fd);
  return fd;
}

// Loops because recv may deliver only part of an answer. False means that the peer closed, the
// socket was shut down or recv failed before n bytes came; BareTwoThread ends its reader this way.
bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
// Sorts the caller's samples in place and needs at least one. Of 20000 samples it takes indices
// 10000 and 19800; the lone 1.0 that marks a failed connection becomes both percentiles.
Percentiles Of(std::vector<double>& s) {
  std::sort(s.begin(), s.end());
  return {s[s.size() / 2], s[s.size() * 99 / 100]};
}

constexpr int kWarm = 2000, kRounds = 20000;

/// This process's CPU time (every thread), in seconds: the peer is another process.
double ProcessCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double g_cpuPerCall = 0;  // of the last Sample: this process's CPU per call

// Runs `once` unmeasured kWarm times, then times each of kRounds calls in seconds. The space for
// the results is reserved first, so that no reallocation falls into the loop. The CPU figure spans
// the whole loop and therefore includes the clock reads.
template <class Once>
std::vector<double> Sample(Once once) {
  for (int i = 0; i < kWarm; ++i) once();
  std::vector<double> s;
  s.reserve(kRounds);
  const double cpu0 = ProcessCpu();
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    once();
    s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  g_cpuPerCall = (ProcessCpu() - cpu0) / kRounds;
  return s;
}

// The floor for a round trip: one thread sends and then blocks in recv itself, with no handover to
// another thread.
std::vector<double> BarePingPong(uint16_t port) {
  const int fd = ConnectTo(port);
  uint8_t answer[sizeof kAnswer];
  auto s = Sample([&] {
    ::send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL);
    RecvAll(fd, answer, sizeof answer);
  });
  ::close(fd);
  return s;
}

// The caller sends and waits; a reader thread receives and wakes it: the
// shape of every library with a receive thread.
std::vector<double> BareTwoThread(uint16_t port) {
  const int fd = ConnectTo(port);
  std::atomic<uint64_t> answers{0};
  std::thread reader([&] {
    uint8_t answer[sizeof kAnswer];
    while (RecvAll(fd, answer, sizeof answer)) {
      // The release pairs with the caller's acquire load. Counting answers, rather than setting a
      // flag, means nothing has to be reset between calls.
      answers.fetch_add(1, std::memory_order_release);
      answers.notify_one();
    }
  });
  uint64_t expected = 0;
  auto s = Sample([&] {
    ::send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL);
    ++expected;
    // wait(seen) blocks only while the counter still equals `seen`, so an answer that lands
    // between the load and the wait is not missed. The loop checks again after each wake.
    for (uint64_t seen = answers.load(std::memory_order_acquire); seen < expected;
         seen = answers.load(std::memory_order_acquire))
      answers.wait(seen);
  });
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown before this makes the reader's blocked recv return, or the join would never end.
  // The descriptor is closed only after the join, so its number cannot be reused while the reader
  // still holds it.
  reader.join();
  ::close(fd);
  return s;
}

// The same count-and-wait as BareTwoThread, but with the library's receive path in place of the
// bare reader. The difference between the two is what the library adds.
std::vector<double> UlmarionCallback(uint16_t port) {
  Ulmara::Ulmarion node;
  std::atomic<uint64_t> answers{0};
  node.SetResultHandlerGetTime([&](Ulmara::Ulmarion*, std::optional<Ulmara::tRelay>, Ulmara::tTVLResultFlag, uint32_t) {
    answers.fetch_add(1, std::memory_order_release);
    answers.notify_one();
  });
  Ulmara::tCommunicationConfig config;
  config.stEthernet.sIPAddress = "127.0.0.1";
  config.stEthernet.uwPort = port;
  // A failed connection is reported as a single sample of one second, which stands out among
  // loopback round trips and keeps the vector non-empty for Of.
  if (node.ConnectNode(&config) != Ulmara::TVLEC_NoError) return {1.0};
  uint64_t expected = 0;
  return Sample([&] {
    node.GetTime();
    ++expected;
    for (uint64_t seen = answers.load(std::memory_order_acquire); seen < expected;
         seen = answers.load(std::memory_order_acquire))
      answers.wait(seen);
  });
}

std::vector<double> DeviceBlocking(uint16_t port) {
  Ulmara::Device device;
  // Open's result converts to true on an error.
  if (device.Open("tcp://127.0.0.1:" + std::to_string(port))) return {1.0};
  return Sample([&] { (void)device.GetTime(); });
}

// ---- Pipelined calls over 16 answer ids ----
constexpr int kIds = 16;
// 200000 calls over 16 ids make 12500 calls for each id.
constexpr int kPipelined = 200000;

// One asynchronous call of the id with index `which`; `done` runs with its outcome.
template <class Done>
void CallById(Ulmara::Device& d, int which, Done done) {
  // Generic because each command has its own result type; only success or failure is passed on.
  // `done` is copied into the callback, which can run after CallById has returned.
  auto cb = [done](const auto& r) { done(static_cast<bool>(r)); };
  switch (which) {
    case 0: d.GetTimeAsync(nullptr, {}, cb); break;
    case 1: d.GetInfoAsync(nullptr, {}, cb); break;
    case 2: d.GetHardwareIDAsync(nullptr, {}, cb); break;
    case 3: d.GetDW1000AMACAsync(nullptr, {}, cb); break;
    case 4: d.GetDW1000BMACAsync(nullptr, {}, cb); break;
    case 5: d.GetAT86MACAsync(nullptr, {}, cb); break;
    case 6: d.GetSNTPServerAsync(nullptr, {}, cb); break;
    case 7: d.GetRangingRoleDW1000AAsync(nullptr, {}, cb); break;
    case 8: d.GetRangingRoleDW1000BAsync(nullptr, {}, cb); break;
    case 9: d.GetResponderNumberDW1000AAsync(nullptr, {}, cb); break;
    case 10: d.GetResponderNumberDW1000BAsync(nullptr, {}, cb); break;
    case 11: d.GetLocalisationCounterAsync(nullptr, {}, cb); break;
    case 12: d.GetRangingCounterAsync(nullptr, {}, cb); break;
    case 13: d.GetBackboneTxPowerAsync(nullptr, {}, cb); break;
    case 14: d.AT86GetRoleAsync(nullptr, {}, cb); break;
    default: d.GetVoltageAsync(nullptr, {}, cb); break;
  }
}

// Counts completions reported from callback threads while one thread waits for a total.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  int done = 0, failed = 0;
  void Add(bool ok) {
    std::lock_guard lock(m);
    ++done;
    if (!ok) ++failed;
    // Notified with the lock held: a waiter cannot leave WaitFor, and let its local Counter go out
    // of scope, before this call is done.
    cv.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(m);
    // At least n, not exactly n: several calls may complete before the waiter gets the lock.
    cv.wait(lock, [&] { return done >= n; });
  }
};

// Returns calls per second, or 0 when the device cannot be opened, in which case `failed` keeps
// its old value.
double DevicePipelined(uint16_t port, int& failed) {
  Ulmara::Device device;
  Ulmara::DeviceOptions options;
  options.callTimeout = 30s;
  if (device.Open("tcp://127.0.0.1:" + std::to_string(port), options)) return 0;
  // At most this many calls outstanding, so the queues stay short.
  constexpr int kWindow = 4096;
  Counter counter;
  const auto t0 = Clock::now();
  for (int i = 0; i < kPipelined; ++i) {
    // Before call i at least i - 4095 calls have completed, so with the new one at most 4096 are
    // outstanding. Call 4096, for example, first waits for one completion.
    if (i >= kWindow) counter.WaitFor(i - kWindow + 1);
    CallById(device, i % kIds, [&](bool ok) { counter.Add(ok); });
  }
  // Needed for the callbacks as well as for the timing: they hold a reference to the local
  // counter. Once all have reported, `failed` can be read without the lock.
  counter.WaitFor(kPipelined);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  failed = counter.failed;
  return kPipelined / seconds;
}

// The raw path doing the same work: 16 commands, one outstanding per id, the
// next of an id sent from its answer's callback.
double UlmarionPipelined(uint16_t port) {
  Ulmara::Ulmarion node;
  // Tickets handed out for sends, shared by the starting loop and the callbacks.
  std::atomic<int> sent{0};
  Counter counter;
  // The index is the link between a command and its handler: handler k must call next(k) and
  // send[k] must issue the same command. A mismatch would leave one id idle and give another two
  // outstanding calls.
  std::vector<std::function<void()>> send(kIds);
  send[0] = [&] { node.GetTime(); };
  send[1] = [&] { node.GetInfo(); };
  send[2] = [&] { node.GetHardwareID(); };
  send[3] = [&] { node.GetDW1000AMAC(); };
  send[4] = [&] { node.GetDW1000BMAC(); };
  send[5] = [&] { node.GetAT86MAC(); };
  send[6] = [&] { node.GetSNTPServer(); };
  send[7] = [&] { node.GetRangingRoleDW1000A(); };
  send[8] = [&] { node.GetRangingRoleDW1000B(); };
  send[9] = [&] { node.GetResponderNumberDW1000A(); };
  send[10] = [&] { node.GetResponderNumberDW1000B(); };
  send[11] = [&] { node.GetLocalisationCounter(); };
  send[12] = [&] { node.GetRangingCounter(); };
  send[13] = [&] { node.GetBackboneTxPower(); };
  send[14] = [&] { node.AT86GetRole(); };
  send[15] = [&] { node.GetVoltage(); };
  auto next = [&](int which) {
    counter.Add(true);
    // The first 16 sends take tickets 0 to 15, and answers take the following ones. Ticket 199999
    // is the last that sends, so exactly kPipelined requests go out; the final 16 answers draw
    // higher tickets and send nothing.
    if (sent.fetch_add(1) < kPipelined) send[which]();
  };
  using Ulmara::Ulmarion;
  using Ulmara::tTVLResultFlag;
  using R = std::optional<Ulmara::tRelay>;
  node.SetResultHandlerGetTime([&](Ulmarion*, R, tTVLResultFlag, uint32_t) { next(0); });
  node.SetResultHandlerGetInfo([&](Ulmarion*, R, tTVLResultFlag, uint32_t, uint32_t) { next(1); });
  node.SetResultHandlerGetHardwareID([&](Ulmarion*, R, tTVLResultFlag, uint32_t) { next(2); });
  node.SetResultHandlerGetDW1000AMAC([&](Ulmarion*, R, tTVLResultFlag, std::vector<uint8_t>) { next(3); });
  node.SetResultHandlerGetDW1000BMAC([&](Ulmarion*, R, tTVLResultFlag, std::vector<uint8_t>) { next(4); });
  node.SetResultHandlerGetAT86MAC([&](Ulmarion*, R, tTVLResultFlag, std::vector<uint8_t>) { next(5); });
  node.SetResultHandlerGetSNTPServer([&](Ulmarion*, R, tTVLResultFlag, std::vector<uint8_t>) { next(6); });
  node.SetResultHandlerGetRangingRoleDW1000A([&](Ulmarion*, R, tTVLResultFlag, Ulmara::tRangingRole) { next(7); });
  node.SetResultHandlerGetRangingRoleDW1000B([&](Ulmarion*, R, tTVLResultFlag, Ulmara::tRangingRole) { next(8); });
  node.SetResultHandlerGetResponderNumberDW1000A([&](Ulmarion*, R, tTVLResultFlag, uint32_t) { next(9); });
  node.SetResultHandlerGetResponderNumberDW1000B([&](Ulmarion*, R, tTVLResultFlag, uint32_t) { next(10); });
  node.SetResultHandlerGetLocalisationCounter([&](Ulmarion*, R, tTVLResultFlag, uint32_t) { next(11); });
  node.SetResultHandlerGetRangingCounter([&](Ulmarion*, R, tTVLResultFlag, uint32_t) { next(12); });
  node.SetResultHandlerGetBackboneTxPower([&](Ulmarion*, R, tTVLResultFlag, uint8_t) { next(13); });
  node.SetResultHandlerAT86GetRole([&](Ulmarion*, R, tTVLResultFlag, Ulmara::tBackboneRole) { next(14); });
  node.SetResultHandlerGetVoltage([&](Ulmarion*, R, tTVLResultFlag, uint16_t) { next(15); });
  Ulmara::tCommunicationConfig config;
  config.stEthernet.sIPAddress = "127.0.0.1";
  config.stEthernet.uwPort = port;
  if (node.ConnectNode(&config) != Ulmara::TVLEC_NoError) return 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kIds; ++i) {
    // Takes its ticket before sending, because the answer's callback may already draw the next one
    // while this loop still runs.
    sent.fetch_add(1);
    send[i]();
  }
  counter.WaitFor(kPipelined);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The last handler still touches `sent` after its Add has released the wait above. The handlers'
  // captured locals are declared after node and so destroyed before it, which is why the
  // connection ends here, while they exist.
  node.DisconnectNode();
  return kPipelined / seconds;
}

// ---- Allocations per call ----
template <class Once>
double AllocationsPerCall(Once once) {
  for (int i = 0; i < 1000; ++i) once();  // pools and buffers warmed up
  constexpr int kCalls = 20000;
  const unsigned long long before = ulmara_alloc::g_newCalls.load();
  for (int i = 0; i < kCalls; ++i) once();
  return static_cast<double>(ulmara_alloc::g_newCalls.load() - before) / kCalls;
}

// ---- Placements: which of this process's CPUs the peer and the client get ----
struct Placement {
  std::string name;
  std::vector<int> peer, client;  // indices into the CPUs this process may use
};

// Respects a restriction such as taskset. On failure the list is empty, and Placements then keeps
// nothing.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

cpu_set_t SetOf(const std::vector<int>& allowed, const std::vector<int>& which) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // With allowed CPUs {4, 5, 6}, the indices {1, 2} select CPUs 5 and 6. Each index must be below
  // allowed.size(), which the filter in Placements ensures.
  for (int i : which) CPU_SET(allowed[static_cast<size_t>(i)], &set);
  return set;
}

std::string Names(const std::vector<int>& allowed, const std::vector<int>& which) {
  std::string s;
  for (int i : which) s += (s.empty() ? "" : ",") + std::to_string(allowed[static_cast<size_t>(i)]);
  return s;
}

/// Every placement that fits in `cpus` CPUs: the peer with the client, and the
/// peer on a CPU of its own.
std::vector<Placement> Placements(size_t cpus) {
  std::vector<Placement> all = {
      {"1 cpu shared", {0}, {0}},
      {"2 cpus shared", {0, 1}, {0, 1}},
      {"2 cpus, peer apart", {0}, {1}},
      {"3 cpus, peer apart", {0}, {1, 2}},
      {"4 cpus shared", {0, 1, 2, 3}, {0, 1, 2, 3}},
  };
  // A placement fits when its highest index, of peer or client, is below the number of CPUs. With
  // two CPUs the first three remain.
  std::vector<Placement> fit;
  for (auto& p : all)
    if (std::max(*std::max_element(p.peer.begin(), p.peer.end()), *std::max_element(p.client.begin(), p.client.end())) <
        static_cast<int>(cpus))
      fit.push_back(p);
  return fit;
}

}  // namespace

int main() {
  // Line buffering, so that each figure appears when it is ready even if the output goes to a pipe
  // or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<int> allowed = AllowedCpus();
  const std::vector<Placement> placements = Placements(allowed.size());
  // Every echo device is forked before any thread exists: one for the
  // unplaced figures below, one per placement on the peer's CPUs.
  pid_t child = -1;
  const uint16_t echo = StartEchoDevice(child);
  std::vector<pid_t> placedChildren(placements.size(), -1);
  std::vector<uint16_t> placedEcho(placements.size());
  for (size_t i = 0; i < placements.size(); ++i) {
    const cpu_set_t peer = SetOf(allowed, placements[i].peer);
    placedEcho[i] = StartEchoDevice(placedChildren[i], &peer);
  }
  // Takes a copy, so the caller's rounds stay in order. Of three rounds it returns the middle one,
  // which a single disturbed round cannot move far; the vector must not be empty.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The full set, given back to this thread after the placements, so that the figures after them
  // are not confined to the last placement's CPUs.
  const cpu_set_t everything = SetOf(allowed, [&] {
    std::vector<int> all(allowed.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    return all;
  }());

  for (size_t pi = 0; pi < placements.size(); ++pi) {
    const Placement& pl = placements[pi];
    // The client's threads (the caller, and the receive threads it starts)
    // inherit the calling thread's CPUs.
    const cpu_set_t client = SetOf(allowed, pl.client);
    ::pthread_setaffinity_np(::pthread_self(), sizeof client, &client);
    std::printf("placement %s: peer on cpu %s, client on cpu %s\n", pl.name.c_str(), Names(allowed, pl.peer).c_str(),
                Names(allowed, pl.client).c_str());
    const uint16_t port = placedEcho[pi];
    // Interleaved rounds; the medians of the per-round percentiles are reported.
    std::vector<double> bare50, bare99, two50, two99, raw50, raw99, dev50, dev99, bareCpu, devCpu;
    auto put = [](std::vector<double> s, std::vector<double>& p50, std::vector<double>& p99) {
      const Percentiles p = Of(s);
      p50.push_back(p.p50);
      p99.push_back(p.p99);
    };
    for (int round = 0; round < 3; ++round) {
      put(BarePingPong(port), bare50, bare99);
      // Must be read before the next Sample overwrites it; the same holds after DeviceBlocking
      // below.
      bareCpu.push_back(g_cpuPerCall);
      put(BareTwoThread(port), two50, two99);
      put(UlmarionCallback(port), raw50, raw99);
      put(DeviceBlocking(port), dev50, dev99);
      devCpu.push_back(g_cpuPerCall);
    }
    const std::string at = " (" + pl.name + ")";
    Figure("round trip p50, Device blocking vs bare ping-pong" + at, median(dev50), "s", "bare ping-pong",
           median(bare50), "x1.3");
    Figure("round trip p99, Device blocking vs bare ping-pong" + at, median(dev99), "s", "bare ping-pong",
           median(bare99), "x2");
    Figure("round trip p50, Device blocking vs bare two-thread reader" + at, median(dev50), "s", "bare two-thread",
           median(two50));
    Figure("round trip p99, Device blocking vs bare two-thread reader" + at, median(dev99), "s", "bare two-thread",
           median(two99));
    Figure("round trip p50, Ulmarion callback vs bare ping-pong" + at, median(raw50), "s", "bare ping-pong",
           median(bare50));
    Figure("round trip p99, Ulmarion callback vs bare ping-pong" + at, median(raw99), "s", "bare ping-pong",
           median(bare99));
    // The caller's brief spin before it sleeps shows here.
    Figure("CPU per round trip, client process, Device blocking vs bare ping-pong" + at, median(devCpu), "s",
           "bare ping-pong", median(bareCpu));
    // The absolute cost beside the ratio: medians of 30 us and 20 us print as 10.0 us.
    std::printf("round trip p50 - bare ping-pong p50%s: Device %.1f us (target <= 15 us)\n", at.c_str(),
                (median(dev50) - median(bare50)) * 1e6);
  }
  ::pthread_setaffinity_np(::pthread_self(), sizeof everything, &everything);
  // The echo devices accept connections forever and end only by a signal; waitpid then reaps them.
  for (pid_t c : placedChildren) {
    ::kill(c, SIGTERM);
    ::waitpid(c, nullptr, 0);
  }

  {
    // The echo device serves one connection at a time. The enclosing block ends this client's
    // lifetime before the pipelined runs connect to the same device.
    Ulmara::Device device;
    if (!device.Open("tcp://127.0.0.1:" + std::to_string(echo))) {
      Figure("allocations per call, blocking GetTime", AllocationsPerCall([&] { (void)device.GetTime(); }), "",
             "target", 0);
      // The baseline: what a std::promise and its future cost by themselves.
      const double promiseAlone = AllocationsPerCall([] {
        // Uses the same result type as the real call, so that the figure after it differs only by
        // what the library adds to the promise.
        std::promise<Ulmara::Result<Ulmara::answers::GetTime>> p;
        auto f = p.get_future();
        p.set_value(Ulmara::answers::GetTime{});
        (void)f.get();
      });
      Figure("allocations per call, GetTime future", AllocationsPerCall([&] { (void)device.GetTimeAsync().get(); }),
             "", "std::promise alone", promiseAlone);
      std::atomic<int> n{0};
      Figure("allocations per call, GetTime callback", AllocationsPerCall([&] {
               // Only one call is outstanding, so n cannot change between this read and the call;
               // the wait below ends with that call's callback.
               const int want = n.load() + 1;
               device.GetTimeAsync(nullptr, {}, [&](const Ulmara::Result<Ulmara::answers::GetTime>&) {
                 n.fetch_add(1);
                 n.notify_one();
               });
               for (int seen = n.load(); seen < want; seen = n.load()) n.wait(seen);
             }),
             "", "target", 0);
    }
  }

  Ulmara::sim::SimServer sim;
  Ulmara::sim::SimConfig config;
  // Port 0 asks for a free port; sim.Port() supplies the actual one to the clients.
  config.port = 0;
  std::string error;
  if (!sim.Start(config, &error)) {
    std::printf("simulator did not start: %s\n", error.c_str());
  } else {
    std::vector<double> device, raw;
    int failed = 0;
    for (int round = 0; round < 3; ++round) {
      // Raw and Device runs alternate, so that a slow drift of the machine affects both medians
      // alike.
      raw.push_back(UlmarionPipelined(sim.Port()));
      device.push_back(DevicePipelined(sim.Port(), failed));
    }
    Figure("pipelined calls, 16 ids, simulator, Device vs raw Ulmarion", median(device), "/s", "raw Ulmarion",
           median(raw));
    // The same median again, this time against a fixed goal of 200000 calls per second instead of
    // the raw path.
    Figure("pipelined calls, 16 ids, simulator, Device vs target", median(device), "/s", "target", 200000);
    if (failed != 0) std::printf("pipelined calls that failed in the last round: %d\n", failed);
    sim.Stop();
  }
  {
    // The same against the echo device: what the library does when the device is fast.
    std::vector<double> device, raw;
    int failed = 0;
    for (int round = 0; round < 3; ++round) {
      raw.push_back(UlmarionPipelined(echo));
      device.push_back(DevicePipelined(echo, failed));
    }
    Figure("pipelined calls, 16 ids, echo device, Device vs raw Ulmarion", median(device), "/s", "raw Ulmarion",
           median(raw));
    if (failed != 0) std::printf("pipelined calls to the echo device that failed: %d\n", failed);
  }

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
