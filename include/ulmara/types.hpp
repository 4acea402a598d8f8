// Ulmara public vocabulary: enumerations, device addresses, relay triples and
// connection parameters. Shared by the public API and the native port layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ulmara/export.hpp"

namespace Ulmara {

/// Synchronous result of every public call: was the command handed over and sent?
enum tTVLErrorCode : uint8_t {
  TVLEC_NoError = 0,
  TVLEC_NotInitialized = 1,
  TVLEC_NoValidHandle = 2,
  TVLEC_CommunicationError = 3,
  TVLEC_NoMemory = 4,
  TVLEC_WrongParameters = 5,
  TVLEC_CommandError = 6,
};

/// The device's verdict carried by every answer and sniffer event.
enum tTVLResultFlag : uint8_t {
  TVLRF_NoError = 0,
  TVLRF_NoData = 1,
  TVLRF_Busy = 2,
  TVLRF_WrongCommandFunctionMode = 3,
  TVLRF_ParameterError = 4,
  TVLRF_SequenceError = 5,
  TVLRF_NonSpecific = 6,
  TVLRF_WrongFirmwareImage = 7,
  TVLRF_RebootNeededFirst = 8,
  TVLRF_WrongConnectionInfo = 9,
  TVLRF_OutOfMemory = 10,
  TVLRF_RxError = 11,
  TVLRF_SpiError = 12,
};

/// UWB channel mode; mode n has the value n - 1. 32-bit in the public API,
/// one byte on the wire.
enum tChannelMode : int32_t {
  CM_ChannelMode1 = 0,
  CM_ChannelMode2 = 1,
  CM_ChannelMode3 = 2,
  CM_ChannelMode4 = 3,
  CM_ChannelMode5 = 4,
  CM_ChannelMode6 = 5,
  CM_ChannelMode7 = 6,
  CM_ChannelMode8 = 7,
};

/// Which temperature sensor GetTemperature reads.
enum tTemperatureSensor : uint8_t {
  TS_DW1000A = 0,
  TS_DW1000B = 1,
  TS_CONTROLLER = 2,
  TS_NFC = 3,
  TS_UHF = 4,
  TS_ACC = 5,
};

/// Whether a found device is reachable directly (its network is attached to this host).
enum tConnectable : int32_t { C_Unknown = 0, C_Yes = 1, C_No = 2 };

/// Which member of tCommunicationConfig is used.
enum tConnectionType : int32_t { CT_Ethernet = 0, CT_Serial = 1 };

/// Function code of a sniffed UWB ranging message (first MAC payload byte of a data frame).
enum tDataFunction : uint16_t {
  TAVORIN_SimpleRangingInitiation = 0x00,
  TAVORIN_SimplePoll = 0x01,
  TAVORIN_SimpleResponse = 0x02,
  TAVORIN_SimpleFinalUpdateChannel = 0x03,
  TAVORIN_NodeTimeSynchronization = 0x05,
  DF_TVLProtocol = 0x07,
  TAVORIN_PollWithDataChannelMode = 0x09,
  TAVORIN_StartDataLink = 0x0A,
  TAVORIN_SimpleFinal = 0x0B,
  DF_RangingData = 0x0F,
  ISO_ActivityControl = 0x10,
  ISO_ReadTagCapabilities = 0x12,
  ISO_ReadTagCapabilitiesResponse = 0x13,
  ISO_ReadTagConfiguration = 0x14,
  ISO_ReadTagConfigurationResponse = 0x15,
  ISO_SetTagConfiguration = 0x16,
  ISO_SetTagConfigurationResponse = 0x17,
  ISO_SetTagConfigurationError = 0x19,
  ISO_RangingInitiation = 0x20,
  ISO_RangingPoll = 0x21,
  ISO_RangingFinalwithTxTimestamp = 0x23,
  ISO_RangingFinalnoTxTimestamp = 0x25,
  ISO_FinalTxTimestampReport = 0x27,
  DECAWAVE1_Final = 0x29,
  DECAWAVE2_Response = 0x50,
  DECAWAVE2_Poll = 0x61,
  DECAWAVE2_Final = 0x69,
};

/// IEEE 802.15.4 frame type of a sniffed UWB frame (bits 0-2 of the first byte).
enum tFrameId : uint8_t {
  IEEE_BEACON_FRAME = 0,
  IEEE_DATA_FRAME = 1,
  IEEE_ACK_FRAME = 2,
  IEEE_MACCOMMAND_FRAME = 3,
  IEEE_RESERVED1 = 4,
  BLINK_FRAME = 5,
  IEEE_RESERVED2 = 6,
  IEEE_RESERVED3 = 7,
};

/// Which of the device's two UWB radios.
enum tDW1000Number : uint8_t { DWN_DW1000A = 0, DWN_DW1000B = 1 };

/// The part a UWB radio plays in ranging.
enum tRangingRole : uint8_t { RR_Anchor = 0, RR_Tag = 1, RR_Listener = 2, RR_DirectMode = 3 };

/// The part the AT86 radio plays in the backbone.
enum tBackboneRole : uint8_t { BR_Gateway = 0, BR_Node = 1, BR_Listener = 2, BR_DirectMode = 3 };

/// What the signal LED shows.
enum tLEDOutputFunction : uint8_t { LEDOF_Off = 0, LEDOF_On = 1, LEDOF_Auto = 2 };

/// The state of a backbone node as its gateway reports it.
enum tBackboneNodeState : uint8_t {
  BNS_UnassociatedUnreachable = 0,
  BNS_AssociatedReachable = 1,
  BNS_AssociatedChecking = 2,
  BNS_AssociatedUnreachable = 3,
};

/// A battery level whose voltage threshold is read or set.
enum tVoltageLevel : uint8_t { VL_Empty = 0, VL_Warning = 1, VL_Full = 2 };

/// A 64-bit device address: always exactly 8 bytes, byte 0 first everywhere
/// (memory, frame payloads, relay headers, text form). Its layout is the
/// native 8-byte form, so tables of tMAC64 go on the wire as they stand.
/// Final: nothing derives from it, so an equal tMAC64 is always of exactly this type.
class ULMARA_API tMAC64 final {
 public:
  static constexpr uint8_t MAC64LENGTH = 8;  ///< the number of bytes of every address

  /// Eight zero bytes.
  tMAC64() = default;
  /**
   * @brief Copies exactly 8 bytes.
   * @param rgubMAC64 the address bytes, byte 0 first
   * @throws std::invalid_argument "rgubMAC64 must be 8 bytes" for any other length
   */
  tMAC64(std::span<const uint8_t> rgubMAC64);
  /**
   * @brief Copies another address.
   * @param other the address to copy
   * @throws std::invalid_argument "rgubMAC64 must be 8 bytes" when other is null
   */
  explicit tMAC64(const tMAC64* other);
  tMAC64(const tMAC64&) = default;             ///< Copies the 8 bytes.
  /// @brief Copies the 8 bytes.
  /// @return this address
  tMAC64& operator=(const tMAC64&) = default;

  /// @brief The stored array itself: writing through it changes the address.
  /// @return the 8 address bytes
  std::array<uint8_t, 8>& rgubMAC64() { return _rgubMAC64; }
  /// @brief The stored array itself.
  /// @return the 8 address bytes
  const std::array<uint8_t, 8>& rgubMAC64() const { return _rgubMAC64; }

  /**
   * @brief The 8 bytes as upper-case hex pairs, first to last.
   * @param sDelimiter put between consecutive pairs; absent acts as empty
   * @return for example "00:11:22:33:44:55:66:77" with ":"
   */
  std::string ToString(std::optional<std::string_view> sDelimiter) const;
  /// @brief The 8 bytes as 16 upper-case hex digits.
  /// @return for example "0011223344556677"
  std::string ToString() const { return ToString(std::nullopt); }

  /**
   * @brief Compares with an address that may be absent.
   * @param other the address to compare with, or null
   * @return true when other is present and holds the same 8 bytes
   */
  bool Equals(const tMAC64* other) const { return other != nullptr && other->_rgubMAC64 == _rgubMAC64; }
  /**
   * @brief Compares the 8 bytes.
   * @param other the address to compare with
   * @return true when both hold the same 8 bytes
   */
  bool Equals(const tMAC64& other) const { return other._rgubMAC64 == _rgubMAC64; }
  /// True when both hold the same 8 bytes.
  friend bool operator==(const tMAC64& a, const tMAC64& b) { return a._rgubMAC64 == b._rgubMAC64; }

 private:
  std::array<uint8_t, 8> _rgubMAC64{};
};

/// The routing triple of a relayed command or answer. In memory: source,
/// relay, destination (24 bytes); in a frame header the order is reversed.
struct ULMARA_API tRelay {
  tMAC64 stSourceAddress;       ///< address of the originator
  tMAC64 stRelayAddress;        ///< address of the node that relays
  tMAC64 stDestinationAddress;  ///< address of the final device

  tRelay() = default;  ///< Three all-zero addresses.
  /**
   * @brief Copies each address; a null pointer gives the all-zero address.
   * @param pstSourceAddress address of the originator, or null
   * @param pstRelayAddress address of the node that relays, or null
   * @param pstDestinationAddress address of the final device, or null
   */
  tRelay(const tMAC64* pstSourceAddress, const tMAC64* pstRelayAddress, const tMAC64* pstDestinationAddress);
  /// True when all three addresses are equal.
  friend bool operator==(const tRelay&, const tRelay&) = default;
};

static_assert(sizeof(tMAC64) == 8, "tMAC64 must keep the native 8-byte layout");
static_assert(sizeof(tRelay) == 24, "tRelay must keep the native 24-byte layout");

/// TCP parameters of a connection.
struct tEthernet {
  /// Host name or address (IPv4, IPv6, "[v6]:port" forms), at most 255 characters; absent by default.
  std::optional<std::string> sIPAddress;
  /// TCP port; 0 means 4010 (ConnectNodeEx writes 4010 back).
  uint16_t uwPort = 0;
  /// Longest wait for the TCP connection to be made, in milliseconds; 0 = as long as the
  /// system waits (the behaviour of a plain blocking connect).
  uint32_t udwConnectTimeoutMs = 0;
};

/// Serial-line parameters of a connection.
struct tSerial {
  /// COM port number n; opens /dev/ttyS<n-1> unless sDevicePath is set.
  uint8_t ubPort = 0;
  /// A device path opened as it stands (/dev/ttyUSB0, a pseudo-terminal); empty = use ubPort.
  std::string sDevicePath;
  /// true: the port closes and raises the port-closed event when the line goes away (hang-up,
  /// EIO of an unplugged USB adapter). false (default): the port never closes by itself.
  bool bCloseOnLineLoss = false;
};

/// How to reach a device: ConnectNode and ConnectNodeEx take it.
struct tCommunicationConfig {
  tConnectionType enConnectionType = CT_Ethernet;  ///< which of the two members below is used
  tEthernet stEthernet;                            ///< TCP parameters
  tSerial stSerial;                                ///< serial parameters
  /// Longest time one command may take to be written, in milliseconds; 0 = no limit of its
  /// own (TCP waits while the peer reads; serial keeps its 10 s write limit). A send that runs
  /// out closes the port, since the stream would hold half a frame, and answers not sent.
  uint32_t udwSendTimeoutMs = 0;
};

/// One entry of a backbone node state list.
struct tBackboneNodes {
  tMAC64 stMAC64;                                                         ///< the node's address
  tBackboneNodeState enBackboneNodeState = BNS_UnassociatedUnreachable;  ///< its state as the device reports it
};

}  // namespace Ulmara
