// Ulmara: the public library object. One Ulmarion per device connection.
//
// A command call returns at once with a tTVLErrorCode that only says whether
// the command was sent; the device's answer arrives later, on the port's
// receive thread, in the callback installed with SetResultHandler<Command>.
// Answers are routed by their id alone: nothing matches an answer to a call.
//
// What each command sends and which callback answers it: commands_doc.hpp.
// Every command <Name>(args..., pstRelay) of include/ulmara/commands.def
// sends one frame (through the relay device named by pstRelay when given) and
// is answered through tDelegateResultHandler<Name>, whose arguments are
// (pRTLS, pstRelay, enTVLResultFlag, the values of the command's row).
// Exceptions: DW1000StartTxBlink is answered through the DW1000StartTx
// callback; OpenTransponderDataChannel through its Sync and ASync callbacks;
// CustomCommand through tDelegateResultHandlerCustomCommand, which carries the
// answer's id and data and no result flag.
//
// Threads: commands and setters may be called from any thread. Result and
// data-event callbacks run on the port's receive thread, one at a time; the
// port-closed callback on the thread that closes the port. No callback may
// disconnect, reconnect, dispose or destroy its own object, or stop the
// search it is called from. An exception thrown by a callback is caught and
// dropped at the library boundary (it cannot travel through the receive thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ulmara/detail/foreach.hpp"
#include "ulmara/detail/kinds.hpp"
#include "ulmara/records.hpp"
#include "ulmara/types.hpp"

namespace Ulmara {

class Ulmarion;

// ---- Result callback types, one per result adapter ----
#define ULMARA_PUB_OUT(K, n) , ::Ulmara::kinds::K::Pub n
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)                                                  \
  using tDelegateResultHandler##Slot = std::function<void(Ulmarion * pRTLS, std::optional<tRelay> pstRelay, \
                                                          tTVLResultFlag enTVLResultFlag ULMARA_FIELDS(ULMARA_PUB_OUT, Rsp))>;
#include "ulmara/commands.def"
#undef ULMARA_PUB_OUT

/// The answer to CustomCommand, and every frame whose id no command owns.
using tDelegateResultHandlerCustomCommand = std::function<void(
    Ulmarion* pRTLS, std::optional<tRelay> pstRelay, uint16_t ubResultCommandId, std::vector<uint8_t> rgubData)>;

// ---- Event callback types ----
using tDelegateEventHandlerPortClosed = std::function<void(Ulmarion* pRTLS)>;
using tDelegateEventHandlerRangingData = std::function<void(Ulmarion* pRTLS, const tRangingData& pstRangingData)>;
/// rgubSnifferDataUWB is the whole event payload, its first byte the device's flag.
using tDelegateEventHandlerSnifferDataUWB =
    std::function<void(Ulmarion* pRTLS, tTVLResultFlag enTVLResultFlag, std::vector<uint8_t> rgubSnifferDataUWB,
                       const tSnifferDataUWB& pstSnifferDataUWB)>;
using tDelegateEventHandlerSnifferDataBB =
    std::function<void(Ulmarion* pRTLS, tTVLResultFlag enTVLResultFlag, std::vector<uint8_t> rgubSnifferDataBB)>;

/// A device found by the class-wide search.
using tDelegateResultHandlerFoundNode = std::function<void(const tFoundNode& pstFoundNode)>;

class Ulmarion {
 public:
  Ulmarion();
  /// Runs the cleanup of Dispose.
  ~Ulmarion();
  Ulmarion(const Ulmarion&) = delete;
  Ulmarion& operator=(const Ulmarion&) = delete;

  // ---- Connection ----
  /// ConnectNodeEx with the system error code thrown away.
  tTVLErrorCode ConnectNode(tCommunicationConfig* pstCommunicationConfig);
  /// Disconnects, then opens TCP or serial as the configuration says (absent: stays
  /// disconnected). A uwPort of 0 is written back as 4010. sdwError receives the
  /// system error code of a failed open (0 on success), and is untouched otherwise.
  /// TVLEC_WrongParameters: sIPAddress absent or over 255 characters (no port is kept);
  /// TVLEC_NotInitialized: the port could not be made or opened.
  tTVLErrorCode ConnectNodeEx(tCommunicationConfig* pstCommunicationConfig, int32_t& sdwError);
  /// Closes the port without raising the port-closed event. Always TVLEC_NoError.
  tTVLErrorCode DisconnectNode();
  /// Disconnects and releases the class-wide search and blink sender; safe twice.
  void Dispose();

  // ---- Commands: <Name>(arguments..., pstRelay) ----
  /// One member per row of ulmara/commands.def: sends the row's request frame
  /// (command id, then the arguments in row order; through the relay device
  /// when pstRelay is given) and is answered through the callback installed
  /// with SetResultHandler<Name>. Returns TVLEC_NotInitialized when not
  /// connected, TVLEC_WrongParameters when an argument is refused (nothing
  /// sent), TVLEC_NoMemory, TVLEC_CommandError when the port could not send,
  /// else TVLEC_NoError. Arguments that are refused: fixed-size byte arrays of
  /// another length, absent texts, an absent pstMAC64, data over 65535 bytes
  /// (CustomCommand, DW1000StartTx), more than 255 table entries
  /// (SetBackboneNodeTable). tChannelMode arguments go out as their low 8 bits.
  /// Departures: CustomCommand sends ubCommandId with rgubData as its payload
  /// and is answered through SetResultHandlerCustomCommand;
  /// OpenTransponderDataChannel sends the address before the radio number and
  /// is answered through its Sync and ASync callbacks; DW1000StartTxBlink sends
  /// DW1000StartTx with a built-in blink frame and is answered through the
  /// DW1000StartTx callback.
#define ULMARA_PUB_ARG(K, n) ::Ulmara::kinds::K::Arg n,
#define ULMARA_REQUEST(Name, CmdId, Req) \
  tTVLErrorCode Name(ULMARA_FIELDS(ULMARA_PUB_ARG, Req) const tRelay* pstRelay = nullptr);
#include "ulmara/commands.def"
#undef ULMARA_PUB_ARG

  // ---- Result callbacks: an empty function clears the slot ----
  /// SetResultHandler<Name> installs the callback that receives every answer
  /// to <Name>, whichever call caused it; it may be called at any time and
  /// survives reconnections. The callback runs on the port's receive thread.
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp) \
  void SetResultHandler##Name(tDelegateResultHandler##Name pResultHandler##Name);
#include "ulmara/commands.def"
  /// Both callbacks of OpenTransponderDataChannel at once: Sync receives the
  /// device's acknowledgement (answer 0x8033), ASync the transponder report (0xC033).
  void SetResultHandlerOpenTransponderDataChannel(
      tDelegateResultHandlerOpenTransponderDataChannelSync pResultHandlerOpenTransponderDataChannelSync,
      tDelegateResultHandlerOpenTransponderDataChannelASync pResultHandlerOpenTransponderDataChannelASync);
  /// Receives the answer to CustomCommand and every frame whose id no command owns.
  void SetResultHandlerCustomCommand(tDelegateResultHandlerCustomCommand pResultHandlerCustomCommand);

  // ---- Event callbacks: an empty function clears the slot ----
  /// The connection was lost (peer closed, send or receive failed); never raised
  /// by DisconnectNode, ConnectNodeEx or the release of the object. Runs on the
  /// thread that closed the port.
  void SetEventHandlerPortClosed(tDelegateEventHandlerPortClosed pEventHandlerPortClosed);
  /// Each ranging measurement the device pushes (event 0xD000).
  void SetEventHandlerRangingData(tDelegateEventHandlerRangingData pEventHandlerRangingData);
  /// Each sniffed UWB frame (event 0xD100), raw and decoded.
  void SetEventHandlerSnifferDataUWB(tDelegateEventHandlerSnifferDataUWB pEventHandlerSnifferDataUWB);
  /// Each sniffed backbone frame (event 0xD101), raw.
  void SetEventHandlerSnifferDataBB(tDelegateEventHandlerSnifferDataBB pEventHandlerSnifferDataBB);

  // ---- Class-wide: discovery, blink, version ----
  /// Broadcasts the discovery request on every local IPv4 interface (replacing a
  /// running search); each distinct answer reaches the found-node callback once.
  static tTVLErrorCode StartSearchNode();
  /// Ends the running search, if any. Always TVLEC_NoError.
  static tTVLErrorCode StopSearchNode();
  /// Installed before StartSearchNode; a callback set later reaches only the next search.
  static void SetResultHandlerFoundNode(tDelegateResultHandlerFoundNode pResultHandlerFoundNode);
  /// Asks the device with this 6-byte Ethernet MAC to blink ubBlinkCount times (broadcast).
  static tTVLErrorCode BlinkNode(std::span<const uint8_t> rgubMAC, uint8_t ubBlinkCount);
  /// The library's own version: 1, 0, 0, 2.
  static void GetLibraryVersion(uint16_t& uwHVer, uint16_t& uwLVer, uint16_t& uwSubVer, uint32_t& udwBuild);

  /// The facade's private state (port, semaphore, callback slots, adapters).
  struct tState;

 private:
  std::unique_ptr<tState> _pState;
};

}  // namespace Ulmara
