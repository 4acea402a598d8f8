// The one launcher of programs for every test: runs the built ulmara program
// (or any other) and collects what it printed and its exit code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ulmara_test {

struct ToolResult {
  int exitCode = -1;
  bool timedOut = false;  // killed at the setup's limit
  std::string out;
  std::string err;
  /// Every stdout line parsed as JSON (a test fails on a line that is not, or
  /// on a number that a JSON reader could not hold exactly: beyond 2^53).
  std::vector<nlohmann::json> JsonLines() const;
};

/// Runs ULMARA_TOOL with these arguments (no shell), stdin closed.
ToolResult RunTool(const std::vector<std::string>& args);

/// How else to start it: text on stdin, and variables set ("NAME=VALUE") or removed ("NAME").
struct ToolSetup {
  std::string input;
  std::vector<std::string> environment;
  bool holdInput = false;  // RunningProgram: stdin stays open (a reader waits on it) until Finish
  /// RunTool and RunProgram: above 0, the program (with what it started) is
  /// killed after this many seconds, so that a hang fails instead of blocking.
  double limitSeconds = 0;
};
ToolResult RunTool(const std::vector<std::string>& args, const ToolSetup& setup);
/// ULMARA_TOOL followed by these arguments.
std::vector<std::string> ToolArgv(const std::vector<std::string>& args);
/// Any program (searched in PATH), the same way.
ToolResult RunProgram(const std::vector<std::string>& argv, const ToolSetup& setup);

/// A program (argv[0] searched in PATH) started and left running, for tests
/// that act while it runs.
class RunningProgram {
 public:
  explicit RunningProgram(const std::vector<std::string>& argv, const ToolSetup& setup = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  /// Reads both outputs until stdout or stderr holds this text; false when the tool ended first.
  bool WaitFor(const std::string& text);
  /// The next line of stdout, its newline included; false when stdout ended before one.
  bool NextLine(std::string& line);
  /// SIGINT or SIGTERM. On Windows either is Ctrl-C on the console the tool
  /// shares with this process.
  void Signal(int signal);
  /// Waits for the end and collects the rest of the output.
  ToolResult Finish();

 private:
  struct Process;  // the system's handles of the started tool
  std::unique_ptr<Process> _process;
  ToolResult _result;
  size_t _lineStart = 0;  // in _result.out, of the line NextLine gives next
};

/// The tool started and left running.
class RunningTool : public RunningProgram {
 public:
  explicit RunningTool(const std::vector<std::string>& args, const ToolSetup& setup = {})
      : RunningProgram(ToolArgv(args), setup) {}
};

/// The same inside a network namespace: `ip netns exec NETNS ULMARA_TOOL args...` (Linux only).
ToolResult RunToolIn(const std::string& netns, const std::vector<std::string>& args);

/// A loopback TCP port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  int port() const { return _port; }

 private:
  std::intptr_t _fd = -1;  // a socket of the system
  int _port = 0;
};

/// A loopback TCP port whose peer accepts (in the kernel's backlog) and never answers.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  int port() const { return _port; }

 private:
  std::intptr_t _fd = -1;  // a socket of the system
  int _port = 0;
};

/// A loopback TCP listener that never accepts, its backlog filled: a new
/// handshake is left unanswered, so a connect waits until its own limit.
class FullBacklogPort {
 public:
  FullBacklogPort();
  ~FullBacklogPort();
  int port() const { return _port; }

 private:
  std::intptr_t _fd = -1;
  int _port = 0;
  std::vector<std::intptr_t> _fillers;
};

}  // namespace ulmara_test
