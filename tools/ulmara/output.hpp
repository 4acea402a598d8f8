// Everything the tool prints on stdout goes through Out(): one JSON object per
// line with --json, else a readable line rendered from the same object. Lines
// come from the receive thread and the main thread alike, so they are written
// whole under one lock and flushed at once (a pipe reader sees each as it comes).
#pragma once

#include <string>
#include <string_view>

#include "fields.hpp"

namespace ulmara_cli {

void SetJsonOutput(bool json);
bool JsonOutput();
/// Prints a result, event or found node.
void Out(const Json& object);
/// Prints a line of text as it stands (human output only: skipped with --json).
void Say(std::string_view line);
/// A message on stderr, prefixed with "ulmara: ".
void Complain(std::string_view message);
bool StdoutIsTerminal();

/// "GetTime TVLRF_NoError udwTime=305419896": the first member's value, then
/// name=value for the others (null members left out).
std::string Render(const Json& object);
/// Texts from a device may hold any bytes: invalid UTF-8 is replaced, never fatal.
std::string Dump(const Json& object);

}  // namespace ulmara_cli
