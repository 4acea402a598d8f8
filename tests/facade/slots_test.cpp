// Callback slots replaced while a receive thread delivers through them, also
// run under ThreadSanitizer (label threaded): every delivery runs a callback
// that is still alive, none is lost while one is set, and every replaced
// callback is destroyed once no delivery can still run it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "facade/state.hpp"

using namespace Ulmara;

namespace {

/// What a callback captures: alive flags let the test see a callback run after
/// it was destroyed (besides what the sanitizers see).
struct Capture {
  std::atomic<bool> alive{true};
  ~Capture() { alive = false; }
};

TEST(Slots, ReplacingACallbackWhileEventsArriveOnAnotherThread) {
  Ulmarion rtls;
  void* tag = &Ulmarion::tState::Of(rtls);
  std::atomic<uint64_t> delivered{0};
  std::atomic<bool> deadRun{false};
  std::vector<std::weak_ptr<Capture>> made;
  auto install = [&] {
    auto capture = std::make_shared<Capture>();
    made.push_back(capture);
    rtls.SetEventHandlerRangingData([capture, &delivered, &deadRun](Ulmarion*, const tRangingData& r) {
      if (!capture->alive || r.rgubAnchorID.size() != 8) deadRun = true;
      delivered.fetch_add(1, std::memory_order_relaxed);
    });
  };
  install();

  constexpr uint64_t kEvents = 200000;
  std::atomic<bool> receiving{true};
  std::thread receiver([&] {
    Native::tRangingData n{};
    for (uint64_t i = 0; i < kEvents; ++i) facade::EventHandlerRangingDataNative(&n, nullptr, tag);
    receiving = false;
  });
  int replaced = 0;
  while (receiving) {
    install();  // each replacement drops the only other owner of the previous capture
    ++replaced;
  }
  receiver.join();
  EXPECT_FALSE(deadRun) << "a delivery ran a destroyed callback";
  // A callback was set for every event, whichever it was.
  EXPECT_EQ(delivered.load(), kEvents);

  rtls.SetEventHandlerRangingData({});
  for (const auto& w : made) EXPECT_TRUE(w.expired()) << "a replaced callback was never destroyed";
  std::printf("%d replacements during %llu events\n", replaced, static_cast<unsigned long long>(kEvents));
}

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

}  // namespace
