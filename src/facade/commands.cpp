// The command wrappers, result setters and result adapters of Ulmarion,
// expanded from the command table.
//
// Wrappers and setters run on application threads; a wrapper holds its own
// reference to the port across its port call. Adapters run on the port's
// receive thread and take no lock: they count themselves in _csSlots while
// they load and run their callback.
#include <new>
#include <tuple>
#include <type_traits>

#include "facade/public_kinds.hpp"
#include "facade/state.hpp"

namespace Ulmara {

namespace {

using tState = Ulmarion::tState;

/// The wrapper family: connection check, argument checks, conversion, relay,
/// call, in that order. K... are the kinds of the request's fields.
template <class Void, class... K>
struct Command;
template <class... K>
struct Command<void, K...> {
  template <class Encoder>
  static tTVLErrorCode Run(tState& s, Encoder encoder, const typename facade::In<K>::Arg&... args,
                           const tRelay* pstRelay) {
    const std::shared_ptr<CPort> port = s.LoadPort();
    if (port == nullptr) return TVLEC_NotInitialized;
    if (!(true && ... && facade::In<K>::Check(args))) return TVLEC_WrongParameters;
    std::tuple<typename facade::In<K>::Held...> held;
    try {
      held = std::tuple<typename facade::In<K>::Held...>{facade::In<K>::Hold(args)...};
    } catch (const std::bad_alloc&) {
      return TVLEC_NoMemory;
    }
    // tRelay is the native 24-byte record itself: it goes to the encoder as it is.
    const wire::tSendResult sent = std::apply(
        [&](const auto&... h) { return ((*port).*encoder)(facade::In<K>::Native(h)..., pstRelay); }, held);
    switch (sent) {
      case wire::tSendResult::Sent:
        return TVLEC_NoError;
      case wire::tSendResult::Refused:
        return TVLEC_WrongParameters;  // what the checks above let through never gets here
      default:
        return TVLEC_CommandError;  // a frame too long for the format, no buffer for it, or a failed write
    }
  }
};

/// Calls the application's callback, if one is set, with fresh public values.
/// Nothing may leave an adapter: it returns into the port's receive loop.
template <class Fn, class... Values>
void Deliver(tState& s, void* pRTLS, const tCallbackSlot<Fn>& slot, Values&&... values) noexcept {
  try {
    tReceiveReadGuard reading(s._csSlots, pRTLS);
    if (const Fn* callback = slot.Load()) (*callback)(s._pSelf, values()...);
  } catch (...) {
    // Out of memory for the public values, or the callback threw: the answer is dropped.
  }
}

// ---- Adapters: ResultHandler<Slot>Native, with the native handler signature ----
#define ULMARA_NATIVE_PARAM(K, n) , typename ::Ulmara::wire::Wire<::Ulmara::kinds::K>::Out n
#define ULMARA_TO_PUB(K, n) , [&] { return ::Ulmara::facade::Out<::Ulmara::kinds::K>::ToPub(n); }
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)                                                     \
  void ResultHandler##Slot##Native(tTVLResultFlag enTVLResultFlag ULMARA_FIELDS(ULMARA_NATIVE_PARAM, Rsp), \
                                   void* pRTLS, const tRelay* pstRelay, void* pTag) {                     \
    tState& s = *static_cast<tState*>(pTag);                                                               \
    Deliver(s, pRTLS, s._pResultHandler##Slot, [&] { return facade::ToPublicRelay(pstRelay); },                  \
            [&] { return enTVLResultFlag; } ULMARA_FIELDS(ULMARA_TO_PUB, Rsp));                            \
  }
#include "ulmara/commands.def"
#undef ULMARA_NATIVE_PARAM
#undef ULMARA_TO_PUB

/// Every answer whose id no command owns: its id and data, no result flag.
void ResultHandlerCustomCommandNative(uint16_t ubResultCommandId, const uint8_t* pubData, uint16_t uwDataLength,
                                      void* pRTLS, const tRelay* pstRelay, void* pTag) {
  tState& s = *static_cast<tState*>(pTag);
  Deliver(
      s, pRTLS, s._pResultHandlerCustomCommand, [&] { return facade::ToPublicRelay(pstRelay); },
      [&] { return ubResultCommandId; },
      [&] { return facade::Out<kinds::Data>::ToPub(std::span<const uint8_t>(pubData, pubData ? uwDataLength : 0)); });
}

}  // namespace

void facade::RegisterResultAdapters(CPort& port) {
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) port.SetResultHandler##Slot(&ResultHandler##Slot##Native);
#include "ulmara/commands.def"
  port.SetResultHandlerCustomCommand(&ResultHandlerCustomCommandNative);
}

// ---- Wrappers ----
#define ULMARA_PUB_ARG(K, n) ::Ulmara::kinds::K::Arg n,
#define ULMARA_KIND(K, n) , ::Ulmara::kinds::K
#define ULMARA_ARG_NAME(K, n) n,
#define ULMARA_REQUEST(Name, CmdId, Req)                                                           \
  tTVLErrorCode Ulmarion::Name(ULMARA_FIELDS(ULMARA_PUB_ARG, Req) const tRelay* pstRelay) {       \
    return Command<void ULMARA_FIELDS(ULMARA_KIND, Req)>::Run(*_pState, &CPort::Send##Name,              \
                                                              ULMARA_FIELDS(ULMARA_ARG_NAME, Req) pstRelay); \
  }
#include "ulmara/commands.def"
#undef ULMARA_PUB_ARG
#undef ULMARA_KIND
#undef ULMARA_ARG_NAME

// ---- Setters ----
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp)                           \
  void Ulmarion::SetResultHandler##Name(tDelegateResultHandler##Name pResultHandler##Name) { \
    _pState->_pResultHandler##Name.Store(_pState->_csSlots, std::move(pResultHandler##Name)); \
  }
#include "ulmara/commands.def"

void Ulmarion::SetResultHandlerOpenTransponderDataChannel(
    tDelegateResultHandlerOpenTransponderDataChannelSync pResultHandlerOpenTransponderDataChannelSync,
    tDelegateResultHandlerOpenTransponderDataChannelASync pResultHandlerOpenTransponderDataChannelASync) {
  _pState->_pResultHandlerOpenTransponderDataChannelSync.Store(_pState->_csSlots,
                                                              std::move(pResultHandlerOpenTransponderDataChannelSync));
  _pState->_pResultHandlerOpenTransponderDataChannelASync.Store(
      _pState->_csSlots, std::move(pResultHandlerOpenTransponderDataChannelASync));
}

// The callback types of the generated header are exactly what the adapters
// hand over (the member definitions above already fail on any other signature).
#define ULMARA_PUB_OUT(K, n) , ::Ulmara::kinds::K::Pub
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)                                                        \
  static_assert(std::is_same_v<tDelegateResultHandler##Slot,                                                  \
                               std::function<void(Ulmarion*, std::optional<tRelay>,                           \
                                                  tTVLResultFlag ULMARA_FIELDS(ULMARA_PUB_OUT, Rsp))>>,       \
                "tDelegateResultHandler" #Slot " differs from the table");
#include "ulmara/commands.def"
#undef ULMARA_PUB_OUT

void Ulmarion::SetResultHandlerCustomCommand(tDelegateResultHandlerCustomCommand pResultHandlerCustomCommand) {
  _pState->_pResultHandlerCustomCommand.Store(_pState->_csSlots, std::move(pResultHandlerCustomCommand));
}

}  // namespace Ulmara
