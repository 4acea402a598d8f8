// The ranging payload read straight into the public record against the
// general path (native decoder, then the record copy), over arbitrary
// payloads in buffers of exactly their size. The record is kept from one
// input to the next, as a port keeps it, so a field the direct read forgets
// to refill shows as a difference.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "events/event_decoders.hpp"
#include "facade/ranging_record.hpp"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct General {
  Ulmara::tRangingData record;
  int calls = 0;
};

void CopyId(std::vector<uint8_t>& v, const uint8_t (&id)[8]) { v.assign(id, id + 8); }

void Handler(Ulmara::Native::tRangingData* n, void* /*pRTLS*/, void* pTag) {
  auto& g = *static_cast<General*>(pTag);
  ++g.calls;
  Ulmara::tRangingData& r = g.record;
  r.udwMessageFormat = n->udwMessageFormat;
  CopyId(r.rgubAnchorID, n->rgubAnchorID);
  CopyId(r.rgubTagID, n->rgubTagID);
  r.udwTimeOfFlight = n->udwTimeOfFlight;
  r.udwRangingID = n->udwRangingID;
  r.udwDateTime = n->udwDateTime;
  r.uwBatteryVoltage = n->uwBatteryVoltage;
  r.udwFirmwareVersion = n->udwFirmwareVersion;
  CopyId(r.rgubSynchronisedAnchorID, n->rgubSynchronisedAnchorID);
  r.ulwTimeOfArrival = n->ulwTimeOfArrival;
  r.swReceiveSignalPower = n->swReceiveSignalPower;
  r.swDW1000ADirectPathQIRatio = n->swDW1000ADirectPathQIRatio;
  r.sbDW1000ASHRPhase = n->sbDW1000ASHRPhase;
  r.swDW1000BDirectPathQIRatio = n->swDW1000BDirectPathQIRatio;
  r.sbDW1000BSHRPhase = n->sbDW1000BSHRPhase;
  r.uwDW1000ADW1000BDistance = n->uwDW1000ADW1000BDistance;
  r.ubAntennaType = n->ubAntennaType;
}

bool Same(const Ulmara::tRangingData& a, const Ulmara::tRangingData& b) {
  return a.udwMessageFormat == b.udwMessageFormat && a.rgubAnchorID == b.rgubAnchorID &&
         a.rgubTagID == b.rgubTagID && a.udwTimeOfFlight == b.udwTimeOfFlight && a.udwRangingID == b.udwRangingID &&
         a.udwDateTime == b.udwDateTime && a.uwBatteryVoltage == b.uwBatteryVoltage &&
         a.udwFirmwareVersion == b.udwFirmwareVersion && a.rgubSynchronisedAnchorID == b.rgubSynchronisedAnchorID &&
         a.ulwTimeOfArrival == b.ulwTimeOfArrival && a.swReceiveSignalPower == b.swReceiveSignalPower &&
         a.swDW1000ADirectPathQIRatio == b.swDW1000ADirectPathQIRatio &&
         a.sbDW1000ASHRPhase == b.sbDW1000ASHRPhase && a.swDW1000BDirectPathQIRatio == b.swDW1000BDirectPathQIRatio &&
         a.sbDW1000BSHRPhase == b.sbDW1000BSHRPhase && a.uwDW1000ADW1000BDistance == b.uwDW1000ADW1000BDistance &&
         a.ubAntennaType == b.ubAntennaType;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static Ulmara::tRangingData kept;  // refilled in place, input after input
  std::unique_ptr<uint8_t[]> payload(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(payload.get(), input, size);
  const auto n = static_cast<uint32_t>(size);

  General general;
  Ulmara::Native::DecodeRangingData(payload.get(), n, &Handler, nullptr, &general);
  const Ulmara::tRangingData before = kept;
  const bool decoded = Ulmara::facade::DecodeRangingRecord(payload.get(), n, kept);
  Check(decoded == (general.calls == 1));
  if (decoded) {
    Check(Same(kept, general.record));
  } else {
    Check(Same(kept, before));  // a refused payload leaves the record as it was
  }
  return 0;
}
