#include "output.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <mutex>

namespace ulmara_cli {

namespace {
bool g_json = false;
bool g_silent = false;
int g_verbosity = 0;
std::mutex g_lock;

void WriteLine(FILE* stream, std::string_view line) {
  std::lock_guard hold(g_lock);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
}  // namespace

void SetJsonOutput(bool json) { g_json = json; }
bool JsonOutput() { return g_json; }
void SetVerbosity(int level) { g_verbosity = level; }
int Verbosity() { return g_verbosity; }
bool Quiet() { return g_verbosity < 0; }
bool Verbose() { return g_verbosity > 0; }
void SilenceStdout() { g_silent = true; }

std::string Dump(const Json& object) { return object.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Show(const Json& object, std::string_view text) {
  if (g_silent) return;
  if (g_json)
    WriteLine(stdout, Dump(object));
  else
    WriteLine(stdout, EscapeControls(text, true));
}

void Say(std::string_view line) {
  if (!g_json && !g_silent) WriteLine(stdout, EscapeControls(line, true));
}

void Complain(std::string_view message) { WriteLine(stderr, "ulmara: " + EscapeControls(message, true)); }
void Inform(std::string_view message) {
  if (!Quiet()) Complain(message);
}
void Trace(std::string_view message) {
  if (Verbose()) Complain(message);
}

void ReportError(std::string_view message, int exitCode) {
  Complain(message);
  if (g_json && !g_silent) WriteLine(stdout, Dump(Json{{"error", message}, {"exit", exitCode}}));
}

void PrepareConsole() {
#if defined(_WIN32)
  // Lines are UTF-8 (device texts are made so where they enter a line) and
  // end in '\n' as elsewhere; binary also keeps a pcap on stdout intact.
  SetConsoleOutputCP(CP_UTF8);
  _setmode(STDOUT_FILENO, _O_BINARY);
  _setmode(STDERR_FILENO, _O_BINARY);
  // top redraws its table with terminal escapes, which a console obeys only on request.
  const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode)) SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#endif
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace ulmara_cli
