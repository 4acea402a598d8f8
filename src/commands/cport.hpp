// CPort: the protocol object of one device connection. Owns the handler
// registry (four event handlers, one result slot per command answer), the
// command encoders, the frame check and the response dispatcher, and drives
// a transport (TCP, serial, datagram or memory) through the narrow seam of
// port/transport.hpp: the transport sends bytes and hands back frames and
// the closed notice. The operations Connect, ClosePort, IsOpen and TxBlock
// are the transport's, passed through.
//
// Threads: setters and encoders run on the owner's threads; RxFrame, the
// dispatcher and every result and data-event handler run on the transport's
// receive thread. Slots are single atomic pointers: a dispatch racing a setter
// sees the old or the new handler. The port-closed handler runs on whichever
// thread closed the port, with no lock of the transport held. The port must
// not be destroyed on its own receive thread (OnReceiveThread tells).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "commands/frame_writer.hpp"
#include "commands/wire_kinds.hpp"
#include "port/crc32.hpp"
#include "port/frame.hpp"
#include "port/frame_check.hpp"
#include "port/native_records.hpp"
#include "port/transport.hpp"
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

/// Sees every frame of a port, for the layers above that count and trace.
/// The port counts every complete frame (`framesIn`, before the check) and
/// every frame that passed the check (`bodies`) itself, with plain stores on
/// the receive thread, its only writer. rx (every complete frame, before the
/// check) runs only while `traceRx` is set; body (every frame that passed the
/// check, before dispatch, except the ranging events that go straight to
/// their handler) and resync (a partial frame abandoned) run on the receive
/// thread; tx on the sending thread, after the write. Each pointer may be
/// null; the observer must outlive every port it is set on.
struct tFrameObserver {
  void* ctx = nullptr;
  void (*rx)(void* ctx, const uint8_t* frame, uint32_t length) = nullptr;
  void (*body)(void* ctx, const uint8_t* data, uint32_t length, const tRelay* pstRelay) = nullptr;
  void (*tx)(void* ctx, const uint8_t* frame, uint32_t length, bool sent) = nullptr;
  void (*resync)(void* ctx) = nullptr;
  std::atomic<bool> traceRx{false};
  // On a line of their own: the receive thread writes them per frame, while
  // a sending thread reads tx and ctx per frame it sends.
  alignas(64) mutable std::atomic<uint64_t> framesIn{0}, bodies{0};

  /// On the receive thread alone: a plain add, no locked instruction per frame.
  static void Count(std::atomic<uint64_t>& counter) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

class CPort : public ITransportEvents {
 public:
  /// Takes the transport (never null) and the tag handed back to every handler.
  CPort(std::unique_ptr<CTransport> transport, void* pTag);
  /// Destroys the transport first: its receive thread is joined and an open
  /// connection closed (raising the port-closed event) while the slots live.
  virtual ~CPort();
  CPort(const CPort&) = delete;
  CPort& operator=(const CPort&) = delete;

  /// 0 open (also when already open), 255 failed; *error gets 0 or the system's code.
  uint8_t Connect(int32_t* error) { return transport_->Connect(error); }
  /// Closes and raises the port-closed event once; 0, or 255 when the system refused.
  uint8_t ClosePort() { return transport_->ClosePort(); }
  /// 255 while open, 0 otherwise.
  uint8_t IsOpen() { return transport_->IsOpen(); }
  /// Writes the whole block, serialised against other senders; 0 sent, 255 failed.
  uint8_t TxBlock(const uint8_t* data, uint32_t length) { return transport_->TxBlock(data, length); }
  /// TxBlock, then the observer's tx: every encoder sends through here.
  uint8_t SendFrame(const uint8_t* data, uint32_t length) {
    const uint8_t result = TxBlock(data, length);
    if (const tFrameObserver* o = observer_.load(std::memory_order_acquire); o != nullptr && o->tx != nullptr)
      o->tx(o->ctx, data, length, result == 0);
    return result;
  }
  /// The frame check: called by the reassembler with each complete frame.
  void RxFrame(const uint8_t* frame, uint32_t length) override;
  /// A block's whole frames, each checked and dispatched as by RxFrame, in one call.
  uint32_t RxWholeFrames(const uint8_t* data, uint32_t length) override;
  /// A partial frame was abandoned by the reassembler.
  void NoteResync() override {
    if (const tFrameObserver* o = observer_.load(std::memory_order_acquire); o != nullptr && o->resync != nullptr)
      o->resync(o->ctx);
  }
  void SetFrameObserver(const tFrameObserver* o) { observer_.store(o, std::memory_order_release); }
  /// Between bursts of frames, on the receive thread: runs the pause handler
  /// (also once receiving has stopped, so that what a burst holds is let go).
  void RxPause() override {
    if (tPauseHandler h = pause_.load(std::memory_order_acquire)) h(this, tag_);
  }
  using tPauseHandler = void (*)(void* pRTLS, void* pTag);
  void SetPauseHandler(tPauseHandler h) { pause_.store(h, std::memory_order_release); }
  /// A word the layer above keeps for the receive thread alone, across a
  /// burst of frames (until the pause handler runs); no other thread uses it.
  uint8_t& ReceiveThreadMark() { return receiveMark_; }

  /// No frame reaches a handler once this returns (on the receive thread
  /// itself: none after the current handler).
  void StopReceiving() {
    stopped_.store(true, std::memory_order_release);
    transport_->StopReceiving();
  }
  /// True on the transport's receive thread, where the port must not be destroyed.
  bool OnReceiveThread() const { return transport_->OnReceiveThread(); }

  CTransport& Transport() { return *transport_; }
  void* Tag() const { return tag_; }

  // ---- Event handlers ----
  void SetEventHandlerPortClosed(Native::tEventHandlerPortClosed h) { portClosed_.store(h, std::memory_order_release); }
  void SetEventHandlerRangingData(Native::tEventHandlerRangingData h) { ranging_.store(h, std::memory_order_release); }
  /// Event 0xD000 as it came (the payload behind the id, not yet checked), for
  /// a layer that reads it into a record of its own; when set, it is called
  /// instead of the native ranging decoder and handler.
  using tEventHandlerRangingBytes = void (*)(const uint8_t* payload, uint32_t length, void* pRTLS, void* pTag);
  void SetEventHandlerRangingBytes(tEventHandlerRangingBytes h) { rangingBytes_.store(h, std::memory_order_release); }
  /// The whole frames of a block, for that same layer: when set, RxWholeFrames
  /// hands it the block instead, and it runs RxWholeFramesWith with its own
  /// reading of the ranging events, so that what it does once per event
  /// (enter its slots, take its record) is done once per block. Returns the
  /// bytes taken, as RxWholeFrames does.
  using tEventHandlerRangingBlock = uint32_t (*)(const uint8_t* data, uint32_t length, void* pRTLS, void* pTag);
  void SetEventHandlerRangingBlock(tEventHandlerRangingBlock h) { rangingBlock_.store(h, std::memory_order_release); }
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
  // Send<Name> tells why a frame did not go out; <Name> answers 0 sent, 255 not
  // sent (frame over 65535 bytes, refused argument, no memory, TxBlock failed).
#define ULMARA_NATIVE_NAME(K, n) n,
#define ULMARA_REQUEST(Name, CmdId, Req)                                                                  \
  wire::tSendResult Send##Name(ULMARA_FIELDS(ULMARA_NATIVE_ARG, Req) const tRelay* pstRelay);             \
  uint8_t Name(ULMARA_FIELDS(ULMARA_NATIVE_ARG, Req) const tRelay* pstRelay) {                            \
    return Send##Name(ULMARA_FIELDS(ULMARA_NATIVE_NAME, Req) pstRelay) == wire::tSendResult::Sent ? 0 : 255; \
  }
#include "ulmara/commands.def"
#undef ULMARA_NATIVE_NAME

  /// RxWholeFrames frame by frame as RxFrame does, whatever block handler is set.
  uint32_t RxWholeFramesEach(const uint8_t* data, uint32_t length);
  /// RxWholeFrames with every ranging event (its payload behind the id, not
  /// yet checked) given to ranging(payload, length) instead of a handler;
  /// every other frame is checked, counted and dispatched exactly as by RxFrame.
  template <class Ranging>
  uint32_t RxWholeFramesWith(const uint8_t* data, uint32_t length, Ranging&& ranging) {
    return frame::CutWholeFrames(data, length, [&](const uint8_t* f, uint32_t n) {
      RxOneWith(f, n, [&](const tFrameObserver* o, const uint8_t* body, uint32_t bodyLength, const tRelay* relay) {
        if (o != nullptr) tFrameObserver::Count(o->bodies);
        if (bodyLength > 2 && body[0] == 0x00 && body[1] == 0xD0) {
          ranging(body + 2, bodyLength - 2);
          return;
        }
        DispatchFrame(body, bodyLength, relay);
      });
    });
  }

  /// RxFrame's work, inlined into every entry point; body(observer, body,
  /// length, relay) takes each frame that passed the check.
  template <class Body>
  void RxOneWith(const uint8_t* frame, uint32_t length, Body&& body);
  /// A checked frame body: ranging events to their handler, the rest to DispatchFrame.
  void RxBody(const tFrameObserver* o, const uint8_t* body, uint32_t length, const tRelay* relay);
  /// Routes one checked frame body (id, flag, data) to its handler.
  void DispatchFrame(const uint8_t* data, uint32_t length, const tRelay* pstRelay);

 private:
  void OnPortClosed() override {
    Native::tEventHandlerPortClosed h = portClosed_.load(std::memory_order_acquire);
    if (h != nullptr) h(this, tag_);
  }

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
  std::atomic<const tFrameObserver*> observer_{nullptr};
  std::atomic<Native::tEventHandlerPortClosed> portClosed_{nullptr};
  std::atomic<Native::tEventHandlerRangingData> ranging_{nullptr};
  std::atomic<tEventHandlerRangingBytes> rangingBytes_{nullptr};
  std::atomic<tEventHandlerRangingBlock> rangingBlock_{nullptr};
  std::atomic<Native::tEventHandlerSnifferDataUWB> snifferUWB_{nullptr};
  std::atomic<Native::tEventHandlerSnifferDataBB> snifferBB_{nullptr};
  std::atomic<tResultHandlerGetNetworkInformationBC> foundNode_{nullptr};
  std::atomic<tResultHandlerCustomCommand> custom_{nullptr};
  Slots slots_;
  std::atomic<bool> stopped_{false};
  std::atomic<tPauseHandler> pause_{nullptr};
  uint8_t receiveMark_ = 0;
  std::unique_ptr<CTransport> transport_;  // last: destroyed first
};

// The frame check of frame::CheckFrame, with the two forms devices send
// nearly always written out here: flags 0x00, and flags 0x03 (a CRC-32, no
// relay header). For the latter the register run over the whole frame, its
// checksum included, is zero exactly when the checksum holds: feeding the 32
// bits C into a register R leaves (R xor C)·x^32 mod P, zero only for C = R,
// as there is no final XOR. One pass, and no separate read of the checksum.
template <class Body>
inline void CPort::RxOneWith(const uint8_t* frame, uint32_t length, Body&& body) {
  if (stopped_.load(std::memory_order_acquire)) return;
  const tFrameObserver* o = observer_.load(std::memory_order_acquire);
  if (o != nullptr) {
    tFrameObserver::Count(o->framesIn);
    if (o->rx != nullptr && o->traceRx.load(std::memory_order_relaxed)) o->rx(o->ctx, frame, length);
  }
  if (length >= frame::kHeaderSize) {
    const uint8_t flags = frame[0];
    if (flags == 0x00) {
      body(o, frame + 3, length - 3, nullptr);
      return;
    }
    if (flags == frame::CHK_CRC32) {
      // Smallest CRC-32 frame 8 bytes; the body ends before the 4 checksum bytes.
      if (length >= 8 && Crc32Mpeg2(frame, length) == 0) body(o, frame + 3, length - 7, nullptr);
      return;
    }
  }
  frame::tCheckedFrame checked;
  if (!frame::CheckFrame(frame, length, checked)) return;
  body(o, checked.body, checked.length, checked.relayed ? &checked.relay : nullptr);
}

#undef ULMARA_NATIVE_ARG

}  // namespace Ulmara
