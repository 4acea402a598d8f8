// A Device keeps a queue for each key an answer can arrive under (answer id
// and relay triple). Relay triples are many: calls through ever new triples
// must not leave an entry each behind for the life of the Device. This
// program counts the live blocks of operator new of its own process, so it is
// a test program of its own. It also holds what an idle Device keeps.
#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "device/helpers.hpp"

namespace ulmara_test {
namespace {

/// A triple through one relay to one device, from source number n: the
/// simulator keeps one remote device for it, the Device one key per n.
Ulmara::tRelay FromSource(uint32_t n) {
  Ulmara::tMAC64 source = Mac(0x01);
  for (int i = 0; i < 4; ++i) source.rgubMAC64()[i] = static_cast<uint8_t>(n >> (8 * i));
  const Ulmara::tMAC64 relay = Mac(0x41), target = Mac(0x70);
  return Ulmara::tRelay(&source, &relay, &target);
}

TEST(DeviceKeys, CallsThroughEverNewRelayTriplesLeaveNoEntryEachBehind) {
  Sim sim;
  ASSERT_TRUE(sim.started);
  Device device;
  ASSERT_FALSE(device.Open(sim.Address()));
  uint32_t n = 0;
  auto callThroughNewTriples = [&](uint32_t count) {
    for (uint32_t end = n + count; n < end; ++n) {
      const Ulmara::tRelay relay = FromSource(n);
      Result<answers::GetTime> time = device.GetTime(&relay);
      ASSERT_TRUE(time) << "call " << n << ": " << time.error().message();
      ASSERT_EQ(time->relay, relay);
    }
  };
  // Past the first clear-out of idle keys, so that the tables have grown to
  // what they keep.
  callThroughNewTriples(1500);
  const long long before = ulmara_alloc::g_liveBlocks.load();
  callThroughNewTriples(3000);
  const long long grown = ulmara_alloc::g_liveBlocks.load() - before;
  // An entry kept per triple would be 3000 blocks or more.
  EXPECT_LT(grown, 1500) << "live blocks grew by " << grown << " over 3000 new relay triples";
  // The keys still in use are answered as before.
  const Ulmara::tRelay again = FromSource(0);
  EXPECT_TRUE(device.GetTime(&again));
  EXPECT_TRUE(device.GetTime());
}

// A Device installs a handler in each of its Ulmarion's ~100 callback slots;
// an idle Device must not pay a heap block for each (with a thousand Devices
// open that was most of their memory).
TEST(DeviceKeys, AnIdleDeviceKeepsNoHeapBlockPerCallbackSlot) {
  auto first = std::make_unique<Device>();  // what is made once per process comes here
  const long long before = ulmara_alloc::g_liveBlocks.load();
  auto second = std::make_unique<Device>();
  const long long kept = ulmara_alloc::g_liveBlocks.load() - before;
  std::printf("an idle Device keeps %lld heap blocks\n", kept);
  EXPECT_LT(kept, 20) << "live blocks of one more Device: " << kept;
}

}  // namespace
}  // namespace ulmara_test
