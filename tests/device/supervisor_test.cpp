// Devices share one supervisor: each Device's time limits and reconnection
// hold while another's supervision is blocked (in a connect that the peer
// leaves unanswered, in a user callback), and open Devices cost their
// receive threads plus a constant.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "count_down.hpp"
#include "device/helpers.hpp"

namespace ulmara_test {
namespace {

/// A listener with a backlog of one, filled by connections nobody accepts:
/// a connect to it gets no answer until the listener closes.
struct FullListener {
  FullListener() {
    fd = net::BoundLoopback(port);
    ::listen(fd, 0);
  }
  /// Accepts the one connection a Device made, then fills the backlog.
  std::unique_ptr<Connection> AcceptThenFill() {
    if (net::PollIn(fd, kWaitMs) <= 0) return nullptr;
    auto first = std::make_unique<Connection>(::accept(fd, nullptr, nullptr));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int i = 0; i < 4; ++i) {
      const net::tSocket f = ::socket(AF_INET, SOCK_STREAM, 0);
      net::SetNonBlocking(f);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(f);
    }
    return first;
  }
  void Close() {
    for (net::tSocket f : fillers) net::CloseSocket(f);
    fillers.clear();
    if (fd != net::kNoSocket) net::CloseSocket(fd);
    fd = net::kNoSocket;
  }
  ~FullListener() { Close(); }

  uint16_t port = 0;
  net::tSocket fd = net::kNoSocket;
  std::vector<net::tSocket> fillers;
};

template <class T>
bool Within(std::future<T>& f) {
  return f.wait_for(std::chrono::milliseconds(4 * kWaitMs)) == std::future_status::ready;
}

TEST(DeviceSupervisor, EachDevicesLimitsAndReconnectionHoldWhileOthersAreBlocked) {
  Sim deafSim({"deaf:0"}), closingSim({"close:3"}), healthySim;
  ASSERT_TRUE(deafSim.started && closingSim.started && healthySim.started);

  // Blocked in its reconnection: the line drops and the listener answers no connect.
  FullListener full;
  Device connecting;
  States connectingStates(connecting);
  DeviceOptions slowConnect;
  slowConnect.reconnectMin = 10ms;
  slowConnect.connectTimeout = 120s;
  ASSERT_FALSE(connecting.Open(TcpAddress(full.port), slowConnect));
  std::unique_ptr<Connection> line = full.AcceptThenFill();
  ASSERT_TRUE(line);
  line->Close();
  ASSERT_TRUE(connectingStates.WaitFor(DeviceState::Disconnected));
  ASSERT_TRUE(connectingStates.WaitFor(DeviceState::Connecting));

  // Blocked in a user callback that its time limit runs.
  Device busy;
  DeviceOptions quick;
  quick.callTimeout = 50ms;
  ASSERT_FALSE(busy.Open(deafSim.Address(), quick));
  Mailbox<int> inCallback, release;
  busy.GetTimeAsync(nullptr, {}, [&](Result<answers::GetTime> r) {
    EXPECT_EQ(r.error(), errc::timeout);
    inCallback.Put(1);
    release.Take(60000);
  });
  ASSERT_TRUE(inCallback.Take());

  // A deaf device: its calls time out.
  Device deaf;
  ASSERT_FALSE(deaf.Open(deafSim.Address(), quick));
  auto timedOut = deaf.GetInfoAsync();
  ASSERT_TRUE(Within(timedOut)) << "the deaf device's time limit did not run";
  EXPECT_EQ(timedOut.get().error(), errc::timeout);

  // A closing device: the lost connection fails its call, then it reconnects.
  Device closing;
  States closingStates(closing);
  DeviceOptions fastBack;
  fastBack.reconnectMin = 10ms;
  fastBack.reconnectMax = 50ms;
  ASSERT_FALSE(closing.Open(closingSim.Address(), fastBack));
  ASSERT_TRUE(closingStates.WaitFor(DeviceState::Connected));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(closing.GetTime());
  auto lost = closing.GetTimeAsync();
  ASSERT_TRUE(Within(lost)) << "the lost connection was not handled";
  EXPECT_EQ(lost.get().error(), errc::connection_lost);
  ASSERT_TRUE(closingStates.WaitFor(DeviceState::Connected));
  EXPECT_TRUE(closing.GetTime());
  EXPECT_EQ(closing.Statistics().reconnects, 1u);

  // A healthy device answers throughout, and its own limits still run.
  Device healthy;
  ASSERT_FALSE(healthy.Open(healthySim.Address()));
  EXPECT_TRUE(healthy.GetHardwareID());
  auto zero = healthy.GetTimeAsync(nullptr, {.timeout = 0ms});
  ASSERT_TRUE(Within(zero));
  const std::error_code e = zero.get().error();
  EXPECT_TRUE(!e || e == errc::timeout) << e.message();

  // The blocked ones were blocked all along.
  EXPECT_EQ(connecting.State(), DeviceState::Connecting);
  EXPECT_EQ(release.Size(), 0u);
  release.Put(1);
  // The refused connect returns; closing waits for it.
  full.Close();
  connecting.Close();
  EXPECT_EQ(connecting.State(), DeviceState::Closed);
}

// The process ends with the supervisor's threads running: one Device still
// open with a call waiting out its limit, ended by static destruction, and
// one destroyed inside its own timeout callback just before. Exit neither
// crashes nor hangs, and the teardown in progress is finished first.
TEST(DeviceSupervisor, TheProcessEndsWhileDevicesAreOpenOrInTeardown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The simulator is left running: it is not what this test is about.
        static Sim* const sim = new Sim({"deaf:0"});
        static Device open;
        static Mailbox<int> torn;
        DeviceOptions options;
        options.callTimeout = 50ms;
        if (open.Open(sim->Address(), options)) std::_Exit(2);
        open.GetTimeAsync(nullptr, {.timeout = 60s}, [](Result<answers::GetTime>) {});
        auto* self = new Device;
        if (self->Open(sim->Address(), options)) std::_Exit(3);
        self->GetTimeAsync(nullptr, {}, [self](Result<answers::GetTime>) {
          delete self;
          torn.Put(1);
        });
        if (!torn.Take()) std::_Exit(4);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

#ifdef __linux__
size_t Threads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(DeviceSupervisor, OpenDevicesCostTheirReceiveThreadsAndAConstant) {
  ScriptedPeer peer;
  DeviceOptions options;
  options.reconnect = false;
  options.callTimeout = 60s;
  std::thread([] {}).join();  // a sanitizer starts its own thread with the first
  const size_t before = Threads();
  {
    // The first Device starts the supervisor (two threads), if none has yet.
    Device first;
    ASSERT_TRUE(OpenOnPeer(first, peer, options));
  }
  const size_t base = CountDownTo(before + 2, Threads);
  constexpr size_t kDevices = 64;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::unique_ptr<Connection>> lines;
  for (size_t i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<Device>());
    lines.push_back(OpenOnPeer(*devices.back(), peer, options));
    ASSERT_TRUE(lines.back());
  }
  EXPECT_LE(CountDownTo(base + kDevices, Threads), base + kDevices);
  // A call waiting out its limit on each: the deadlines cost no thread.
  std::vector<std::future<Result<answers::GetTime>>> calls;
  for (auto& d : devices) calls.push_back(d->GetTimeAsync());
  EXPECT_LE(CountDownTo(base + kDevices, Threads), base + kDevices);
  devices.clear();
  for (auto& c : calls) EXPECT_EQ(c.get().error(), errc::cancelled);
  EXPECT_LE(CountDownTo(base, Threads), base);
}
#endif

}  // namespace
}  // namespace ulmara_test
