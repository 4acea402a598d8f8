// The subscriber list of one Device event under many threads: deliveries on
// two threads while subscribers come and go, Reset from inside the callback,
// and the Reset promise (once it returns the callback does not run again),
// for deliveries one event at a time and in runs of events.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "device/impl.hpp"

namespace {

using Ulmara::Subscription;
using Ulmara::tSlotReaders;
using Fn = std::function<void(int)>;
using Hub = Ulmara::device::Hub<Fn>;

/// One subscriber: counts its calls and any call made after its Reset returned.
struct Subscriber {
  std::atomic<int> calls{0};
  std::atomic<bool> reset{false};
  std::atomic<int> afterReset{0};
  Subscription subscription;
  Fn Callback() {
    return [this](int) {
      if (reset.load()) ++afterReset;
      ++calls;
    };
  }
};

/// Two threads deliver without pause until stopped: one event at a time, or
/// (batched) in runs of events as a block of ranging frames is delivered.
struct Deliveries {
  Hub& hub;
  tSlotReaders& readers;
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  Deliveries(Hub& h, tSlotReaders& r, bool batched = false) : hub(h), readers(r) {
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([this, t, batched] {
        while (!stop.load()) {
          if (!batched) {
            hub.Emit(readers, t);
            ++delivered;
            continue;
          }
          Ulmara::tSlotReadGuard reading(readers);
          Hub::Batch run(hub);
          for (int i = 0; i < 16; ++i) {
            run.Emit(t);
            ++delivered;
          }
        }
      });
  }
  /// Returns once at least 2n more events were delivered whole after the
  /// call: each thread may have one in flight, begun before, counted after.
  void AtLeast(int n) {
    const int until = delivered.load() + 2 * (n + 1);
    while (delivered.load() < until) std::this_thread::yield();
  }
  ~Deliveries() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

class DeviceSubscribersBoth : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(OneByOneAndBatched, DeviceSubscribersBoth, testing::Bool());

TEST_P(DeviceSubscribersBoth, ComeAndGoWhileTwoThreadsDeliver) {
  tSlotReaders readers;
  Hub hub;
  Subscriber steady;
  steady.subscription = hub.Add(readers, steady.Callback());
  Deliveries deliveries(hub, readers, GetParam());
  for (int round = 0; round < 200; ++round) {
    auto passing = std::make_unique<Subscriber>();
    passing->subscription = hub.Add(readers, passing->Callback());
    while (passing->calls.load() == 0) std::this_thread::yield();  // a subscriber added is delivered to
    passing->subscription.Reset();
    passing->reset = true;
    const int calls = passing->calls.load();
    deliveries.AtLeast(2);
    // Once Reset returned, the counter no longer moves; the subscriber's
    // memory goes here, which TSan sees if a delivery still touched it.
    EXPECT_EQ(passing->calls.load(), calls);
    EXPECT_EQ(passing->afterReset.load(), 0);
  }
  const int before = steady.calls.load();
  deliveries.AtLeast(1);
  EXPECT_GT(steady.calls.load(), before);
}

TEST_P(DeviceSubscribersBoth, ResetFromInsideTheCallback) {
  tSlotReaders readers;
  Hub hub;
  for (int round = 0; round < 200; ++round) {
    struct Self {
      Subscription subscription;
      std::atomic<int> calls{0};
      std::atomic<int> afterReset{0};
      std::atomic<bool> reset{false};
      std::atomic<bool> done{false};
    };
    auto self = std::make_shared<Self>();
    Deliveries deliveries(hub, readers, GetParam());
    std::atomic<bool> added{false};
    // The first call unsubscribes its own callback: Reset must not wait for
    // the delivery it is called from, and must wait for one on the other thread.
    Subscription s = hub.Add(readers, [self, &added](int) {
      while (!added.load()) std::this_thread::yield();  // until the subscription is in place
      if (self->reset.load()) ++self->afterReset;
      ++self->calls;
      if (!self->done.exchange(true)) {
        self->subscription.Reset();
        self->reset = true;
      }
    });
    self->subscription = std::move(s);
    added = true;
    while (!self->reset.load()) std::this_thread::yield();
    const int calls = self->calls.load();
    deliveries.AtLeast(2);
    EXPECT_EQ(self->calls.load(), calls);
    EXPECT_EQ(self->afterReset.load(), 0);
  }
}

// Within one run of events, a subscriber reset by a callback gets none of
// the events behind (nor the current one, when it comes later in the list),
// one added gets all of them, and a callback that delivers an event of the
// same hub (nesting) reaches every subscriber then in place.
TEST(DeviceSubscribers, ARunOfEventsSeesSubscribersComeAndGoBetweenEvents) {
  tSlotReaders readers;
  Hub hub;
  std::vector<int> first, later, added, nested;
  Subscription laterSub, addedSub;
  bool nestOnce = true;
  Subscription firstSub = hub.Add(readers, [&](int e) {
    first.push_back(e);
    if (e == 1) {
      laterSub.Reset();
      addedSub = hub.Add(readers, [&](int a) { (a < 100 ? added : nested).push_back(a); });
    }
    if (e == 2 && nestOnce) {
      nestOnce = false;
      hub.Emit(readers, 100 + e);  // one level deeper than the run
    }
  });
  laterSub = hub.Add(readers, [&](int e) { later.push_back(e); });
  {
    Ulmara::tSlotReadGuard reading(readers);
    Hub::Batch run(hub);
    for (int e = 0; e < 4; ++e) run.Emit(e);
  }
  EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 102, 3}));
  EXPECT_EQ(later, (std::vector<int>{0}));
  EXPECT_EQ(added, (std::vector<int>{2, 3}));
  EXPECT_EQ(nested, (std::vector<int>{102}));
}

// A callback whose work delivers the next event (depth n delivers depth
// n + 1), deeper than a thread's mark has levels, so that both the marked and
// the counted deliveries run: a Reset on another thread of the outermost and
// of the innermost subscriber waits for the delivery in progress, and
// neither callback runs after its Reset returned.
TEST(DeviceSubscribers, ResetWaitsForNestedDeliveriesAtEveryDepth) {
  constexpr int kLevels = 7;  // more than DeliveryMark::kDepth
  static_assert(kLevels > static_cast<int>(Ulmara::device::DeliveryMark::kDepth));
  tSlotReaders readers;
  Hub hubs[kLevels];
  for (int watched : {0, kLevels - 1}) {
    for (int round = 0; round < 50; ++round) {
      std::atomic<bool> entered{false}, release{false}, reset{false}, stop{false};
      std::atomic<int> afterReset{0};
      std::vector<Subscription> chain;
      for (int level = 0; level < kLevels; ++level)
        chain.push_back(hubs[level].Add(readers, [&, level](int) {
          if (level == watched) {
            if (reset.load()) ++afterReset;
            entered = true;
            while (!release.load()) std::this_thread::yield();
          }
          if (level + 1 < kLevels) hubs[level + 1].Emit(readers, level + 1);
        }));
      std::thread delivering([&] {
        while (!stop.load()) hubs[0].Emit(readers, 0);
      });
      while (!entered.load()) std::this_thread::yield();
      std::thread resetting([&] {
        chain[static_cast<size_t>(watched)].Reset();
        reset = true;
      });
      // Reset cannot return while the watched callback is held inside.
      for (int i = 0; i < 100; ++i) std::this_thread::yield();
      EXPECT_FALSE(reset.load());
      release = true;
      resetting.join();
      const int before = afterReset.load();
      for (int i = 0; i < 1000; ++i) std::this_thread::yield();
      stop = true;
      delivering.join();
      EXPECT_EQ(before, 0);
      EXPECT_EQ(afterReset.load(), 0);
    }
  }
}

}  // namespace
