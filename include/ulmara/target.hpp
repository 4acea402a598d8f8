// Where a Device connects, spelled as text: the one parser every entry point
// (Device::Open, the tool, the bridge, Python) reads a target with.
//   tcp://HOST[:PORT]  tcp://[V6]:PORT  HOST  HOST:PORT  [V6]:PORT
//   serial:///dev/PATH  /dev/PATH  com:N
// Without a port a host is reached on 4010.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ulmara/export.hpp"
#include "ulmara/types.hpp"

namespace Ulmara {

/// The port a host is reached on when its target names none.
inline constexpr uint16_t kDefaultPort = 4010;

/// Every spelling ParseTarget takes, for messages and help texts.
inline constexpr std::string_view kTargetForms =
    "tcp://HOST[:PORT], HOST[:PORT], serial:///dev/PATH, /dev/PATH or com:N";

/// What ParseTarget made of a target: the connection it names, or why it names none.
struct TargetParse {
  tCommunicationConfig config;  ///< the connection; meaningful only when reason is empty
  std::string reason;           ///< empty when the target was understood, else why not ("empty port")
  /// @return true when the target was understood.
  explicit operator bool() const noexcept { return reason.empty(); }
};

/// Reads a target. A host keeps the brackets of an IPv6 literal; a host is not
/// resolved here (Open does that). Throws nothing.
/// @param target the text, e.g. "10.0.0.7:4010". @return the connection, or the reason it names none.
ULMARA_API TargetParse ParseTarget(std::string_view target) noexcept;

}  // namespace Ulmara
