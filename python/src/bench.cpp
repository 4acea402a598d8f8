// The C++ side of bench/python_module.py: the same work as the Python loops,
// done in C++ through the same Device, so both figures come from one process
// run against one simulated device.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "convert.hpp"
#include "py_device.hpp"

namespace ulmara_py {

using namespace Ulmara;
using Clock = std::chrono::steady_clock;

// Both functions do their loop or wait with the GIL released, so no Python code runs inside the
// measured spans. With n of zero or less neither waits: the first returns the near-zero time of an
// empty loop, the second 0.
void AddBench(py::module_& m) {
  m.def(
      "_bench_calls_cpp",
      [](PyDevice& self, long n) {
        py::gil_scoped_release nogil;
        const auto start = Clock::now();
        for (long i = 0; i < n; ++i)
          if (!self.device->GetTime()) return -1.0;
        return std::chrono::duration<double>(Clock::now() - start).count();
      },
      "_bench_calls_cpp(device, n) -> float\n\nSeconds for n blocking GetTime calls in C++ (-1 on a failure).");
  m.def(
      "_bench_events_cpp",
      [](PyDevice& self, long n) {
        struct Count {
          std::mutex mutex;
          std::condition_variable done;
          long seen = 0;
          Clock::time_point first, last;
        };
        // Shared with the handler, so the counters stay alive for as long as a copy of the handler
        // does, even after a timeout.
        auto count = std::make_shared<Count>();
        py::gil_scoped_release nogil;
        Subscription sub = self.device->OnRangingData([count, n](const tRangingData&) {
          std::lock_guard guard(count->mutex);
          const auto now = Clock::now();
          // Timing starts at the first event, so n events span n - 1 gaps: n = 1 gives 0.
          if (count->seen == 0) count->first = now;
          // Equality stamps the end once; later events don't move it.
          if (++count->seen == n) {
            count->last = now;
            count->done.notify_all();
          }
        });
        // Declared after sub, hence unlocked before sub is destroyed.
        std::unique_lock lock(count->mutex);
        if (!count->done.wait_for(lock, std::chrono::seconds(120), [&] { return count->seen >= n; })) return -1.0;
        return std::chrono::duration<double>(count->last - count->first).count();
      },
      "_bench_events_cpp(device, n) -> float\n\nSeconds from the first to the n-th ranging event counted in C++.");
}

}  // namespace ulmara_py
