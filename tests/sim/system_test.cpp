// The library's ports against the simulator, over loopback TCP and over a
// pseudo-terminal: commands and their answers, relays, the firmware sequence,
// event streams and every fault mode.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_server.hpp"
#include "transport/ethernet_port.hpp"
#include "transport/serial_port.hpp"

namespace Ulmara::sim {
namespace {

using namespace std::chrono_literals;

// What the handlers saw; handlers run on the port's receive thread.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> flags;  // of every answer, in order
  uint32_t time = 0;
  std::vector<uint8_t> config;  // GetDW1000Configuration: channel mode, channel number
  std::string hostname;
  std::optional<tRelay> relay;
  uint32_t chunk = 0;
  unsigned ranging = 0, uwb = 0, bb = 0, closed = 0;
  unsigned badFcs = 0;
  unsigned custom = 0;

  template <class Pred>
  bool WaitFor(Pred p, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return p(*this); });
  }
};

Seen& Of(void* tag) { return *static_cast<Seen*>(tag); }
void Note(void* tag, uint8_t flag, const tRelay* relay = nullptr) {
  Seen& s = Of(tag);
  {
    std::lock_guard lock(s.m);
    s.flags.push_back(flag);
    if (relay) s.relay = *relay;
  }
  s.cv.notify_all();
}
template <class F>
void Update(void* tag, F f) {
  Seen& s = Of(tag);
  {
    std::lock_guard lock(s.m);
    f(s);
  }
  s.cv.notify_all();
}

void Register(CPort& p) {
  p.SetResultHandlerGetTime([](tTVLResultFlag f, uint32_t t, void*, const tRelay* r, void* tag) {
    Update(tag, [&](Seen& s) { s.time = t; });
    Note(tag, f, r);
  });
  p.SetResultHandlerSetTime([](tTVLResultFlag f, void*, const tRelay* r, void* tag) { Note(tag, f, r); });
  p.SetResultHandlerSetDW1000Configuration(
      [](tTVLResultFlag f, uint8_t, void*, const tRelay* r, void* tag) { Note(tag, f, r); });
  p.SetResultHandlerGetDW1000Configuration([](tTVLResultFlag f, uint8_t mode, uint8_t channel, uint8_t, uint8_t,
                                              uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t, void*,
                                              const tRelay* r, void* tag) {
    Update(tag, [&](Seen& s) { s.config = {mode, channel}; });
    Note(tag, f, r);
  });
  p.SetResultHandlerSetNetworkInformation([](tTVLResultFlag f, void*, const tRelay* r, void* tag) { Note(tag, f, r); });
  p.SetResultHandlerGetNetworkInformation([](tTVLResultFlag f, const uint8_t*, const uint8_t*, const uint8_t*,
                                             const uint8_t*, const char* host, uint8_t, uint32_t, void*,
                                             const tRelay* r, void* tag) {
    Update(tag, [&](Seen& s) { s.hostname = host ? host : ""; });
    Note(tag, f, r);
  });
  p.SetResultHandlerFirmwareUpdatePrepare(
      [](tTVLResultFlag f, uint32_t chunk, uint32_t, uint32_t, void*, const tRelay* r, void* tag) {
        Update(tag, [&](Seen& s) { s.chunk = chunk; });
        Note(tag, f, r);
      });
  p.SetResultHandlerFirmwareUpdateTransmitData([](tTVLResultFlag f, void*, const tRelay* r, void* tag) { Note(tag, f, r); });
  p.SetResultHandlerFirmwareUpdateFlash([](tTVLResultFlag f, void*, const tRelay* r, void* tag) { Note(tag, f, r); });
  p.SetEventHandlerRangingData([](Native::tRangingData*, void*, void* tag) { Update(tag, [](Seen& s) { ++s.ranging; }); });
  p.SetEventHandlerSnifferDataUWB(
      [](tTVLResultFlag, const uint8_t*, uint32_t, Native::tSnifferDataUWB* r, void*, void* tag) {
        Update(tag, [&](Seen& s) {
          ++s.uwb;
          if (r->enFrameId == 0 && r->enDataFunction == 0 && r->ulwSourceAddress == 0) ++s.badFcs;  // header not parsed
        });
      });
  p.SetEventHandlerSnifferDataBB(
      [](tTVLResultFlag, const uint8_t*, uint32_t, void*, void* tag) { Update(tag, [](Seen& s) { ++s.bb; }); });
  p.SetResultHandlerCustomCommand([](uint16_t id, const uint8_t*, uint16_t, void*, const tRelay*, void* tag) {
    if (id == 0x9234) Update(tag, [](Seen& s) { ++s.custom; });
  });
  p.SetEventHandlerPortClosed([](void*, void* tag) { Update(tag, [](Seen& s) { ++s.closed; }); });
}

enum class Link { Tcp, Pty };

// One simulator and one library port connected to it.
class System {
 public:
  explicit System(Link link, SimConfig config = {}) {
    config.port = 0;
    config.pty = link == Link::Pty;
    std::string error;
    started = sim.Start(config, &error);
    EXPECT_TRUE(started) << error;
    if (!started) return;
    if (link == Link::Tcp) {
      auto p = std::make_unique<CEthernetPort>(&seen);
      p->SetCommunicationParameter("127.0.0.1", sim.Port());
      port = std::move(p);
    } else {
      auto p = std::make_unique<CSerialPort>(&seen);
      p->SetDevicePath(sim.PtyPath());
      port = std::move(p);
    }
    Register(*port);
    int32_t err = 0;
    EXPECT_EQ(port->Connect(&err), 0) << err;
  }
  ~System() {
    if (port) port->SetEventHandlerPortClosed(nullptr);
    port.reset();
    sim.Stop();
  }
  size_t Answers() {
    std::lock_guard lock(seen.m);
    return seen.flags.size();
  }
  /// Waits for the next answer and returns its flag (0xEE when none came).
  uint8_t Next(size_t before) {
    if (!seen.WaitFor([&](Seen& s) { return s.flags.size() > before; })) return 0xEE;
    std::lock_guard lock(seen.m);
    return seen.flags[before];
  }

  SimServer sim;
  Seen seen;
  std::unique_ptr<CPort> port;
  bool started = false;
};

class OverLink : public ::testing::TestWithParam<Link> {};

TEST_P(OverLink, SettersAreReadBackThroughTheLibrary) {
  System s(GetParam());
  ASSERT_TRUE(s.started);
  CPort& p = *s.port;
  size_t n = s.Answers();
  ASSERT_EQ(p.SetTime(0x12345678, nullptr), 0);
  EXPECT_EQ(s.Next(n++), TVLRF_NoError);
  ASSERT_EQ(p.GetTime(nullptr), 0);
  EXPECT_EQ(s.Next(n++), TVLRF_NoError);
  EXPECT_GE(s.seen.time, 0x12345678u);
  EXPECT_LT(s.seen.time, 0x12345678u + 60);

  // Radio configuration per channel mode: mode 3 keeps its own values.
  ASSERT_EQ(p.SetDW1000Configuration(2, 9, 1, 2, 3, 4, 5, 6, 7, 8, 300, nullptr), 0);
  EXPECT_EQ(s.Next(n++), TVLRF_NoError);
  ASSERT_EQ(p.GetDW1000Configuration(2, nullptr), 0);
  EXPECT_EQ(s.Next(n++), TVLRF_NoError);
  EXPECT_EQ(s.seen.config, (std::vector<uint8_t>{2, 9}));

  const uint8_t ip[4] = {10, 1, 2, 3}, mask[4] = {255, 255, 0, 0}, gw[4] = {10, 1, 0, 1};
  ASSERT_EQ(p.SetNetworkInformation(ip, mask, gw, "bench-anchor", 1, 5000, nullptr), 0);
  EXPECT_EQ(s.Next(n++), TVLRF_NoError);
  ASSERT_EQ(p.GetNetworkInformation(nullptr), 0);
  EXPECT_EQ(s.Next(n++), TVLRF_NoError);
  EXPECT_EQ(s.seen.hostname, "bench-anchor");
}

TEST_P(OverLink, RelayedCommandsComeBackWithTheirTriple) {
  System s(GetParam());
  ASSERT_TRUE(s.started);
  tRelay relay;
  relay.stSourceAddress.rgubMAC64() = {1, 2, 3, 4, 5, 6, 7, 8};
  relay.stRelayAddress.rgubMAC64() = {9, 10, 11, 12, 13, 14, 15, 16};
  relay.stDestinationAddress.rgubMAC64() = {17, 18, 19, 20, 21, 22, 23, 24};
  const size_t n = s.Answers();
  ASSERT_EQ(s.port->GetTime(&relay), 0);
  EXPECT_EQ(s.Next(n), TVLRF_NoError);
  std::lock_guard lock(s.seen.m);
  ASSERT_TRUE(s.seen.relay.has_value());
  EXPECT_EQ(*s.seen.relay, relay);
}

TEST_P(OverLink, FirmwareSequenceSucceedsInOrderAndFailsOutOfOrder) {
  System s(GetParam());
  ASSERT_TRUE(s.started);
  CPort& p = *s.port;
  std::vector<uint8_t> image(3000, 0x5A);
  size_t n = s.Answers();
  ASSERT_EQ(p.FirmwareUpdateFlash(nullptr), 0);
  EXPECT_EQ(s.Next(n++), TVLRF_SequenceError);
  const uint8_t prepare[4] = {uint8_t(image.size()), uint8_t(image.size() >> 8), 0, 0};
  ASSERT_EQ(p.FirmwareUpdatePrepare(prepare, nullptr), 0);
  ASSERT_EQ(s.Next(n++), TVLRF_NoError);
  const uint32_t chunk = s.seen.chunk;
  ASSERT_GT(chunk, 0u);
  for (size_t at = 0; at < image.size(); at += chunk) {
    const size_t len = std::min<size_t>(chunk, image.size() - at);
    ASSERT_EQ(p.FirmwareUpdateTransmitData(std::span<const uint8_t>(image.data() + at, len), nullptr), 0);
    ASSERT_EQ(s.Next(n++), TVLRF_NoError);
  }
  ASSERT_EQ(p.FirmwareUpdateFlash(nullptr), 0);
  EXPECT_EQ(s.Next(n++), TVLRF_NoError);
}

TEST_P(OverLink, EventStreamsDecode) {
  SimConfig c;
  c.rangingHz = 500;
  c.uwbHz = 500;
  c.bbHz = 100;
  System s(GetParam(), c);
  ASSERT_TRUE(s.started);
  EXPECT_TRUE(s.seen.WaitFor([](Seen& x) { return x.ranging >= 100 && x.uwb >= 100 && x.bb >= 20; }));
  std::lock_guard lock(s.seen.m);
  EXPECT_EQ(s.seen.badFcs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sim, OverLink, ::testing::Values(Link::Tcp, Link::Pty),
                         [](const auto& info) { return info.param == Link::Tcp ? "Tcp" : "Pty"; });

SimConfig WithFault(const char* fault, std::optional<double> ranging = std::nullopt, uint8_t checksum = 0) {
  SimConfig c;
  std::string error;
  EXPECT_TRUE(ParseFault(fault, c.faults, error)) << error;
  c.rangingHz = ranging;
  c.checksumType = checksum;
  return c;
}

TEST(Faults, CloseAfterFramesRaisesPortClosed) {
  System s(Link::Tcp, WithFault("close:5", 1000));
  ASSERT_TRUE(s.started);
  EXPECT_TRUE(s.seen.WaitFor([](Seen& x) { return x.closed == 1; }));
  std::lock_guard lock(s.seen.m);
  EXPECT_EQ(s.seen.ranging, 5u);
}

// Garbage and stalls shorter than the gap rule lose nothing; CRC frames from the device pass the library's check.
TEST(Faults, GarbageAndShortStallsLoseNoEvent) {
  for (const char* fault : {"garbage:3", "stall:4:50"}) {
    System s(Link::Tcp, WithFault(fault, 200, 3));
    ASSERT_TRUE(s.started);
    EXPECT_TRUE(s.seen.WaitFor([](Seen& x) { return x.ranging >= 60; })) << fault;
    const size_t n = s.Answers();
    ASSERT_EQ(s.port->GetTime(nullptr), 0);
    EXPECT_EQ(s.Next(n), TVLRF_NoError) << fault;
  }
}

// A stall longer than the gap rule costs the stalled frame, not the
// connection. The echoed payload is chosen so that the stalled frame's tail,
// which the library reads as the start of a new frame once the gap has reset
// it, is two empty frames that end exactly where the next answer begins.
TEST(Faults, LongStallCostsOnlyTheStalledFrame) {
  System s(Link::Tcp, WithFault("stall:2:700"));
  ASSERT_TRUE(s.started);
  const std::vector<uint8_t> zeros(10, 0);  // answer of 16 bytes: cut after 8, tail 8 zero bytes
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.port->CustomCommand(0x1234, zeros, nullptr), 0);
  EXPECT_TRUE(s.seen.WaitFor([](Seen& x) { return x.custom >= 2; }));
  std::lock_guard lock(s.seen.m);
  EXPECT_EQ(s.seen.custom, 2u);  // answers 1 and 3
  EXPECT_EQ(s.seen.closed, 0u);
}

TEST(Faults, ChosenCommandAnswersWithTheFlagOrShort) {
  {
    System s(Link::Tcp, WithFault("error:GetTime:2"));
    ASSERT_TRUE(s.started);
    const size_t n = s.Answers();
    ASSERT_EQ(s.port->GetTime(nullptr), 0);
    EXPECT_EQ(s.Next(n), TVLRF_Busy);
  }
  {
    System s(Link::Tcp, WithFault("short:GetTime"));
    ASSERT_TRUE(s.started);
    const size_t n = s.Answers();
    ASSERT_EQ(s.port->GetTime(nullptr), 0);
    EXPECT_EQ(s.Next(n), TVLRF_ParameterError);  // three data bytes: too short for the library
  }
}

TEST(Faults, DeafDeviceStillStreams) {
  System s(Link::Tcp, WithFault("deaf:1", 200));
  ASSERT_TRUE(s.started);
  size_t n = s.Answers();
  ASSERT_EQ(s.port->GetTime(nullptr), 0);
  EXPECT_EQ(s.Next(n), TVLRF_NoError);
  ASSERT_EQ(s.port->GetTime(nullptr), 0);
  unsigned before = 0;
  {
    std::lock_guard lock(s.seen.m);
    before = s.seen.ranging;
  }
  EXPECT_TRUE(s.seen.WaitFor([&](Seen& x) { return x.ranging >= before + 40; }));
  EXPECT_EQ(s.Answers(), n + 1);
}

TEST(Sim, SeveralClientsEachGetTheEvents) {
  SimConfig c;
  c.port = 0;
  c.rangingHz = 300;
  c.devices = 2;
  SimServer sim;
  ASSERT_TRUE(sim.Start(c));
  Seen seen[3];
  std::vector<std::unique_ptr<CEthernetPort>> ports;
  for (int i = 0; i < 3; ++i) {
    ports.push_back(std::make_unique<CEthernetPort>(&seen[i]));
    ports.back()->SetCommunicationParameter("127.0.0.1", sim.Port(i == 2 ? 1 : 0));
    Register(*ports.back());
    int32_t err = 0;
    ASSERT_EQ(ports.back()->Connect(&err), 0);
  }
  for (Seen& x : seen) EXPECT_TRUE(x.WaitFor([](Seen& y) { return y.ranging >= 50; }));
  for (auto& p : ports) p->SetEventHandlerPortClosed(nullptr);
  ports.clear();
  sim.Stop();
}

// The responder answers the 5-byte request with one 0x8064 frame per device
// and records a blink request that names a device's MAC.
TEST(Sim, DiscoveryResponderAnswersAndRecordsBlinks) {
  SimConfig c;
  c.port = 0;
  c.devices = 2;
  c.discovery = "127.0.0.1:0";
  std::vector<std::string> log;
  std::mutex logMutex;
  c.log = [&](const std::string& line) {
    std::lock_guard lock(logMutex);
    log.push_back(line);
  };
  SimServer sim;
  ASSERT_TRUE(sim.Start(c));
  ASSERT_NE(sim.DiscoveryPort(), 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sim.DiscoveryPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint8_t request[5] = {0x00, 0x05, 0x00, 0x64, 0x00};
  ASSERT_EQ(::sendto(fd, request, 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  std::set<std::string> hosts;
  for (int i = 0; i < 2; ++i) {
    uint8_t buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 24);
    ASSERT_EQ(size_t(buf[1] | buf[2] << 8), size_t(n));
    EXPECT_EQ(buf[3], 0x64);
    EXPECT_EQ(buf[4], 0x80);
    EXPECT_EQ(buf[5], TVLRF_NoError);
    hosts.insert(reinterpret_cast<const char*>(buf + 6 + 18));
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"ulmara-sim-0", "ulmara-sim-1"}));

  uint8_t blink[12] = {0x00, 0x0C, 0x00, 0x65, 0x00};
  std::memcpy(blink + 5, sim.Device(1).Identity().ethernetMac.data(), 6);
  blink[11] = 4;
  ASSERT_EQ(::sendto(fd, blink, 12, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 12);
  // The responder handles datagrams in order: once a second request is
  // answered, the blink before it has been recorded.
  ASSERT_EQ(::sendto(fd, request, 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  uint8_t buf[512];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_EQ(sim.Device(1).BlinkRequests(), 1u);
  EXPECT_EQ(sim.Device(1).LastBlinkCount(), 4u);
  EXPECT_EQ(sim.Device(0).BlinkRequests(), 0u);
  ::close(fd);
  sim.Stop();
  std::lock_guard lock(logMutex);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("count 4"), std::string::npos);
}

}  // namespace
}  // namespace Ulmara::sim
