// The bridge writes ranging data without building a JSON object: its text
// must be the object's, byte for byte, for every format and for addresses
// and values at their edges.
#include <gtest/gtest.h>

#include <limits>

#include "text/records_json.hpp"

namespace ulmara_cli {
namespace {

std::string Dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

TEST(RangingDataMembers, AreTheDumpOfTheJsonObject) {
  using Ulmara::tRangingData;
  auto with = [](auto change) {
    tRangingData r;
    r.rgubAnchorID = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xAB, 0xCD};
    r.rgubTagID = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    r.rgubSynchronisedAnchorID = std::vector<uint8_t>(8, 0);
    r.udwTimeOfFlight = 1234;
    r.udwRangingID = 77;
    r.udwFirmwareVersion = 0x00020301;
    change(r);
    return r;
  };
  const tRangingData cases[] = {
      with([](tRangingData&) {}),                                        // format 0 with a distance
      with([](tRangingData& r) { r.udwTimeOfFlight = 0; }),              // distance 0.0
      with([](tRangingData& r) { r.udwTimeOfFlight = 0xFFFFFFFF; }),     // the largest distance
      with([](tRangingData& r) {
        r.udwMessageFormat = 1;
        r.ulwTimeOfArrival = std::numeric_limits<uint64_t>::max();  // a string, not a number
        r.swReceiveSignalPower = -32768;
        r.rgubSynchronisedAnchorID = {1, 2, 3, 4, 5, 6, 7, 8};
      }),
      with([](tRangingData& r) {
        r.udwMessageFormat = 2;
        r.swDW1000ADirectPathQIRatio = 32767;
        r.sbDW1000ASHRPhase = -128;
        r.swDW1000BDirectPathQIRatio = -1;
        r.sbDW1000BSHRPhase = 127;
        r.uwDW1000ADW1000BDistance = 65535;
        r.ubAntennaType = 255;
        r.uwBatteryVoltage = 3300;
        r.udwDateTime = 0xFFFFFFFF;
        r.udwFirmwareVersion = 0xFFFFFFFF;
      }),
      // Addresses that are not 8 bytes: lower-case hex of what is there.
      with([](tRangingData& r) {
        r.rgubAnchorID = {0xAB, 0xCD};
        r.rgubTagID.clear();
        r.rgubSynchronisedAnchorID = std::vector<uint8_t>(9, 0xEF);
      }),
  };
  for (const auto& r : cases) {
    std::string members = "{";
    AppendRangingDataMembers(members, r);
    members += '}';
    EXPECT_EQ(members, Dumped(RangingDataJson(r)));
  }
  // Appended: what the buffer held stays.
  std::string out = "{\"seq\":1,";
  AppendRangingDataMembers(out, cases[0]);
  EXPECT_TRUE(out.starts_with("{\"seq\":1,\"event\":\"RangingData\",")) << out;
}

TEST(Rfc3339Into, IsTheTextOfRfc3339) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(1798116301123456));
  char text[40];
  EXPECT_EQ(std::string(text, Rfc3339Into(text, at)), Rfc3339(at));
  EXPECT_EQ(Rfc3339(at), "2026-12-24T12:45:01.123456Z");
}

}  // namespace
}  // namespace ulmara_cli
