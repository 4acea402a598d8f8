// The bridge's config file: everything its command line holds, one
// "KEY = VALUE" a line in the format of the tool's own config file. A key is
// an option's name without its dashes (mqtt, devices, qos, …); "target" names
// one device and may repeat, as TARGET may. An option given on the command
// line wins over the file.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "run.hpp"

namespace ulmara_cli {

/// The keys, in the order the example file and the manual list them.
std::span<const std::string_view> BridgeConfigKeys();
/// Reads `path` into `options`, leaving the options for which `given(name)`
/// holds as the command line set them (name: "--qos", or "TARGETS"). Throws
/// UsageError "FILE:LINE: reason" for an unknown key, a key given twice, a
/// line without '=' or a bad value; InputError for a file it cannot read.
void ApplyBridgeConfig(const std::string& path, BridgeCommandOptions& options,
                       const std::function<bool(std::string_view option)>& given);

}  // namespace ulmara_cli
