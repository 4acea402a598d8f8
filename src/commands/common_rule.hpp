// The common decoding rule shared by most answers: every value starts at its
// default; with flag TVLRF_NoError and at least MinLen data bytes the values
// are decoded in row order (bytes beyond them ignored); with TVLRF_NoError and
// fewer bytes the flag becomes TVLRF_ParameterError; any other flag is passed
// on with the defaults.
#pragma once

#include <cstdint>
#include <tuple>

#include "commands/wire_kinds.hpp"

namespace Ulmara::wire {

template <uint32_t MinLen, class... K, class Handler>
inline void DecodeCommon(Handler handler, const uint8_t* D, uint32_t n, tTVLResultFlag flag, void* pRTLS,
                         const tRelay* pstRelay, void* pTag) {
  static_assert(MinLen == (0 + ... + Wire<K>::kSize), "minimum length of a common-rule row must match its fields");
  if (handler == nullptr) return;  // nothing is decoded for an empty slot
  std::tuple<typename Wire<K>::Value...> values{Wire<K>::Default()...};
  if (flag == TVLRF_NoError) {
    if (n >= MinLen) {
      Cursor c(D, n);
      values = std::tuple<typename Wire<K>::Value...>{Wire<K>::Get(c)...};
    } else {
      flag = TVLRF_ParameterError;
    }
  }
  std::apply([&](const auto&... v) { handler(flag, Wire<K>::Pass(v)..., pRTLS, pstRelay, pTag); }, values);
}

}  // namespace Ulmara::wire
