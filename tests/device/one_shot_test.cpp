// The event a blocking call sleeps on: what the setter wrote is seen by the
// waiter, a wait with a limit ends without it, and the waiter may drop the
// event the moment it returns while the setter is still finishing (under the
// sanitizers a touch after that is a use after free).

#include "device/one_shot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace Ulmara::test {
namespace {

using device::COneShot;

struct Box {
  COneShot done;
  int value = 0;  // written before Set, read after the wait
};

TEST(OneShot, SetBeforeOrWhileWaitingPublishesAndTheWaiterDropsItAtOnce) {
  enum class How { Wait, WaitUntil, Poll };
  for (How how : {How::Wait, How::WaitUntil, How::Poll}) {
    for (int i = 0; i < 2000; ++i) {
      auto* box = new Box;
      std::thread setter([box, i] {
        box->value = i + 1;
        box->done.Set();  // the box may be gone as soon as this stores
      });
      switch (how) {
        case How::Wait:
          box->done.Wait();
          break;
        case How::WaitUntil:
          ASSERT_TRUE(box->done.WaitUntil(COneShot::Clock::now() + std::chrono::minutes(1)));
          break;
        case How::Poll:
          while (!box->done.IsSet()) std::this_thread::yield();
          break;
      }
      EXPECT_EQ(box->value, i + 1);
      delete box;
      setter.join();
    }
  }
}

TEST(OneShot, AWaitWithALimitEndsUnsetAndALaterSetIsStillSeen) {
  COneShot done;
  EXPECT_FALSE(done.WaitUntil(COneShot::Clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(done.WaitUntil(COneShot::Clock::now() + std::chrono::milliseconds(2)));
  EXPECT_FALSE(done.IsSet());
  std::thread setter([&] { done.Set(); });
  EXPECT_TRUE(done.WaitUntil(COneShot::Clock::now() + std::chrono::minutes(1)));
  setter.join();
  EXPECT_TRUE(done.IsSet());
  done.Wait();  // already set: returns at once
}

}  // namespace
}  // namespace Ulmara::test
