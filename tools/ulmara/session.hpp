// What every subcommand that talks to a device shares: exit codes, opening
// the Device, Ctrl-C, and waiting for a call's result or for an event.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "text/fields.hpp"
#include "table.hpp"
#include "ulmara/device.hpp"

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

/// Throws Failure(kExitNotSent) naming the code, unless it is TVLEC_NoError.
void CheckSent(std::string_view what, Ulmara::tTVLErrorCode code);

using Clock = std::chrono::steady_clock;
Clock::time_point DeadlineAfter(double seconds);
std::chrono::milliseconds Milliseconds(double seconds);

/// Ctrl-C and SIGTERM end the waits below instead of the process.
void CatchStopSignals();
bool StopRequested();
/// SIGHUP asks for the files to be read again instead of ending the process.
void CatchReloadSignal();
/// Whether SIGHUP came since the last call.
bool TakeReloadRequest();
/// Throws Failure(kExitInterrupted) once Ctrl-C was pressed.
void ThrowIfInterrupted();

/// Wakes every WaitUntil, from any thread (not from a signal handler).
void Wake();
/// Waits until done() holds (checked after each Wake), the deadline passes or
/// Ctrl-C is pressed; returns done(). An empty deadline waits without limit.
bool WaitUntil(std::optional<Clock::time_point> deadline, const std::function<bool()>& done);

/// The connect limit of the subcommands without --timeout (listen, top, locate).
inline constexpr double kConnectTimeout = 5;

/// How a subcommand connects.
struct Connection {
  double timeout = 5;      // bounds the connect, each call and each send
  bool reconnect = false;  // the Device reconnects after a loss (else a loss ends the subcommand)
};
/// Opens the Device on the target (at -v with its log on stderr) or throws
/// Failure(kExitConnection) naming the reason.
void Open(Ulmara::Device& device, const std::string& target, const Connection& connection);

/// An answer, whatever its flag: the caller judges it.
struct Answer {
  Ulmara::tTVLResultFlag flag;  // TVLRF_NoError for answers without one (CustomCommand)
  Shown shown;
};
/// Sends one call and waits for its end. `what` names the step in messages.
/// Throws Failure: not sent (2), no answer in time (3), connection lost (5), Ctrl-C (130).
Answer Ask(Ulmara::Device& device, const DeviceSender& send, const Ulmara::tRelay* relay, double timeout,
           const std::string& what);

}  // namespace ulmara_cli
