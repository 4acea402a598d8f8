// Everything the tool prints on stdout goes through Show() or Say(): one JSON
// object per line with --json, else a readable line. Lines come from the
// receive thread and the main thread alike, so they are written whole under
// one lock and flushed at once (a pipe reader sees each as it comes).
// Readable lines have their control characters other than line breaks
// escaped; device texts are escaped whole, line breaks included, where they
// enter a line (Field<Text>::ToText, FoundNodeText): a device can neither
// steer the terminal nor forge a line. Messages go to stderr, each prefixed "ulmara: ".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "text/fields.hpp"
#include "text/records_json.hpp"  // Rfc3339, with the records it stamps

namespace ulmara_cli {

void SetJsonOutput(bool json);
bool JsonOutput();
/// -q (-1): only results and errors; -v (1): also each step; -vv (2): also
/// every frame in hex. Default 0.
void SetVerbosity(int level);
int Verbosity();
bool Quiet();
bool Verbose();
/// With --json the object, else the readable line.
void Show(const Json& object, std::string_view text);
/// A readable line (skipped with --json).
void Say(std::string_view line);
/// Stdout carries binary data (a pcap): Show and Say print nothing.
void SilenceStdout();
/// A message on stderr, prefixed with "ulmara: ".
void Complain(std::string_view message);
/// Complain unless -q.
void Inform(std::string_view message);
/// Complain at -v only.
void Trace(std::string_view message);
/// The closing error: stderr, and with --json also {"error":…,"exit":N} on stdout.
void ReportError(std::string_view message, int exitCode);
/// Sets up stdout and stderr for the lines above; first thing in main.
void PrepareConsole();
bool StdoutIsTerminal();
bool StderrIsTerminal();

/// Texts from a device may hold any bytes: invalid UTF-8 is replaced, never fatal.
std::string Dump(const Json& object);

}  // namespace ulmara_cli
