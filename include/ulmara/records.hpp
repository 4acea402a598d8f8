// Public records handed to callbacks: a found device, a ranging measurement
// and a sniffed UWB frame. Each callback gets fresh objects it may keep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ulmara/types.hpp"

namespace Ulmara {

/// A device that answered the discovery broadcast.
struct tFoundNode {
  std::vector<uint8_t> rgubIPAddress;   // 4 bytes, first octet first
  std::vector<uint8_t> rgubSubnetMask;  // 4 bytes
  std::vector<uint8_t> rgubGateway;     // 4 bytes
  std::vector<uint8_t> rgubMACAddress;  // 6 bytes, as received
  std::string pcHostname;               // empty when the device sent none
  uint8_t bDHCP = 0;                    // 0xFF when the device reported DHCP
  uint32_t udwFirmwareVersionHighLowSub = 0;
  uint32_t udwFirmwareVersionBuild = 0;
  tConnectable enConnectable = C_Unknown;
};

/// One ranging measurement; which fields a message format fills depends on
/// udwMessageFormat (0: time of flight, 1: time of arrival, 2: phase data).
struct tRangingData {
  uint32_t udwMessageFormat = 0;
  std::vector<uint8_t> rgubAnchorID;  // 8 bytes
  std::vector<uint8_t> rgubTagID;     // 8 bytes
  uint32_t udwTimeOfFlight = 0;
  uint32_t udwRangingID = 0;
  uint32_t udwDateTime = 0;
  uint16_t uwBatteryVoltage = 0;
  uint32_t udwFirmwareVersion = 0;
  std::vector<uint8_t> rgubSynchronisedAnchorID;  // 8 bytes, zero unless format 1
  uint64_t ulwTimeOfArrival = 0;
  int16_t swReceiveSignalPower = 0;
  int16_t swDW1000ADirectPathQIRatio = 0;
  int8_t sbDW1000ASHRPhase = 0;
  int16_t swDW1000BDirectPathQIRatio = 0;
  int8_t sbDW1000BSHRPhase = 0;
  uint16_t uwDW1000ADW1000BDistance = 0;
  uint8_t ubAntennaType = 0;
};

/// One sniffed IEEE 802.15.4 frame with its decoded ranging message. Only the
/// nested record that matches the frame is meaningful: stBlink for a blink,
/// for a data frame the one named by enDataFunction; the others hold the same
/// message bytes read another way.
struct tSnifferDataUWB {
  struct tTAVORIN_SimpleRangingInitiation {
    uint16_t uwPollDelay = 0;
    uint8_t ubBlinkRepetitions = 0;
    uint8_t ubRangeRepetitions = 0;
  };
  struct tRangeInit {
    tTAVORIN_SimpleRangingInitiation stTAVORIN_SimpleRangingInitiation;
  };
  struct tTAVORIN_PollWithDataChannelMode {
    uint8_t ubChannelModeIndex = 0;
  };
  struct tPoll {
    tTAVORIN_PollWithDataChannelMode stTAVORIN_PollWithDataChannelMode;
  };
  struct tTAVORIN_SimpleResponse {
    uint8_t ubActivityID = 0;
    uint16_t uwActivityParameter = 0;
  };
  struct tTAVORIN_StartDataLink {
    uint8_t ubChannelModeIndex = 0;
  };
  struct tResponse {
    tTAVORIN_SimpleResponse stTAVORIN_SimpleResponse;
    tTAVORIN_StartDataLink stTAVORIN_StartDataLink;
  };
  struct tFinalMessageEmbeddedNodesChannelModeIndex {
    uint32_t udwLocalisationCounter = 0;
    uint32_t udwPollTxTimestamp = 0;
    uint32_t udwFinalTxTimestamp = 0;
    uint8_t ubAnchorCount = 0;
    std::vector<uint32_t> rgudwResponseRxAnchorTimestamp;
    uint8_t ubChannelModeIndex = 0;
  };
  struct tFinalMessageEmbeddedNodes {
    uint32_t udwLocalisationCounter = 0;
    uint32_t udwPollTxTimestamp = 0;
    uint32_t udwFinalTxTimestamp = 0;
    uint8_t ubAnchorCount = 0;
    std::vector<uint32_t> rgudwResponseRxAnchorTimestamp;
  };
  struct tISOTagCapabilitiesResponse {
    uint32_t udwTagCapabilities = 0;
  };
  struct tISORangingTagFinalResponseWithEmbeddedTxTime {
    uint32_t udwPollTxTimestamp = 0;
    uint32_t udwResponseRxTimestamp = 0;
    uint32_t udwFinalTxTimestamp = 0;
  };
  struct tFinal {
    tFinalMessageEmbeddedNodesChannelModeIndex stTAVORIN_SimpleFinalUpdateChannel;
    tFinalMessageEmbeddedNodes stTAVORIN_SimpleFinal;
    tISOTagCapabilitiesResponse stISOTagCapabilitiesResponse;
    tISORangingTagFinalResponseWithEmbeddedTxTime stISORangingTagFinalResponseWithEmbeddedTxTime;
  };
  struct tSetRangeConfiguration {
    std::vector<uint8_t> rgubRangeConfiguration;
  };
  struct tConfig {
    tSetRangeConfiguration stSetRangeConfiguration;
  };
  struct tISOSetTagConfigurationResponse {
    std::vector<uint8_t> rgubTagConfiguration;
  };
  struct tISORangingTagTxTimestampReportOfFinalResponseMessage {
    uint32_t udwFinalTxTime = 0;
  };
  struct tSoftwareUpdate {
    tISOSetTagConfigurationResponse stISOSetTagConfigurationResponse;
    tISORangingTagTxTimestampReportOfFinalResponseMessage stISORangingTagTxTimestampReportOfFinalResponseMessage;
  };
  struct tBlink {
    uint8_t ubRepetitionCounter = 0;
    uint16_t uwBatteryIdleVoltageTag = 0;
    uint16_t uwBatteryLoadVoltageTag = 0;
    uint8_t ubBatteryCapacityTag = 0;
    uint32_t udwFirmwareVersionTag = 0;
    uint8_t ubBuildnumberLOW = 0;
    uint32_t udwLocalisationCounter = 0;
    int16_t swAccelerationSensorX = 0;
    int16_t swAccelerationSensorY = 0;
    int16_t swAccelerationSensorZ = 0;
  };

  std::vector<uint8_t> rgubIEEEFrame;  // empty when the event carried no frame
  tFrameId enFrameId = IEEE_BEACON_FRAME;
  uint8_t ubSequenceNumber = 0;
  uint16_t uwSourcePanID = 0;
  uint16_t uwDestinationPanID = 0;
  uint64_t ulwDateTime = 0;
  int16_t swReceiveSignalPower = 0;
  uint64_t ulwDestinationAddress = 0;
  uint64_t ulwSourceAddress = 0;
  tDataFunction enDataFunction = TAVORIN_SimpleRangingInitiation;
  std::vector<uint8_t> rgubAdditionalData;  // empty when absent
  tRangeInit stRangeInit;
  tPoll stPoll;
  tResponse stResponse;
  tFinal stFinal;
  tConfig stConfig;
  tSoftwareUpdate stSoftwareUpdate;
  tBlink stBlink;
};

}  // namespace Ulmara
