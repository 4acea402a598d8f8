#include "commands/cport.hpp"

#include "port/crc32.hpp"
#include "port/frame_check.hpp"

namespace Ulmara {

CPort::CPort(std::unique_ptr<CTransport> transport, void* pTag) : tag_(pTag), transport_(std::move(transport)) {
  transport_->Attach(this);
}

CPort::~CPort() { transport_.reset(); }

// Ranging events are the bulk of the traffic: to their handler without the
// dispatcher's table, counted but not shown to the body observer (an event
// is never the answer it looks for).
inline void CPort::RxBody(const tFrameObserver* o, const uint8_t* body, uint32_t length, const tRelay* relay) {
  if (o != nullptr) tFrameObserver::Count(o->bodies);
  if (length > 2 && body[0] == 0x00 && body[1] == 0xD0) {
    if (tEventHandlerRangingBytes h = rangingBytes_.load(std::memory_order_acquire)) {
      h(body + 2, length - 2, this, tag_);
      return;
    }
  }
  DispatchFrame(body, length, relay);
}

// The frame check of frame::CheckFrame, with the two forms devices send
// nearly always written out here: flags 0x00, and flags 0x03 (a CRC-32, no
// relay header). For the latter the register run over the whole frame, its
// checksum included, is zero exactly when the checksum holds: feeding the 32
// bits C into a register R leaves (R xor C)·x^32 mod P, zero only for C = R,
// as there is no final XOR. One pass, and no separate read of the checksum.
inline void CPort::RxOne(const uint8_t* frame, uint32_t length) {
  if (stopped_.load(std::memory_order_acquire)) return;
  const tFrameObserver* o = observer_.load(std::memory_order_acquire);
  if (o != nullptr) {
    tFrameObserver::Count(o->framesIn);
    if (o->rx != nullptr && o->traceRx.load(std::memory_order_relaxed)) o->rx(o->ctx, frame, length);
  }
  if (length >= frame::kHeaderSize) {
    const uint8_t flags = frame[0];
    if (flags == 0x00) {
      RxBody(o, frame + 3, length - 3, nullptr);
      return;
    }
    if (flags == frame::CHK_CRC32) {
      // Smallest CRC-32 frame 8 bytes; the body ends before the 4 checksum bytes.
      if (length >= 8 && Crc32Mpeg2(frame, length) == 0) RxBody(o, frame + 3, length - 7, nullptr);
      return;
    }
  }
  frame::tCheckedFrame checked;
  if (!frame::CheckFrame(frame, length, checked)) return;
  RxBody(o, checked.body, checked.length, checked.relayed ? &checked.relay : nullptr);
}

void CPort::RxFrame(const uint8_t* frame, uint32_t length) { RxOne(frame, length); }

uint32_t CPort::RxWholeFrames(const uint8_t* data, uint32_t length) {
  return frame::CutWholeFrames(data, length, [this](const uint8_t* f, uint32_t n) { RxOne(f, n); });
}

}  // namespace Ulmara
