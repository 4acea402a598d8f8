// Starting the program with Windows calls. Each output pipe has a reader
// thread: anonymous pipes cannot be waited on together.
#include "tool_runner.hpp"

#include <winsock2.h>
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "host_text.hpp"

namespace ulmara_test {

namespace {

/// One argument as the C runtime's command-line parser reads it back:
/// quoted, each quote escaped, backslashes doubled only before a quote.
std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  // Variable names are case-insensitive on Windows.
  return a.size() == b.size() && CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                                                b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

/// This process's environment with the setup's changes (UTF-8), as a block for CreateProcessW.
std::wstring EnvironmentBlock(const std::vector<std::string>& utf8Changes) {
  auto nameOf = [](std::wstring_view entry) {
    // "=C:=C:\\dir" entries keep the drive's directory: their name starts after the first '='.
    return entry.substr(0, entry.find(L'=', 1));
  };
  std::vector<std::wstring> changes;
  for (const auto& change : utf8Changes) changes.push_back(ulmara_cli::Widen(change));
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* e = strings; *e != L'\0'; e += std::wcslen(e) + 1) {
    bool replaced = false;
    for (const auto& change : changes) replaced = replaced || SameName(nameOf(e), nameOf(change));
    if (!replaced) block.append(e).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& change : changes)
    if (change.find(L'=') != std::wstring::npos) block.append(change).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

/// The output of both pipes, read by one thread each.
struct Output {
  std::mutex lock;
  std::condition_variable changed;
  std::string text[2];
  int open = 2;
  std::thread readers[2];

  void Start(HANDLE out, HANDLE err) {
    const HANDLE pipes[2] = {out, err};
    for (int i = 0; i < 2; ++i)
      readers[i] = std::thread([this, i, pipe = pipes[i]] {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
          std::lock_guard hold(lock);
          text[i].append(buffer, n);
          changed.notify_all();
        }
        CloseHandle(pipe);
        std::lock_guard hold(lock);
        --open;
        changed.notify_all();
      });
  }
  /// Both pipes at their end: the readers are joined.
  void Join() {
    for (auto& reader : readers)
      if (reader.joinable()) reader.join();
  }
};

void Inheritable(HANDLE handle, bool yes) { SetHandleInformation(handle, HANDLE_FLAG_INHERIT, yes ? HANDLE_FLAG_INHERIT : 0); }

BOOL WINAPI IgnoreCtrlC(DWORD event) { return event == CTRL_C_EVENT; }

/// Gives this process a console of its own, once, which the programs it starts
/// share: Signal's Ctrl-C then reaches them and no process of another test.
/// A program in a process group of its own would not do: Ctrl-C is off
/// there, and Wine sends no Ctrl-Break to a group. This process's own
/// standard handles stay where they were.
void OwnConsole() {
  static const bool done = [] {
    const HANDLE std[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                           GetStdHandle(STD_ERROR_HANDLE)};
    FreeConsole();
    AllocConsole();
    SetStdHandle(STD_INPUT_HANDLE, std[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, std[1]);
    SetStdHandle(STD_ERROR_HANDLE, std[2]);
    SetConsoleCtrlHandler(IgnoreCtrlC, TRUE);
    return true;
  }();
  (void)done;
}

// Pipes made for one child must not be inherited by another started meanwhile.
std::mutex g_startLock;

struct Started {
  PROCESS_INFORMATION process{};
  HANDLE out = nullptr, err = nullptr;
  HANDLE in = nullptr;  // the write end of stdin when held open
};

/// Starts argv[0] (searched in PATH, ".exe" implied) on this process's
/// console, its stdout and stderr on pipes, stdin from a pipe holding `input`
/// (empty: the NUL device).
Started Start(const std::vector<std::string>& argv, const ToolSetup& setup) {
  std::lock_guard hold(g_startLock);
  OwnConsole();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out[2], err[2], in[2] = {nullptr, nullptr};
  if (!CreatePipe(&out[0], &out[1], &inherit, 0) || !CreatePipe(&err[0], &err[1], &inherit, 0))
    throw std::runtime_error("CreatePipe");
  Inheritable(out[0], false);
  Inheritable(err[0], false);
  if (setup.input.empty() && !setup.holdInput) {
    in[0] = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  } else {
    if (!CreatePipe(&in[0], &in[1], &inherit, 0)) throw std::runtime_error("CreatePipe");
    Inheritable(in[1], false);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in[0];
  startup.hStdOutput = out[1];
  startup.hStdError = err[1];
  // The arguments are UTF-8: the wide calls carry every character, where
  // the narrow ones would pass only those of the ANSI code page.
  std::string commandLine;
  for (const auto& arg : argv) commandLine += (commandLine.empty() ? "" : " ") + Quoted(arg);
  std::wstring wideCommandLine = ulmara_cli::Widen(commandLine);
  std::wstring environment = EnvironmentBlock(setup.environment);
  Started started;
  // Wine, on a loaded machine, now and then fails a process start with
  // ERROR_INTERNAL_ERROR before the program runs at all: that start is tried
  // again, a few times; every other failure stands.
  BOOL created = FALSE;
  DWORD error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    created = CreateProcessW(nullptr, wideCommandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             environment.data(), nullptr, &startup, &started.process);
    error = created ? 0 : GetLastError();
    if (created || error != ERROR_INTERNAL_ERROR) break;
  }
  CloseHandle(out[1]);
  CloseHandle(err[1]);
  CloseHandle(in[0]);
  if (!created) {
    CloseHandle(out[0]);
    CloseHandle(err[0]);
    if (in[1] != nullptr) CloseHandle(in[1]);
    throw std::runtime_error("cannot start " + argv[0] + ": error " + std::to_string(error));
  }
  CloseHandle(started.process.hThread);
  if (in[1] != nullptr) {
    // Small inputs only: the whole text fits in the pipe, so writing cannot stall.
    DWORD written = 0;
    WriteFile(in[1], setup.input.data(), static_cast<DWORD>(setup.input.size()), &written, nullptr);
    if (setup.holdInput)
      started.in = in[1];
    else
      CloseHandle(in[1]);
  }
  started.out = out[0];
  started.err = err[0];
  return started;
}

/// A started program and the readers of its output.
struct Child {
  Started started;
  Output output;
};

int ExitCode(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

}  // namespace

static ToolResult RunProgramOnce(const std::vector<std::string>& argv, const ToolSetup& setup);

struct RunningProgram::Process : Child {
  bool signalled = false;
};

ToolResult RunProgram(const std::vector<std::string>& argv, const ToolSetup& setup) {
  // A program whose DLLs could not initialise never ran (Wine reports it when
  // the machine is short of resources for a moment): it is started again.
  constexpr int kDllInitFailed = static_cast<int>(0xC0000142u);
  for (int attempt = 1;; ++attempt) {
    ToolResult result = RunProgramOnce(argv, setup);
    if (result.exitCode != kDllInitFailed || !result.out.empty() || !result.err.empty() || attempt == 3) return result;
  }
}

static ToolResult RunProgramOnce(const std::vector<std::string>& argv, const ToolSetup& setup) {
  Child process;
  process.started = Start(argv, setup);
  process.output.Start(process.started.out, process.started.err);
  ToolResult result;
  if (setup.limitSeconds > 0 &&
      WaitForSingleObject(process.started.process.hProcess, static_cast<DWORD>(setup.limitSeconds * 1000)) ==
          WAIT_TIMEOUT) {
    TerminateProcess(process.started.process.hProcess, 137);
    result.timedOut = true;
  }
  process.output.Join();
  result.out = std::move(process.output.text[0]);
  result.err = std::move(process.output.text[1]);
  result.exitCode = ExitCode(process.started.process.hProcess);
  return result;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const ToolSetup& setup)
    : _process(std::make_unique<Process>()) {
  _process->started = Start(argv, setup);
  _process->output.Start(_process->started.out, _process->started.err);
}

RunningProgram::~RunningProgram() {
  if (_process->started.process.hProcess != nullptr) {
    TerminateProcess(_process->started.process.hProcess, 137);
    Finish();
  }
}

bool RunningProgram::WaitFor(const std::string& text) {
  Output& output = _process->output;
  std::unique_lock hold(output.lock);
  output.changed.wait(hold, [&] {
    return output.text[0].find(text) != std::string::npos || output.text[1].find(text) != std::string::npos ||
           output.open == 0;
  });
  return output.text[0].find(text) != std::string::npos || output.text[1].find(text) != std::string::npos;
}

bool RunningProgram::NextLine(std::string& line) {
  Output& output = _process->output;
  std::unique_lock hold(output.lock);
  size_t end = std::string::npos;
  output.changed.wait(hold, [&] {
    end = output.text[0].find('\n', _lineStart);
    return end != std::string::npos || output.open == 0;
  });
  if (end == std::string::npos) return false;
  line = output.text[0].substr(_lineStart, end + 1 - _lineStart);
  _lineStart = end + 1;
  return true;
}

void RunningProgram::Signal(int) {
  // Ctrl-C to every process on this process's console (OwnConsole): the
  // tools it started, and itself, whose handler lets it pass.
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  _process->signalled = true;
}

ToolResult RunningProgram::Finish() {
  // The event reaches the tool some time after Signal returned: closing a
  // held stdin first could end the tool before it took the event. The wait
  // is for the tool's end; the bound only keeps a tool that ignores the
  // event from hanging the test.
  if (_process->signalled && _process->started.in != nullptr)
    WaitForSingleObject(_process->started.process.hProcess, 60000);
  if (_process->started.in != nullptr) CloseHandle(_process->started.in);
  _process->started.in = nullptr;
  _process->output.Join();
  _result.out = _process->output.text[0];
  _result.err = _process->output.text[1];
  _result.exitCode = ExitCode(_process->started.process.hProcess);
  _process->started.process.hProcess = nullptr;
  return _result;
}

ToolResult RunToolIn(const std::string&, const std::vector<std::string>&) {
  throw std::runtime_error("network namespaces are Linux only");
}

}  // namespace ulmara_test
