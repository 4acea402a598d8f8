// The texts the operating system hands the tool, as UTF-8 on every system:
// its arguments, the names of the files it opens, environment values, and
// the host name and process id.
// Windows hands main() its arguments, and getenv its values, in the ANSI
// code page, which cannot hold every character a user types, and opens a
// narrow file name in that code page too; there they go through the
// system's wide forms. Elsewhere the bytes pass as they are.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulmara_cli {

/// The program's arguments as UTF-8, in main's argc/argv form.
class Utf8Arguments {
 public:
  Utf8Arguments(int argc, char** argv);
  int Count() const { return static_cast<int>(_pointers.size()) - 1; }
  char** Values() { return _pointers.data(); }

 private:
  std::vector<std::string> _texts;
  std::vector<char*> _pointers;  // into _texts, ending in nullptr as argv does
};

/// A file name the tool was given or found, as the system's path.
std::filesystem::path PathOf(std::string_view name);
/// std::fopen by such a name; errno tells why when nullptr.
std::FILE* OpenFile(std::string_view name, const char* mode);
/// An environment variable's value; nullopt when it is not set.
std::optional<std::string> EnvironmentValue(const char* name);
/// This machine's host name ("" when the system gives none).
std::string HostName();
/// This process's id.
unsigned long ProcessId();

#if defined(_WIN32)
/// UTF-8 and the system's wide text; what is not well-formed becomes U+FFFD.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view wide);
#endif

}  // namespace ulmara_cli
