// DispatchFrame: routes by the 16-bit id alone. Events first, then the answers
// of the command table, everything else to the custom-command handler.
// Runs on the receive thread; takes no lock.
#include "commands/common_rule.hpp"
#include "commands/cursor.hpp"
#include "events/event_decoders.hpp"
#include "commands/cport.hpp"

namespace Ulmara {

void CPort::DispatchFrame(const uint8_t* data, uint32_t length, const tRelay* pstRelay) {
  if (const tFrameObserver* o = observer_.load(std::memory_order_acquire); o != nullptr && o->body != nullptr)
    o->body(o->ctx, data, length, pstRelay);
  // Past this point data[2] exists, so length - 3 below cannot wrap: a 3-byte body gives n = 0.
  // The observer above has already seen the shorter ones.
  if (length <= 2) return;  // an id alone (or less) is ignored
  const uint16_t id = wire::LoadU16(data);
  switch (id) {
    case 0xD000:
      // RxBody tests the same two bytes, 00 D0, before it calls here; this second load catches a
      // handler set since then, and direct callers.
      if (tEventHandlerRangingBytes h = rangingBytes_.load(std::memory_order_acquire)) {
        h(data + 2, length - 2, this, tag_);
        return;
      }
      Native::DecodeRangingData(data + 2, length - 2, ranging_.load(std::memory_order_acquire), this, tag_);
      return;
    case 0xD100:
      Native::DecodeSnifferDataUWB(data + 2, length - 2, snifferUWB_.load(std::memory_order_acquire), this, tag_);
      return;
    case 0xD101:
      if (Native::tEventHandlerSnifferDataBB h = snifferBB_.load(std::memory_order_acquire))
        h(static_cast<tTVLResultFlag>(data[2]), data + 3, length - 3, this, tag_);
      return;
    default:
      break;
  }

  // Events have returned by now, as their layouts differ; what remains is read as id, flag, data.
  const auto flag = static_cast<tTVLResultFlag>(data[2]);
  const uint8_t* D = data + 3;
  const uint32_t n = length - 3;
  switch (id) {
#define ULMARA_KIND(K, name) , ::Ulmara::kinds::K
// Each kind brings its own leading comma, so the row's kinds extend the template arguments after
// MinLen.
#define ULMARA_DISPATCH_COMMON(Slot, MinLen, Rsp)                                            \
  wire::DecodeCommon<MinLen ULMARA_FIELDS(ULMARA_KIND, Rsp)>(slots_.Slot.load(std::memory_order_acquire), D, n, \
                                                             flag, this, pstRelay, tag_)
#define ULMARA_DISPATCH_CUSTOM(Slot, MinLen, Rsp) Decode##Slot(D, n, flag, pstRelay)
// Each row becomes a case label, so two rows with one RespId do not compile. A row reusing an
// event id would compile but never be reached.
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) \
  case RespId:                                          \
    ULMARA_DISPATCH_##Decoder(Slot, MinLen, Rsp);       \
    return;
// No relay is passed on: the discovery handler has no parameter for it.
#define ULMARA_DISCOVERY(Name, CmdId, RespId, MinLen) \
  case RespId:                                        \
    Decode##Name(D, n, flag);                         \
    return;
#include "ulmara/commands.def"
#undef ULMARA_KIND
#undef ULMARA_DISPATCH_COMMON
#undef ULMARA_DISPATCH_CUSTOM
    default:
      // The flag byte stays in the data here: a 5-byte body hands over 3 bytes, flag first.
      if (tResultHandlerCustomCommand h = custom_.load(std::memory_order_acquire))
        h(id, data + 2, static_cast<uint16_t>(length - 2), this, pstRelay, tag_);
      return;
  }
}

}  // namespace Ulmara
