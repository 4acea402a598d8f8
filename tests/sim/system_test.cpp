// The library's ports against the simulator, over loopback TCP and over a
// pseudo-terminal: commands and their answers, relays, the firmware sequence,
// event streams and every fault mode.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "commands/cport.hpp"
#include "net.hpp"
#include "rate_limit.hpp"
#include "sim_frames.hpp"
#include "sim_server.hpp"
#include "transport/ethernet_port.hpp"
#include "tool_runner.hpp"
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
      auto p = std::make_unique<CEthernetPort>();
      p->SetCommunicationParameter("127.0.0.1", sim.Port());
      port = std::make_unique<CPort>(std::move(p), &seen);
    } else {
      auto p = std::make_unique<CSerialPort>();
      p->SetDevicePath(sim.PtyPath());
      port = std::make_unique<CPort>(std::move(p), &seen);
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

#if defined(_WIN32)
// Pseudo-terminals exist only on Linux.
constexpr Link kLinks[] = {Link::Tcp};
#else
constexpr Link kLinks[] = {Link::Tcp, Link::Pty};
#endif
INSTANTIATE_TEST_SUITE_P(Sim, OverLink, ::testing::ValuesIn(kLinks),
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
  std::vector<std::unique_ptr<CPort>> ports;
  for (int i = 0; i < 3; ++i) {
    auto link = std::make_unique<CEthernetPort>();
    link->SetCommunicationParameter("127.0.0.1", sim.Port(i == 2 ? 1 : 0));
    ports.push_back(std::make_unique<CPort>(std::move(link), &seen[i]));
    Register(*ports.back());
    int32_t err = 0;
    ASSERT_EQ(ports.back()->Connect(&err), 0);
  }
  for (Seen& x : seen) EXPECT_TRUE(x.WaitFor([](Seen& y) { return y.ranging >= 50; }));
  for (auto& p : ports) p->SetEventHandlerPortClosed(nullptr);
  ports.clear();
  sim.Stop();
}

// A UDP socket on a loopback address that asks the responder and counts answers.
class Asker {
 public:
  explicit Asker(const char* address) {
    net::Start();
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof one);
    at_.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &at_.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at_), sizeof at_), 0) << address << ": " << net::LastError();
    uint32_t broadcast = 0;
    EXPECT_TRUE(net::FindInterface(htonl(INADDR_LOOPBACK), via_.ifindex, broadcast));
    via_.address = at_.sin_addr;  // else the route's source replaces the bound address
  }
  ~Asker() { net::Close(fd_); }
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;

  /// Sends one datagram to `address`:`port`, out of the loopback interface.
  bool Send(const std::vector<uint8_t>& datagram, const char* address, uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return net::SendDatagram(fd_, to, datagram, &via_);
  }
  /// The next datagram (empty when none comes within `waitMs`).
  std::vector<uint8_t> Receive(int waitMs = 20000) const {
    std::vector<uint8_t> buf(2048);
    pollfd p{fd_, POLLIN, 0};
    const long n = net::Poll(&p, 1, waitMs) > 0 ? net::Read(fd_, buf.data(), buf.size()) : -1;
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  /// Datagrams waiting now, read without waiting.
  size_t Drain() const {
    size_t n = 0;
    while (!Receive(0).empty()) ++n;
    return n;
  }
  /// Whether what it sends comes from the address it was asked for, as a
  /// datagram to a probe on 127.0.0.1 tells (the socket's own name may not).
  bool SendsFromItsAddress() const {
    const net::tSocket probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &len);
    sockaddr_in from{};
    len = sizeof from;
    char byte = 0;
    pollfd p{probe, POLLIN, 0};
    const bool came = ::sendto(fd_, &byte, 1, 0, reinterpret_cast<sockaddr*>(&at), sizeof at) == 1 &&
                      net::Poll(&p, 1, 20000) > 0 &&
                      ::recvfrom(probe, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &len) == 1;
    net::Close(probe);
    return came && from.sin_addr.s_addr == at_.sin_addr.s_addr;
  }

 private:
  net::tSocket fd_ = net::kNoSocket;
  sockaddr_in at_{};
  net::tPacketInfo via_{};
};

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
  Asker asker("127.0.0.1");
  const std::vector<uint8_t> request = {0x00, 0x05, 0x00, 0x64, 0x00};
  ASSERT_TRUE(asker.Send(request, "127.0.0.1", sim.DiscoveryPort()));
  std::set<std::string> hosts;
  for (int i = 0; i < 2; ++i) {
    const auto buf = asker.Receive();
    ASSERT_GT(buf.size(), 24u);
    ASSERT_EQ(size_t(buf[1] | buf[2] << 8), buf.size());
    EXPECT_EQ(buf[3], 0x64);
    EXPECT_EQ(buf[4], 0x80);
    EXPECT_EQ(buf[5], TVLRF_NoError);
    hosts.insert(reinterpret_cast<const char*>(buf.data() + 6 + 18));
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"ulmara-sim-0", "ulmara-sim-1"}));

  std::vector<uint8_t> blink = {0x00, 0x0C, 0x00, 0x65, 0x00};
  const auto& mac = sim.Device(1).Identity().ethernetMac;
  blink.insert(blink.end(), mac.begin(), mac.end());
  blink.push_back(4);
  ASSERT_TRUE(asker.Send(blink, "127.0.0.1", sim.DiscoveryPort()));
  // The responder handles datagrams in order: once a second request is
  // answered, the blink before it has been recorded.
  ASSERT_TRUE(asker.Send(request, "127.0.0.1", sim.DiscoveryPort()));
  ASSERT_FALSE(asker.Receive().empty());
  EXPECT_EQ(sim.Device(1).BlinkRequests(), 1u);
  EXPECT_EQ(sim.Device(1).LastBlinkCount(), 4u);
  EXPECT_EQ(sim.Device(0).BlinkRequests(), 0u);
  sim.Stop();
  std::lock_guard lock(logMutex);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("count 4"), std::string::npos);
}

// ---- Bounds: clients, threads, queued bytes ----

// A plain TCP client that speaks frames without the library.
class RawClient {
 public:
  /// `receiveBuffer`: the socket's receive buffer when not 0 (a small one keeps
  /// what the kernel holds for a client that does not read small).
  explicit RawClient(uint16_t port, int receiveBuffer = 0) {
    net::Start();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(const std::vector<uint8_t>& bytes) const {
    return connected_ && net::Write(fd_, bytes.data(), bytes.size(), true) == static_cast<long>(bytes.size());
  }
  /// The id of the next frame that arrives; 0 when the simulator closed the connection.
  uint16_t NextId() const {
    uint8_t head[5];
    if (!Read(head, 5)) return 0;
    std::vector<uint8_t> rest((head[1] | head[2] << 8) - 5);
    if (!Read(rest.data(), rest.size())) return 0;
    return static_cast<uint16_t>(head[3] | head[4] << 8);
  }
  void Close() {
    if (fd_ != net::kNoSocket) net::Close(fd_);
    fd_ = net::kNoSocket;
  }

 private:
  bool Read(uint8_t* at, size_t n) const {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (net::Poll(&p, 1, 20000) <= 0) return false;  // a safety net only: every wait ends on what arrives
      const long r = net::Read(fd_, at, n);
      if (r <= 0) return false;
      at += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  net::tSocket fd_ = net::kNoSocket;
  bool connected_ = false;
};

std::vector<uint8_t> RequestFrame(uint16_t id, std::span<const uint8_t> payload = {}) {
  std::vector<uint8_t> frame;
  AppendFrame(frame, id, payload, nullptr, 0);
  return frame;
}
const std::vector<uint8_t> kGetTime = RequestFrame(0x0006);

// A full table takes a newcomer in: the client that has gone longest without
// sending a whole frame (whether it sent nothing or half of one) is closed to
// make room, and a client that keeps calling keeps its place.
TEST(Bounds, ANewClientTakesThePlaceOfTheLongestIdleOne) {
  const struct {
    const char* what;
    std::vector<uint8_t> sent;
  } cases[] = {{"nothing", {}}, {"half a frame", {kGetTime.begin(), kGetTime.begin() + 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimConfig config;
    config.port = 0;
    SimServer sim;
    ASSERT_TRUE(sim.Start(config));
    RawClient caller(sim.Port());
    std::vector<std::unique_ptr<RawClient>> idle;
    for (unsigned i = 1; i < config.maxClients; ++i) {
      idle.push_back(std::make_unique<RawClient>(sim.Port()));
      if (!c.sent.empty()) {
        ASSERT_TRUE(idle.back()->Send(c.sent));
      }
    }
    ASSERT_TRUE(sim.WaitForClients(config.maxClients, 20s)) << sim.Clients();
    // The first to connect is now the last to have sent a whole frame.
    ASSERT_TRUE(caller.Send(kGetTime));
    EXPECT_EQ(caller.NextId(), 0x8006);

    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (size_t n = 0; n < 2; ++n) {
      RawClient& newcomer = *newcomers.emplace_back(std::make_unique<RawClient>(sim.Port()));
      ASSERT_TRUE(newcomer.Send(kGetTime));
      EXPECT_EQ(newcomer.NextId(), 0x8006) << "newcomer " << n;
      EXPECT_EQ(idle[n]->NextId(), 0) << "the longest idle one made room";
      ASSERT_TRUE(caller.Send(kGetTime));
      EXPECT_EQ(caller.NextId(), 0x8006);
    }
  }
}

// The system refuses a thread: at the start of the server, or for either
// thread of a client; the server never aborts, and a client refused for want
// of a thread is closed while the next one is served.
TEST(Bounds, AThreadTheSystemRefusesClosesOnlyThatClient) {
  // Calls: 1 the device's event thread, 2 the accept thread, 3 and 4 the first client's reader and writer.
  for (int refused = 1; refused <= 4; ++refused) {
    SCOPED_TRACE(refused);
    std::atomic<int> calls{0};
    SimConfig c;
    c.port = 0;
    c.threadStarter = [&calls, refused](std::function<void()> body) {
      if (++calls == refused) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
    SimServer sim;
    std::string error;
    const bool started = sim.Start(c, &error);
    if (refused <= 2) {
      EXPECT_FALSE(started);
      EXPECT_NE(error.find("thread"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(started) << error;
    RawClient first(sim.Port());
    EXPECT_EQ(first.NextId(), 0);
    RawClient second(sim.Port());
    ASSERT_TRUE(second.Send(kGetTime));
    EXPECT_EQ(second.NextId(), 0x8006);
    // A client may be answered before it is counted.
    EXPECT_TRUE(sim.WaitForClients(1, 20s)) << sim.Clients();
  }
}

// Clients that send and never read: what waits for them is bounded over all
// of them together, and is given back when they go.
TEST(Bounds, QueuedAnswersAreBoundedOverAllClients) {
  SimConfig c;
  c.port = 0;
  c.maxQueuedBytes = 1u << 20;
  SimServer sim;
  ASSERT_TRUE(sim.Start(c));
  // A full node table makes each 5-byte request a 2-kB answer.
  std::vector<uint8_t> table(255 * 8);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> ignored;
  const auto set = RequestFrame(0x0021, table);
  sim.Device().HandleFrame(set.data(), set.size(), ignored);
  std::vector<uint8_t> flood;
  const auto get = RequestFrame(0x0020);
  // 10 kB of requests fit the socket buffers whatever is read of them; their 4 MB of answers do not.
  for (int i = 0; i < 2000; ++i) flood.insert(flood.end(), get.begin(), get.end());

  constexpr unsigned kDeaf = 3;
  std::vector<std::unique_ptr<RawClient>> deaf;
  for (unsigned i = 0; i < kDeaf; ++i) {
    deaf.push_back(std::make_unique<RawClient>(sim.Port(), 4096));
    ASSERT_TRUE(deaf.back()->Send(flood));
  }
  QueueBudget& queue = sim.Queue();
  // Each reader stops once the budget is spent; none goes on to its own, larger limit.
  // A reader stops when its next piece would not fit, and the writers may still hand
  // a little to the kernel, so the budget counts as spent within one piece of it.
  const auto spent = [&] { return queue.Used() + Session::kAnswerPiece >= c.maxQueuedBytes; };
  ASSERT_TRUE(queue.WaitUntil([&] { return queue.Waiting() == kDeaf && spent(); }, 20s)) << queue.Used();
  EXPECT_LE(queue.Used(), c.maxQueuedBytes + kDeaf * (Session::kAnswerPiece + 4096));

  deaf.clear();
  EXPECT_TRUE(queue.WaitUntil([&] { return queue.Used() == 0 && queue.Waiting() == 0; }, 20s)) << queue.Used();
  RawClient after(sim.Port());
  ASSERT_TRUE(after.Send(kGetTime));
  EXPECT_EQ(after.NextId(), 0x8006);
}

// ---- Discovery ----

const std::vector<uint8_t> kSearch = {0x00, 0x05, 0x00, 0x64, 0x00};

// Every device answers with its own identity, and with the fields a device
// sends and nothing after them.
TEST(Discovery, EachDeviceAnswersWithItsIdentity) {
  SimConfig c;
  c.port = 0;
  c.devices = 3;
  c.discovery = "127.0.0.1:0";
  SimServer sim;
  ASSERT_TRUE(sim.Start(c));
  Asker asker("127.0.0.1");
  ASSERT_TRUE(asker.Send(kSearch, "127.0.0.1", sim.DiscoveryPort()));
  std::set<uint64_t> macs;
  for (unsigned i = 0; i < c.devices; ++i) {
    const auto a = asker.Receive();
    ASSERT_GT(a.size(), 6u + 18);
    const auto request = CheckRequest(a.data(), a.size());  // the same frame rules both ways
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->id, 0x8064);
    const auto& d = request->payload;  // flag, then the answer's data
    uint64_t mac = 0;
    for (size_t at = 13; at < 19; ++at) mac = mac << 8 | d[at];
    macs.insert(mac);
    // Flag, addresses and MAC, host name and its zero, DHCP, firmware version and build.
    const auto zero = std::find(d.begin() + 19, d.end(), 0);
    ASSERT_NE(zero, d.end());
    EXPECT_EQ(d.end() - zero, 1 + 1 + 8);
  }
  EXPECT_EQ(macs.size(), c.devices);
}

// One datagram is one request, whatever it holds, and one sender is answered
// a burst and then at the rate of the limit. Answers are counted once a
// request from another sender, sent after them, has been answered: the
// responder handles datagrams in order.
TEST(Discovery, OneAnswerPerDatagramAndARateLimitPerSender) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::mutex clockMutex;
  SimConfig c;
  c.port = 0;
  c.devices = 2;
  c.discovery = "0.0.0.0:0";
  c.clock = [&] {
    std::lock_guard lock(clockMutex);
    return now;
  };
  SimServer sim;
  ASSERT_TRUE(sim.Start(c));
  Asker flooder("127.0.0.1"), marker("127.0.0.2");
  if (!marker.SendsFromItsAddress())
    GTEST_SKIP() << "no second loopback address to send from (Wine binds 127.0.0.2 as every address)";
  auto answersAfterMarker = [&] {
    if (!marker.Send(kSearch, "127.0.0.1", sim.DiscoveryPort())) return size_t{0};
    for (unsigned i = 0; i < c.devices; ++i)
      if (marker.Receive().empty()) return size_t{0};
    return flooder.Drain();
  };

  std::vector<uint8_t> packed;
  for (int i = 0; i < 360; ++i) packed.insert(packed.end(), kSearch.begin(), kSearch.end());
  for (unsigned i = 0; i < SourceRateLimit::kBurst + 5; ++i)
    ASSERT_TRUE(flooder.Send(packed, "127.0.0.1", sim.DiscoveryPort()));
  EXPECT_EQ(answersAfterMarker(), SourceRateLimit::kBurst * c.devices);

  {
    std::lock_guard lock(clockMutex);
    now += std::chrono::seconds(1);
  }
  for (unsigned i = 0; i < SourceRateLimit::kPerSecond + 5; ++i)
    ASSERT_TRUE(flooder.Send(kSearch, "127.0.0.1", sim.DiscoveryPort()));
  EXPECT_EQ(answersAfterMarker(), SourceRateLimit::kPerSecond * c.devices);
}

// Senders on many addresses (as forged ones would be) get no more together
// than the cap per device: each its own burst, all of them the cap. The
// requests are counted once a blink request sent after them has been logged:
// the responder handles datagrams in order.
TEST(Discovery, ManySendersTogetherGetNoMoreThanTheCap) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::mutex mutex;
  std::condition_variable logged;
  size_t blinks = 0;
  SimConfig c;
  c.port = 0;
  c.devices = 2;
  c.discovery = "0.0.0.0:0";
  c.discoveryPerSecond = 5;
  c.clock = [&] {
    std::lock_guard lock(mutex);
    return now;
  };
  c.log = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    blinks += line.starts_with("blink ");
    logged.notify_all();
  };
  SimServer sim;
  ASSERT_TRUE(sim.Start(c));
  std::vector<std::unique_ptr<Asker>> senders;
  for (int i = 1; i <= 12; ++i) senders.push_back(std::make_unique<Asker>(("127.0.1." + std::to_string(i)).c_str()));
  if (!senders.back()->SendsFromItsAddress())
    GTEST_SKIP() << "no further loopback addresses to send from (Wine binds 127.0.0.2 as every address)";
  std::vector<uint8_t> blink = {0x00, 0x0C, 0x00, 0x65, 0x00};
  const auto& mac = sim.Device(0).Identity().ethernetMac;
  blink.insert(blink.end(), mac.begin(), mac.end());
  blink.push_back(1);
  auto answersOfARound = [&] {
    for (const auto& s : senders)
      if (!s->Send(kSearch, "127.0.0.1", sim.DiscoveryPort())) return size_t{0};
    size_t before = 0;
    {
      std::lock_guard lock(mutex);
      before = blinks;
    }
    if (!senders[0]->Send(blink, "127.0.0.1", sim.DiscoveryPort())) return size_t{0};
    {
      std::unique_lock lock(mutex);
      if (!logged.wait_for(lock, std::chrono::seconds(20), [&] { return blinks > before; })) return size_t{0};
    }
    size_t answers = 0;
    for (const auto& s : senders) answers += s->Drain();
    return answers;
  };

  EXPECT_EQ(answersOfARound(), 5u * c.devices);  // 12 senders, each within its own limit
  {
    std::lock_guard lock(mutex);
    now += std::chrono::milliseconds(400);  // two requests' worth at 5 a second
  }
  EXPECT_EQ(answersOfARound(), 2u * c.devices);
}

// Given its own address, the responder answers requests sent to it and
// broadcasts arriving on its interface, and nothing sent to another address.
TEST(Discovery, AnswersItsAddressAndBroadcastsOnItsInterface) {
  SimConfig c;
  c.port = 0;
  c.discovery = "127.0.0.1:0";
  SimServer sim;
  ASSERT_TRUE(sim.Start(c));
  Asker asker("127.0.0.1");
  ASSERT_TRUE(asker.Send(kSearch, "127.0.0.3", sim.DiscoveryPort()));        // not its address: ignored
  ASSERT_TRUE(asker.Send(kSearch, "255.255.255.255", sim.DiscoveryPort()));  // answered
  EXPECT_FALSE(asker.Receive().empty());
  ASSERT_TRUE(asker.Send(kSearch, "127.0.0.1", sim.DiscoveryPort()));  // answered
  EXPECT_FALSE(asker.Receive().empty());
  EXPECT_EQ(asker.Drain(), 0u);

  for (const char* bad : {"192.0.2.1", "::1", "127.0.0.1:x"}) {
    SimServer other;
    c.discovery = bad;
    std::string error;
    EXPECT_FALSE(other.Start(c, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// ---- The program ----

// The simulator program as a child process, its standard output read line by line.
class Program {
 public:
  explicit Program(std::vector<std::string> args) : running_(args) {}
  /// The next line of its output; false at the end.
  bool Line(std::string& line) { return running_.NextLine(line); }
  /// Asks it to stop as a user does (SIGTERM; on Windows Ctrl+C) and waits:
  /// true when it ended on its own with exit code 0.
  bool Stop() {
    running_.Signal(SIGTERM);
    return running_.Finish().exitCode == 0;
  }

 private:
  ulmara_test::RunningProgram running_;
};

// Started without rates, the program streams every kind of event, on every
// device; each device is on a port of its own, printed. Asked to stop, it ends
// cleanly.
TEST(Program, StreamsEventsByDefault) {
  Program program({ULMARA_SIM_PROGRAM, "--tcp", "127.0.0.1:0", "--devices", "2"});
  std::vector<uint16_t> ports;
  std::string line;
  while (ports.size() < 2 && program.Line(line)) {
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "tcp 127.0.0.1:%u", &port) == 1) ports.push_back(static_cast<uint16_t>(port));
  }
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  {
    Seen seen;
    auto link = std::make_unique<CEthernetPort>();
    link->SetCommunicationParameter("127.0.0.1", ports[1]);
    CPort port(std::move(link), &seen);
    Register(port);
    int32_t err = 0;
    ASSERT_EQ(port.Connect(&err), 0) << err;
    EXPECT_TRUE(seen.WaitFor([](Seen& x) { return x.ranging >= 3 && x.uwb >= 1 && x.bb >= 1; }));
    port.SetEventHandlerPortClosed(nullptr);
  }
  EXPECT_TRUE(program.Stop());
}

}  // namespace
}  // namespace Ulmara::sim
