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

void CPort::RxFrame(const uint8_t* frame, uint32_t length) {
  RxOneWith(frame, length, [this](const tFrameObserver* o, const uint8_t* body, uint32_t n, const tRelay* relay) {
    RxBody(o, body, n, relay);
  });
}

uint32_t CPort::RxWholeFramesEach(const uint8_t* data, uint32_t length) {
  return frame::CutWholeFrames(data, length, [this](const uint8_t* f, uint32_t n) {
    RxOneWith(f, n, [this](const tFrameObserver* o, const uint8_t* body, uint32_t bodyLength, const tRelay* relay) {
      RxBody(o, body, bodyLength, relay);
    });
  });
}

uint32_t CPort::RxWholeFrames(const uint8_t* data, uint32_t length) {
  if (tEventHandlerRangingBlock h = rangingBlock_.load(std::memory_order_acquire)) return h(data, length, this, tag_);
  return RxWholeFramesEach(data, length);
}

}  // namespace Ulmara
