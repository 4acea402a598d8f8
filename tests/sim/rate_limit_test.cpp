// The discovery responder's rate limit per source address, on a clock given by hand.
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

}  // namespace
}  // namespace Ulmara::sim
