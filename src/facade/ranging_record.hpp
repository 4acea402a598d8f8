// Event 0xD000 read straight into the public record the callback gets: the
// same three layouts, minimum lengths and optional tails as the native
// decoder (events/ranging_data.cpp), written out by hand so that each field
// of a kept record is stored exactly once per event (read, or 0 when the
// format does not carry it or the payload stops before it), with no native
// record in between. Device bytes are hostile: nothing is read past
// data + length. Pure; runs on the receive thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "events/field_rules.hpp"
#include "ulmara/records.hpp"

namespace Ulmara::facade {

namespace ranging {

/// An 8-byte id into a kept array: sized only when it is not 8 bytes already
/// (a fresh record), then a fixed copy.
inline void Id(std::vector<uint8_t>& v, const uint8_t* p) {
  if (v.size() != 8) v.resize(8);
  std::memcpy(v.data(), p, 8);
}
inline void ZeroId(std::vector<uint8_t>& v) {
  if (v.size() != 8) v.resize(8);
  std::memset(v.data(), 0, 8);
}
template <class T>
T Le(const uint8_t* p) {
  return Native::fields::LoadLE<T>(p);
}

}  // namespace ranging

/// Fills every field of `r` from a ranging payload (the bytes behind the id);
/// false, with `r` untouched, when the payload is no ranging message (too
/// short for its format, or an unknown format). May throw std::bad_alloc
/// only while a fresh record's arrays are sized.
inline bool DecodeRangingRecord(const uint8_t* d, uint32_t n, tRangingData& r) {
  using namespace ranging;
  static constexpr uint32_t kMinimum[] = {32, 50, 44};
  if (d == nullptr || n < 4) return false;
  const uint32_t format = Le<uint32_t>(d);
  if (format > 2 || n < kMinimum[format]) return false;
  r.udwMessageFormat = format;
  Id(r.rgubAnchorID, d + 4);
  Id(r.rgubTagID, d + 12);
  switch (format) {
    case 0:
      r.udwTimeOfFlight = Le<uint32_t>(d + 20);
      r.udwRangingID = Le<uint32_t>(d + 24);
      r.udwDateTime = Le<uint32_t>(d + 28);
      r.uwBatteryVoltage = n >= 34 ? Le<uint16_t>(d + 32) : 0;
      r.udwFirmwareVersion = n >= 38 ? Le<uint32_t>(d + 34) : 0;
      ZeroId(r.rgubSynchronisedAnchorID);
      r.ulwTimeOfArrival = 0;
      r.swReceiveSignalPower = 0;
      r.swDW1000ADirectPathQIRatio = 0;
      r.sbDW1000ASHRPhase = 0;
      r.swDW1000BDirectPathQIRatio = 0;
      r.sbDW1000BSHRPhase = 0;
      r.uwDW1000ADW1000BDistance = 0;
      r.ubAntennaType = 0;
      break;
    case 1:
      r.udwTimeOfFlight = 0;
      r.ulwTimeOfArrival = Le<uint64_t>(d + 20);
      r.udwRangingID = Le<uint32_t>(d + 28);
      r.udwDateTime = Le<uint32_t>(d + 32);
      r.uwBatteryVoltage = Le<uint16_t>(d + 36);
      r.udwFirmwareVersion = Le<uint32_t>(d + 38);
      Id(r.rgubSynchronisedAnchorID, d + 42);
      r.swReceiveSignalPower = n >= 52 ? Le<int16_t>(d + 50) : 0;
      r.swDW1000ADirectPathQIRatio = 0;
      r.sbDW1000ASHRPhase = 0;
      r.swDW1000BDirectPathQIRatio = 0;
      r.sbDW1000BSHRPhase = 0;
      r.uwDW1000ADW1000BDistance = 0;
      r.ubAntennaType = 0;
      break;
    default:
      r.udwTimeOfFlight = 0;
      r.ulwTimeOfArrival = 0;
      ZeroId(r.rgubSynchronisedAnchorID);
      r.swDW1000ADirectPathQIRatio = Le<int16_t>(d + 20);
      r.sbDW1000ASHRPhase = static_cast<int8_t>(d[22]);
      r.swDW1000BDirectPathQIRatio = Le<int16_t>(d + 23);
      r.sbDW1000BSHRPhase = static_cast<int8_t>(d[25]);
      r.uwDW1000ADW1000BDistance = Le<uint16_t>(d + 26);
      r.udwRangingID = Le<uint32_t>(d + 28);
      r.udwDateTime = Le<uint32_t>(d + 32);
      r.uwBatteryVoltage = Le<uint16_t>(d + 36);
      r.udwFirmwareVersion = Le<uint32_t>(d + 38);
      r.swReceiveSignalPower = Le<int16_t>(d + 42);
      r.ubAntennaType = n >= 45 ? d[44] : 0;
      break;
  }
  return true;
}

}  // namespace Ulmara::facade
