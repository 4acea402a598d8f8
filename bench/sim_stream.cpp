// ULMARA_BENCH_OWN_MAIN
// The simulator's own ranging stream (formats 0, 1 and 2 in turn, as a device
// sends them), without and with CRC-32, into three receivers: a bare reader
// (poll + recv into 64 KiB, frames cut and checked, every field of the record
// read into a plain struct), the native port's handler and Ulmarion's
// callback. The simulator is recorded once (a few MiB of its whole frames)
// and the recording is replayed by a plain sender in another process, the
// same bytes for every receiver and far faster than any of them drains it:
// the figures are the receivers', not the simulator's. Every receiver reads
// the clock the same way, on its receiving thread at its first and last
// event (wall time and the thread's processor time). Rounds are interleaved
// (bare, bare 1 MiB, native, Ulmarion, bare, ...); each round prints its figures and the
// medians [min - max] close the output. A second bare reader reads 1 MiB at a
// time, as the library's reads do under such a stream; the FIGURE lines
// stand against the faster of the two in each round.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bare_cutter.hpp"
#include "bare_ranging.hpp"
#include "harness.hpp"
#include "commands/cport.hpp"
#include "sim_server.hpp"
#include "transport/ethernet_port.hpp"
#include "ulmara/ulmara.hpp"

namespace {

using namespace Ulmara;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kEvents = 3'000'000;
constexpr int kRounds = 5;
constexpr size_t kRecording = 4u << 20;  // bytes of whole frames taken from the simulator

using ulmara_bench::ConnectLoopback;

/// Whole ranging frames as the simulator sends them, and where each ends.
struct Recording {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;
};

Recording Record(uint8_t checksumType) {
  Recording r;
  sim::SimConfig config;
  config.port = 0;
  config.rangingHz = 0;
  config.checksumType = checksumType;
  sim::SimServer sim;
  std::string error;
  if (!sim.Start(config, &error)) {
    std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
    return r;
  }
  const int fd = ConnectLoopback(sim.Port());
  if (fd < 0) return r;
  std::vector<uint8_t> stream;
  std::vector<uint8_t> buffer(1 << 16);
  while (r.bytes.size() < kRecording) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + n);
    // Keep the whole event frames 0xD000 that have arrived; the rest waits.
    size_t pos = 0;
    while (stream.size() - pos >= 5) {
      const size_t length = stream[pos + 1] | (static_cast<size_t>(stream[pos + 2]) << 8);
      if (length < 5 || stream.size() - pos < length) break;
      if (stream[pos + 3] == 0x00 && stream[pos + 4] == 0xD0) {
        r.bytes.insert(r.bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(pos),
                       stream.begin() + static_cast<std::ptrdiff_t>(pos + length));
        r.ends.push_back(r.bytes.size());
      }
      pos += length;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  close(fd);
  sim.Stop();
  return r;
}

/// Forks the sender: it writes the recording over and over, kEvents frames
/// in all. Returns its pid; *port is where it listens.
pid_t StartSender(const Recording& r, uint16_t* port) {
  return ulmara_bench::ForkSender(port, [&r](int fd) {
    const uint64_t perPass = r.ends.size();
    for (uint64_t sent = 0; sent < kEvents; sent += perPass) {
      const uint64_t frames = std::min(perPass, kEvents - sent);
      if (!ulmara_bench::SendAll(fd, r.bytes.data(), r.ends[frames - 1], 1u << 20)) return false;
    }
    return true;
  });
}

using ulmara_bench::ThreadCpuSeconds;

/// Arrival bookkeeping, written by the one receiving thread: the clocks are
/// read at the first and the last event only, the same for every receiver.
struct Arrivals {
  uint64_t count = 0;
  uint64_t digest = 0;
  Clock::time_point first, last;
  double cpuFirst = 0, cpuLast = 0;
  std::atomic<bool> done{false};
  void One(uint64_t fields) {
    if (count == 0) {
      first = Clock::now();
      cpuFirst = ThreadCpuSeconds();
    }
    digest += fields;
    if (++count == kEvents) {
      last = Clock::now();
      cpuLast = ThreadCpuSeconds();
      done.store(true, std::memory_order_release);
      done.notify_one();
    }
  }
  double Rate() const { return static_cast<double>(kEvents - 1) / std::chrono::duration<double>(last - first).count(); }
  double CpuPerEvent() const { return (cpuLast - cpuFirst) / static_cast<double>(kEvents - 1); }
};

// Every field of the record folded into one number, so that each receiver
// reads them all and the three can be checked against each other.
template <class Bytes>
uint64_t Fields(uint32_t format, const Bytes& anchor, const Bytes& tag, const Bytes& synchronised, uint32_t tof,
                uint32_t rangingId, uint32_t dateTime, uint16_t battery, uint32_t firmware, uint64_t toa, int16_t power,
                int16_t qa, int8_t pa, int16_t qb, int8_t pb, uint16_t distance, uint8_t antenna) {
  uint64_t a = 0, t = 0, s = 0;
  std::memcpy(&a, &anchor[0], 8);
  std::memcpy(&t, &tag[0], 8);
  std::memcpy(&s, &synchronised[0], 8);
  return format + (a ^ (t << 1) ^ (s << 2)) + tof + rangingId + dateTime + battery + firmware + toa +
         static_cast<uint64_t>(power + qa + pa + qb + pb) + distance + antenna;
}

uint64_t Fields(const Native::tRangingData& r) {
  return Fields(r.udwMessageFormat, r.rgubAnchorID, r.rgubTagID, r.rgubSynchronisedAnchorID, r.udwTimeOfFlight,
                r.udwRangingID, r.udwDateTime, r.uwBatteryVoltage, r.udwFirmwareVersion, r.ulwTimeOfArrival,
                r.swReceiveSignalPower, r.swDW1000ADirectPathQIRatio, r.sbDW1000ASHRPhase, r.swDW1000BDirectPathQIRatio,
                r.sbDW1000BSHRPhase, r.uwDW1000ADW1000BDistance, r.ubAntennaType);
}

uint64_t Fields(const tRangingData& r) {
  if (r.rgubAnchorID.size() < 8 || r.rgubTagID.size() < 8 || r.rgubSynchronisedAnchorID.size() < 8) return 0;
  return Fields(r.udwMessageFormat, r.rgubAnchorID, r.rgubTagID, r.rgubSynchronisedAnchorID, r.udwTimeOfFlight,
                r.udwRangingID, r.udwDateTime, r.uwBatteryVoltage, r.udwFirmwareVersion, r.ulwTimeOfArrival,
                r.swReceiveSignalPower, r.swDW1000ADirectPathQIRatio, r.sbDW1000ASHRPhase, r.swDW1000BDirectPathQIRatio,
                r.sbDW1000BSHRPhase, r.uwDW1000ADW1000BDistance, r.ubAntennaType);
}

struct Result {
  double rate = 0, cpu = 0;
  uint64_t digest = 0;
};

Result Finish(pid_t child, const Arrivals& arrivals) {
  int status = 0;
  waitpid(child, &status, 0);
  if (arrivals.count != kEvents) return {};
  return {arrivals.Rate(), arrivals.CpuPerEvent(), arrivals.digest};
}

/// The bare reader reads into 64 KiB; `readSize` other than that shows what
/// the read size alone is worth (the library's reads grow to 1 MiB under a
/// stream it trails).
Result Bare(const Recording& rec, size_t readSize = 64 * 1024) {
  uint16_t port = 0;
  const pid_t child = StartSender(rec, &port);
  Arrivals arrivals;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return Finish(child, arrivals);
  Native::tRangingData record;
  ulmara_bench::BareCutter cutter([&](const uint8_t* body, size_t n) {
    if (n < 2 || body[0] != 0x00 || body[1] != 0xD0) return;
    if (ulmara_bench::BareDecodeRanging(body + 2, n - 2, record)) arrivals.One(Fields(record));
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
  return Finish(child, arrivals);
}

void NativeRanging(Native::tRangingData* r, void*, void* tag) { static_cast<Arrivals*>(tag)->One(Fields(*r)); }

Result ThroughNativePort(const Recording& rec) {
  uint16_t port = 0;
  const pid_t child = StartSender(rec, &port);
  Arrivals arrivals;
  {
    auto link = std::make_unique<CEthernetPort>();
    link->SetCommunicationParameter("127.0.0.1", port);
    auto p = std::make_unique<CPort>(std::move(link), &arrivals);
    p->SetEventHandlerRangingData(&NativeRanging);
    if (p->Connect(nullptr) == 0) arrivals.done.wait(false, std::memory_order_acquire);
  }
  return Finish(child, arrivals);
}

Result ThroughUlmarion(const Recording& rec) {
  uint16_t port = 0;
  const pid_t child = StartSender(rec, &port);
  Arrivals arrivals;
  {
    Ulmarion rtls;
    rtls.SetEventHandlerRangingData([&](Ulmarion*, const tRangingData& r) { arrivals.One(Fields(r)); });
    tCommunicationConfig config;
    config.stEthernet.sIPAddress = "127.0.0.1";
    config.stEthernet.uwPort = port;
    if (rtls.ConnectNode(&config) == TVLEC_NoError) arrivals.done.wait(false, std::memory_order_acquire);
  }
  return Finish(child, arrivals);
}

std::string Spread(std::vector<double> v, double scale) {
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.4g [%.4g - %.4g]", v[v.size() / 2] * scale, v.front() * scale, v.back() * scale);
  return text;
}

}  // namespace

int main() {
  struct Kind {
    const char* name;
    uint8_t checksumType;
    Recording recording;
    std::map<std::string, std::vector<double>> rates, cpus, ratios, ratiosLarge, ratiosBest;
  };
  Kind kinds[] = {{"no CRC", 0, {}, {}, {}, {}, {}, {}}, {"CRC-32", 3, {}, {}, {}, {}, {}, {}}};
  for (Kind& k : kinds) {
    k.recording = Record(k.checksumType);
    if (k.recording.ends.empty()) return 1;
  }
  for (int round = 0; round < kRounds; ++round) {
    for (Kind& k : kinds) {
      const Result bare = Bare(k.recording);
      const Result bareLarge = Bare(k.recording, 1u << 20);
      const Result native = ThroughNativePort(k.recording);
      const Result facade = ThroughUlmarion(k.recording);
      if (bare.rate == 0 || bareLarge.rate == 0 || native.rate == 0 || facade.rate == 0) {
        std::printf("round %d, %s: a receiver did not take all %llu events\n", round, k.name,
                    static_cast<unsigned long long>(kEvents));
        return 1;
      }
      if (native.digest != bare.digest || facade.digest != bare.digest || bareLarge.digest != bare.digest)
        std::printf("round %d, %s: the receivers read different fields\n", round, k.name);
      for (const auto& [name, r] : {std::pair{"bare reader", bare}, {"bare 1 MiB", bareLarge}, {"native port", native},
                                    {"Ulmarion", facade}}) {
        k.rates[name].push_back(r.rate);
        k.cpus[name].push_back(r.cpu);
      }
      k.ratiosLarge["native port"].push_back(native.rate / bareLarge.rate);
      k.ratiosLarge["Ulmarion"].push_back(facade.rate / bareLarge.rate);
      // The figures stand against the faster of the two bare readers of the round.
      const Result& best = bareLarge.rate > bare.rate ? bareLarge : bare;
      for (const auto& [name, r] : {std::pair{"native port", native}, {"Ulmarion", facade}}) {
        k.ratios[name].push_back(r.rate / bare.rate);
        k.ratiosBest[name].push_back(r.rate / best.rate);
        // For bench/run-all.sh: figure, value, unit, baseline, baseline value.
        std::printf("FIGURE\tsimulator stream vs bare reader, %s, %s\t%.6g\t/s\tbare poll+recv+cut+fields, faster read size\t%.6g\n",
                    name, k.name, r.rate, best.rate);
        std::printf("FIGURE\tsimulator stream CPU per event vs bare reader, %s, %s\t%.6g\ts\tbare poll+recv+cut+fields, faster read size\t%.6g\n",
                    name, k.name, r.cpu, best.cpu);
      }
    }
  }
  std::printf("simulator stream replayed, %llu events a round, %d interleaved rounds: median [min - max]\n",
              static_cast<unsigned long long>(kEvents), kRounds);
  for (Kind& k : kinds) {
    for (const char* name : {"bare reader", "bare 1 MiB", "native port", "Ulmarion"}) {
      std::printf("  %s, %-12s M events/s %s, ns CPU per event %s", k.name, name, Spread(k.rates[name], 1e-6).c_str(),
                  Spread(k.cpus[name], 1e9).c_str());
      if (k.ratios.count(name)) std::printf(", rate / bare %s", Spread(k.ratios[name], 1).c_str());
      if (k.ratiosLarge.count(name)) std::printf(", / bare 1 MiB %s", Spread(k.ratiosLarge[name], 1).c_str());
      if (k.ratiosBest.count(name)) std::printf(", / the faster bare %s", Spread(k.ratiosBest[name], 1).c_str());
      std::printf("\n");
    }
  }
  return 0;
}
