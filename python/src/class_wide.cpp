// Calls that need no connection: discovery, blink and the library's version.
#include <pybind11/stl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "convert.hpp"
#include "py_device.hpp"
#include "records.hpp"

namespace ulmara_py {

using namespace Ulmara;

namespace {

// The search and its found-node callback are class-wide: one discover at a time.
std::mutex discoverMutex;

/// Waits `duration` without the GIL, in steps that let Ctrl-C through.
void WaitInterruptibly(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    {
      py::gil_scoped_release nogil;
      // Sleeps for the remaining time but at most 50 ms: a wait of 120 ms takes steps of about 50,
      // 50 and 20, with a signal check after each.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
    // Needs the GIL, hence outside the block above. A Python signal handler that raises, as Ctrl-C
    // does by default, ends the wait early through this throw.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

py::list Discover(py::object seconds, py::object callback) {
  const auto duration = SecondsArg(seconds, "seconds");
  std::shared_ptr<PyRef> fn;
  if (!callback.is_none()) {
    if (!PyCallable_Check(callback.ptr())) throw py::type_error("callback: expected a callable");
    fn = std::make_shared<PyRef>(callback);
  }
  struct Found {
    std::mutex mutex;
    std::vector<tFoundNode> nodes;
  };
  // Owned jointly with the handler, which runs on receive threads and may still hold it when this
  // function leaves.
  auto found = std::make_shared<Found>();
  // Declared outside the block so that the class-wide lock lasts until the function returns, not
  // just while the GIL is released.
  std::unique_lock<std::mutex> one;
  {
    py::gil_scoped_release nogil;
    // Must be taken without the GIL: a discover already running holds this mutex and needs the GIL
    // back after each sleep step, so waiting here with the GIL held would deadlock both.
    one = std::unique_lock(discoverMutex);
    // Answers of several interfaces may come at the same time.
    Ulmarion::SetResultHandlerFoundNode([found, fn](const tFoundNode& node) {
      {
        // Released before the GIL is acquired below. The final copy locks this mutex while holding
        // the GIL, so keeping both here in the opposite order could deadlock.
        std::lock_guard guard(found->mutex);
        found->nodes.push_back(node);
      }
      if (!fn || !PythonAlive()) return;
      py::gil_scoped_acquire gil;
      try {
        fn->get()(node);
      } catch (py::error_already_set& e) {
        // A Python exception must not escape into the receive thread; it goes to Python's
        // unraisable hook, and the node stays in the list.
        e.discard_as_unraisable(py::reinterpret_borrow<py::object>(fn->get()));
      }
    });
  }
  // Runs on each way out once the handler is set. The GIL is released so that a callback in
  // progress on a receive thread can take it and finish.
  auto stop = [] {
    py::gil_scoped_release nogil;
    Ulmarion::StopSearchNode();
    Ulmarion::SetResultHandlerFoundNode({});
  };
  tTVLErrorCode code;
  {
    py::gil_scoped_release nogil;
    code = Ulmarion::StartSearchNode();
  }
  if (code != TVLEC_NoError) {
    stop();
    RaiseCode(code, "discover");
  }
  try {
    WaitInterruptibly(duration);
  } catch (...) {
    // An interrupted wait ends the search too, then passes the exception on; the nodes found so
    // far are dropped.
    stop();
    throw;
  }
  stop();
  py::list list;
  // Still locked after the stop, in case a late answer is being added.
  std::lock_guard guard(found->mutex);
  for (const auto& node : found->nodes) list.append(node);
  return list;
}

}  // namespace

void AddClassWide(py::module_& m) {
  m.def("discover", &Discover, py::arg("seconds") = 3.0, py::kw_only(), py::arg("callback") = py::none(),
        "discover(seconds: float = 3.0, *, callback: Callable[[FoundNode], object] | None = None) -> list[FoundNode]\n\n"
        "Broadcasts the search on every local IPv4 network and listens for `seconds`; returns every distinct "
        "answer (a device heard on two interfaces can answer twice). callback, when given, is called with each "
        "as it arrives, on a receive thread.");
  m.def(
      "blink",
      [](py::object mac, int count) {
        // Text loses its ':' and '-' before parsing: "00:11:22:33:44:55" becomes "001122334455",
        // then 6 bytes. Text that isn't hex raises ValueError from fromhex.
        const std::vector<uint8_t> bytes =
            py::isinstance<py::str>(mac) ? BytesArg(py::module_::import("builtins").attr("bytes").attr("fromhex")(
                                                        py::str(mac).attr("replace")(":", "").attr("replace")("-", "")),
                                                    "mac")
                                         : BytesArg(mac, "mac");
        // Checked before the cast to one byte, which would turn 256 into 0.
        if (count < 0 || count > 255) throw py::value_error("count: 0..255");
        tTVLErrorCode code;
        {
          py::gil_scoped_release nogil;
          code = Ulmarion::BlinkNode(bytes, static_cast<uint8_t>(count));
        }
        if (code != TVLEC_NoError) RaiseCode(code, "blink");
      },
      py::arg("mac"), py::arg("count") = 3,
      "blink(mac: bytes | str, count: int = 3) -> None\n\n"
      "Asks the device with this 6-byte Ethernet MAC (bytes, or hex text with optional ':' or '-') to flash its "
      "LED count times; broadcast on every local network, never answered.");
  m.def(
      "library_version",
      [] {
        uint16_t high = 0, low = 0, sub = 0;
        uint32_t build = 0;
        Ulmarion::GetLibraryVersion(high, low, sub, build);
        return py::make_tuple(high, low, sub, build);
      },
      "library_version() -> tuple[int, int, int, int]\n\nThe library's own version: high, low, sub and build.");
}

}  // namespace ulmara_py
