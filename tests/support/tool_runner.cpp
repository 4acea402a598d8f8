// What the runner does alike on every system; starting and stopping the
// program is in tool_runner_posix.cpp and tool_runner_win.cpp.
#include "tool_runner.hpp"

#include <stdexcept>

#include <sstream>

#include <gtest/gtest.h>

#include "test_socket.hpp"

namespace ulmara_test {

namespace {

// Walks a parsed line recursively and checks each integer's magnitude against 2^53, up to which a
// double holds every integer exactly. Floating-point numbers, strings and booleans pass unchecked;
// `line` only labels a failure.
void ExpectExactNumbers(const nlohmann::json& value, const std::string& line) {
  constexpr uint64_t kExact = uint64_t{1} << 53;
  // is_number_integer() is also true for unsigned values, so this test comes first: a value above
  // INT64_MAX would not fit the int64_t read below.
  if (value.is_number_unsigned()) {
    EXPECT_LE(value.get<uint64_t>(), kExact) << line;
  } else if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    // Negating INT64_MIN would overflow, so one is added before the negation and again afterwards
    // as unsigned: -5 gives 4 + 1 = 5.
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
    // getline removes only the '\n', so a CRLF ending leaves a '\r' that would make a blank line
    // look non-empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // With exceptions off, bad text yields a discarded value; the test is marked failed and the
    // remaining lines are still read.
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

namespace {

std::intptr_t BoundLoopbackSocket(int& port) {
  uint16_t bound = 0;
  const net::tSocket s = net::BoundLoopback(bound);
  if (s == net::kNoSocket) throw std::runtime_error("cannot bind a loopback socket");
  port = bound;
  return static_cast<std::intptr_t>(s);
}
net::tSocket AsSocket(std::intptr_t fd) { return static_cast<net::tSocket>(fd); }

}  // namespace

// Bound but never listening, so connections are refused while the held socket keeps the port from
// being handed out again.
RefusingPort::RefusingPort() { _fd = BoundLoopbackSocket(_port); }
RefusingPort::~RefusingPort() { net::CloseSocket(AsSocket(_fd)); }

// Listens but never accepts: the system completes the handshake, and the client then waits for an
// answer that never comes.
SilentPort::SilentPort() {
  _fd = BoundLoopbackSocket(_port);
  if (::listen(AsSocket(_fd), 8) != 0) throw std::runtime_error("listen");
}
SilentPort::~SilentPort() { net::CloseSocket(AsSocket(_fd)); }

FullBacklogPort::FullBacklogPort() {
  _fd = BoundLoopbackSocket(_port);
  if (::listen(AsSocket(_fd), 0) != 0) throw std::runtime_error("listen");
  const sockaddr_in address = net::Loopback(static_cast<uint16_t>(_port));
  // A backlog of zero holds one connection; a few more make sure it is full.
  for (int i = 0; i < 4; ++i) {
    const net::tSocket filler = net::OpenSocket(AF_INET, SOCK_STREAM);
    // Once the backlog is full, a blocking connect would stall the constructor here.
    net::SetNonBlocking(filler);
    ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    _fillers.push_back(static_cast<std::intptr_t>(filler));
  }
}
FullBacklogPort::~FullBacklogPort() {
  for (auto filler : _fillers) net::CloseSocket(AsSocket(filler));
  net::CloseSocket(AsSocket(_fd));
}

}  // namespace ulmara_test
