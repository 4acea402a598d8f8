// CPort: one device port. Owns the handler registry (four event handlers, one
// result slot per command answer), the command encoders, the frame check and
// the response dispatcher; the transport is left to its subclasses.
//
// Threads: setters and encoders run on the owner's threads; RxFrame, the
// dispatcher and every result and data-event handler run on the transport's
// receive thread. Slots are single atomic pointers: a dispatch racing a setter
// sees the old or the new handler. The port-closed handler runs on whichever
// thread closes the port, with the transport's open/close lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "commands/wire_kinds.hpp"
#include "events/native_records.hpp"
#include "ulmara/detail/foreach.hpp"
#include "ulmara/types.hpp"

namespace Ulmara {

// Native result handler types: the result flag, the values of the command's
// row, then pRTLS (the port), pstRelay (the answer's relay triple or null), pTag.
#define ULMARA_NATIVE_OUT(K, n) , typename ::Ulmara::wire::Wire<::Ulmara::kinds::K>::Out n
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)                                               \
  using tResultHandler##Slot = void (*)(tTVLResultFlag enTVLResultFlag ULMARA_FIELDS(ULMARA_NATIVE_OUT, Rsp), \
                                        void* pRTLS, const tRelay* pstRelay, void* pTag);
#include "ulmara/commands.def"
#undef ULMARA_NATIVE_OUT

using tResultHandlerGetNetworkInformationBC = Native::tResultHandlerGetNetworkInformationBC;
using tResultHandlerCustomCommand = Native::tResultHandlerCustomCommand;

#define ULMARA_NATIVE_ARG(K, n) typename ::Ulmara::wire::Wire<::Ulmara::kinds::K>::Arg n,

class CPort {
 public:
  explicit CPort(void* pTag) : tag_(pTag) {}
  virtual ~CPort() = default;
  CPort(const CPort&) = delete;
  CPort& operator=(const CPort&) = delete;

  /// 0 open (also when already open), 255 failed; *error gets 0 or the platform's code.
  virtual uint8_t Connect(int32_t* error) = 0;
  /// Closes and raises the port-closed event once; 0, or 255 when the platform refused.
  virtual uint8_t ClosePort() = 0;
  /// 255 while open, 0 otherwise.
  virtual uint8_t IsOpen() = 0;
  /// Writes the whole block, serialised against other senders; 0 sent, 255 failed.
  virtual uint8_t TxBlock(const uint8_t* data, uint32_t length) = 0;
  /// The frame check: called by the reassembler with each complete frame.
  virtual void RxFrame(const uint8_t* frame, uint32_t length);

  void* Tag() const { return tag_; }

  // ---- Event handlers ----
  void SetEventHandlerPortClosed(Native::tEventHandlerPortClosed h) { portClosed_.store(h, std::memory_order_release); }
  void SetEventHandlerRangingData(Native::tEventHandlerRangingData h) { ranging_.store(h, std::memory_order_release); }
  void SetEventHandlerSnifferDataUWB(Native::tEventHandlerSnifferDataUWB h) {
    snifferUWB_.store(h, std::memory_order_release);
  }
  void SetEventHandlerSnifferDataBB(Native::tEventHandlerSnifferDataBB h) {
    snifferBB_.store(h, std::memory_order_release);
  }

  // ---- Result handlers: one setter per slot ----
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) \
  void SetResultHandler##Slot(tResultHandler##Slot h) { slots_.Slot.store(h, std::memory_order_release); }
#include "ulmara/commands.def"
  void SetResultHandlerOpenTransponderDataChannel(tResultHandlerOpenTransponderDataChannelSync sync,
                                                  tResultHandlerOpenTransponderDataChannelASync async) {
    SetResultHandlerOpenTransponderDataChannelSync(sync);
    SetResultHandlerOpenTransponderDataChannelASync(async);
  }
  void SetResultHandlerGetNetworkInformationBC(tResultHandlerGetNetworkInformationBC h) {
    foundNode_.store(h, std::memory_order_release);
  }
  void SetResultHandlerCustomCommand(tResultHandlerCustomCommand h) { custom_.store(h, std::memory_order_release); }

  // ---- Command encoders: build one frame, send it whole through TxBlock ----
  // 0 sent, 255 not sent (frame over 65535 bytes, refused argument, no memory, TxBlock failed).
#define ULMARA_REQUEST(Name, CmdId, Req) uint8_t Name(ULMARA_FIELDS(ULMARA_NATIVE_ARG, Req) const tRelay* pstRelay);
#include "ulmara/commands.def"

  /// Routes one checked frame body (id, flag, data) to its handler.
  void DispatchFrame(const uint8_t* data, uint32_t length, const tRelay* pstRelay);

 protected:
  /// For transports: calls the port-closed handler, if set, with (this, tag).
  void RaisePortClosed() {
    Native::tEventHandlerPortClosed h = portClosed_.load(std::memory_order_acquire);
    if (h != nullptr) h(this, tag_);
  }

 private:
  // Answers decoded by hand (departures from the common rule).
#define ULMARA_DECLARE_COMMON(Slot)
#define ULMARA_DECLARE_CUSTOM(Slot) \
  void Decode##Slot(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay);
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) ULMARA_DECLARE_##Decoder(Slot)
#include "ulmara/commands.def"
#undef ULMARA_DECLARE_COMMON
#undef ULMARA_DECLARE_CUSTOM
  void DecodeGetNetworkInformationBC(const uint8_t* D, uint32_t n, tTVLResultFlag flag);

  struct Slots {
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) std::atomic<tResultHandler##Slot> Slot{nullptr};
#include "ulmara/commands.def"
  };

  void* const tag_;
  std::atomic<Native::tEventHandlerPortClosed> portClosed_{nullptr};
  std::atomic<Native::tEventHandlerRangingData> ranging_{nullptr};
  std::atomic<Native::tEventHandlerSnifferDataUWB> snifferUWB_{nullptr};
  std::atomic<Native::tEventHandlerSnifferDataBB> snifferBB_{nullptr};
  std::atomic<tResultHandlerGetNetworkInformationBC> foundNode_{nullptr};
  std::atomic<tResultHandlerCustomCommand> custom_{nullptr};
  Slots slots_;
};

#undef ULMARA_NATIVE_ARG

}  // namespace Ulmara
