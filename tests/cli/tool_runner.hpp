// Runs the built ulmara program and collects what it printed and its exit code.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ulmara_test {

struct ToolResult {
  int exitCode = -1;
  std::string out;
  std::string err;
  /// Every stdout line parsed as JSON (a test fails on a line that is not).
  std::vector<nlohmann::json> JsonLines() const;
};

/// Runs ULMARA_TOOL with these arguments (no shell), stdin closed.
ToolResult RunTool(const std::vector<std::string>& args);

/// The same inside a network namespace: `ip netns exec NETNS ULMARA_TOOL args...`.
ToolResult RunToolIn(const std::string& netns, const std::vector<std::string>& args);

/// A loopback TCP port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
};

/// A loopback TCP port whose peer accepts (in the kernel's backlog) and never answers.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
};

}  // namespace ulmara_test
