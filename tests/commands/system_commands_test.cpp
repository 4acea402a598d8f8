// System and network commands: the frames the encoders write, byte for byte,
// and the answers that depart from the common rule (0x8001, 0x8064, 0x8040,
// 0x8041).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.hpp"
#include "port/alloc.hpp"

namespace Ulmara::test {
namespace {

using Bytes_ = std::vector<uint8_t>;

// Must hold the same addresses as SampleRelay(), in wire order: destination first and source last.
// The 24 bytes sit between the flags byte and the length field of a relayed frame.
const Bytes_ kRelayHeader = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,   // destination
                             0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,   // relay
                             0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};  // source

// Takes a by value, so the caller's left operand stays unchanged and calls can be nested to join
// three or more pieces.
Bytes_ Concat(Bytes_ a, const Bytes_& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The direct frame is flags 0x00, length 05 00 and id 01 00, both low byte first. With a relay the
// flags become 0x10 and the 24-byte header moves the length to offset 25. The length counts the
// whole frame, so 5 + 24 = 29 = 0x1D.
TEST_F(PortTest, GetNetworkInformationDirectAndRelayed) {
  const tRelay relay = SampleRelay();
  EXPECT_EQ(port.GetNetworkInformation(nullptr), 0);
  EXPECT_EQ(port.GetNetworkInformation(&relay), 0);
  ASSERT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(port.sent[0], (Bytes_{0x00, 0x05, 0x00, 0x01, 0x00}));
  EXPECT_EQ(port.sent[1], Concat(Concat({0x10}, kRelayHeader), {0x1D, 0x00, 0x01, 0x00}));
}

// A relay triple sent out and echoed back as an answer is rebuilt with the
// same source, relay and destination.
TEST_F(PortTest, RelayTripleSurvivesTheRoundTrip) {
  port.SetResultHandlerSetTime(&OnSetTime);
  const tRelay relay = SampleRelay();
  ASSERT_EQ(port.SetTime(0x01020304, &relay), 0);
  // The request is 33 bytes: flags, 24 header bytes, two of length, two of id and four of time. It
  // is turned into an answer in place, so the relay header that comes back is exactly the one the
  // encoder wrote.
  Bytes_ answer = port.sent.at(0);
  // Cutting to 30 bytes leaves one byte behind the id, at index 29, which then serves as the
  // result flag.
  answer.resize(30);
  answer[25] = 30;  // length
  // Index 28 is the high byte of the id, so setting its top bit turns 0x0007 into 0x8007, the id
  // that reaches the SetTime handler.
  answer[28] |= 0x80;  // the answer's id
  answer[29] = 0x00;   // result flag
  port.Feed(answer);
  ASSERT_EQ(g_calls.size(), 1u);
  ASSERT_TRUE(g_calls[0].relay.has_value());
  EXPECT_EQ(*g_calls[0].relay, relay);
}

// Integers go out low byte first, so 0x12345678 becomes 78 56 34 12, while address arrays keep the
// order given. The length is 5 plus the payload, for example 5 + 6 = 0x0B for the six-byte MAC.
TEST_F(PortTest, FixedPayloadFrames) {
  const uint8_t server[4] = {192, 168, 1, 2};
  const uint8_t mac6[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  const uint8_t mac8[8] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8};
  EXPECT_EQ(port.SetTime(0x12345678, nullptr), 0);
  EXPECT_EQ(port.SetSNTPServer(server, nullptr), 0);
  EXPECT_EQ(port.SetMACEthernet(mac6, nullptr), 0);
  EXPECT_EQ(port.SetMACDW1000A(mac8, nullptr), 0);
  EXPECT_EQ(port.SetMACAT86(mac8, nullptr), 0);
  EXPECT_EQ(port.SetHardwareID(0xCAFEF00D, nullptr), 0);
  EXPECT_EQ(port.GetTime(nullptr), 0);
  EXPECT_EQ(port.GetTypeNumber(nullptr), 0);
  const std::vector<Bytes_> expected = {
      {0x00, 0x09, 0x00, 0x07, 0x00, 0x78, 0x56, 0x34, 0x12},
      {0x00, 0x09, 0x00, 0x04, 0x00, 192, 168, 1, 2},
      {0x00, 0x0B, 0x00, 0x00, 0x30, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6},
      {0x00, 0x0D, 0x00, 0x01, 0x30, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8},
      {0x00, 0x0D, 0x00, 0x03, 0x30, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8},
      {0x00, 0x09, 0x00, 0x09, 0x30, 0x0D, 0xF0, 0xFE, 0xCA},
      {0x00, 0x05, 0x00, 0x06, 0x00},
      {0x00, 0x05, 0x00, 0x41, 0x00},
  };
  // Comparing the whole list also fixes the number of frames and their order, so a new call above
  // needs its row at the same position in expected.
  EXPECT_EQ(port.sent, expected);
}

// Text is sent with its closing zero, which counts in the length: "A1" gives 5 + 3 = 8. An empty
// string is still a valid argument and sends the zero alone, for a length of 6.
TEST_F(PortTest, SerialNumberFrame) {
  EXPECT_EQ(port.SetSerialNumber("A1", nullptr), 0);
  EXPECT_EQ(port.SetTypeNumber("", nullptr), 0);
  ASSERT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(port.sent[0], (Bytes_{0x00, 0x08, 0x00, 0x04, 0x30, 'A', '1', 0x00}));
  EXPECT_EQ(port.sent[1], (Bytes_{0x00, 0x06, 0x00, 0x05, 0x30, 0x00}));
}

TEST_F(PortTest, CustomCommandFrameAndAnswer) {
  const uint8_t data[3] = {0xD1, 0xD2, 0xD3};
  EXPECT_EQ(port.CustomCommand(0x1234, data, nullptr), 0);
  EXPECT_EQ(port.CustomCommand(0x0006, {}, nullptr), 0);  // a catalogued id is sent like any other
  ASSERT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(port.sent[0], (Bytes_{0x00, 0x08, 0x00, 0x34, 0x12, 0xD1, 0xD2, 0xD3}));
  EXPECT_EQ(port.sent[1], (Bytes_{0x00, 0x05, 0x00, 0x06, 0x00}));

  port.SetResultHandlerCustomCommand(&OnCustom);
  port.Feed({0x00, 0x07, 0x00, 0x34, 0x92, 0x00, 0x42});
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].id, 0x9234);
  // The custom handler gets everything behind the id, so the flag byte 0x00 is the first byte of
  // its data and is not split off. The id also keeps its top bit, as 0x9234.
  EXPECT_EQ(g_calls[0].data, (Bytes_{0x00, 0x42}));
}

// A null argument and a failed send both return 255, so the return value alone does not tell them
// apart. The empty sent list shows that null arguments are refused before anything goes out.
TEST_F(PortTest, RefusedArgumentsAndFailedSendsAnswer255) {
  EXPECT_EQ(port.SetSerialNumber(nullptr, nullptr), 255);
  EXPECT_EQ(port.SetMACEthernet(nullptr, nullptr), 255);
  EXPECT_TRUE(port.sent.empty());
  port.SetFailSends(true);
  EXPECT_EQ(port.GetTime(nullptr), 255);
  EXPECT_EQ(port.CustomCommand(0x1234, std::vector<uint8_t>(2000, 1), nullptr), 255);  // heap-built frame
}

// ---- 0x8001 ----

Bytes_ Addresses() {
  // 18 bytes in wire order: IP address, subnet mask and gateway of four bytes each, then a
  // six-byte MAC. In the answers built from it the host name therefore starts at data offset 18.
  return {10, 0, 0, 7, 255, 255, 255, 0, 10, 0, 0, 1, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
}
// Builds only the body that the dispatcher takes, without frame flags or length: 0x8001 with flag
// 0 starts 01 80 00. Data therefore begins at offset 3, which the pointer checks below rely on.
Bytes_ Answer(uint16_t id, uint8_t flag, const Bytes_& data) {
  return Concat({static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), flag}, data);
}

struct NetCase {
  const char* name;
  uint8_t flag;
  Bytes_ data;
  int expectedFlag;
  bool addresses;                  // the four copies hold Addresses()
  // nullopt stands for a null name and "" for a name that arrived empty; the two are different
  // results.
  std::optional<std::string> host;
  // dhcp is the value handed to the handler, not the byte received: 0x01 and 0x07 both arrive as
  // 0xFF, and zero stays 0x00.
  uint64_t dhcp, keepAlive;
};

class NetworkInformation : public PortTest, public ::testing::WithParamInterface<NetCase> {};

TEST_P(NetworkInformation, Answer0x8001) {
  const NetCase& c = GetParam();
  port.SetResultHandlerGetNetworkInformation(&OnGetNetworkInformation);
  const Bytes_ body = Answer(0x8001, c.flag, c.data);
  Dispatch(body);
  ASSERT_EQ(g_calls.size(), 1u);
  const Call& call = g_calls[0];
  EXPECT_EQ(call.flag, c.expectedFlag);
  // When the addresses are not decoded the handler still gets four arrays, filled with zeros, so
  // the expectation is 18 zero bytes cut at the same offsets.
  const Bytes_ a = c.addresses ? Addresses() : Bytes_(18, 0);
  EXPECT_EQ(call.arrays[0], Bytes_(a.begin(), a.begin() + 4));
  EXPECT_EQ(call.arrays[1], Bytes_(a.begin() + 4, a.begin() + 8));
  EXPECT_EQ(call.arrays[2], Bytes_(a.begin() + 8, a.begin() + 12));
  EXPECT_EQ(call.arrays[3], Bytes_(a.begin() + 12, a.end()));
  EXPECT_EQ(call.text, c.host);
  EXPECT_EQ(call.values, (std::vector<uint64_t>{c.dhcp, c.keepAlive}));
}

// Fields are taken in order for as long as the data lasts. In "full" the name ends at offset 22,
// the DHCP byte is at 23 and 44 33 22 11 gives 0x11223344. "keepalive_short" has three of the four
// bytes, so the time stays 0 while name and DHCP are kept. The addresses need more than 18 bytes,
// and "exactly_18" fills none.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkInformation,
    ::testing::Values(
        NetCase{"full", 0, Concat(Addresses(), {'n', 'o', 'd', 'e', 0, 0x01, 0x44, 0x33, 0x22, 0x11}), TVLRF_NoError,
                true, "node", 0xFF, 0x11223344},
        NetCase{"dhcp_off", 0, Concat(Addresses(), {'n', 0, 0x00, 1, 0, 0, 0}), TVLRF_NoError, true, "n", 0x00, 1},
        NetCase{"empty_host", 0, Concat(Addresses(), {0, 0x07}), TVLRF_NoError, true, "", 0xFF, 0},
        // The keep-alive time needs all four bytes.
        NetCase{"dhcp_only", 0, Concat(Addresses(), {'n', 'o', 'd', 'e', 0, 0x01}), TVLRF_NoError, true, "node", 0xFF, 0},
        NetCase{"keepalive_short", 0, Concat(Addresses(), {'n', 0, 0x01, 1, 2, 3}), TVLRF_NoError, true, "n", 0xFF, 0},
        NetCase{"host_only", 0, Concat(Addresses(), {'n', 0}), TVLRF_NoError, true, "n", 0, 0},
        // No zero byte inside the data: no host name, never read beyond it.
        NetCase{"unterminated", 0, Concat(Addresses(), {'n', 'o', 'd', 'e'}), TVLRF_NoError, true, std::nullopt, 0, 0},
        // Short answers keep the device's flag and every default.
        NetCase{"exactly_18", 0, Addresses(), TVLRF_NoError, false, std::nullopt, 0, 0},
        NetCase{"empty", 0, {}, TVLRF_NoError, false, std::nullopt, 0, 0},
        NetCase{"device_error", 6, Concat(Addresses(), {'n', 0, 1, 1, 0, 0, 0}), TVLRF_NonSpecific, false,
                std::nullopt, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The host name of 0x8001 points into the frame itself.
TEST_F(PortTest, HostNamePointsIntoTheFrame) {
  port.SetResultHandlerGetNetworkInformation(&OnGetNetworkInformation);
  std::vector<uint8_t> body = Answer(0x8001, 0, Concat(Addresses(), {'n', 0}));
  port.DispatchFrame(body.data(), static_cast<uint32_t>(body.size()), nullptr);
  ASSERT_EQ(g_calls.size(), 1u);
  // Three bytes of id and flag plus 18 of addresses precede the name. Since nothing is copied, a
  // handler's pointer is good only while the frame buffer lives.
  EXPECT_EQ(g_calls[0].textPointer, body.data() + 3 + 18);
}

// ---- 0x8064 ----

struct FoundCase {
  const char* name;
  uint8_t flag;
  Bytes_ data;
  int expectedFlag;
  bool addresses;
  std::optional<std::string> host;
  // version and build are two 32-bit numbers, low byte first, behind the DHCP byte: 1, 2, 3, 4
  // gives 0x04030201.
  uint64_t dhcp, version, build;
};

class FoundNode : public PortTest, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(FoundNode, Answer0x8064) {
  const FoundCase& c = GetParam();
  port.SetResultHandlerGetNetworkInformationBC(&OnFoundNode);
  const Bytes_ body = Answer(0x8064, c.flag, c.data);
  Dispatch(body);
  ASSERT_EQ(g_calls.size(), 1u);
  const Call& call = g_calls[0];
  EXPECT_EQ(call.flag, c.expectedFlag);
  const Bytes_ a = c.addresses ? Addresses() : Bytes_(18, 0);
  EXPECT_EQ(Concat(Concat(call.arrays[0], call.arrays[1]), Concat(call.arrays[2], call.arrays[3])), a);
  EXPECT_EQ(call.text, c.host);
  // The last value is the connectable state, which is C_Unknown in all these cases because the
  // answer's data does not set it.
  EXPECT_EQ(call.values, (std::vector<uint64_t>{c.dhcp, c.version, c.build, C_Unknown}));
  EXPECT_EQ(call.rtls, &port);
  EXPECT_EQ(call.tag, kTag);
}

// Unlike 0x8001, an answer of exactly 18 bytes with flag 0 is reported as a parameter error here.
// In "firmware_short" seven of eight bytes arrive, so the first number is dropped too although its
// four bytes are complete.
INSTANTIATE_TEST_SUITE_P(
    Cases, FoundNode,
    ::testing::Values(
        FoundCase{"full", 0, Concat(Addresses(), {'a', 'b', 0, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}), TVLRF_NoError, true,
                  "ab", 0xFF, 0x04030201, 0x08070605},
        // Both firmware numbers or neither.
        FoundCase{"firmware_short", 0, Concat(Addresses(), {'a', 0, 0x00, 1, 2, 3, 4, 5, 6, 7}), TVLRF_NoError, true,
                  "a", 0x00, 0, 0},
        FoundCase{"no_dhcp", 0, Concat(Addresses(), {'a', 0}), TVLRF_NoError, true, "a", 0, 0, 0},
        FoundCase{"unterminated", 0, Concat(Addresses(), {'a', 'b'}), TVLRF_NoError, true, std::nullopt, 0, 0, 0},
        FoundCase{"exactly_18", 0, Addresses(), TVLRF_ParameterError, false, std::nullopt, 0, 0, 0},
        FoundCase{"device_error", 2, Concat(Addresses(), {'a', 0, 1}), TVLRF_Busy, false, std::nullopt, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The discovery answer's host name is a copy of its own, not a pointer into
// the frame; when no copy can be had the name is null and decoding stops.
TEST_F(PortTest, FoundNodeHostNameIsACopy) {
  port.SetResultHandlerGetNetworkInformationBC(&OnFoundNode);
  std::vector<uint8_t> body = Answer(0x8064, 0, Concat(Addresses(), {'a', 0, 0x01, 1, 0, 0, 0, 2, 0, 0, 0}));
  port.DispatchFrame(body.data(), static_cast<uint32_t>(body.size()), nullptr);
  // From here each allocation fails, so the same body is decoded a second time without a copy of
  // the name.
  Native::SetAllocFailHook([](size_t) { return true; });
  port.DispatchFrame(body.data(), static_cast<uint32_t>(body.size()), nullptr);
  // Reset before the ASSERT below, which leaves the test on failure and would otherwise keep the
  // failing hook installed for later tests.
  Native::SetAllocFailHook(nullptr);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].text, "a");
  EXPECT_NE(g_calls[0].textPointer, body.data() + 3 + 18);
  EXPECT_EQ(g_calls[1].flag, TVLRF_NoError);
  EXPECT_FALSE(g_calls[1].text.has_value());
  // The body carries DHCP 1 and firmware numbers 1 and 2, yet all three stay 0 because they come
  // after the name. The addresses come before it and are still delivered, with the flag unchanged.
  EXPECT_EQ(g_calls[1].values, (std::vector<uint64_t>{0, 0, 0, C_Unknown}));
  EXPECT_EQ(g_calls[1].arrays[0], (Bytes_{10, 0, 0, 7}));
}

// ---- 0x8040 and 0x8041 ----

struct TextCase {
  const char* name;
  uint8_t flag;
  Bytes_ data;
  std::optional<std::string> text;
};

class TextAnswer : public PortTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextAnswer, SerialAndTypeNumber) {
  const TextCase& c = GetParam();
  port.SetResultHandlerGetSerialNumber(&OnSerialNumber);
  port.SetResultHandlerGetTypeNumber(&OnTypeNumber);
  // Both bodies are named variables because the handlers receive pointers into them, which are
  // compared after the dispatch.
  std::vector<uint8_t> serial = Answer(0x8040, c.flag, c.data);
  std::vector<uint8_t> type = Answer(0x8041, c.flag, c.data);
  port.DispatchFrame(serial.data(), static_cast<uint32_t>(serial.size()), nullptr);
  port.DispatchFrame(type.data(), static_cast<uint32_t>(type.size()), nullptr);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].handler, "GetSerialNumber");
  EXPECT_EQ(g_calls[1].handler, "GetTypeNumber");
  for (const Call& call : g_calls) {
    // With no data and flag 0 the handler still sees 0, where the common rule would report a
    // parameter error; the null text is the only sign that nothing usable came.
    EXPECT_EQ(call.flag, c.flag);  // never substituted
    EXPECT_EQ(call.text, c.text);
  }
  if (c.text) {
    EXPECT_EQ(g_calls[0].textPointer, serial.data() + 3);  // no copy
    EXPECT_EQ(g_calls[1].textPointer, type.data() + 3);
  }
}

// The text ends at the first zero, so 'S', 0, 'x', 'y' gives "S". Without a zero, or with a
// failure flag, it is null even if characters arrived.
INSTANTIATE_TEST_SUITE_P(Cases, TextAnswer,
                         ::testing::Values(TextCase{"text", 0, {'S', 'N', '1', 0}, "SN1"},
                                           TextCase{"bytes_after_zero", 0, {'S', 0, 'x', 'y'}, "S"},
                                           TextCase{"empty_text", 0, {0}, ""},
                                           TextCase{"no_data", 0, {}, std::nullopt},
                                           TextCase{"unterminated", 0, {'S', 'N'}, std::nullopt},
                                           TextCase{"device_error", 1, {'S', 0}, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// Common-rule rows of this group: GetInfo needs 8 bytes, the SNTP server 4.
TEST_F(PortTest, CommonRowsOfTheSystemGroup) {
  port.SetResultHandlerGetInfo(&OnGetInfo);
  port.SetResultHandlerGetSNTPServer(&OnGetSNTPServer);
  // Seven bytes are one short of two 32-bit values. Neither is delivered, although the first is
  // complete: both read 0 and the flag turns into a parameter error. The eighth byte in the next
  // call yields 1 and 2.
  Dispatch(Answer(0x8011, 0, {1, 0, 0, 0, 2, 0, 0}));
  Dispatch(Answer(0x8011, 0, {1, 0, 0, 0, 2, 0, 0, 0}));
  Dispatch(Answer(0x8003, 0, {192, 168}));
  Dispatch(Answer(0x8003, 0, {192, 168, 1, 2}));
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(g_calls[0].flag, TVLRF_ParameterError);
  EXPECT_EQ(g_calls[0].values, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(g_calls[1].flag, TVLRF_NoError);
  EXPECT_EQ(g_calls[1].values, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(g_calls[2].flag, TVLRF_ParameterError);
  EXPECT_EQ(g_calls[2].arrays[0], (Bytes_{0, 0, 0, 0}));
  EXPECT_EQ(g_calls[3].arrays[0], (Bytes_{192, 168, 1, 2}));
}

}  // namespace
}  // namespace Ulmara::test
