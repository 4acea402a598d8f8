// The method trio of every command and the raw-callback setters, expanded
// from the command table. Application threads; the work is in impl.hpp.
#include "device/impl.hpp"

namespace Ulmara {

namespace {

// The id that answers each request, and whether its answer is taken raw.
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp)                      \
  template <class... A>                                                             \
  constexpr uint16_t AnswerIdFor##Name(const A&...) {                               \
    return static_cast<uint16_t>((CmdId) | 0x8000);                                 \
  }                                                                                 \
  constexpr bool kRaw##Name = false;
#include "ulmara/commands.def"
// This command and the next one spell out what the table macro generates for the others. The
// arguments are accepted and ignored, so the macros below can pass the request fields to every
// AnswerIdFor function in the same way.
template <class... A>
constexpr uint16_t AnswerIdForOpenTransponderDataChannel(const A&...) {
  // The same shape as a table entry: 0x0033 with bit 15 set.
  return 0x8033;
}
constexpr bool kRawOpenTransponderDataChannel = false;
template <class... A>
constexpr uint16_t AnswerIdForDW1000StartTxBlink(const A&...) {
  // Gives 0xA004.
  return 0x2004 | 0x8000;
}
constexpr bool kRawDW1000StartTxBlink = false;
// The device answers a custom command with its id and bit 15 set.
uint16_t AnswerIdForCustomCommand(uint16_t ubCommandId, std::span<const uint8_t>, int) {
  // For example, command 0x0033 waits for answer 0x8033. An id that already has bit 15 set is its
  // own answer id. The unnamed int takes the closing 0 that the macros append to the field list.
  return static_cast<uint16_t>(ubCommandId | 0x8000);
}
// The only command whose flag is true: its answer is handed over as the undecoded bytes after the
// id.
constexpr bool kRawCustomCommand = true;

}  // namespace

#define ULMARA_DEVICE_ARG(K, n) ::Ulmara::kinds::K::Arg n,
#define ULMARA_DEVICE_KIND(K, n) , ::Ulmara::kinds::K
#define ULMARA_DEVICE_NAME(K, n) n,
// The asynchronous forms differ only in their sink.
#define ULMARA_DEVICE_ASYNC(Name, Req, sink)                                                                     \
  keep->Async<answers::Name>(                                                                                   \
      AnswerIdFor##Name(ULMARA_FIELDS(ULMARA_DEVICE_NAME, Req) 0), kRaw##Name, pstRelay, options,                \
      device::Hold<void ULMARA_FIELDS(ULMARA_DEVICE_KIND, Req)>::Make(&Ulmarion::Name,                           \
                                                                     ULMARA_FIELDS(ULMARA_DEVICE_NAME, Req)      \
                                                                         pstRelay),                             \
      sink)
#define ULMARA_REQUEST(Name, CmdId, Req)                                                                         \
  Result<answers::Name> Device::Name(ULMARA_FIELDS(ULMARA_DEVICE_ARG, Req) const tRelay* pstRelay,               \
                                     CallOptions options) {                                                     \
    auto keep = impl_;                                                                                          \
    return keep->Blocking<answers::Name>(                                                                       \
        AnswerIdFor##Name(ULMARA_FIELDS(ULMARA_DEVICE_NAME, Req) 0), kRaw##Name, pstRelay, options,              \
        [&](Ulmarion& u, const tRelay* r) { return u.Name(ULMARA_FIELDS(ULMARA_DEVICE_NAME, Req) r); });         \
  }                                                                                                             \
  std::future<Result<answers::Name>> Device::Name##Async(ULMARA_FIELDS(ULMARA_DEVICE_ARG, Req)                  \
                                                             const tRelay* pstRelay,                            \
                                                         CallOptions options) {                                 \
    std::promise<Result<answers::Name>> promise;                                                                \
    std::future<Result<answers::Name>> future = promise.get_future();                                           \
    auto keep = impl_;                                                                                          \
    ULMARA_DEVICE_ASYNC(Name, Req, device::PromiseSink<answers::Name>{std::move(promise)});                     \
    return future;                                                                                              \
  }                                                                                                             \
  void Device::Name##Async(ULMARA_FIELDS(ULMARA_DEVICE_ARG, Req) const tRelay* pstRelay, CallOptions options,   \
                           std::function<void(Result<answers::Name>)> callback) {                               \
    auto keep = impl_;                                                                                          \
    ULMARA_DEVICE_ASYNC(Name, Req, device::CallbackSink<answers::Name>{std::move(callback)});                   \
  }
#include "ulmara/commands.def"
#undef ULMARA_DEVICE_ARG
#undef ULMARA_DEVICE_KIND
#undef ULMARA_DEVICE_NAME
#undef ULMARA_DEVICE_ASYNC

#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)                  \
  void Device::SetResultHandler##Slot(tDelegateResultHandler##Slot fn) { \
    impl_->raw_.Get().Slot.Store(impl_->Readers(), std::move(fn));       \
  }
#include "ulmara/commands.def"
void Device::SetResultHandlerCustomCommand(tDelegateResultHandlerCustomCommand fn) {
  impl_->raw_.Get().CustomCommand.Store(impl_->Readers(), std::move(fn));
}

}  // namespace Ulmara
