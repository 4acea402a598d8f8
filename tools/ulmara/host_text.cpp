/*
 * Exchanges text with the system as UTF-8: arguments, environment values, the host name and file
 * names. On Windows it calls the wide functions and converts through Widen and Narrow; elsewhere
 * the bytes pass through unchanged. Utf8Arguments keeps the argument texts together with a pointer
 * array shaped like argv.
 */
#include "host_text.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>

namespace ulmara_cli {

#if defined(_WIN32)

std::wstring Widen(std::string_view text) {
  // Zero length is an error to the API, hence the early return. Below, the first call has no
  // buffer and only measures; the second fills the string.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::wstring wide(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  std::string text(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr)),
                   '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), static_cast<int>(text.size()), nullptr, nullptr);
  return text;
}

namespace {

std::vector<std::string> ArgumentTexts(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};  // no better source than the code page's text
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(Narrow(wide[i]));
  // One block holds the array and its strings, so a single free is enough, once the copies are
  // made.
  LocalFree(wide);
  return texts;
}

}  // namespace

std::filesystem::path PathOf(std::string_view name) { return std::filesystem::path(Widen(name)); }

std::FILE* OpenFile(std::string_view name, const char* mode) {
  return _wfopen(PathOf(name).c_str(), Widen(mode).c_str());
}

std::optional<std::string> EnvironmentValue(const char* name) {
  const wchar_t* value = _wgetenv(Widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  return Narrow(value);
}

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  // size went in as the capacity and comes back as the length without the terminator.
  return Narrow(std::wstring_view(name, size));
}

unsigned long ProcessId() { return GetCurrentProcessId(); }

#else

namespace {
std::vector<std::string> ArgumentTexts(int argc, char** argv) { return {argv, argv + argc}; }
}  // namespace

std::filesystem::path PathOf(std::string_view name) { return std::filesystem::path(name); }

// A string_view need not end in a zero byte, which fopen requires, hence the copy.
std::FILE* OpenFile(std::string_view name, const char* mode) { return std::fopen(std::string(name).c_str(), mode); }

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string HostName() {
  char name[256] = {};
  // A name cut short may come without a terminator; the last byte, kept out of reach, stays zero.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

#endif

Utf8Arguments::Utf8Arguments(int argc, char** argv) : _texts(ArgumentTexts(argc, argv)) {
  // Runs once _texts is complete: adding a string later could move the others and leave these
  // pointers dangling.
  for (auto& text : _texts) _pointers.push_back(text.data());
  // Matches the null that ends a real argv, so there is one pointer more than there are arguments.
  _pointers.push_back(nullptr);
}

}  // namespace ulmara_cli
