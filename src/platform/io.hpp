// Calls shared by every handle: waiting for readiness, the wake-up that
// interrupts such a wait, close, sleep. Stateless except for CWakeup; any
// thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "platform/handle.hpp"

namespace Ulmara::platform {

/// Bytes moved, or the error that stopped the call (n is 0 then).
struct tIoResult {
  size_t n = 0;
  std::error_code ec;
};

/// A descriptor another thread signals to end a wait at once: the receive
/// loops sleep without a time limit and are woken through it for open,
/// close and stop. Signals do not queue beyond one pending wake-up.
class CWakeup {
 public:
  CWakeup();
  ~CWakeup();
  CWakeup(const CWakeup&) = delete;
  CWakeup& operator=(const CWakeup&) = delete;

  /// False when the system had no descriptor for it.
  bool Valid() const { return handle_.Valid(); }
  void Signal();
  /// Clears a pending signal.
  void Drain();
  tHandle Handle() const { return handle_; }

 private:
  tHandle handle_;
};

/// What a wait saw. `ready` also covers a hang-up or an error on the
/// handle: either is worth a read, which then tells which it was.
struct tReadiness {
  bool ready = false;
  bool hangup = false;
  bool woken = false;
  bool timedOut = false;
  std::error_code ec;
};

/// Waits until `h` is readable (or hung up or failing) or `wake` is
/// signalled; timeoutMs < 0 waits without limit. An invalid `h` waits for
/// the wake-up alone.
tReadiness WaitReadable(tHandle h, const CWakeup& wake, int timeoutMs = -1);
/// Waits until `h` takes more bytes, up to timeoutMs (< 0: no limit).
tReadiness WaitWritable(tHandle h, int timeoutMs);

/// close: nothing, or the error.
std::error_code Close(tHandle h);
void SleepMs(uint32_t ms);

}  // namespace Ulmara::platform
