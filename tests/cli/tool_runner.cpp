// What the runner does alike on every system; starting and stopping the
// program is in tool_runner_posix.cpp and tool_runner_win.cpp.
#include "tool_runner.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace ulmara_test {

namespace {

// Turns a finished tool run into values that tests can check, and opens loopback ports that leave
// a client without an answer. RunTool puts the tool's path before the arguments and hands over to
// RunProgram; JsonLines then splits the collected stdout into lines, parses them and checks the
// numbers inside. The port classes share one helper that binds a socket, and hold their sockets
// open until the destructor.
void ExpectExactNumbers(const nlohmann::json& value, const std::string& line) {
  constexpr uint64_t kExact = uint64_t{1} << 53;
  if (value.is_number_unsigned()) {
    EXPECT_LE(value.get<uint64_t>(), kExact) << line;
  } else if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    // Negating the lowest int64_t would overflow, so one is added before the negation and again
    // afterwards as unsigned: -5 gives 4 + 1 = 5.
    EXPECT_LE(n < 0 ? uint64_t(-(n + 1)) + 1 : uint64_t(n), kExact) << line;
  }
  if (value.is_structured())
    for (const auto& item : value) ExpectExactNumbers(item, line);
}

}  // namespace

std::vector<nlohmann::json> ToolResult::JsonLines() const {
  std::vector<nlohmann::json> lines;
  std::istringstream stream(out);
  std::string line;
  while (std::getline(stream, line)) {
    // getline drops only the '\n', so the '\r' of a CRLF ending goes here; a line that held
    // nothing else then counts as empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // With exceptions off, a bad line comes back as a discarded value: the test fails, but the
    // lines after it are still read.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    if (parsed.is_discarded()) continue;
    ExpectExactNumbers(parsed, line);
    lines.push_back(std::move(parsed));
  }
  return lines;
}

std::vector<std::string> ToolArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ULMARA_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ToolResult RunTool(const std::vector<std::string>& args) { return RunProgram(ToolArgv(args), {}); }

ToolResult RunTool(const std::vector<std::string>& args, const ToolSetup& setup) {
  return RunProgram(ToolArgv(args), setup);
}

}  // namespace ulmara_test
