#include "commands/cport.hpp"

#include "port/frame_check.hpp"

namespace Ulmara {

CPort::CPort(std::unique_ptr<CTransport> transport, void* pTag) : tag_(pTag), transport_(std::move(transport)) {
  transport_->Attach(this);
}

CPort::~CPort() { transport_.reset(); }

void CPort::RxFrame(const uint8_t* frame, uint32_t length) {
  if (stopped_.load(std::memory_order_acquire)) return;
  if (const tFrameObserver* o = observer_.load(std::memory_order_acquire); o != nullptr && o->rx != nullptr)
    o->rx(o->ctx, frame, length);
  // Almost every frame: no checksum, no relay header, nothing to verify.
  if (length >= frame::kHeaderSize && frame[0] == 0x00) {
    DispatchFrame(frame + 3, length - 3, nullptr);
    return;
  }
  frame::tCheckedFrame checked;
  if (!frame::CheckFrame(frame, length, checked)) return;
  DispatchFrame(checked.body, checked.length, checked.relayed ? &checked.relay : nullptr);
}

}  // namespace Ulmara
