// The two broadcast requests as they leave the library, byte for byte.
#include <gtest/gtest.h>

#include <vector>

#include "discovery/requests.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// A sink that keeps the frame and answers `result`. Out of line, as the
// library's sinks are: inlined, g++ -O1 cannot see that header and fields fill
// the frame buffer and warns that it may be uninitialised.
struct Kept {
  Bytes frame;
  int calls = 0;
  uint8_t result = 0;
  [[gnu::noinline]] uint8_t Keep(const uint8_t* data, uint32_t length) {
    frame.assign(data, data + length);
    ++calls;
    return result;
  }
  auto Sink() {
    return [this](const uint8_t* data, uint32_t length) { return Keep(data, length); };
  }
};

TEST(BroadcastRequests, DiscoveryRequestIsTheBareCommand) {
  Kept kept;
  EXPECT_EQ(Ulmara::discovery::BuildGetNetworkInformationBCRequest(kept.Sink()), 0);
  EXPECT_EQ(kept.frame, (Bytes{0x00, 0x05, 0x00, 0x64, 0x00}));
}

TEST(BroadcastRequests, BlinkRequestCarriesAddressAndCountUnchanged) {
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const struct {
    uint8_t count;
    Bytes frame;
  } cases[] = {
      {3, {0x00, 0x0C, 0x00, 0x65, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x03}},
      {0, {0x00, 0x0C, 0x00, 0x65, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00}},
      {255, {0x00, 0x0C, 0x00, 0x65, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xFF}},
  };
  for (const auto& c : cases) {
    Kept kept;
    EXPECT_EQ(Ulmara::discovery::BuildBlinkNodeRequest(mac, c.count, kept.Sink()), 0);
    EXPECT_EQ(kept.frame, c.frame) << int{c.count};
  }
}

TEST(BroadcastRequests, SinkResultIsAnsweredAndAMissingAddressSendsNothing) {
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  Kept failing;
  failing.result = 255;
  EXPECT_EQ(Ulmara::discovery::BuildBlinkNodeRequest(mac, 1, failing.Sink()), 255);
  EXPECT_EQ(failing.calls, 1);

  Kept unused;
  EXPECT_EQ(Ulmara::discovery::BuildBlinkNodeRequest(nullptr, 1, unused.Sink()), 255);
  EXPECT_EQ(unused.calls, 0);
}

}  // namespace
