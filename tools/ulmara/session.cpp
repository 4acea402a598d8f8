#include "session.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include <atomic>
#include <csignal>
#include <cstring>

#include "output.hpp"

namespace ulmara_cli {

using namespace Ulmara;

namespace {

#if defined(_WIN32)
// The system's own message, as UTF-8 for the console.
std::string SystemErrorText(int32_t error) {
  if (error == 0) return "no system error";
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
  }
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out.empty() ? "system error " + std::to_string(error) : out;
}
#else
std::string SystemErrorText(int32_t error) {
  // Name resolution reports its own negative codes; everything else is errno.
  if (error < 0) return gai_strerror(error);
  if (error > 0) return std::strerror(error);
  return "no system error";
}
#endif

std::atomic<bool> g_stop{false};
extern "C" void OnStopSignal(int) { g_stop.store(true); }

// Waits are cut into short slices so that a Ctrl-C, which cannot notify a
// condition variable from its handler, is seen promptly.
constexpr auto kSlice = std::chrono::milliseconds(100);

}  // namespace

std::optional<std::string> TryConnect(Ulmarion& node, tCommunicationConfig config) {
  int32_t error = 0;
  const tTVLErrorCode code = node.ConnectNodeEx(&config, error);
  if (code == TVLEC_NoError) return std::nullopt;
  return SystemErrorText(error) + " (" + NameOf(code) + ")";
}

void Connect(Ulmarion& node, tCommunicationConfig config, std::string_view target) {
  Trace("connecting to " + std::string(target));
  if (auto error = TryConnect(node, config))
    throw Failure{kExitConnection, "cannot connect to " + std::string(target) + ": " + *error};
  Trace("connected to " + std::string(target));
}

void CheckSent(std::string_view what, tTVLErrorCode code) {
  if (code != TVLEC_NoError) throw Failure{kExitNotSent, std::string(what) + " was not sent: " + NameOf(code)};
}

Clock::time_point DeadlineAfter(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void CatchStopSignals() {
#if defined(_WIN32)
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#else
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

bool StopRequested() { return g_stop.load(); }

void ThrowIfInterrupted() {
  if (StopRequested()) throw Failure{kExitInterrupted, "interrupted"};
}

void Latch::Set() {
  {
    std::lock_guard hold(_lock);
    _set = true;
  }
  _changed.notify_all();
}

bool Latch::IsSet() {
  std::lock_guard hold(_lock);
  return _set;
}

bool Latch::WaitUntil(std::optional<Clock::time_point> deadline) {
  std::unique_lock hold(_lock);
  while (!_set) {
    if (StopRequested()) return false;
    auto until = Clock::now() + kSlice;
    if (deadline) {
      if (Clock::now() >= *deadline) return false;
      until = std::min(until, *deadline);
    }
    _changed.wait_until(hold, until);
  }
  return true;
}

struct AnswerWaiter::State {
  std::mutex lock;
  std::optional<Answer> answer;
  bool closed = false;
  Latch latch;
};

AnswerWaiter::AnswerWaiter() : _state(std::make_shared<State>()) {}

ResultSink AnswerWaiter::Sink() {
  return [state = _state](tTVLResultFlag flag, Shown shown) {
    {
      std::lock_guard hold(state->lock);
      if (state->answer) return;  // the first answer counts
      state->answer = Answer{flag, std::move(shown)};
    }
    state->latch.Set();
  };
}

void AnswerWaiter::WatchPortClosed(Ulmarion& node) {
  node.SetEventHandlerPortClosed([state = _state](Ulmarion*) {
    {
      std::lock_guard hold(state->lock);
      state->closed = true;
    }
    state->latch.Set();
  });
}

std::optional<AnswerWaiter::Answer> AnswerWaiter::Wait(Clock::time_point deadline) {
  _state->latch.WaitUntil(deadline);
  std::lock_guard hold(_state->lock);
  if (_state->answer) return _state->answer;
  if (_state->closed) throw Failure{kExitConnection, "the device closed the connection"};
  ThrowIfInterrupted();
  return std::nullopt;
}

AnswerWaiter::Answer Ask(Ulmarion& node, const CommandEntry& entry, const Sender& send, const tRelay* relay,
                         double timeout, const std::string& what) {
  AnswerWaiter waiter;
  entry.install(node, waiter.Sink());
  waiter.WatchPortClosed(node);
  Trace("sending " + what);
  CheckSent(what, send(node, relay));
  auto answer = waiter.Wait(DeadlineAfter(timeout));
  if (!answer) throw Failure{kExitNoAnswer, "no answer to " + what + " within " + Json(timeout).dump() + " s"};
  return std::move(*answer);
}

}  // namespace ulmara_cli
