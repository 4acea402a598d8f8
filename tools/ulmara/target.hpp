// Where the tool connects: tcp://HOST[:PORT], serial:///dev/PATH, com:N, or
// the bare forms HOST[:PORT], [IPv6]:PORT and /dev/PATH. The target comes
// from -t/--target or the positional argument, then ULMARA_TARGET, then the
// line "target = ..." of $XDG_CONFIG_HOME/ulmara/config.
#pragma once

#include <string>
#include <string_view>

#include "ulmara/target.hpp"

namespace ulmara_cli {

using Ulmara::kTargetForms;

/// How call tells its target from its command; its --help and the manual page say it.
inline constexpr std::string_view kCallTargetRule =
    "Without -t the first word is the target when it is spelled as only a target is (a scheme, a path, a colon, "
    "a dot, or localhost), or when it is no command name and a word other than NAME=VALUE follows it; otherwise "
    "it is the command. A host named like a command: tcp://NAME";

/// The library's ParseTarget; throws UsageError naming what is wrong.
Ulmara::tCommunicationConfig ParseTarget(std::string_view target);
/// Whether a word is spelled as only a target is: a scheme (tcp://), a path,
/// com:N, a port or an IPv6 literal (a colon), a dotted host or IPv4 address,
/// or localhost. No command name is; a bare host name such as "anchor7" is
/// not either, and is taken as a target only where a command follows it.
bool HasTargetForm(std::string_view word);
/// The given target, else ULMARA_TARGET, else the config file's; UsageError when none.
std::string ResolveTarget(const std::string& given);
/// SRC,RELAY,DST: three 64-bit addresses. Throws UsageError.
Ulmara::tRelay ParseRelay(std::string_view text);

}  // namespace ulmara_cli
