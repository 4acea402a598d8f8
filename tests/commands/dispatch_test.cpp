// The dispatcher's shared machinery: the common decoding rule, routing by id
// (events, catalogued answers, everything else to the custom handler), the
// relay triple and the context arguments of every call.
#include <gtest/gtest.h>

#include <vector>

#include "capture.hpp"
#include "port/alloc.hpp"

namespace Ulmara::test {
namespace {

using Bytes_ = std::vector<uint8_t>;

struct RuleCase {
  const char* name;
  Bytes_ body;       // id 0x8006, flag, data
  int flag;          // what the handler receives
  uint32_t udwTime;  // likewise
};

class CommonRule : public PortTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(CommonRule, GetTimeAnswer) {
  port.SetResultHandlerGetTime(&OnGetTime);
  Dispatch(GetParam().body);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].flag, GetParam().flag);
  EXPECT_EQ(g_calls[0].values, std::vector<uint64_t>{GetParam().udwTime});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommonRule,
    ::testing::Values(RuleCase{"exact", {0x06, 0x80, 0x00, 0x78, 0x56, 0x34, 0x12}, TVLRF_NoError, 0x12345678},
                      RuleCase{"extra_ignored", {0x06, 0x80, 0x00, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF}, TVLRF_NoError,
                               0x12345678},
                      // Below the minimum: substituted flag, default value.
                      RuleCase{"three_bytes", {0x06, 0x80, 0x00, 0x78, 0x56, 0x34}, TVLRF_ParameterError, 0},
                      RuleCase{"no_data", {0x06, 0x80, 0x00}, TVLRF_ParameterError, 0},
                      // A device failure passes unchanged, data not decoded.
                      RuleCase{"busy", {0x06, 0x80, 0x02, 0x78, 0x56, 0x34, 0x12}, TVLRF_Busy, 0},
                      RuleCase{"busy_short", {0x06, 0x80, 0x02}, TVLRF_Busy, 0},
                      RuleCase{"unknown_flag", {0x06, 0x80, 0xC8, 0x78, 0x56, 0x34, 0x12}, 0xC8, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortTest, StatusOnlyAnswerHasNoMinimum) {
  port.SetResultHandlerSetTime(&OnSetTime);
  Dispatch({0x07, 0x80, 0x00});
  Bytes_ padded = {0x07, 0x80, 0x00};
  padded.resize(23, 0x5A);
  Dispatch(padded);
  Dispatch({0x07, 0x80, 0x05});
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].flag, TVLRF_NoError);
  EXPECT_EQ(g_calls[1].flag, TVLRF_NoError);
  EXPECT_EQ(g_calls[2].flag, TVLRF_SequenceError);
}

// Enumeration values default to 0xFF, address copies to zero bytes.
TEST_F(PortTest, DefaultsOfEnumerationsAndAddressCopies) {
  port.SetResultHandlerDW1000StartTx(&OnDW1000StartTx);
  port.SetResultHandlerGetDW1000AMAC(&OnGetDW1000AMAC);
  Dispatch({0x04, 0xA0, 0x00});                                      // no radio number
  Dispatch({0x04, 0xA0, 0x00, 0x01});                                // radio B
  Dispatch({0x0E, 0x80, 0x00, 1, 2, 3, 4, 5, 6, 7});                 // one byte short
  Dispatch({0x0E, 0x80, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});              // whole
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(g_calls[0].flag, TVLRF_ParameterError);
  EXPECT_EQ(g_calls[0].values, std::vector<uint64_t>{0xFF});
  EXPECT_EQ(g_calls[1].flag, TVLRF_NoError);
  EXPECT_EQ(g_calls[1].values, std::vector<uint64_t>{1});
  EXPECT_EQ(g_calls[2].flag, TVLRF_ParameterError);
  EXPECT_EQ(g_calls[2].arrays[0], Bytes_(8, 0x00));
  EXPECT_EQ(g_calls[3].arrays[0], (Bytes_{1, 2, 3, 4, 5, 6, 7, 8}));
}

// 0x8012 is inside the answer range but owned by no command; 0x0001 is a
// request id; 0x9234 answers a custom command. All go to the custom handler
// with the bytes behind the id.
TEST_F(PortTest, UnroutedIdsReachTheCustomHandler) {
  port.SetResultHandlerCustomCommand(&OnCustom);
  port.SetResultHandlerGetNetworkInformation(&OnGetNetworkInformation);
  for (uint16_t id : {0x8012, 0x0001, 0x9234, 0x803A, 0xA001, 0xFFFF}) {
    g_calls.clear();
    const Bytes_ body = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0x00, 0xAA, 0xBB};
    Dispatch(body);
    ASSERT_EQ(g_calls.size(), 1u) << std::hex << id;
    EXPECT_EQ(g_calls[0].handler, "Custom");
    EXPECT_EQ(g_calls[0].id, id);
    EXPECT_EQ(g_calls[0].data, (Bytes_{0x00, 0xAA, 0xBB}));  // flag first, length - 2 bytes
  }
}

TEST_F(PortTest, WithoutAHandlerNothingIsCalled) {
  // Routed id, slot empty: the custom handler is not a fallback.
  port.SetResultHandlerCustomCommand(&OnCustom);
  Dispatch({0x06, 0x80, 0x00, 1, 2, 3, 4});
  EXPECT_TRUE(g_calls.empty());
  // Unrouted id without custom handler; events without their handlers.
  port.SetResultHandlerCustomCommand(nullptr);
  Dispatch({0x12, 0x80, 0x00});
  Dispatch({0x01, 0xD1, 0x00, 0x01});
  Dispatch({0x00, 0xD0, 0x00, 0x01});
  Dispatch({0x00, 0xD1, 0x00, 0x01});
  EXPECT_TRUE(g_calls.empty());
}

// Setting a handler twice keeps the second; null silences the slot again.
TEST_F(PortTest, SetterReplacesAndClears) {
  port.SetResultHandlerGetTime(&OnGetTime);
  port.SetResultHandlerGetTime(
      [](tTVLResultFlag, uint32_t, void*, const tRelay*, void*) { g_calls.push_back({.handler = "second"}); });
  Dispatch({0x06, 0x80, 0x00, 1, 2, 3, 4});
  port.SetResultHandlerGetTime(nullptr);
  Dispatch({0x06, 0x80, 0x00, 1, 2, 3, 4});
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].handler, "second");
}

// The data-channel setter fills two slots; a null one leaves the other working.
TEST_F(PortTest, DataChannelSetterFillsTwoSlots) {
  port.SetResultHandlerOpenTransponderDataChannel(
      nullptr, [](tTVLResultFlag flag, const tRelay* transponder, void* rtls, const tRelay*, void* tag) {
        Call c{.handler = "ASync", .flag = flag};
        c.relay = Copy(transponder);
        c.rtls = rtls;
        c.tag = tag;
        g_calls.push_back(c);
      });
  const Bytes_ report = {0x33, 0xC0, 0x00,                                   //
                         0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,   // destination
                         0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};  // relay
  Dispatch({0x33, 0x80, 0x00, 0x01});  // the Sync answer: slot empty
  Dispatch(report);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].handler, "ASync");
  EXPECT_EQ(g_calls[0].flag, TVLRF_NoError);
  ASSERT_TRUE(g_calls[0].relay.has_value());
  tRelay expected = SampleRelay();
  expected.stSourceAddress = tMAC64();  // the report carries destination and relay only
  EXPECT_EQ(*g_calls[0].relay, expected);
  EXPECT_EQ(g_calls[0].tag, kTag);
}

int g_allocations = 0;
bool CountAllocation(size_t) {
  ++g_allocations;
  return false;
}

// An empty slot costs nothing: not even the discovery answer's host-name copy.
TEST_F(PortTest, EmptySlotAllocatesNothing) {
  g_allocations = 0;
  Native::SetAllocFailHook(&CountAllocation);
  Bytes_ found = {0x64, 0x80, 0x00};
  found.resize(3 + 18, 0x01);
  for (char c : std::string("node")) found.push_back(static_cast<uint8_t>(c));
  found.insert(found.end(), {0x00, 0x01, 1, 0, 0, 0, 2, 0, 0, 0});
  Dispatch(found);
  EXPECT_EQ(g_allocations, 0);
  port.SetResultHandlerGetNetworkInformationBC(&OnFoundNode);
  Dispatch(found);
  EXPECT_EQ(g_allocations, 1);  // the hook sees the allocation once the slot is set
  Native::SetAllocFailHook(nullptr);
}

// A body of the id alone (the 5-byte frame 00 05 00 01 80) is ignored, even
// for an id whose handler takes anything.
TEST_F(PortTest, BodyOfTheIdAloneIsIgnored) {
  port.SetResultHandlerGetNetworkInformation(&OnGetNetworkInformation);
  port.SetResultHandlerCustomCommand(&OnCustom);
  port.SetEventHandlerSnifferDataBB(&OnSnifferDataBB);
  port.Feed({0x00, 0x05, 0x00, 0x01, 0x80});
  Dispatch({0x12, 0x80});
  Dispatch({0x01, 0xD1});
  Dispatch({0x01});
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(PortTest, BackboneSnifferEventTakesItsFlagFromTheThirdByte) {
  port.SetEventHandlerSnifferDataBB(&OnSnifferDataBB);
  Dispatch({0x01, 0xD1, 0x02});
  Dispatch({0x01, 0xD1, 0x00, 0xAA, 0xBB});
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].flag, TVLRF_Busy);
  EXPECT_TRUE(g_calls[0].data.empty());
  EXPECT_EQ(g_calls[1].flag, TVLRF_NoError);
  EXPECT_EQ(g_calls[1].data, (Bytes_{0xAA, 0xBB}));
  EXPECT_EQ(g_calls[1].rtls, &port);
  EXPECT_EQ(g_calls[1].tag, kTag);
}

// The relay triple of the frame reaches the handler rebuilt; a direct frame
// hands null. Both carry the port as pRTLS and the port's tag.
TEST_F(PortTest, RelayTripleAndContextReachEveryHandler) {
  port.SetResultHandlerGetTime(&OnGetTime);
  port.SetResultHandlerCustomCommand(&OnCustom);
  const Bytes_ relayed = {0x10,                                            // flags: relay header
                          0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,  // destination
                          0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,  // relay
                          0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // source
                          0x22, 0x00, 0x06, 0x80, 0x00, 0x04, 0x03, 0x02, 0x01};
  port.Feed(relayed);
  port.Feed({0x00, 0x0A, 0x00, 0x06, 0x80, 0x00, 0x04, 0x03, 0x02, 0x01});
  Bytes_ relayedCustom = relayed;
  relayedCustom[27] = 0x34;
  relayedCustom[28] = 0x92;
  port.Feed(relayedCustom);
  ASSERT_EQ(g_calls.size(), 3u);
  ASSERT_TRUE(g_calls[0].relay.has_value());
  EXPECT_EQ(*g_calls[0].relay, SampleRelay());
  EXPECT_EQ(g_calls[0].values, std::vector<uint64_t>{0x01020304});
  EXPECT_FALSE(g_calls[1].relay.has_value());
  EXPECT_EQ(g_calls[1].values, std::vector<uint64_t>{0x01020304});
  EXPECT_EQ(g_calls[2].id, 0x9234);
  ASSERT_TRUE(g_calls[2].relay.has_value());
  EXPECT_EQ(*g_calls[2].relay, SampleRelay());
  for (const Call& c : g_calls) {
    EXPECT_EQ(c.rtls, static_cast<CPort*>(&port));
    EXPECT_EQ(c.tag, kTag);
  }
}

// A frame the check drops leaves the stream in step: the next one arrives.
TEST_F(PortTest, DroppedFrameDoesNotDisturbTheNext) {
  port.SetResultHandlerGetTime(&OnGetTime);
  port.Feed({0x00, 0x03, 0x00, 0x06,                                    // length 3: handed over at byte 4, dropped
             0x04, 0x0A, 0x00, 0x06, 0x80, 0x00, 1, 2, 3, 4,            // flag bit 2: dropped
             0x00, 0x0A, 0x00, 0x06, 0x80, 0x00, 0x04, 0x03, 0x02, 0x01});
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].values, std::vector<uint64_t>{0x01020304});
}

}  // namespace
}  // namespace Ulmara::test
