// Event 0xD000 read straight into the public record the callback gets: the
// same three layouts, minimum lengths and optional tails as the native
// decoder (events/ranging_data.cpp), written out by hand so that each field
// of a kept record is stored exactly once per event (read, or 0 when the
// format does not carry it or the payload stops before it), with no native
// record in between. Device bytes are hostile: nothing is read past
// data + length. Pure; runs on the receive thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "events/field_rules.hpp"
#include "ulmara/records.hpp"

namespace Ulmara::facade {

namespace ranging {

/// The three 8-byte id arrays of a kept record are sized once, on its first
/// event; every later event checks all three with one branch, then writes
/// each id with one fixed copy. A record whose arrays were resized (a callback
/// that casts away its const) is sized again before anything is written.
inline bool IdsSized(const tRangingData& r) noexcept {
  return ((r.rgubAnchorID.size() ^ 8) | (r.rgubTagID.size() ^ 8) | (r.rgubSynchronisedAnchorID.size() ^ 8)) == 0;
}
[[gnu::noinline]] inline void SizeIds(tRangingData& r) {
  r.rgubAnchorID.resize(8);
  r.rgubTagID.resize(8);
  r.rgubSynchronisedAnchorID.resize(8);
}
/// The radio fields of format 2 lie together at the record's end: one
/// 11-byte clear for the formats that carry none of them.
inline constexpr size_t kRadioBegin = offsetof(tRangingData, swDW1000ADirectPathQIRatio);
inline constexpr size_t kRadioLength = offsetof(tRangingData, ubAntennaType) + 1 - kRadioBegin;
static_assert(kRadioLength == 11, "a field between the radio fields would be cleared with them");
inline void ClearRadio(tRangingData& r) noexcept {
  std::memset(reinterpret_cast<unsigned char*>(&r) + kRadioBegin, 0, kRadioLength);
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
  // The arrays' addresses, read once: after a sizing they are read again.
  uint8_t* anchor = r.rgubAnchorID.data();
  uint8_t* tag = r.rgubTagID.data();
  uint8_t* synchronised = r.rgubSynchronisedAnchorID.data();
  if (!IdsSized(r)) [[unlikely]] {
    SizeIds(r);
    anchor = r.rgubAnchorID.data();
    tag = r.rgubTagID.data();
    synchronised = r.rgubSynchronisedAnchorID.data();
  }
  r.udwMessageFormat = format;
  std::memcpy(anchor, d + 4, 8);
  std::memcpy(tag, d + 12, 8);
  switch (format) {
    case 0:
      r.udwTimeOfFlight = Le<uint32_t>(d + 20);
      r.udwRangingID = Le<uint32_t>(d + 24);
      r.udwDateTime = Le<uint32_t>(d + 28);
      r.uwBatteryVoltage = n >= 34 ? Le<uint16_t>(d + 32) : 0;
      r.udwFirmwareVersion = n >= 38 ? Le<uint32_t>(d + 34) : 0;
      std::memset(synchronised, 0, 8);
      r.ulwTimeOfArrival = 0;
      r.swReceiveSignalPower = 0;
      ClearRadio(r);
      break;
    case 1:
      r.udwTimeOfFlight = 0;
      r.ulwTimeOfArrival = Le<uint64_t>(d + 20);
      r.udwRangingID = Le<uint32_t>(d + 28);
      r.udwDateTime = Le<uint32_t>(d + 32);
      r.uwBatteryVoltage = Le<uint16_t>(d + 36);
      r.udwFirmwareVersion = Le<uint32_t>(d + 38);
      std::memcpy(synchronised, d + 42, 8);
      r.swReceiveSignalPower = n >= 52 ? Le<int16_t>(d + 50) : 0;
      ClearRadio(r);
      break;
    default:
      r.udwTimeOfFlight = 0;
      r.ulwTimeOfArrival = 0;
      std::memset(synchronised, 0, 8);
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
