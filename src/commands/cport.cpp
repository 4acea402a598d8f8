#include "commands/cport.hpp"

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

void CPort::RxFrame(const uint8_t* frame, uint32_t length) {
  if (stopped_.load(std::memory_order_acquire)) return;
  const tFrameObserver* o = observer_.load(std::memory_order_acquire);
  if (o != nullptr) {
    tFrameObserver::Count(o->framesIn);
    if (o->rx != nullptr && o->traceRx.load(std::memory_order_relaxed)) o->rx(o->ctx, frame, length);
  }
  // Almost every frame: no checksum, no relay header, nothing to verify.
  if (length >= frame::kHeaderSize && frame[0] == 0x00) {
    RxBody(o, frame + 3, length - 3, nullptr);
    return;
  }
  frame::tCheckedFrame checked;
  if (!frame::CheckFrame(frame, length, checked)) return;
  RxBody(o, checked.body, checked.length, checked.relayed ? &checked.relay : nullptr);
}

}  // namespace Ulmara
