/*
 * Turns decoded records into JSON objects whose keys are the struct members' own names. Top-level
 * objects carry an "event" key that tells a reader which kind of record it holds, while nested
 * parts such as a blink come without one. Enumerations pass through NameOf and selected fields
 * through ToHex; the rest are copied as they are. The functions keep no state and print nothing:
 * they only build values for a caller to serialise.
 */
#include "records_json.hpp"

namespace ulmara_cli {

using namespace Ulmara;

// An absent relay gives JSON null rather than an object with empty addresses, so a reader can tell
// the two apart.
Json RelayJson(const std::optional<tRelay>& relay) {
  if (!relay) return nullptr;
  Json j;
  j["stSourceAddress"] = ToHex(relay->stSourceAddress);
  j["stRelayAddress"] = ToHex(relay->stRelayAddress);
  j["stDestinationAddress"] = ToHex(relay->stDestinationAddress);
  return j;
}

// Field lists of the records, so that each name is written once.
#define ULMARA_COPY(field) j[#field] = record.field;
// Both macros rely on locals named j and record, so a function using them must keep those names.
// Each brings its own semicolon. ULMARA_COPY(udwRangingID) becomes j["udwRangingID"] =
// record.udwRangingID; so renaming a struct member also renames the key that readers of the JSON
// see.
#define ULMARA_HEX(field) j[#field] = ToHex(record.field);

Json RangingDataJson(const tRangingData& record) {
  Json j;
  j["event"] = "RangingData";
  ULMARA_COPY(udwMessageFormat)
  ULMARA_HEX(rgubAnchorID)
  ULMARA_HEX(rgubTagID)
  ULMARA_COPY(udwTimeOfFlight)
  ULMARA_COPY(udwRangingID)
  ULMARA_COPY(udwDateTime)
  ULMARA_COPY(uwBatteryVoltage)
  ULMARA_COPY(udwFirmwareVersion)
  ULMARA_HEX(rgubSynchronisedAnchorID)
  ULMARA_COPY(ulwTimeOfArrival)
  ULMARA_COPY(swReceiveSignalPower)
  ULMARA_COPY(swDW1000ADirectPathQIRatio)
  ULMARA_COPY(sbDW1000ASHRPhase)
  ULMARA_COPY(swDW1000BDirectPathQIRatio)
  ULMARA_COPY(sbDW1000BSHRPhase)
  ULMARA_COPY(uwDW1000ADW1000BDistance)
  ULMARA_COPY(ubAntennaType)
  return j;
}

namespace {

// Serves both final records, which share all fields but one. The requires test is settled per
// type, so ubChannelModeIndex appears just where the struct has it; outside a template the missing
// member would not compile. rgudwResponseRxAnchorTimestamp is copied whole, not cut to
// ubAnchorCount.
template <class Final>
Json FinalJson(const Final& record) {
  Json j;
  ULMARA_COPY(udwLocalisationCounter)
  ULMARA_COPY(udwPollTxTimestamp)
  ULMARA_COPY(udwFinalTxTimestamp)
  ULMARA_COPY(ubAnchorCount)
  ULMARA_COPY(rgudwResponseRxAnchorTimestamp)
  if constexpr (requires { record.ubChannelModeIndex; }) ULMARA_COPY(ubChannelModeIndex)
  return j;
}

Json BlinkJson(const tSnifferDataUWB::tBlink& record) {
  Json j;
  ULMARA_COPY(ubRepetitionCounter)
  ULMARA_COPY(uwBatteryIdleVoltageTag)
  ULMARA_COPY(uwBatteryLoadVoltageTag)
  ULMARA_COPY(ubBatteryCapacityTag)
  ULMARA_COPY(udwFirmwareVersionTag)
  ULMARA_COPY(ubBuildnumberLOW)
  ULMARA_COPY(udwLocalisationCounter)
  ULMARA_COPY(swAccelerationSensorX)
  ULMARA_COPY(swAccelerationSensorY)
  ULMARA_COPY(swAccelerationSensorZ)
  return j;
}

}  // namespace

Json SnifferDataUWBJson(tTVLResultFlag flag, const std::vector<uint8_t>& raw, const tSnifferDataUWB& record) {
  Json j;
  j["event"] = "SnifferDataUWB";
  j["enTVLResultFlag"] = NameOf(flag);
  j["raw"] = ToHex(raw);
  ULMARA_HEX(rgubIEEEFrame)
  j["enFrameId"] = NameOf(record.enFrameId);
  ULMARA_COPY(ubSequenceNumber)
  ULMARA_COPY(uwSourcePanID)
  ULMARA_COPY(uwDestinationPanID)
  ULMARA_COPY(ulwDateTime)
  ULMARA_COPY(swReceiveSignalPower)
  ULMARA_COPY(ulwDestinationAddress)
  ULMARA_COPY(ulwSourceAddress)
  j["enDataFunction"] = NameOf(record.enDataFunction);
  ULMARA_HEX(rgubAdditionalData)

  const auto& init = record.stRangeInit.stTAVORIN_SimpleRangingInitiation;
  // From here on every nested record is written whatever enFrameId says, so the object has the
  // same shape for each frame. Subscripting a missing key creates it, which is how the outer level
  // comes into being.
  j["stRangeInit"]["stTAVORIN_SimpleRangingInitiation"] = {
      {"uwPollDelay", init.uwPollDelay},
      {"ubBlinkRepetitions", init.ubBlinkRepetitions},
      {"ubRangeRepetitions", init.ubRangeRepetitions}};
  j["stPoll"]["stTAVORIN_PollWithDataChannelMode"] = {
      {"ubChannelModeIndex", record.stPoll.stTAVORIN_PollWithDataChannelMode.ubChannelModeIndex}};
  j["stResponse"]["stTAVORIN_SimpleResponse"] = {
      {"ubActivityID", record.stResponse.stTAVORIN_SimpleResponse.ubActivityID},
      {"uwActivityParameter", record.stResponse.stTAVORIN_SimpleResponse.uwActivityParameter}};
  // Set through its own key, this joins stTAVORIN_SimpleResponse; assigning stResponse as a whole
  // would drop that one.
  j["stResponse"]["stTAVORIN_StartDataLink"] = {
      {"ubChannelModeIndex", record.stResponse.stTAVORIN_StartDataLink.ubChannelModeIndex}};
  const auto& final = record.stFinal;
  j["stFinal"]["stTAVORIN_SimpleFinalUpdateChannel"] = FinalJson(final.stTAVORIN_SimpleFinalUpdateChannel);
  j["stFinal"]["stTAVORIN_SimpleFinal"] = FinalJson(final.stTAVORIN_SimpleFinal);
  j["stFinal"]["stISOTagCapabilitiesResponse"] = {
      {"udwTagCapabilities", final.stISOTagCapabilitiesResponse.udwTagCapabilities}};
  const auto& iso = final.stISORangingTagFinalResponseWithEmbeddedTxTime;
  j["stFinal"]["stISORangingTagFinalResponseWithEmbeddedTxTime"] = {
      {"udwPollTxTimestamp", iso.udwPollTxTimestamp},
      {"udwResponseRxTimestamp", iso.udwResponseRxTimestamp},
      {"udwFinalTxTimestamp", iso.udwFinalTxTimestamp}};
  j["stConfig"]["stSetRangeConfiguration"] = {
      {"rgubRangeConfiguration", ToHex(record.stConfig.stSetRangeConfiguration.rgubRangeConfiguration)}};
  const auto& update = record.stSoftwareUpdate;
  j["stSoftwareUpdate"]["stISOSetTagConfigurationResponse"] = {
      {"rgubTagConfiguration", ToHex(update.stISOSetTagConfigurationResponse.rgubTagConfiguration)}};
  j["stSoftwareUpdate"]["stISORangingTagTxTimestampReportOfFinalResponseMessage"] = {
      {"udwFinalTxTime", update.stISORangingTagTxTimestampReportOfFinalResponseMessage.udwFinalTxTime}};

  j["stBlink"] = BlinkJson(record.stBlink);
  return j;
}

// Nothing is decoded here: the payload appears just as hex under "raw".
Json SnifferDataBBJson(tTVLResultFlag flag, const std::vector<uint8_t>& raw) {
  Json j;
  j["event"] = "SnifferDataBB";
  j["enTVLResultFlag"] = NameOf(flag);
  j["raw"] = ToHex(raw);
  return j;
}

// The host name is copied unescaped. Should it hold invalid UTF-8, Dump replaces the bad bytes,
// whereas a plain dump() would throw.
Json FoundNodeJson(const tFoundNode& record) {
  Json j;
  j["event"] = "FoundNode";
  ULMARA_HEX(rgubIPAddress)
  ULMARA_HEX(rgubSubnetMask)
  ULMARA_HEX(rgubGateway)
  ULMARA_HEX(rgubMACAddress)
  ULMARA_COPY(pcHostname)
  ULMARA_COPY(bDHCP)
  ULMARA_COPY(udwFirmwareVersionHighLowSub)
  ULMARA_COPY(udwFirmwareVersionBuild)
  j["enConnectable"] = NameOf(record.enConnectable);
  return j;
}

#undef ULMARA_COPY
#undef ULMARA_HEX

}  // namespace ulmara_cli
