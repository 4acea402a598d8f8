// Native event and list records handed to the port's handlers. Everything a
// handler receives by pointer is borrowed: valid only during the call.
// Threads: filled and read on the port's receive thread only.
#pragma once

#include <cstdint>

#include "ulmara/types.hpp"

namespace Ulmara::Native {

/// One ranging measurement (event 0xD000), every field set before the handler runs.
struct tRangingData {
  uint32_t udwMessageFormat;
  uint8_t rgubAnchorID[8];
  uint8_t rgubTagID[8];
  uint32_t udwTimeOfFlight;
  uint32_t udwRangingID;
  uint32_t udwDateTime;
  uint16_t uwBatteryVoltage;
  uint32_t udwFirmwareVersion;
  uint8_t rgubSynchronisedAnchorID[8];
  uint64_t ulwTimeOfArrival;
  int16_t swReceiveSignalPower;
  int16_t swDW1000ADirectPathQIRatio;
  int8_t sbDW1000ASHRPhase;
  int16_t swDW1000BDirectPathQIRatio;
  int8_t sbDW1000BSHRPhase;
  uint16_t uwDW1000ADW1000BDistance;
  uint8_t ubAntennaType;
};

struct tTAVORIN_SimpleRangingInitiation {
  uint16_t uwPollDelay;
  uint8_t ubBlinkRepetitions;
  uint8_t ubRangeRepetitions;
};
struct tTAVORIN_PollWithDataChannelMode {
  uint8_t ubChannelModeIndex;
};
struct tTAVORIN_SimpleResponse {
  uint8_t ubActivityID;
  uint16_t uwActivityParameter;
};
struct tTAVORIN_StartDataLink {
  uint8_t ubChannelModeIndex;
};
/// A final message holds at most this many anchor timestamps.
inline constexpr unsigned kMaxFinalAnchors = 10;
struct tFinalMessageEmbeddedNodesChannelModeIndex {
  uint32_t udwLocalisationCounter;
  uint32_t udwPollTxTimestamp;
  uint32_t udwFinalTxTimestamp;
  uint8_t ubAnchorCount;
  uint32_t rgudwResponseRxAnchorTimestamp[kMaxFinalAnchors];
  uint8_t ubChannelModeIndex;
};
struct tFinalMessageEmbeddedNodes {
  uint32_t udwLocalisationCounter;
  uint32_t udwPollTxTimestamp;
  uint32_t udwFinalTxTimestamp;
  uint8_t ubAnchorCount;
  uint32_t rgudwResponseRxAnchorTimestamp[kMaxFinalAnchors];
};
struct tBlink {
  uint8_t ubRepetitionCounter;
  uint16_t uwBatteryIdleVoltageTag;
  uint16_t uwBatteryLoadVoltageTag;
  uint8_t ubBatteryCapacityTag;
  uint32_t udwFirmwareVersionTag;
  uint8_t ubBuildnumberLOW;
  uint32_t udwLocalisationCounter;
  int16_t swAccelerationSensorX;
  int16_t swAccelerationSensorY;
  int16_t swAccelerationSensorZ;
};

/// The decoded message body; every member overlays the others from byte 0.
/// Readers that want another member than the one written copy the bytes
/// (memcpy) rather than read an inactive member.
union tSnifferMessage {
  union {
    tTAVORIN_SimpleRangingInitiation stTAVORIN_SimpleRangingInitiation;
  } stRangeInit;
  union {
    tTAVORIN_PollWithDataChannelMode stTAVORIN_PollWithDataChannelMode;
  } stPoll;
  union {
    tTAVORIN_SimpleResponse stTAVORIN_SimpleResponse;
    tTAVORIN_StartDataLink stTAVORIN_StartDataLink;
  } stResponse;
  union {
    tFinalMessageEmbeddedNodesChannelModeIndex stTAVORIN_SimpleFinalUpdateChannel;
    tFinalMessageEmbeddedNodes stTAVORIN_SimpleFinal;
  } stFinal;
  tBlink stBlink;
};

/// One sniffed UWB frame (event 0xD100). Pointers point into the event payload.
struct tSnifferDataUWB {
  uint16_t uwIEEEFrameLength;
  const uint8_t* pubIEEEFrame;
  tFrameId enFrameId;
  uint8_t ubSequenceNumber;
  uint16_t uwSourcePanID;
  uint16_t uwDestinationPanID;
  uint64_t ulwDateTime;
  int16_t swReceiveSignalPower;
  uint64_t ulwDestinationAddress;
  uint64_t ulwSourceAddress;
  uint32_t enDataFunction;
  const uint8_t* pubAdditionalData;
  uint32_t udwAdditionalDataLength;
  tSnifferMessage unMessage;
};

/// One node of the backbone node-state list; nodes are allocated one by one
/// and linked in the order of the answer.
struct stBackboneNodes {
  tMAC64 stMAC64;
  tBackboneNodeState enBackboneNodeState;
  stBackboneNodes* pstNext;
};

/// A device found by discovery (answer 0x8064).
struct tFoundNode {
  uint8_t rgubIPAddress[4];
  uint8_t rgubSubnetMask[4];
  uint8_t rgubGateway[4];
  uint8_t rgubMACAddress[6];
  char* pcHostname;
  uint32_t udwFirmwareVersionHighLowSub;
  uint32_t udwFirmwareVersionBuild;
  uint8_t bDHCP;
  tConnectable enConnectable;
};

using tEventHandlerPortClosed = void (*)(void* pRTLS, void* pTag);
using tEventHandlerRangingData = void (*)(tRangingData* pstRangingData, void* pRTLS, void* pTag);
using tEventHandlerSnifferDataUWB = void (*)(tTVLResultFlag enTVLResultFlag, const uint8_t* pubSnifferDataUWB,
                                             uint32_t udwSnifferDataUWBLength, tSnifferDataUWB* pstSnifferDataUWB,
                                             void* pRTLS, void* pTag);
using tEventHandlerSnifferDataBB = void (*)(tTVLResultFlag enTVLResultFlag, const uint8_t* pubSnifferDataBB,
                                            uint32_t udwSnifferDataBBLength, void* pRTLS, void* pTag);
using tResultHandlerGetNetworkInformationBC = void (*)(tTVLResultFlag enTVLResultFlag, const tFoundNode* pstFoundNode,
                                                       void* pRTLS, void* pTag);
using tResultHandlerCustomCommand = void (*)(uint16_t ubResultCommandId, const uint8_t* pubData, uint16_t uwDataLength,
                                             void* pRTLS, const tRelay* pstRelay, void* pTag);

}  // namespace Ulmara::Native
