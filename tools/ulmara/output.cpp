#include "output.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace ulmara_cli {

namespace {
bool g_json = false;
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

std::string Dump(const Json& object) { return object.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Render(const Json& object) {
  std::string line;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->is_null()) continue;
    const std::string value = it->is_string() ? it->get<std::string>() : Dump(*it);
    if (line.empty() && it == object.begin()) {
      line = value;
      continue;
    }
    line += ' ';
    // The result flag reads best without its name.
    if (it.key() != "enTVLResultFlag") line += it.key() + '=';
    line += value;
  }
  return line;
}

void Out(const Json& object) { WriteLine(stdout, g_json ? Dump(object) : Render(object)); }

void Say(std::string_view line) {
  if (!g_json) WriteLine(stdout, line);
}

void Complain(std::string_view message) { WriteLine(stderr, "ulmara: " + std::string(message)); }

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace ulmara_cli
