#include "text/records_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace ulmara_cli {

using namespace Ulmara;

size_t Rfc3339Into(char* text, std::chrono::system_clock::time_point at) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  const size_t n = std::strftime(text, 32, "%Y-%m-%dT%H:%M:%S", &utc);
  const int fraction = std::snprintf(text + n, 32 - n, ".%06lldZ", static_cast<long long>(micros % 1000000));
  return n + static_cast<size_t>(std::max(fraction, 0));
}

std::string Rfc3339(std::chrono::system_clock::time_point at) {
  char text[40];
  return std::string(text, Rfc3339Into(text, at));
}

Json RelayJson(const std::optional<tRelay>& relay) {
  if (!relay) return nullptr;
  Json j;
  j["stSourceAddress"] = Address64(relay->stSourceAddress);
  j["stRelayAddress"] = Address64(relay->stRelayAddress);
  j["stDestinationAddress"] = Address64(relay->stDestinationAddress);
  return j;
}

std::string RelayText(const tRelay& relay) {
  return Address64(relay.stSourceAddress) + "," + Address64(relay.stRelayAddress) + "," +
         Address64(relay.stDestinationAddress);
}

// Field lists of the records, so that each name is written once.
#define ULMARA_COPY(field) j[#field] = record.field;
#define ULMARA_ADDRESS(field) j[#field] = Address64(record.field);
#define ULMARA_HEX(field) j[#field] = ToHex(record.field);
// 64-bit numbers go out as decimal strings: JSON readers round above 2^53.
#define ULMARA_WIDE(field) j[#field] = std::to_string(record.field);

std::optional<double> RangingDistance(const tRangingData& record) {
  if (record.udwMessageFormat != 0) return std::nullopt;
  return TimeOfFlightMetres(record.udwTimeOfFlight);
}

Json RangingDataJson(const tRangingData& record) {
  Json j;
  j["event"] = "RangingData";
  ULMARA_COPY(udwMessageFormat)
  ULMARA_ADDRESS(rgubAnchorID)
  ULMARA_ADDRESS(rgubTagID)
  ULMARA_COPY(udwTimeOfFlight)
  if (auto metres = RangingDistance(record)) j["distance_m"] = *metres;
  ULMARA_COPY(udwRangingID)
  ULMARA_COPY(udwDateTime)
  ULMARA_COPY(uwBatteryVoltage)
  ULMARA_COPY(udwFirmwareVersion)
  j["udwFirmwareVersion_text"] = FirmwareVersionText(record.udwFirmwareVersion);
  ULMARA_ADDRESS(rgubSynchronisedAnchorID)
  ULMARA_WIDE(ulwTimeOfArrival)
  ULMARA_COPY(swReceiveSignalPower)
  IntegerCompanions(j, "swReceiveSignalPower", record.swReceiveSignalPower);
  ULMARA_COPY(swDW1000ADirectPathQIRatio)
  ULMARA_COPY(sbDW1000ASHRPhase)
  ULMARA_COPY(swDW1000BDirectPathQIRatio)
  ULMARA_COPY(sbDW1000BSHRPhase)
  ULMARA_COPY(uwDW1000ADW1000BDistance)
  ULMARA_COPY(ubAntennaType)
  return j;
}

namespace {

// The pieces of JSON the ranging members are made of, as Dump writes them.
void Key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}
template <class T>
void Number(std::string& out, std::string_view name, T value) {
  out += ',';
  Key(out, name);
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}
void Text(std::string& out, std::string_view name, std::string_view value) {
  // Only texts made here (hex digits, decimals, dots): nothing to escape.
  out += ',';
  Key(out, name);
  out += '"';
  out += value;
  out += '"';
}
// Address64 of a byte array: 16 upper-case digits for 8 bytes, else the bytes in lower-case hex.
void Address(std::string& out, std::string_view name, const std::vector<uint8_t>& bytes) {
  const char* digits = bytes.size() == tMAC64::MAC64LENGTH ? "0123456789ABCDEF" : "0123456789abcdef";
  out += ',';
  Key(out, name);
  out += '"';
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  out += '"';
}

}  // namespace

void AppendRangingDataMembers(std::string& out, const tRangingData& r) {
  out += "\"event\":\"RangingData\"";  // then each member after a comma
  Number(out, "udwMessageFormat", r.udwMessageFormat);
  Address(out, "rgubAnchorID", r.rgubAnchorID);
  Address(out, "rgubTagID", r.rgubTagID);
  Number(out, "udwTimeOfFlight", r.udwTimeOfFlight);
  if (auto metres = RangingDistance(r)) {
    out += ',';
    Key(out, "distance_m");
    if (!std::isfinite(*metres)) {
      out += "null";
    } else {
      char text[64];
      out.append(text, nlohmann::detail::to_chars(text, text + sizeof text, *metres));
    }
  }
  Number(out, "udwRangingID", r.udwRangingID);
  Number(out, "udwDateTime", r.udwDateTime);
  Number(out, "uwBatteryVoltage", r.uwBatteryVoltage);
  Number(out, "udwFirmwareVersion", r.udwFirmwareVersion);
  {
    char text[48];
    const uint32_t v = r.udwFirmwareVersion;
    const int n = std::snprintf(text, sizeof text, "%u.%u.%u (0x%08X)", (v >> 16) & 0xFFFF, (v >> 8) & 0xFF, v & 0xFF, v);
    Text(out, "udwFirmwareVersion_text", std::string_view(text, static_cast<size_t>(std::max(n, 0))));
  }
  Address(out, "rgubSynchronisedAnchorID", r.rgubSynchronisedAnchorID);
  {
    char text[24];
    Text(out, "ulwTimeOfArrival",
         std::string_view(text, static_cast<size_t>(std::to_chars(text, text + sizeof text, r.ulwTimeOfArrival).ptr - text)));
  }
  Number(out, "swReceiveSignalPower", r.swReceiveSignalPower);
  Number(out, "swDW1000ADirectPathQIRatio", r.swDW1000ADirectPathQIRatio);
  Number(out, "sbDW1000ASHRPhase", static_cast<int>(r.sbDW1000ASHRPhase));
  Number(out, "swDW1000BDirectPathQIRatio", r.swDW1000BDirectPathQIRatio);
  Number(out, "sbDW1000BSHRPhase", static_cast<int>(r.sbDW1000BSHRPhase));
  Number(out, "uwDW1000ADW1000BDistance", r.uwDW1000ADW1000BDistance);
  Number(out, "ubAntennaType", static_cast<unsigned>(r.ubAntennaType));
}

std::string RangingDataText(const tRangingData& r) {
  std::string line = "RangingData tag=" + Address64(r.rgubTagID) + " anchor=" + Address64(r.rgubAnchorID) +
                     " format=" + std::to_string(r.udwMessageFormat);
  switch (r.udwMessageFormat) {
    case 0: {
      char metres[32];
      std::snprintf(metres, sizeof metres, "%.3f", *RangingDistance(r));
      line += " distance=" + std::string(metres) + " m udwTimeOfFlight=" + std::to_string(r.udwTimeOfFlight) +
              " (15.65 ps units)";
      break;
    }
    case 1:
      line += " ulwTimeOfArrival=" + std::to_string(r.ulwTimeOfArrival) + " sync=" +
              Address64(r.rgubSynchronisedAnchorID) + " rss=" + IntegerText("swReceiveSignalPower", r.swReceiveSignalPower);
      break;
    default:
      line += " uwDW1000ADW1000BDistance=" + IntegerText("uwDW1000ADW1000BDistance", r.uwDW1000ADW1000BDistance) +
              " rss=" + IntegerText("swReceiveSignalPower", r.swReceiveSignalPower);
      break;
  }
  return line + " udwRangingID=" + std::to_string(r.udwRangingID);
}

namespace {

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

/// Every nested record of the sniffer record, by its group and member name.
Json NestedJson(const tSnifferDataUWB& record) {
  Json j;
  const auto& init = record.stRangeInit.stTAVORIN_SimpleRangingInitiation;
  j["stRangeInit"]["stTAVORIN_SimpleRangingInitiation"] = {{"uwPollDelay", init.uwPollDelay},
                                                           {"ubBlinkRepetitions", init.ubBlinkRepetitions},
                                                           {"ubRangeRepetitions", init.ubRangeRepetitions}};
  j["stPoll"]["stTAVORIN_PollWithDataChannelMode"] = {
      {"ubChannelModeIndex", record.stPoll.stTAVORIN_PollWithDataChannelMode.ubChannelModeIndex}};
  j["stResponse"]["stTAVORIN_SimpleResponse"] = {
      {"ubActivityID", record.stResponse.stTAVORIN_SimpleResponse.ubActivityID},
      {"uwActivityParameter", record.stResponse.stTAVORIN_SimpleResponse.uwActivityParameter}};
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

struct NestedPath {
  const char* group;
  const char* member;  // nullptr: the group is the record (stBlink)
};

/// The nested record the decoder fills for this frame, if any.
std::optional<NestedPath> MatchingRecord(const tSnifferDataUWB& record) {
  if (record.enFrameId == BLINK_FRAME) return NestedPath{"stBlink", nullptr};
  if (record.enFrameId != IEEE_DATA_FRAME) return std::nullopt;
  switch (record.enDataFunction) {
    case TAVORIN_SimpleRangingInitiation: return NestedPath{"stRangeInit", "stTAVORIN_SimpleRangingInitiation"};
    case TAVORIN_SimpleResponse: return NestedPath{"stResponse", "stTAVORIN_SimpleResponse"};
    case TAVORIN_SimpleFinalUpdateChannel: return NestedPath{"stFinal", "stTAVORIN_SimpleFinalUpdateChannel"};
    case TAVORIN_PollWithDataChannelMode: return NestedPath{"stPoll", "stTAVORIN_PollWithDataChannelMode"};
    case TAVORIN_StartDataLink: return NestedPath{"stResponse", "stTAVORIN_StartDataLink"};
    case TAVORIN_SimpleFinal: return NestedPath{"stFinal", "stTAVORIN_SimpleFinal"};
    default: return std::nullopt;
  }
}

/// Addressing mode (0 to 3) of the frame's source or destination, from its frame control.
unsigned AddressMode(const std::vector<uint8_t>& frame, bool source) {
  if (frame.empty()) return 0;
  const unsigned type = frame[0] & 7;
  if (type == BLINK_FRAME) return source ? frame[0] >> 6 : (frame[0] >> 4) & 3;
  if (type > 3 || frame.size() < 2) return 0;
  return source ? frame[1] >> 6 : (frame[1] >> 2) & 3;
}

}  // namespace

std::string SniffedAddress(const tSnifferDataUWB& record, bool source) {
  const uint64_t value = source ? record.ulwSourceAddress : record.ulwDestinationAddress;
  switch (AddressMode(record.rgubIEEEFrame, source)) {
    case 2: return Hex16(value);
    case 3: return Address64(value);
    default: return "";
  }
}

Json SnifferDataUWBJson(tTVLResultFlag flag, const std::vector<uint8_t>& raw, const tSnifferDataUWB& record,
                        bool full) {
  Json j;
  j["event"] = "SnifferDataUWB";
  j["enTVLResultFlag"] = NameOf(flag);
  j["raw"] = ToHex(raw);
  ULMARA_HEX(rgubIEEEFrame)
  j["enFrameId"] = NameOf(record.enFrameId);
  ULMARA_COPY(ubSequenceNumber)
  ULMARA_COPY(uwSourcePanID)
  ULMARA_COPY(uwDestinationPanID)
  ULMARA_WIDE(ulwDateTime)
  ULMARA_COPY(swReceiveSignalPower)
  IntegerCompanions(j, "swReceiveSignalPower", record.swReceiveSignalPower);
  // Short addresses as 0x0050, 64-bit ones in the spelling of the ranging data.
  const std::string destination = SniffedAddress(record, false), source = SniffedAddress(record, true);
  j["ulwDestinationAddress"] = destination.empty() ? Address64(record.ulwDestinationAddress) : destination;
  j["ulwSourceAddress"] = source.empty() ? Address64(record.ulwSourceAddress) : source;
  j["enDataFunction"] = NameOf(record.enDataFunction);
  ULMARA_HEX(rgubAdditionalData)
  Json nested = NestedJson(record);
  if (full) {
    j.update(nested);
  } else if (auto path = MatchingRecord(record)) {
    if (path->member == nullptr)
      j[path->group] = nested[path->group];
    else
      j[path->group][path->member] = nested[path->group][path->member];
  }
  return j;
}

std::string SnifferDataUWBText(tTVLResultFlag flag, const tSnifferDataUWB& r) {
  std::string line = "SnifferDataUWB " + NameOf(flag) + " " + NameOf(r.enFrameId) +
                     " seq=" + std::to_string(r.ubSequenceNumber);
  const std::string source = SniffedAddress(r, true), destination = SniffedAddress(r, false);
  if (!source.empty()) line += " src=" + source;
  if (!destination.empty()) line += " dst=" + destination;
  if (r.uwDestinationPanID != 0) line += " pan=" + Hex16(r.uwDestinationPanID);
  if (r.enFrameId == IEEE_DATA_FRAME) line += " " + NameOf(r.enDataFunction);
  return line + " rss=" + IntegerText("swReceiveSignalPower", r.swReceiveSignalPower) +
         " frame=" + ToHex(r.rgubIEEEFrame);
}

Json SnifferDataBBJson(tTVLResultFlag flag, const std::vector<uint8_t>& raw) {
  Json j;
  j["event"] = "SnifferDataBB";
  j["enTVLResultFlag"] = NameOf(flag);
  j["raw"] = ToHex(raw);
  return j;
}

std::string SnifferDataBBText(tTVLResultFlag flag, const std::vector<uint8_t>& raw) {
  return "SnifferDataBB " + NameOf(flag) + " raw=" + ToHex(raw);
}

Json FoundNodeJson(const tFoundNode& record) {
  Json j;
  j["event"] = "FoundNode";
  ULMARA_HEX(rgubIPAddress)
  j["rgubIPAddress_text"] = Dotted(record.rgubIPAddress);
  ULMARA_HEX(rgubSubnetMask)
  ULMARA_HEX(rgubGateway)
  ULMARA_HEX(rgubMACAddress)
  j["pcHostname"] = DeviceText(record.pcHostname);
  ULMARA_COPY(bDHCP)
  ULMARA_COPY(udwFirmwareVersionHighLowSub)
  j["udwFirmwareVersionHighLowSub_text"] = FirmwareVersionText(record.udwFirmwareVersionHighLowSub);
  ULMARA_COPY(udwFirmwareVersionBuild)
  j["enConnectable"] = NameOf(record.enConnectable);
  return j;
}

std::string FoundNodeText(const tFoundNode& node) {
  return "FoundNode " + Dotted(node.rgubIPAddress) + " mac=" + ColonHex(node.rgubMACAddress) +
         " host=" + EscapeControls(DeviceText(node.pcHostname)) + " firmware=" + FirmwareVersionText(node.udwFirmwareVersionHighLowSub) +
         " build " + std::to_string(node.udwFirmwareVersionBuild) + " DHCP=" + (node.bDHCP ? "yes" : "no") + " " +
         NameOf(node.enConnectable);
}

#undef ULMARA_COPY
#undef ULMARA_ADDRESS
#undef ULMARA_HEX
#undef ULMARA_WIDE

}  // namespace ulmara_cli
