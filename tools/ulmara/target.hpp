// Where the tool connects: tcp://HOST[:PORT], serial:///dev/PATH, com:N, or
// the bare forms HOST[:PORT], [IPv6]:PORT and /dev/PATH. The target comes
// from -t/--target or the positional argument, then ULMARA_TARGET, then the
// line "target = ..." of $XDG_CONFIG_HOME/ulmara/config.
#pragma once

#include <string>
#include <string_view>

#include "ulmara/types.hpp"

namespace ulmara_cli {

inline constexpr uint16_t kDefaultPort = 4010;

inline constexpr std::string_view kTargetForms =
    "tcp://HOST[:PORT], HOST[:PORT], serial:///dev/PATH, /dev/PATH or com:N";

/// Throws UsageError naming what is wrong.
Ulmara::tCommunicationConfig ParseTarget(std::string_view target);
/// The given target, else ULMARA_TARGET, else the config file's; UsageError when none.
std::string ResolveTarget(const std::string& given);
/// SRC,RELAY,DST: three 64-bit addresses. Throws UsageError.
Ulmara::tRelay ParseRelay(std::string_view text);

}  // namespace ulmara_cli
