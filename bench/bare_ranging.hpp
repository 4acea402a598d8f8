// The bare baseline's ranging decode: a plain hand-written reading of an
// event 0xD000 payload (after the id) into the record, field by field with
// memcpy at the three formats' offsets, with only the length checks every
// reader of device bytes needs (little-endian hosts, as the benchmarks run
// on). What a minimal reader of the same fields must do at the least.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "port/native_records.hpp"

namespace ulmara_bench {

/// The bare decode: a ranging payload (after the id) into a plain struct,
/// field by field with memcpy, by the three formats' layouts. Fields past a
/// format's minimum length are taken only when the payload holds them.
inline bool BareDecodeRanging(const uint8_t* d, size_t n, Ulmara::Native::tRangingData& r) {
  static constexpr size_t kMinimum[] = {32, 50, 44};
  if (n < 4) return false;
  uint32_t format;
  std::memcpy(&format, d, 4);
  if (format > 2 || n < kMinimum[format]) return false;
  r = {};
  r.udwMessageFormat = format;
  std::memcpy(r.rgubAnchorID, d + 4, 8);
  std::memcpy(r.rgubTagID, d + 12, 8);
  switch (format) {
    case 0:
      std::memcpy(&r.udwTimeOfFlight, d + 20, 4);
      std::memcpy(&r.udwRangingID, d + 24, 4);
      std::memcpy(&r.udwDateTime, d + 28, 4);
      if (n >= 34) std::memcpy(&r.uwBatteryVoltage, d + 32, 2);
      if (n >= 38) std::memcpy(&r.udwFirmwareVersion, d + 34, 4);
      break;
    case 1:
      std::memcpy(&r.ulwTimeOfArrival, d + 20, 8);
      std::memcpy(&r.udwRangingID, d + 28, 4);
      std::memcpy(&r.udwDateTime, d + 32, 4);
      std::memcpy(&r.uwBatteryVoltage, d + 36, 2);
      std::memcpy(&r.udwFirmwareVersion, d + 38, 4);
      std::memcpy(r.rgubSynchronisedAnchorID, d + 42, 8);
      if (n >= 52) std::memcpy(&r.swReceiveSignalPower, d + 50, 2);
      break;
    default:
      std::memcpy(&r.swDW1000ADirectPathQIRatio, d + 20, 2);
      std::memcpy(&r.sbDW1000ASHRPhase, d + 22, 1);
      std::memcpy(&r.swDW1000BDirectPathQIRatio, d + 23, 2);
      std::memcpy(&r.sbDW1000BSHRPhase, d + 25, 1);
      std::memcpy(&r.uwDW1000ADW1000BDistance, d + 26, 2);
      std::memcpy(&r.udwRangingID, d + 28, 4);
      std::memcpy(&r.udwDateTime, d + 32, 4);
      std::memcpy(&r.uwBatteryVoltage, d + 36, 2);
      std::memcpy(&r.udwFirmwareVersion, d + 38, 4);
      std::memcpy(&r.swReceiveSignalPower, d + 42, 2);
      if (n >= 45) r.ubAntennaType = d[44];
      break;
  }
  return true;
}

}  // namespace ulmara_bench
