// Waits that Ctrl-C ends. Python runs its signal handlers on the main thread
// between bytecodes, never while C++ waits with the GIL released; so a wait
// of the main thread is cut into slices, and between them the GIL is taken
// back and PyErr_CheckSignals runs the handler (KeyboardInterrupt is then
// thrown as error_already_set). Other threads get no signals: they wait in one go.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace ulmara_py {

namespace py = pybind11;

/// True on the thread that imported the module (the interpreter's main thread).
bool OnMainThread();
/// Remembers the calling thread as the main one (at import).
void SetMainThread();

/// Long enough to cost nothing, short enough that Ctrl-C is felt at once.
inline constexpr std::chrono::milliseconds kSignalSlice{40};

/// Waits on cv (with mutex) without the GIL until ready() or the deadline;
/// called with the GIL held. @return ready() at the end.
template <class Ready>
bool WaitInterruptibly(std::mutex& mutex, std::condition_variable& cv, Ready ready,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  const bool main = OnMainThread();
  for (;;) {
    bool done = false;
    {
      py::gil_scoped_release nogil;
      std::unique_lock lock(mutex);
      if (!main && !deadline) {
        cv.wait(lock, ready);
        return true;
      }
      auto until = main ? std::chrono::steady_clock::now() + kSignalSlice : *deadline;
      if (deadline && *deadline < until) until = *deadline;
      done = cv.wait_until(lock, until, ready);
    }
    if (done) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      std::lock_guard lock(mutex);
      return ready();
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

}  // namespace ulmara_py
