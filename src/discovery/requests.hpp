// The two broadcast requests, expanded from their rows of the command table:
// Build<Name>Request(fields..., sink) builds the frame (flags 0, no relay, no
// checksum) and hands it to sink(data, length), answering the sink's result,
// or 255 without calling it when a field is refused (a null address).
#pragma once

#include <cstdint>

#include "commands/frame_writer.hpp"
#include "ulmara/detail/foreach.hpp"

namespace Ulmara::discovery {

#define ULMARA_REQUEST_ARG(K, n) typename ::Ulmara::wire::Wire<::Ulmara::kinds::K>::Arg n,
#define ULMARA_REQUEST_FIELD(K, n) , ::Ulmara::wire::Field<::Ulmara::kinds::K>{n}
#define ULMARA_DISCOVERY(Name, CmdId, RespId, MinLen)       \
  template <class Sink>                                     \
  uint8_t Build##Name##Request(Sink&& sink) {               \
    return ::Ulmara::wire::BuildFrame(sink, CmdId, nullptr); \
  }
#define ULMARA_BROADCAST(Name, CmdId, Req)                                                     \
  template <class Sink>                                                                        \
  uint8_t Build##Name##Request(ULMARA_FIELDS(ULMARA_REQUEST_ARG, Req) Sink&& sink) {           \
    return ::Ulmara::wire::BuildFrame(sink, CmdId, nullptr ULMARA_FIELDS(ULMARA_REQUEST_FIELD, Req)); \
  }
#include "ulmara/commands.def"
#undef ULMARA_REQUEST_ARG
#undef ULMARA_REQUEST_FIELD

}  // namespace Ulmara::discovery
