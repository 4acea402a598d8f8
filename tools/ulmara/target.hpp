// Where the tool connects: tcp://HOST[:PORT], serial:///dev/PATH or com:N.
#pragma once

#include <string_view>

#include "ulmara/types.hpp"

namespace ulmara_cli {

inline constexpr uint16_t kDefaultPort = 4010;

/// Throws UsageError naming what is wrong.
Ulmara::tCommunicationConfig ParseTarget(std::string_view target);
/// SRC,RELAY,DST: three 64-bit addresses. Throws UsageError.
Ulmara::tRelay ParseRelay(std::string_view text);

}  // namespace ulmara_cli
