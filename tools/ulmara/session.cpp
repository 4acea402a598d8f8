#include "session.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>

#include "output.hpp"
#include "target.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_reload{false};

std::mutex g_waitLock;
std::condition_variable g_woken;

// A signal handler cannot notify a condition variable: waits are cut into
// slices so that Ctrl-C is seen promptly.
constexpr auto kSlice = std::chrono::milliseconds(100);

/// The target as Device::Open reads it.
std::string Seconds(double seconds) { return Json(seconds).dump() + " s"; }

}  // namespace

void CheckSent(std::string_view what, tTVLErrorCode code) {
  if (code != TVLEC_NoError) throw Failure{kExitNotSent, std::string(what) + " was not sent: " + NameOf(code)};
}

Clock::time_point DeadlineAfter(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::chrono::milliseconds Milliseconds(double seconds) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  return std::max(ms, std::chrono::milliseconds(1));
}

#if defined(_WIN32)
namespace {
HANDLE g_mainThread = nullptr;

// Ctrl-C, Ctrl-Break and the console closing come to a thread of their own;
// returning TRUE keeps the process alive to end its waits. A read of stdin
// that blocks the main thread (call --batch -) is cancelled, as a signal
// interrupts it on Linux.
BOOL WINAPI OnConsoleEvent(DWORD) {
  g_stop.store(true);
  CancelSynchronousIo(g_mainThread);
  return TRUE;
}
}  // namespace

void CatchStopSignals() {
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_mainThread, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

// No SIGHUP on Windows: nothing asks for a reload there.
void CatchReloadSignal() {}
#else
namespace {
extern "C" void OnStopSignal(int) { g_stop.store(true); }
extern "C" void OnReloadSignal(int) { g_reload.store(true); }
}  // namespace

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void CatchReloadSignal() {
  struct sigaction action {};
  action.sa_handler = OnReloadSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}
#endif

bool TakeReloadRequest() { return g_reload.exchange(false); }

bool StopRequested() { return g_stop.load(); }

void ThrowIfInterrupted() {
  if (StopRequested()) throw Failure{kExitInterrupted, "interrupted"};
}

void Wake() {
  // Taking the lock orders the caller's change before a waiter's next check.
  { std::lock_guard hold(g_waitLock); }
  g_woken.notify_all();
}

bool WaitUntil(std::optional<Clock::time_point> deadline, const std::function<bool()>& done) {
  std::unique_lock hold(g_waitLock);
  for (;;) {
    if (done()) return true;
    if (StopRequested()) return false;
    auto until = Clock::now() + kSlice;
    if (deadline) {
      if (Clock::now() >= *deadline) return false;
      until = std::min(until, *deadline);
    }
    g_woken.wait_until(hold, until);
  }
}

void Open(Device& device, const std::string& target, const Connection& connection) {
  if (Verbosity() > 0)
    device.SetLogHandler(Verbosity() > 1 ? LogLevel::trace : LogLevel::debug,
                         [](LogLevel, std::string_view line) { Complain(line); });
  DeviceOptions options;
  options.connectTimeout = Milliseconds(connection.timeout);
  options.callTimeout = Milliseconds(connection.timeout);
  options.reconnect = connection.reconnect;
  options.reconnectMax = std::chrono::seconds(2);
  ParseTarget(target);  // refused with the reason before any connection
  const std::error_code error = device.Open(target, options);
  if (!error) return;
  const std::string why = error == errc::timeout ? "no connection within " + Seconds(connection.timeout)
                                                 : error.message();
  throw Failure{kExitConnection, "cannot connect to " + target + ": " + why};
}

Answer Ask(Device& device, const DeviceSender& send, const tRelay* relay, double timeout, const std::string& what) {
  struct State {
    std::mutex lock;
    bool done = false;
    std::optional<Shown> answer;
    std::error_code error;
  };
  // Shared with the call: after a Ctrl-C the Device still ends it, into this state.
  auto state = std::make_shared<State>();
  Trace("sending " + what);
  Ulmara::CallOptions options;
  options.timeout = Milliseconds(timeout);
  send(device, relay, options, [state](std::optional<Shown> answer, std::error_code error) {
    {
      std::lock_guard hold(state->lock);
      state->answer = std::move(answer);
      state->error = error;
      state->done = true;
    }
    Wake();
  });
  WaitUntil(std::nullopt, [&] {
    std::lock_guard hold(state->lock);
    return state->done;
  });
  ThrowIfInterrupted();
  std::lock_guard hold(state->lock);
  const std::error_code error = state->error;
  if (state->answer) {
    const bool flagged = error.category() == device_category();
    return {flagged ? static_cast<tTVLResultFlag>(error.value()) : TVLRF_NoError, std::move(*state->answer)};
  }
  if (error == errc::timeout) throw Failure{kExitNoAnswer, "no answer to " + what + " within " + Seconds(timeout)};
  if (error == errc::wrong_parameters) throw Failure{kExitNotSent, what + " was not sent: TVLEC_WrongParameters"};
  if (error == errc::not_sent) throw Failure{kExitNotSent, what + " was not sent: TVLEC_CommandError"};
  if (error == errc::no_memory) throw Failure{kExitNotSent, what + " was not sent: " + error.message()};
  if (error == errc::connection_lost || error == errc::not_connected || error == errc::closed)
    throw Failure{kExitConnection, "the device closed the connection"};
  throw Failure{kExitConnection, what + ": " + error.message()};
}

}  // namespace ulmara_cli
