// ULMARA_BENCH_OWN_MAIN: ranging events over loopback TCP, from a sender in a
// separate process, through Device::OnRangingData (the layer applications
// use), through Ulmarion's callback, through the native port's handler, and
// into a bare reader (poll + recv + the same frame cutting and CRC check,
// reading the same fields; reads of 64 KiB and of 1 MiB, as the library's
// grow to under such a stream, and the faster of the two is the baseline),
// frames without and with CRC-32. The sender writes a prepared buffer in 1 MiB sends, far faster than
// any receiver drains it, so each figure is the receiver's own. Rate = events
// between the first and the last arrival / that time; CPU per event = the
// receiving process's CPU time from connecting to the last event / events
// (the sender is another process). Rounds are interleaved (Device, Ulmarion,
// native, bare, Device, ...); each round prints its figures. With `device` or
// `ulmarion` as argument it runs that path alone, for a profiler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bare_cutter.hpp"
#include "harness.hpp"
#include "commands/cport.hpp"
#include "port/crc32.hpp"
#include "transport/ethernet_port.hpp"
#include "ulmara/device.hpp"
#include "ulmara/ulmara.hpp"

namespace {

using namespace Ulmara;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kEvents = 4'000'000;

/// A format-0 ranging event (id 0xD000), with a CRC-32 when asked.
std::vector<uint8_t> RangingFrame(bool crc, uint32_t i) {
  std::vector<uint8_t> f = {static_cast<uint8_t>(crc ? 0x03 : 0x00), 0, 0, 0x00, 0xD0, 0x00, 0, 0, 0, 0};
  for (int k = 0; k < 16; ++k) f.push_back(static_cast<uint8_t>(k + 1 + i));
  for (int k = 0; k < 18; ++k) f.push_back(static_cast<uint8_t>(0x40 + k));
  const size_t size = f.size() + (crc ? 4 : 0);
  f[1] = static_cast<uint8_t>(size);
  if (crc) {
    const uint32_t c = Crc32Mpeg2(f.data(), f.size());
    for (int k = 0; k < 4; ++k) f.push_back(static_cast<uint8_t>(c >> (24 - 8 * k)));
  }
  return f;
}

/// Forks the sender: it writes kEvents frames from one prepared buffer of
/// about 1 MiB of whole frames. Returns the child's pid; *port is where it listens.
pid_t StartSender(bool crc, uint16_t* port) {
  return ulmara_bench::ForkSender(port, [crc](int fd) {
    std::vector<uint8_t> chunk;
    uint64_t perChunk = 0;
    while (chunk.size() < (1u << 20)) {
      const auto f = RangingFrame(crc, static_cast<uint32_t>(perChunk++));
      chunk.insert(chunk.end(), f.begin(), f.end());
    }
    for (uint64_t sent = 0; sent < kEvents; sent += perChunk) {
      const size_t frames = std::min<uint64_t>(perChunk, kEvents - sent);
      if (!ulmara_bench::SendAll(fd, chunk.data(), frames * (chunk.size() / perChunk))) return false;
    }
    return true;
  });
}

using ulmara_bench::ProcessCpuSeconds;

/// Arrival bookkeeping, written by the one receiving thread.
struct Arrivals {
  double cpuStart = ProcessCpuSeconds();
  double cpuEnd = 0;
  uint64_t count = 0;
  uint64_t sink = 0;
  Clock::time_point first, last;
  std::atomic<bool> done{false};
  void One(uint32_t timeOfFlight, uint8_t anchor0) {
    const auto now = count == 0 || count + 1 == kEvents ? Clock::now() : Clock::time_point{};
    if (count == 0) first = now;
    sink += timeOfFlight + anchor0;
    if (++count == kEvents) {
      last = now;
      cpuEnd = ProcessCpuSeconds();
      done.store(true, std::memory_order_release);
      done.notify_one();
    }
  }
  double Rate() const { return static_cast<double>(kEvents - 1) / std::chrono::duration<double>(last - first).count(); }
  double CpuNsPerEvent() const { return (cpuEnd - cpuStart) * 1e9 / static_cast<double>(kEvents); }
};

struct Figures {
  double rate = 0;
  double cpu = 0;  // ns per event
};
Figures Of(const Arrivals& a) { return a.count == kEvents ? Figures{a.Rate(), a.CpuNsPerEvent()} : Figures{}; }

void Finish(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
}

Figures ThroughDevice(bool crc) {
  uint16_t port = 0;
  const pid_t child = StartSender(crc, &port);
  Arrivals arrivals;
  {
    Device device;
    Subscription s =
        device.OnRangingData([&](const tRangingData& r) { arrivals.One(r.udwTimeOfFlight, r.rgubAnchorID[0]); });
    if (device.Open("tcp://127.0.0.1:" + std::to_string(port))) return {};
    arrivals.done.wait(false, std::memory_order_acquire);
  }
  Finish(child);
  return Of(arrivals);
}

Figures ThroughUlmarion(bool crc) {
  uint16_t port = 0;
  const pid_t child = StartSender(crc, &port);
  Arrivals arrivals;
  {
    Ulmarion rtls;
    rtls.SetEventHandlerRangingData(
        [&](Ulmarion*, const tRangingData& r) { arrivals.One(r.udwTimeOfFlight, r.rgubAnchorID[0]); });
    tCommunicationConfig config;
    config.stEthernet.sIPAddress = "127.0.0.1";
    config.stEthernet.uwPort = port;
    if (rtls.ConnectNode(&config) != TVLEC_NoError) return {};
    arrivals.done.wait(false, std::memory_order_acquire);
  }
  Finish(child);
  return Of(arrivals);
}

void NativeRanging(Native::tRangingData* r, void*, void* tag) {
  static_cast<Arrivals*>(tag)->One(r->udwTimeOfFlight, r->rgubAnchorID[0]);
}

Figures ThroughNativePort(bool crc) {
  uint16_t port = 0;
  const pid_t child = StartSender(crc, &port);
  Arrivals arrivals;
  {
    auto link = std::make_unique<CEthernetPort>();
    link->SetCommunicationParameter("127.0.0.1", port);
    auto p = std::make_unique<CPort>(std::move(link), &arrivals);
    p->SetEventHandlerRangingData(&NativeRanging);
    if (p->Connect(nullptr) != 0) return {};
    arrivals.done.wait(false, std::memory_order_acquire);
  }
  Finish(child);
  return Of(arrivals);
}

Figures Bare(bool crc, size_t readSize) {
  uint16_t port = 0;
  const pid_t child = StartSender(crc, &port);
  Arrivals arrivals;
  const int fd = ulmara_bench::ConnectLoopback(port);
  if (fd < 0) return {};
  // The body starts at the id: id (2), format (4), anchor id (8), tag id (8), time of flight (4); an event
  // carries no result flag.
  ulmara_bench::BareCutter cutter([&](const uint8_t* body, size_t n) {
    if (n < 26 || body[0] != 0x00 || body[1] != 0xD0) return;
    uint32_t tof;
    std::memcpy(&tof, body + 22, 4);
    arrivals.One(tof, body[6]);
  });
  std::vector<uint8_t> buffer(readSize);
  while (arrivals.count < kEvents) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0) continue;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    cutter.Block(buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
  Finish(child);
  return Of(arrivals);
}

}  // namespace

int main(int argc, char** argv) {
  // `device` or `ulmarion`: that path alone, three rounds without CRC, for a
  // profiler (perf record, callgrind) to see it apart from the others.
  if (argc > 1) {
    const std::string only = argv[1];
    if (only != "device" && only != "ulmarion") {
      std::fprintf(stderr, "usage: %s [device|ulmarion]\n", argv[0]);
      return 2;
    }
    for (int i = 0; i < 3; ++i) {
      const Figures f = only == "device" ? ThroughDevice(false) : ThroughUlmarion(false);
      std::printf("%s, no CRC: %.4g ns CPU per event\n", only.c_str(), f.cpu);
    }
    return 0;
  }
  for (bool crc : {false, true}) {
    const char* kind = crc ? "CRC-32" : "no CRC";
    const Figures d = ThroughDevice(crc), u = ThroughUlmarion(crc), n = ThroughNativePort(crc);
    const Figures small = Bare(crc, 64 * 1024), large = Bare(crc, 1 << 20);
    const Figures b = large.rate > small.rate ? large : small;
    std::printf("%s: bare reader with 64 KiB reads %.4g M/s, %.4g ns per event; with 1 MiB reads %.4g M/s, %.4g ns\n", kind,
                small.rate * 1e-6, small.cpu, large.rate * 1e-6, large.cpu);
    // The last column is bench/run-all.sh's target for the ratio to the bare reader.
    std::printf("FIGURE\tTCP delivery vs bare reader, ranging events, Device, %s\t%.6g\t/s\tbare poll+recv+cut\t%.6g\tx0.4\n",
                kind, d.rate, b.rate);
    std::printf(
        "FIGURE\tTCP delivery vs bare reader, CPU per ranging event, Device, %s\t%.4g\tns\tbare poll+recv+cut\t%.4g\t"
        "x2.5\n",
        kind, d.cpu, b.cpu);
    std::printf(
        "FIGURE\tTCP delivery vs bare reader, ranging events, Ulmarion, %s\t%.6g\t/s\tbare poll+recv+cut\t%.6g\tx0.5\n",
        kind, u.rate, b.rate);
    std::printf(
        "FIGURE\tTCP delivery vs bare reader, CPU per ranging event, Ulmarion, %s\t%.4g\tns\tbare poll+recv+cut\t%.4g\n",
        kind, u.cpu, b.cpu);
    std::printf("FIGURE\tTCP delivery vs bare reader, ranging events, native port, %s\t%.6g\t/s\tbare poll+recv+cut\t%.6g\n",
                kind, n.rate, b.rate);
  }
  return 0;
}
