// Callback slots replaced while a receive thread delivers through them, also
// run under ThreadSanitizer (label threaded): every delivery runs a callback
// that is still alive, none is lost while one is set, and every replaced
// callback is destroyed once no delivery can still run it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "commands/memory_port.hpp"
#include "facade/state.hpp"

using namespace Ulmara;

namespace {

/// What a callback captures: alive flags let the test see a callback run after
/// it was destroyed (besides what the sanitizers see).
struct Capture {
  std::atomic<bool> alive{true};
  ~Capture() { alive = false; }
};

// The receive thread delivers ranging events while another thread delivers
// port-closed events (as a failing send does) and the application replaces
// both callbacks as fast as it can. The receive thread delivers one event at
// a time (no port), or from a port in bursts that end with the port's pause.
class SlotsWhileDelivering : public ::testing::TestWithParam<int> {};

TEST_P(SlotsWhileDelivering, ReplacingCallbacksWhileTwoThreadsDeliver) {
  const int burst = GetParam();
  Ulmarion rtls;
  void* tag = &Ulmarion::tState::Of(rtls);
  std::atomic<uint64_t> ranging{0}, closed{0};
  std::atomic<bool> deadRun{false};
  std::vector<std::weak_ptr<Capture>> made;
  auto install = [&] {
    auto capture = std::make_shared<Capture>();
    made.push_back(capture);
    // Each replacement drops the only other owner of the previous captures.
    rtls.SetEventHandlerRangingData([capture, &ranging, &deadRun](Ulmarion*, const tRangingData& r) {
      if (!capture->alive || r.rgubAnchorID.size() != 8) deadRun = true;
      ranging.fetch_add(1, std::memory_order_relaxed);
    });
    rtls.SetEventHandlerPortClosed([capture, &closed, &deadRun](Ulmarion*) {
      if (!capture->alive) deadRun = true;
      closed.fetch_add(1, std::memory_order_relaxed);
    });
  };
  install();

  constexpr uint64_t kEvents = 200000;
  std::atomic<int> running{2};
  std::thread receiver([&] {
    Native::tRangingData n{};
    CMemoryPort port(tag);
    void* from = burst != 0 ? &port : nullptr;
    for (uint64_t i = 0; i < kEvents; ++i) {
      facade::EventHandlerRangingDataNative(&n, from, tag);
      if (burst != 0 && (i + 1) % burst == 0) facade::ReceivePauseNative(from, tag);
    }
    if (burst != 0) facade::ReceivePauseNative(from, tag);
    --running;
  });
  std::thread closer([&] {
    for (uint64_t i = 0; i < kEvents; ++i) facade::EventHandlerPortClosedNative(nullptr, tag);
    --running;
  });
  int replaced = 0;
  while (running > 0) {
    install();
    ++replaced;
  }
  receiver.join();
  closer.join();
  EXPECT_FALSE(deadRun) << "a delivery ran a destroyed callback";
  // A callback was set for every event, whichever it was.
  EXPECT_EQ(ranging.load(), kEvents);
  EXPECT_EQ(closed.load(), kEvents);

  rtls.SetEventHandlerRangingData({});
  rtls.SetEventHandlerPortClosed({});
  for (const auto& w : made) EXPECT_TRUE(w.expired()) << "a replaced callback was never destroyed";
  std::printf("%d replacements during %llu events on each of two threads\n", replaced,
              static_cast<unsigned long long>(kEvents));
}

INSTANTIATE_TEST_SUITE_P(Bursts, SlotsWhileDelivering, ::testing::Values(0, 1, 64));

// A callback may replace (or clear) itself from inside: nothing waits for the
// delivery in progress, and the old callback lives until it returns.
TEST(Slots, ACallbackReplacesItselfFromInside) {
  Ulmarion rtls;
  void* tag = &Ulmarion::tState::Of(rtls);
  auto first = std::make_shared<Capture>();
  std::weak_ptr<Capture> firstSeen = first;
  int secondRuns = 0;
  rtls.SetEventHandlerRangingData([first, &rtls, &secondRuns](Ulmarion*, const tRangingData&) {
    rtls.SetEventHandlerRangingData([&secondRuns](Ulmarion*, const tRangingData&) { ++secondRuns; });
    EXPECT_TRUE(first->alive);  // still running: not destroyed yet
  });
  first.reset();
  Native::tRangingData n{};
  facade::EventHandlerRangingDataNative(&n, nullptr, tag);
  EXPECT_TRUE(firstSeen.expired()) << "destroyed when its delivery ended";
  facade::EventHandlerRangingDataNative(&n, nullptr, tag);
  EXPECT_EQ(secondRuns, 1);
}

// Within a burst from a port, a callback replaced from inside lives on until
// the port pauses, and goes then; the replacement runs from the next event.
TEST(Slots, AReplacedCallbackGoesWhenThePortPauses) {
  Ulmarion rtls;
  void* tag = &Ulmarion::tState::Of(rtls);
  CMemoryPort port(tag);
  auto first = std::make_shared<Capture>();
  std::weak_ptr<Capture> firstSeen = first;
  int secondRuns = 0;
  rtls.SetEventHandlerRangingData([first, &rtls, &secondRuns](Ulmarion*, const tRangingData&) {
    rtls.SetEventHandlerRangingData([&secondRuns](Ulmarion*, const tRangingData&) { ++secondRuns; });
  });
  first.reset();
  Native::tRangingData n{};
  facade::EventHandlerRangingDataNative(&n, &port, tag);
  facade::EventHandlerRangingDataNative(&n, &port, tag);
  EXPECT_EQ(secondRuns, 1);
  EXPECT_FALSE(firstSeen.expired()) << "the burst may still hold it";
  facade::ReceivePauseNative(&port, tag);
  EXPECT_TRUE(firstSeen.expired()) << "destroyed once the port paused";
  // The next burst enters afresh, and a replacement then is reclaimed at its pause.
  facade::EventHandlerRangingDataNative(&n, &port, tag);
  rtls.SetEventHandlerRangingData({});
  facade::ReceivePauseNative(&port, tag);
  EXPECT_EQ(secondRuns, 2);
}

// A shared callback is held by many slots and destroyed by none: replaced
// (inside a delivery too), cleared, or left in a slot that goes, it still
// runs; an owned callback that replaced it is reclaimed as ever.
TEST(Slots, ASharedCallbackOutlivesEverySlotThatHeldIt) {
  using Fn = std::function<void(int)>;
  int runs = 0;
  tCallbackSlot<Fn>::tShared shared([&runs](int n) { runs += n; });  // on the stack: a slot deleting it fails
  tSlotReaders readers;
  auto owned = std::make_shared<Capture>();
  std::weak_ptr<Capture> ownedSeen = owned;
  {
    tCallbackSlot<Fn> a, b;
    a.StoreShared(readers, shared);
    b.StoreShared(readers, shared);
    {
      tSlotReadGuard reading(readers);
      const Fn* fn = a.Load();
      a.Store(readers, [owned](int) {});  // the shared one replaced while it runs
      owned.reset();
      (*fn)(1);
    }
    {
      tSlotReadGuard reading(readers);
      (*b.Load())(2);
      b.StoreShared(readers, shared);  // replaced by itself
      a.StoreShared(readers, shared);  // the owned one retired while a delivery runs
      EXPECT_FALSE(ownedSeen.expired());
    }
    EXPECT_TRUE(ownedSeen.expired()) << "the owned callback is reclaimed once no delivery runs";
    b.Store(readers, {});
    EXPECT_EQ(b.Load(), nullptr);
  }
  tCallbackSlot<Fn> c;
  c.StoreShared(readers, shared);
  tSlotReadGuard reading(readers);
  (*c.Load())(4);
  EXPECT_EQ(runs, 7);
}

}  // namespace
