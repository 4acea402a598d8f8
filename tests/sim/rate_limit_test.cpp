// The discovery responder's rate limits, per source address and overall, on a clock given by hand.
#include <gtest/gtest.h>

#include "rate_limit.hpp"

namespace Ulmara::sim {
namespace {

TEST(RateLimit, BurstThenRefillPerSource) {
  SourceRateLimit limit(3, 2, 16);
  uint64_t now = 1000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Allow(1, now)) << i;
  EXPECT_FALSE(limit.Allow(1, now));
  EXPECT_TRUE(limit.Allow(2, now));  // another source has its own bucket
  now += 499;                        // two per second: one token takes 500 ms
  EXPECT_FALSE(limit.Allow(1, now));
  now += 1;
  EXPECT_TRUE(limit.Allow(1, now));
  EXPECT_FALSE(limit.Allow(1, now));
  now += 60000;  // a long pause refills no more than the burst
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Allow(1, now)) << i;
  EXPECT_FALSE(limit.Allow(1, now));
  EXPECT_FALSE(limit.Allow(1, now - 5000));  // a clock that goes back refills nothing
}

// Forged senders cannot grow the table: once it is full, a new source is
// answered only when an old one has refilled and can be forgotten.
TEST(RateLimit, TableOfSourcesIsBounded) {
  SourceRateLimit limit(2, 1, 4);
  uint64_t now = 0;
  for (uint32_t s = 1; s <= 4; ++s) EXPECT_TRUE(limit.Allow(s, now));
  EXPECT_FALSE(limit.Allow(5, now));
  EXPECT_TRUE(limit.Allow(1, now));  // known sources keep their buckets
  now += 999;
  EXPECT_FALSE(limit.Allow(6, now));
  now += 1;  // sources 2 to 4 are full again, source 1 is not
  EXPECT_TRUE(limit.Allow(6, now));
  EXPECT_TRUE(limit.Allow(7, now));
  EXPECT_TRUE(limit.Allow(1, now));
  EXPECT_FALSE(limit.Allow(1, now));
}

// The overall cap: a burst, then the rate, whatever the senders; a pause
// refills no more than the burst, and a clock that goes back refills nothing.
TEST(RateLimit, OverallBucketCapsWhatAllSendersGet) {
  TokenBucket overall(5, 5);
  SourceRateLimit perSource(8, 4, 4096);
  uint64_t now = 7000;
  unsigned answered = 0;
  for (uint32_t source = 1; source <= 2000; ++source) answered += perSource.Allow(source, now) && overall.Allow(now);
  EXPECT_EQ(answered, 5u);  // 2000 senders, each within its own limit
  now += 199;
  EXPECT_FALSE(overall.Allow(now));
  now += 1;  // 5 a second: one token every 200 ms
  EXPECT_TRUE(overall.Allow(now));
  EXPECT_FALSE(overall.Allow(now));
  now += 3600 * 1000;
  EXPECT_TRUE(overall.Full(now));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(overall.Allow(now)) << i;
  EXPECT_FALSE(overall.Allow(now));
  EXPECT_FALSE(overall.Allow(now - 5000));
  EXPECT_FALSE(overall.Allow(now));
}

}  // namespace
}  // namespace Ulmara::sim
