// The command encoders of CPort. The common ones are expanded from the
// command table; the three whose frame is not their parameter list follow.
#include "commands/frame_writer.hpp"
#include "commands/cport.hpp"

namespace Ulmara {

namespace {
template <class... K>
wire::tSendResult Send(CPort& port, uint16_t id, const tRelay* relay, const wire::Field<K>&... f) {
  return wire::BuildFrame([&port](const uint8_t* d, uint32_t n) { return port.SendFrame(d, n); }, id, relay, f...);
}
}  // namespace

#define ULMARA_NATIVE_ARG(K, n) typename ::Ulmara::wire::Wire<::Ulmara::kinds::K>::Arg n,
#define ULMARA_FIELD(K, n) , wire::Field<kinds::K>{n}
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp)                                           \
  wire::tSendResult CPort::Send##Name(ULMARA_FIELDS(ULMARA_NATIVE_ARG, Req) const tRelay* pstRelay) { \
    return Send(*this, CmdId, pstRelay ULMARA_FIELDS(ULMARA_FIELD, Req));                                \
  }
#include "ulmara/commands.def"
#undef ULMARA_NATIVE_ARG
#undef ULMARA_FIELD

// The caller's id and data, all of it.
wire::tSendResult CPort::SendCustomCommand(uint16_t ubCommandId, std::span<const uint8_t> rgubData, const tRelay* pstRelay) {
  return Send(*this, ubCommandId, pstRelay, wire::Field<kinds::Data16>{rgubData});
}

// The address goes first in the payload, the radio number after it.
wire::tSendResult CPort::SendOpenTransponderDataChannel(tDW1000Number enDW1000Number, const tMAC64* pstMAC64,
                                          const tRelay* pstRelay) {
  return Send(*this, 0x0033, pstRelay, wire::Field<kinds::Mac64>{pstMAC64},
              wire::Field<kinds::DW1000Number>{enDW1000Number});
}

// DW1000StartTx with a built-in blink frame (frame control 0xC5, type 5).
wire::tSendResult CPort::SendDW1000StartTxBlink(tDW1000Number enDW1000Number, uint8_t enChannelMode, const tRelay* pstRelay) {
  static constexpr uint8_t kBlink[10] = {0xC5, 0x00, 0x00, 0xD0, 0x55, 0x00, 0x00, 0x00, 0x00, 0x00};
  return SendDW1000StartTx(enDW1000Number, enChannelMode, kBlink, pstRelay);
}

}  // namespace Ulmara
