// Public records handed to callbacks: a found device, a ranging measurement
// and a sniffed UWB frame. A callback gets its record by reference, valid
// only until the callback returns: the ranging and sniffer records are
// refilled in place for the next event, arrays included, so a kept reference,
// pointer or data() of an array reads the next event's values (or freed
// memory). Copy what you keep: the record itself, or the fields you need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ulmara/types.hpp"

namespace Ulmara {

/// A device that answered the discovery broadcast.
struct tFoundNode {
  std::vector<uint8_t> rgubIPAddress;         ///< IPv4 address, 4 bytes, first octet first
  std::vector<uint8_t> rgubSubnetMask;        ///< IPv4 subnet mask, 4 bytes
  std::vector<uint8_t> rgubGateway;           ///< IPv4 default gateway, 4 bytes
  std::vector<uint8_t> rgubMACAddress;        ///< Ethernet MAC address, 6 bytes, as received
  std::string pcHostname;                     ///< host name; empty when the device sent none
  uint8_t bDHCP = 0;                          ///< 0xFF when the device reported DHCP, else 0x00
  uint32_t udwFirmwareVersionHighLowSub = 0;  ///< firmware version: high, low and sub numbers packed
  uint32_t udwFirmwareVersionBuild = 0;       ///< firmware build number
  /// C_Yes when the answer's network is directly attached, C_Unknown through a gateway, C_No without a route.
  tConnectable enConnectable = C_Unknown;

  /// What Device::Open takes to reach the device: "10.0.0.7:4010" (an answer
  /// names no port: devices listen on 4010); empty when the answer held no address.
  /// @return the target text.
  std::string Target() const {
    if (rgubIPAddress.size() != 4 || (rgubIPAddress[0] | rgubIPAddress[1] | rgubIPAddress[2] | rgubIPAddress[3]) == 0)
      return {};
    std::string text;
    for (uint8_t b : rgubIPAddress) text += (text.empty() ? "" : ".") + std::to_string(b);
    return text + ":4010";
  }
};

/// One ranging measurement; which fields a message format fills depends on
/// udwMessageFormat (0: time of flight, 1: time of arrival, 2: phase data).
struct tRangingData {
  uint32_t udwMessageFormat = 0;                  ///< message format: 0, 1 or 2
  std::vector<uint8_t> rgubAnchorID;              ///< the anchor's 8-byte address, byte 0 first
  std::vector<uint8_t> rgubTagID;                 ///< the tag's 8-byte address, byte 0 first
  uint32_t udwTimeOfFlight = 0;                   ///< time of flight (format 0) [device units]
  uint32_t udwRangingID = 0;                      ///< ranging id
  uint32_t udwDateTime = 0;                       ///< date and time of the measurement [device units]
  uint16_t uwBatteryVoltage = 0;                  ///< tag battery voltage; 0 when format 0 left it out [device units]
  uint32_t udwFirmwareVersion = 0;                ///< tag firmware version; 0 when format 0 left it out
  std::vector<uint8_t> rgubSynchronisedAnchorID;  ///< 8-byte address of the synchronised anchor; zero unless format 1
  uint64_t ulwTimeOfArrival = 0;                  ///< time of arrival (format 1) [device units]
  int16_t swReceiveSignalPower = 0;               ///< receive signal power (formats 1, 2) [device units]
  int16_t swDW1000ADirectPathQIRatio = 0;         ///< radio A direct-path quality ratio (format 2)
  int8_t sbDW1000ASHRPhase = 0;                   ///< radio A SHR phase (format 2) [device units]
  int16_t swDW1000BDirectPathQIRatio = 0;         ///< radio B direct-path quality ratio (format 2)
  int8_t sbDW1000BSHRPhase = 0;                   ///< radio B SHR phase (format 2) [device units]
  uint16_t uwDW1000ADW1000BDistance = 0;          ///< distance between radios A and B (format 2) [device units]
  uint8_t ubAntennaType = 0;                      ///< antenna type (format 2); 0 when left out
};

/// One sniffed IEEE 802.15.4 frame with its decoded ranging message. Only the
/// nested record that matches the frame is meaningful: stBlink for a blink,
/// for a data frame the one named by enDataFunction; the others hold the same
/// message bytes read another way.
struct tSnifferDataUWB {
  /// A simple ranging initiation.
  struct tTAVORIN_SimpleRangingInitiation {
    uint16_t uwPollDelay = 0;        ///< delay before the poll [device units]
    uint8_t ubBlinkRepetitions = 0;  ///< number of blink repetitions
    uint8_t ubRangeRepetitions = 0;  ///< number of range repetitions
  };
  /// Range initiation messages.
  struct tRangeInit {
    tTAVORIN_SimpleRangingInitiation stTAVORIN_SimpleRangingInitiation;  ///< a simple ranging initiation
  };
  /// A poll that names a data channel mode.
  struct tTAVORIN_PollWithDataChannelMode {
    uint8_t ubChannelModeIndex = 0;  ///< the channel mode's index
  };
  /// Poll messages.
  struct tPoll {
    tTAVORIN_PollWithDataChannelMode stTAVORIN_PollWithDataChannelMode;  ///< a poll with data channel mode
  };
  /// A simple response.
  struct tTAVORIN_SimpleResponse {
    uint8_t ubActivityID = 0;          ///< activity id
    uint16_t uwActivityParameter = 0;  ///< parameter of the activity
  };
  /// The start of a data link.
  struct tTAVORIN_StartDataLink {
    uint8_t ubChannelModeIndex = 0;  ///< the channel mode's index
  };
  /// Response messages.
  struct tResponse {
    tTAVORIN_SimpleResponse stTAVORIN_SimpleResponse;  ///< a simple response
    tTAVORIN_StartDataLink stTAVORIN_StartDataLink;    ///< the same bytes as a data-link start
  };
  /// A final message with the anchors' timestamps and a channel mode.
  struct tFinalMessageEmbeddedNodesChannelModeIndex {
    uint32_t udwLocalisationCounter = 0;                    ///< localisation counter
    uint32_t udwPollTxTimestamp = 0;                        ///< when the poll was sent [device units]
    uint32_t udwFinalTxTimestamp = 0;                       ///< when the final was sent [device units]
    uint8_t ubAnchorCount = 0;                              ///< number of anchors, as the message says
    std::vector<uint32_t> rgudwResponseRxAnchorTimestamp;  ///< when each anchor's response came (at most 10)
    uint8_t ubChannelModeIndex = 0;                         ///< the channel mode's index
  };
  /// A final message with the anchors' timestamps.
  struct tFinalMessageEmbeddedNodes {
    uint32_t udwLocalisationCounter = 0;                    ///< localisation counter
    uint32_t udwPollTxTimestamp = 0;                        ///< when the poll was sent [device units]
    uint32_t udwFinalTxTimestamp = 0;                       ///< when the final was sent [device units]
    uint8_t ubAnchorCount = 0;                              ///< number of anchors, as the message says
    std::vector<uint32_t> rgudwResponseRxAnchorTimestamp;  ///< when each anchor's response came (at most 10)
  };
  /// A tag's capabilities.
  struct tISOTagCapabilitiesResponse {
    uint32_t udwTagCapabilities = 0;  ///< capability bits of the tag
  };
  /// A ranging final with the transmit time embedded.
  struct tISORangingTagFinalResponseWithEmbeddedTxTime {
    uint32_t udwPollTxTimestamp = 0;      ///< when the poll was sent [device units]
    uint32_t udwResponseRxTimestamp = 0;  ///< when the response came [device units]
    uint32_t udwFinalTxTimestamp = 0;     ///< when the final was sent [device units]
  };
  /// Final messages: the same bytes read as each kind of final.
  struct tFinal {
    tFinalMessageEmbeddedNodesChannelModeIndex stTAVORIN_SimpleFinalUpdateChannel;  ///< a final with channel mode
    tFinalMessageEmbeddedNodes stTAVORIN_SimpleFinal;                               ///< a simple final
    tISOTagCapabilitiesResponse stISOTagCapabilitiesResponse;                       ///< a tag capabilities answer
    /// a ranging final with embedded transmit time
    tISORangingTagFinalResponseWithEmbeddedTxTime stISORangingTagFinalResponseWithEmbeddedTxTime;
  };
  /// A range configuration sent over the air.
  struct tSetRangeConfiguration {
    std::vector<uint8_t> rgubRangeConfiguration;  ///< the configuration bytes
  };
  /// Configuration messages.
  struct tConfig {
    tSetRangeConfiguration stSetRangeConfiguration;  ///< a range configuration
  };
  /// The answer to a tag configuration.
  struct tISOSetTagConfigurationResponse {
    std::vector<uint8_t> rgubTagConfiguration;  ///< the configuration bytes
  };
  /// A report of the final's transmit time.
  struct tISORangingTagTxTimestampReportOfFinalResponseMessage {
    uint32_t udwFinalTxTime = 0;  ///< when the final was sent [device units]
  };
  /// Software update and tag configuration messages.
  struct tSoftwareUpdate {
    tISOSetTagConfigurationResponse stISOSetTagConfigurationResponse;  ///< a tag configuration answer
    /// a transmit-time report of the final
    tISORangingTagTxTimestampReportOfFinalResponseMessage stISORangingTagTxTimestampReportOfFinalResponseMessage;
  };
  /// A tag's blink.
  struct tBlink {
    uint8_t ubRepetitionCounter = 0;       ///< repetition counter of the blink
    uint16_t uwBatteryIdleVoltageTag = 0;  ///< battery voltage at rest [device units]
    uint16_t uwBatteryLoadVoltageTag = 0;  ///< battery voltage under load [device units]
    uint8_t ubBatteryCapacityTag = 0;      ///< battery capacity [device units]
    uint32_t udwFirmwareVersionTag = 0;    ///< the tag's firmware version
    uint8_t ubBuildnumberLOW = 0;          ///< low byte of the tag's firmware build
    uint32_t udwLocalisationCounter = 0;   ///< localisation counter
    int16_t swAccelerationSensorX = 0;     ///< acceleration along X [device units]
    int16_t swAccelerationSensorY = 0;     ///< acceleration along Y [device units]
    int16_t swAccelerationSensorZ = 0;     ///< acceleration along Z [device units]
  };

  std::vector<uint8_t> rgubIEEEFrame;  ///< the IEEE 802.15.4 frame with its checksum; empty when none came
  tFrameId enFrameId = IEEE_BEACON_FRAME;  ///< frame type, bits 0-2 of the first frame byte
  uint8_t ubSequenceNumber = 0;            ///< MAC sequence number
  uint16_t uwSourcePanID = 0;              ///< source PAN id; 0 when the frame has none
  uint16_t uwDestinationPanID = 0;         ///< destination PAN id; 0 when the frame has none
  uint64_t ulwDateTime = 0;                ///< 48-bit date/time stamp of the event; 0 when absent [device units]
  int16_t swReceiveSignalPower = 0;        ///< receive signal power; 0 when absent [device units]
  uint64_t ulwDestinationAddress = 0;      ///< destination address, first frame byte least significant; 0 when absent
  uint64_t ulwSourceAddress = 0;           ///< source address, first frame byte least significant; 0 when absent
  tDataFunction enDataFunction = TAVORIN_SimpleRangingInitiation;  ///< first MAC payload byte of a data frame, else 0
  std::vector<uint8_t> rgubAdditionalData;  ///< the event's additional data; empty when absent
  tRangeInit stRangeInit;                   ///< the message read as a range initiation
  tPoll stPoll;                             ///< the message read as a poll
  tResponse stResponse;                     ///< the message read as a response
  tFinal stFinal;                           ///< the message read as a final
  tConfig stConfig;                         ///< the message read as a configuration
  tSoftwareUpdate stSoftwareUpdate;         ///< the message read as a software update
  tBlink stBlink;                           ///< the blink of a blink frame
};

}  // namespace Ulmara
