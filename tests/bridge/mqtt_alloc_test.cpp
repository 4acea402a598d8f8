// Publishing the bridge's ranging events allocates nothing per event once
// the buffers have grown: the payload is written into a reused string and
// the client keeps each message's buffers for a later one.
#include "../alloc_counter.hpp"

#include <gtest/gtest.h>

#include "broker.hpp"
#include "inbox.hpp"
#include "mqtt_client.hpp"
#include "records_json.hpp"

using namespace ulmara_cli;
using namespace ulmara_test;
using namespace std::chrono_literals;

TEST(MqttClientAllocations, NoneForEachPublishedEventInSteadyState) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  MqttClient client(FastClient(broker.port()));
  std::string error;
  ASSERT_TRUE(client.Start(&error)) << error;
  ASSERT_TRUE(client.WaitConnected(Clock::now() + 10s));
  Ulmara::tRangingData record;
  record.rgubAnchorID = std::vector<uint8_t>(8, 0xA1);
  record.rgubTagID = std::vector<uint8_t>(8, 0x7E);
  record.rgubSynchronisedAnchorID = std::vector<uint8_t>(8, 0);
  const std::string topic = "a/devices/d/ranging";
  std::string payload;
  auto publishSome = [&](int n) {
    for (int i = 0; i < n; ++i) {
      record.udwRangingID = static_cast<uint32_t>(i);
      payload.assign("{\"ts\":\"");
      char text[40];
      payload.append(text, Rfc3339Into(text, std::chrono::system_clock::now()));
      payload += "\",";
      AppendRangingDataMembers(payload, record);
      payload += '}';
      client.Publish(topic, payload, 1, false);
    }
    return client.WaitIdle(Clock::now() + 20s);
  };
  // Batches no deeper than the client's spare messages: steady state.
  for (int round = 0; round < 4; ++round) ASSERT_TRUE(publishSome(500));
  const auto before = ulmara_alloc::g_newCalls.load();
  for (int round = 0; round < 10; ++round) ASSERT_TRUE(publishSome(500));
  const auto calls = ulmara_alloc::g_newCalls.load() - before;
  // A few per round (waits, timers) may come and go; one per event would be 5000.
  EXPECT_LT(calls, 250u) << calls << " allocations for 5000 events";
  EXPECT_EQ(client.Statistics().confirmed, 7000u);
  client.Stop(1s);
}
