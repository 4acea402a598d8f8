// Starting the program with POSIX calls.
#include "tool_runner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

// Starts a program on pipes, collects what it prints and turns its end into an exit code. Start
// hands back the pid and the parent's pipe ends, PumpPipes moves output into a ToolResult, and
// ExitCode reaps the child. Spawn does all this in one call, while RunningProgram spreads it over
// calls that share the same descriptors and collected text. Output is drained before the reaping,
// since a child blocked on a full pipe would never exit.
extern char** environ;

namespace ulmara_test {

namespace {

struct Started {
  pid_t pid;
  int out, err;
  int in = -1;  // the write end of stdin when held open
};

/// Starts argv[0] (searched in PATH when it has no slash) with its stdout and
/// stderr on pipes, stdin from a pipe holding `input` (empty: /dev/null).
Started Start(std::vector<std::string> storage, const ToolSetup& setup) {
  int out[2], err[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (setup.input.empty() && !setup.holdInput) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  }

  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The environment with the setup's changes.
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    // Names are compared up to the '=': "LANG=C" drops an inherited "LANG=de" here and is appended
    // below, while a bare "LANG" only drops it.
    for (const auto& change : setup.environment)
      replaced = replaced || entry.substr(0, entry.find('=')) == change.substr(0, change.find('='));
    if (!replaced) variables.push_back(entry);
  }
  for (const auto& change : setup.environment)
    if (change.find('=') != std::string::npos) variables.push_back(change);
  // Pointers are taken only once variables is complete: a growing vector would move the strings
  // under them.
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  // A program that may be killed at a limit gets a process group of its own:
  // what it started (a shell's pipeline) is killed with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (setup.limitSeconds > 0) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // 0 makes the child's pid its group number, so Spawn can kill the group by the negated pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // With these write ends still open here, reading would never meet the end of the output.
  close(out[1]);
  close(err[1]);
  int held = -1;
  if (in[0] >= 0) {
    close(in[0]);
    // Small inputs only: the whole text fits in the pipe, so writing cannot stall.
    const ssize_t n = write(in[1], setup.input.data(), setup.input.size());
    (void)n;
    if (setup.holdInput)
      held = in[1];
    else
      close(in[1]);
  }
  if (spawned != 0) throw std::runtime_error("cannot start " + storage[0]);
  return {pid, out[0], err[0], held};
}

// Blocks until the child ends and reaps it. Death by a signal gives 128 plus its number, so
// SIGKILL (9) gives 137.
int ExitCode(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Reads what is ready on the open pipes into out/err; false once both are closed.
bool PumpPipes(int (&fds)[2], ToolResult& result, int timeoutMs) {
  pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  if (fds[0] < 0 && fds[1] < 0) return false;
  // A failed or interrupted poll counts as nothing read, and the caller tries again.
  if (poll(polled, 2, timeoutMs) < 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 0 || polled[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[i], buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else {
      close(fds[i]);
      fds[i] = -1;
    }
  }
  return fds[0] >= 0 || fds[1] >= 0;
}

ToolResult Spawn(std::vector<std::string> storage, const ToolSetup& setup = {}) {
  const Started started = Start(std::move(storage), setup);
  // Both pipes are drained together so that neither can fill and stall the tool.
  ToolResult result;
  int fds[2] = {started.out, started.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(setup.limitSeconds);
  for (;;) {
    int wait = -1;
    if (setup.limitSeconds > 0 && !result.timedOut) {
      // Rounded up: 0.4 ms left becomes a wait of 1 ms, not 0, which would spin until the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // After the kill the wait is unlimited, and the loop only drains what is left in the
        // pipes.
        kill(-started.pid, SIGKILL);
        result.timedOut = true;
      } else {
        wait = static_cast<int>(left.count());
      }
    }
    if (!PumpPipes(fds, result, wait)) break;
  }
  result.exitCode = ExitCode(started.pid);
  return result;
}

}  // namespace

ToolResult RunProgram(const std::vector<std::string>& argv, const ToolSetup& setup) { return Spawn(argv, setup); }

struct RunningProgram::Process {
  int pid = -1;
  int fds[2] = {-1, -1};
  int input = -1;
};

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const ToolSetup& setup)
    : _process(std::make_unique<Process>()) {
  const Started started = Start(argv, setup);
  _process->pid = started.pid;
  _process->input = started.in;
  _process->fds[0] = started.out;
  _process->fds[1] = started.err;
}

RunningProgram::~RunningProgram() {
  // Finish sets pid to -1, so a finished program is left alone. Killing first keeps Finish from
  // waiting on a program that runs on.
  if (_process->pid > 0) {
    kill(_process->pid, SIGKILL);
    Finish();
  }
}

// Searches everything collected so far, so text from before the call counts too. It consumes
// nothing: NextLine still gives those lines.
bool RunningProgram::WaitFor(const std::string& text) {
  while (_result.out.find(text) == std::string::npos && _result.err.find(text) == std::string::npos)
    if (!PumpPipes(_process->fds, _result, -1)) return false;
  return true;
}

// Looks in the collected text before reading more. With "a\nbc" collected, the first call gives
// "a\n" and moves _lineStart to 2; if the output ends there, the next returns false and "bc" shows
// only in the result of Finish.
bool RunningProgram::NextLine(std::string& line) {
  for (;;) {
    const size_t end = _result.out.find('\n', _lineStart);
    if (end != std::string::npos) {
      line = _result.out.substr(_lineStart, end + 1 - _lineStart);
      _lineStart = end + 1;
      return true;
    }
    if (!PumpPipes(_process->fds, _result, -1)) return false;
  }
}

void RunningProgram::Signal(int signal) { kill(_process->pid, signal); }

ToolResult RunningProgram::Finish() {
  // A held stdin is closed first: a program reading to its end would otherwise run on, and the
  // drain below would wait for it.
  if (_process->input >= 0) close(_process->input);
  _process->input = -1;
  while (PumpPipes(_process->fds, _result, -1)) {
  }
  _result.exitCode = ExitCode(_process->pid);
  // The system may give a reaped pid to another process, so the destructor must not signal it.
  _process->pid = -1;
  return _result;
}

ToolResult RunToolIn(const std::string& netns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "netns", "exec", netns, ULMARA_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(std::move(argv));
}

}  // namespace ulmara_test
