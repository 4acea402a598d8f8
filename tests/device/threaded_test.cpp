// Device under many threads: callers through different relays and direct
// callers each get their own answers; Close and destruction from inside every
// kind of callback while answers and events arrive.
#include <atomic>
#include <thread>

#include "device/helpers.hpp"

namespace ulmara_test {
namespace {

TEST(DeviceThreads, RelayedAndDirectCallersEachGetTheirOwnAnswers) {
  Sim sim;
  ASSERT_TRUE(sim.started);
  Device device;
  ASSERT_FALSE(device.Open(sim.Address()));
  constexpr int kThreads = 8, kCalls = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Through relay t: GetDW1000AMAC answers with the relayed device's own address.
    threads.emplace_back([&, t] {
      const Ulmara::tRelay relay = RelayTo(static_cast<uint8_t>(0x20 + 8 * t));
      for (int i = 0; i < kCalls; ++i) {
        Result<answers::GetDW1000AMAC> r =
            i % 2 == 0 ? device.GetDW1000AMAC(&relay) : device.GetDW1000AMACAsync(&relay).get();
        if (!r || Ulmara::tMAC64(r->rgubMAC) != relay.stDestinationAddress || r->relay != relay) ++wrong;
      }
    });
    // Direct: GetTime and GetHardwareID of the connected device itself.
    threads.emplace_back([&] {
      const uint32_t hardwareId = sim.Identity().hardwareId;
      for (int i = 0; i < kCalls; ++i) {
        Result<answers::GetTime> time = device.GetTime();
        if (!time || time->relay.has_value()) ++wrong;
        Result<answers::GetHardwareID> id = device.GetHardwareIDAsync().get();
        if (!id || id->udwHardwareID != hardwareId || id->relay.has_value()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const Ulmara::DeviceStatistics stats = device.Statistics();
  EXPECT_EQ(stats.answersMatched, static_cast<uint64_t>(kThreads * kCalls * 3));
  EXPECT_EQ(stats.answersUnmatched, 0u);
}

// A Device makes its raw callbacks' slots at the first setter: two setters on
// two threads at once, on a fresh Device, must both land in the same slots.
TEST(DeviceThreads, RawCallbacksSetOnTwoThreadsAtOnceAreBothKept) {
  ScriptedPeer peer;
  // No reconnection: a round's Device outlives its connection by a moment,
  // and a Device that reconnected meanwhile would be the next round's accept.
  DeviceOptions options;
  options.reconnect = false;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Device device;
    std::unique_ptr<Connection> connection = OpenOnPeer(device, peer, options);
    ASSERT_TRUE(connection);
    Mailbox<uint32_t> times;
    Mailbox<uint16_t> customs;
    // Both setters start together. Not std::latch: its wait, on the C++
    // library's atomic wait, can miss its wake-up under GCC 12 on Windows.
    std::atomic<int> ready{0};
    const auto go = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread a([&] {
      go();
      device.SetResultHandlerGetTime(
          [&](Ulmara::Ulmarion*, std::optional<Ulmara::tRelay>, Ulmara::tTVLResultFlag, uint32_t t) { times.Put(t); });
    });
    std::thread b([&] {
      go();
      device.SetResultHandlerCustomCommand([&](Ulmara::Ulmarion*, std::optional<Ulmara::tRelay>, uint16_t id,
                                               std::vector<uint8_t>) { customs.Put(id); });
    });
    a.join();
    b.join();
    connection->Send(Answer(0x8006, Ulmara::TVLRF_NoError, {9, 0, 0, 0}));
    connection->Send(Frame(0x7001, {1, 2, 3}));
    EXPECT_EQ(times.Take(), 9u);
    EXPECT_EQ(customs.Take(), 0x7001);
  }
}

// Each round opens a Device on a simulator that streams ranging data and ends
// it from inside one kind of callback. The main thread leaves the Device alone
// once the round is armed; a ranging event then starts what ends it (a call
// made from the receive thread, whose answer or time limit runs the callback).
enum class Where { Answer, Ranging, Timeout, State, Cancelled };
enum class How { Close, Destroy };

struct Round {
  std::atomic<Device*> device{nullptr};
  std::atomic<bool> armed{false}, triggered{false}, ended{false};
  Mailbox<int> done;

  void End(How how) {
    if (ended.exchange(true)) return;
    if (how == How::Close) {
      if (Device* d = device.load()) d->Close();
    } else {
      delete device.exchange(nullptr);
    }
    done.Put(1);
  }
};

TEST(DeviceThreads, CloseAndDestructionFromInsideEveryCallback) {
  Ulmara::sim::SimConfig config;
  config.rangingHz = 5000;
  Sim sim({}, config);
  ASSERT_TRUE(sim.started);
  const int rounds = 300;
  for (Where where : {Where::Answer, Where::Ranging, Where::Timeout, Where::State, Where::Cancelled}) {
    for (How how : {How::Close, How::Destroy}) {
      for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(where) << "/" << static_cast<int>(how) << "/" << i);
        Round round;
        auto* device = new Device;
        round.device = device;
        std::vector<Ulmara::Subscription> subs;
        subs.push_back(device->OnRangingData([&, where, how](const Ulmara::tRangingData&) {
          if (!round.armed.load(std::memory_order_acquire) || round.ended) return;
          if (where == Where::Ranging) return round.End(how);
          if ((where != Where::Answer && where != Where::Timeout) || round.triggered.exchange(true)) return;
          Ulmara::CallOptions options;
          if (where == Where::Timeout) options.timeout = 0ms;
          // The answer, a time-out or a cancellation: whichever comes first ends the round.
          round.device.load()->GetTimeAsync(nullptr, options, [&, how](Result<answers::GetTime>) { round.End(how); });
        }));
        if (where == Where::State)
          subs.push_back(device->OnState([&](DeviceState s, std::error_code) {
            if (s == DeviceState::Connected) round.End(how);
          }));
        const std::error_code opened = device->Open(sim.Address());
        if (opened) {
          ADD_FAILURE() << opened.message();
          round.End(How::Destroy);
        }
        if (!round.ended) {
          // Calls in flight while the round ends.
          for (int k = 0; k < 4; ++k) device->GetInfoAsync(nullptr, {}, [](auto) {});
          device->SetRangingEventDW1000AAsync(nullptr, {}, [](auto) {});
        }
        if (where == Where::Cancelled && !round.ended) {
          // Cancelled callbacks run on the thread that closes.
          device->GetTimeAsync(nullptr, {.timeout = 60s}, [&](Result<answers::GetTime> r) {
            if (r.error() == errc::cancelled) round.End(how);
          });
          device->Close();
          if (!round.ended) round.End(how);  // the answer came before the close
        }
        round.armed.store(true, std::memory_order_release);
        ASSERT_TRUE(round.done.Take());
        subs.clear();
        delete round.device.exchange(nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace ulmara_test
