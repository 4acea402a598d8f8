// Publishing the bridge's ranging events allocates nothing per event once
// the buffers have grown: the payload is written into a reused string and
// the client keeps each message's buffers for a later one.
#include "../alloc_counter.hpp"

#include <gtest/gtest.h>

#include "broker.hpp"
#include "inbox.hpp"
#include "mqtt_client.hpp"
#include "text/records_json.hpp"

using namespace ulmara_cli;
using namespace ulmara_test;
using namespace std::chrono_literals;

TEST(MqttClientAllocations, NoneForEachPublishedEventInSteadyState) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  MqttClient client(FastClient(broker.port()));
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
  // Warmed up deeper than what is measured (and no deeper than the client's
  // spare messages): a message is made only when more wait than ever
  // before. Published before the start, all 1,000 wait at once.
  for (int i = 0; i < 1000; ++i) client.Publish(topic, std::string(600, 'x'), 1, false);
  std::string error;
  ASSERT_TRUE(client.Start(&error)) << error;
  ASSERT_TRUE(client.WaitConnected(Clock::now() + 10s));
  ASSERT_TRUE(publishSome(500));
  const auto before = ulmara_alloc::g_newCalls.load();
  for (int round = 0; round < 10; ++round) ASSERT_TRUE(publishSome(500));
  const auto calls = ulmara_alloc::g_newCalls.load() - before;
  // One per event would be 5000.
  EXPECT_LT(calls, 50u) << calls << " allocations for 5000 events";
  RecordProperty("allocations", static_cast<int>(calls));
  EXPECT_EQ(client.Statistics().confirmed, 6500u);
  client.Stop(1s);
}
