// What every subcommand that talks to a device shares: exit codes, the
// connection, Ctrl-C, and waiting for an answer that arrives on another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fields.hpp"
#include "table.hpp"
#include "ulmara/ulmara.hpp"

namespace ulmara_cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNotSent = 2,
  kExitNoAnswer = 3,
  kExitDeviceFlag = 4,
  kExitConnection = 5,
  kExitVerify = 6,         // firmware --verify: the version did not change
  kExitInterrupted = 130,  // Ctrl-C, as a shell reports a process ended by SIGINT
};

/// Ends the subcommand with this exit code; main prints the message.
struct Failure {
  int code;
  std::string message;
};

/// Connects or throws Failure(kExitConnection) naming the system error.
void Connect(Ulmara::Ulmarion& node, Ulmara::tCommunicationConfig config, std::string_view target);
/// One attempt; the system error's text on failure.
std::optional<std::string> TryConnect(Ulmara::Ulmarion& node, Ulmara::tCommunicationConfig config);
/// Throws Failure(kExitNotSent) naming the code, unless it is TVLEC_NoError.
void CheckSent(std::string_view what, Ulmara::tTVLErrorCode code);

using Clock = std::chrono::steady_clock;
Clock::time_point DeadlineAfter(double seconds);

/// Ctrl-C and SIGTERM end the waits below instead of the process.
void CatchStopSignals();
bool StopRequested();
/// Throws Failure(kExitInterrupted) once Ctrl-C was pressed.
void ThrowIfInterrupted();

/// A one-shot flag set from any thread; waits also end on Ctrl-C.
class Latch {
 public:
  void Set();
  bool IsSet();
  /// True when set before the deadline (or no deadline); false on timeout or Ctrl-C.
  bool WaitUntil(std::optional<Clock::time_point> deadline);

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  bool _set = false;
};

/// Keeps the first answer a command's callbacks deliver (one waiter per awaited answer).
class AnswerWaiter {
 public:
  struct Answer {
    Ulmara::tTVLResultFlag flag;
    Shown shown;
  };
  AnswerWaiter();
  /// Handed to CommandEntry::install; stays valid after the waiter is gone.
  ResultSink Sink();
  /// Also ends the wait, with no answer, when the connection is lost.
  void WatchPortClosed(Ulmara::Ulmarion& node);
  /// The answer, or nothing on timeout; throws Failure when the connection closed or on Ctrl-C.
  std::optional<Answer> Wait(Clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> _state;
};

/// Sends one command and waits for its first answer. `what` names the step in
/// messages. Throws Failure: not sent (2), no answer in time (3), connection
/// lost (5), Ctrl-C (130); the answer's flag is the caller's to judge.
AnswerWaiter::Answer Ask(Ulmara::Ulmarion& node, const CommandEntry& entry, const Sender& send,
                         const Ulmara::tRelay* relay, double timeout, const std::string& what);

}  // namespace ulmara_cli
