// The two broadcast requests, expanded from their rows of the command table:
// Build<Name>Request(fields..., sink) builds the frame (flags 0, no relay, no
// checksum) and hands it to sink(data, length), answering the sink's result,
// or 255 without calling it when a field is refused (a null address).
#pragma once

#include <cstdint>

#include "commands/frame_writer.hpp"
#include "ulmara/detail/foreach.hpp"

namespace Ulmara::discovery {

/// The sink's result for the frame, or 255 when it was never called.
template <class Sink, class... K>
uint8_t BuildRequest(Sink& sink, uint16_t id, const wire::Field<K>&... f) {
  uint8_t answered = 255;
  wire::BuildFrame([&](const uint8_t* d, uint32_t n) { return answered = static_cast<uint8_t>(sink(d, n)); }, id,
                   nullptr, f...);
  return answered;
}

#define ULMARA_REQUEST_ARG(K, n) typename ::Ulmara::wire::Wire<::Ulmara::kinds::K>::Arg n,
#define ULMARA_REQUEST_FIELD(K, n) , ::Ulmara::wire::Field<::Ulmara::kinds::K>{n}
#define ULMARA_DISCOVERY(Name, CmdId, RespId, MinLen)       \
  template <class Sink>                                     \
  uint8_t Build##Name##Request(Sink&& sink) {               \
    return BuildRequest(sink, CmdId);                        \
  }
#define ULMARA_BROADCAST(Name, CmdId, Req)                                                     \
  template <class Sink>                                                                        \
  uint8_t Build##Name##Request(ULMARA_FIELDS(ULMARA_REQUEST_ARG, Req) Sink&& sink) {           \
    return BuildRequest(sink, CmdId ULMARA_FIELDS(ULMARA_REQUEST_FIELD, Req));                  \
  }
#include "ulmara/commands.def"
#undef ULMARA_REQUEST_ARG
#undef ULMARA_REQUEST_FIELD

}  // namespace Ulmara::discovery
