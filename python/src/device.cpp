#include <pybind11/stl.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "convert.hpp"
#include "interrupt.hpp"
#include "py_device.hpp"
#include "records.hpp"

namespace ulmara_py {

using namespace Ulmara;

namespace {
std::thread::id mainThread;
}

void SetMainThread() { mainThread = std::this_thread::get_id(); }
bool OnMainThread() { return std::this_thread::get_id() == mainThread; }

bool PythonAlive() {
#if PY_VERSION_HEX >= 0x030D0000
  // Python 3.13 made this query public; older versions have it under the underscore name. Both can
  // be asked without the GIL, which the callers may not hold.
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

PyRef::~PyRef() {
  if (!object_ || !PythonAlive()) return;  // at shutdown the interpreter frees it
  // The last owner may be a library thread without the GIL, and changing a reference count needs
  // it. Taking it again on a thread that already holds it does no harm.
  py::gil_scoped_acquire gil;
  Py_DECREF(object_);
}

/// One Open made on a thread of its own, so that the main thread can wait for
/// it interruptibly: the connect itself cannot be cut short, so after Ctrl-C
/// the Open goes on there and is closed when it ends, as if it had failed.
struct OpenRun {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  std::error_code ec;
};

namespace {

// Every Device alive, so that they are closed before the interpreter shuts
// down: a receive thread that waits for the GIL once finalisation has begun is
// never given it, and the teardown that joins it would never end.
std::mutex liveMutex;
std::set<PyDevice*>& Live() {
  // Never freed, so a device destroyed late in the exit still finds the set it erases itself from.
  static auto* live = new std::set<PyDevice*>;
  return *live;
}

/// At exit, with the interpreter still whole: no callback runs after this.
void CloseAll() {
  py::gil_scoped_release nogil;
  std::lock_guard guard(liveMutex);
  for (PyDevice* d : Live()) {
    // An Open that Ctrl-C abandoned holds the connection lock until it ends:
    // the process does not wait for it (the exit ends it).
    bool opening = false;
    if (const auto& open = d->lastOpen) {
      std::lock_guard openGuard(open->mutex);
      opening = !open->done;
    }
    if (!opening) d->device->Close();
    std::lock_guard subscriptions(d->subscriptionsMutex);
    for (auto& holder : d->subscriptions) holder->Cancel();
  }
}

}  // namespace

PyDevice::PyDevice() : device(std::make_shared<Device>()) {
  std::lock_guard guard(liveMutex);
  Live().insert(this);
}

PyDevice::~PyDevice() {
  // Cancelling and closing may wait for a callback that needs the GIL, so holding it here could
  // block both threads for good.
  py::gil_scoped_release nogil;
  {
    std::lock_guard guard(liveMutex);
    // Leaves the set before anything is torn down, so CloseAll cannot reach a half-destroyed
    // object.
    Live().erase(this);
  }
  {
    std::lock_guard guard(subscriptionsMutex);
    // Clearing the list would not be enough: Python may still own a share of a holder, which would
    // then stay subscribed.
    for (auto& holder : subscriptions) holder->Cancel();
    subscriptions.clear();
  }
  device.reset();
}

std::shared_ptr<SubscriptionHolder> PyDevice::Keep(Subscription subscription) {
  // Shared between the list and the caller, so a callback stays subscribed when the returned
  // holder is dropped; cancelling or the end of the device ends it.
  auto holder = std::make_shared<SubscriptionHolder>();
  holder->subscription = std::move(subscription);
  std::lock_guard guard(subscriptionsMutex);
  // Cancelled ones are forgotten as new ones come.
  std::erase_if(subscriptions, [](const auto& h) { return !h->subscription; });
  subscriptions.push_back(holder);
  return holder;
}

namespace {

std::error_code OpenInterruptibly(PyDevice& self, const std::string& address, const DeviceOptions& options) {
  if (!OnMainThread()) {
    py::gil_scoped_release nogil;
    return self.device->Open(address, options);
  }
  // An abandoned Open still running is waited for: it must not close the new connection.
  if (auto previous = self.lastOpen)
    WaitInterruptibly(previous->mutex, previous->finished, [&] { return previous->done; });
  auto run = std::make_shared<OpenRun>();
  self.lastOpen = run;
  std::thread([run, device = self.device, address, options] {
    const std::error_code ec = device->Open(address, options);
    std::unique_lock lock(run->mutex);
    if (run->abandoned) {
      lock.unlock();
      device->Close();
      lock.lock();
    }
    run->ec = ec;
    run->done = true;
    run->finished.notify_all();
  }).detach();
  try {
    WaitInterruptibly(run->mutex, run->finished, [&] { return run->done; });
  } catch (...) {
    std::lock_guard guard(run->mutex);
    run->abandoned = true;
    throw;
  }
  std::lock_guard guard(run->mutex);
  return run->ec;
}

py::dict StatisticsDict(const DeviceStatistics& s) {
  py::dict d;
  d["framesIn"] = s.framesIn;
  d["framesOut"] = s.framesOut;
  d["badFrames"] = s.badFrames;
  d["resyncs"] = s.resyncs;
  d["answersMatched"] = s.answersMatched;
  d["answersUnmatched"] = s.answersUnmatched;
  d["timeouts"] = s.timeouts;
  d["reconnects"] = s.reconnects;
  return d;
}

}  // namespace

void AddDevice(py::module_& m) {
  AddEnum<DeviceState>(m, "DeviceState",
                       {{"Connecting", DeviceState::Connecting},
                        {"Connected", DeviceState::Connected},
                        {"Disconnected", DeviceState::Disconnected},
                        {"Closed", DeviceState::Closed}});

  py::class_<SubscriptionHolder, std::shared_ptr<SubscriptionHolder>>(
      m, "Subscription", "Keeps a callback subscribed until cancel() or the end of its Device.")
      .def(
          "cancel",
          [](SubscriptionHolder& h) {
            py::gil_scoped_release nogil;
            h.Cancel();
          },
          "cancel(self) -> None\n\nUnsubscribes; when it returns the callback is not running (unless called from "
          "inside it) and will not run again.")
      .def_property_readonly("active", [](const SubscriptionHolder& h) { return static_cast<bool>(h.subscription); });

  py::class_<PyDevice> device(m, "Device",
                              "One device connection: every command as a blocking method and an awaitable "
                              "NameAsync form, events as callbacks or an iterator, reconnection.");
  device.def(py::init<>());
  device.def(
      "open",
      [](PyDevice& self, const py::object& where, py::object connect_timeout, py::object call_timeout,
         bool reconnect, py::object reconnect_min, py::object reconnect_max, py::object late_answer_grace) {
        // A found node is opened at the address it answered from.
        std::string address;
        if (py::isinstance<tFoundNode>(where)) {
          address = where.cast<const tFoundNode&>().Target();
        } else if (py::isinstance<py::str>(where)) {
          address = where.cast<std::string>();
        } else {
          throw py::type_error("open() argument 'address' must be str or FoundNode, not " +
                               std::string(py::str(py::type::of(where).attr("__name__"))));
        }
        if (const TargetParse target = ParseTarget(address); !target)
          RaiseBecause(make_error_code(errc::bad_address), "bad target \"" + address + "\": " + target.reason);
        DeviceOptions options;
        if (!connect_timeout.is_none()) options.connectTimeout = SecondsArg(connect_timeout, "connect_timeout");
        if (!call_timeout.is_none()) options.callTimeout = SecondsArg(call_timeout, "call_timeout");
        options.reconnect = reconnect;
        if (!reconnect_min.is_none()) options.reconnectMin = SecondsArg(reconnect_min, "reconnect_min");
        if (!reconnect_max.is_none()) options.reconnectMax = SecondsArg(reconnect_max, "reconnect_max");
        if (!late_answer_grace.is_none())
          options.lateAnswerGrace = SecondsArg(late_answer_grace, "late_answer_grace");
        if (const std::error_code ec = OpenInterruptibly(self, address, options)) RaiseOpen(ec, address);
      },
      py::arg("address"), py::kw_only(), py::arg("connect_timeout") = py::none(), py::arg("call_timeout") = py::none(),
      py::arg("reconnect") = true, py::arg("reconnect_min") = py::none(), py::arg("reconnect_max") = py::none(),
      py::arg("late_answer_grace") = py::none(),
      "open(self, address: str | FoundNode, *, connect_timeout: float | None = None, call_timeout: float | None = None, "
      "reconnect: bool = True, reconnect_min: float | None = None, reconnect_max: float | None = None, "
      "late_answer_grace: float | None = None) -> None\n\n"
      "Connects to 'host', 'host:port', '[v6]:port', 'tcp://host[:port]', 'serial:///dev/path', '/dev/path' or "
      "'com:N' (a FoundNode's target), waiting at most "
      "connect_timeout seconds (default 3). call_timeout (default 2) bounds every call; with reconnect the "
      "connection is made again after a loss, waiting from reconnect_min to reconnect_max seconds between tries. "
      "Raises ulmara.TimeoutError or ulmara.Error (code 'bad_address', with the reason for a target it cannot read; "
      "'connect_failed', ...).");
  device.def(
      "close",
      [](PyDevice& self) {
        py::gil_scoped_release nogil;
        self.device->Close();
      },
      "close(self) -> None\n\nEnds the connection; outstanding calls fail with code 'cancelled'.");
  device.def_property_readonly("state", [](const PyDevice& self) { return ToPy(self.device->State()); },
                               "the connection's DeviceState");
  device.def(
      "statistics", [](const PyDevice& self) { return StatisticsDict(self.device->Statistics()); },
      "statistics(self) -> dict[str, int]\n\nFrames in and out, bad frames, resynchronisations, answers matched "
      "and unmatched, timeouts and reconnects.");
  device.def("__enter__", [](py::object self) { return self; });
  device.def("__exit__", [](PyDevice& self, py::args) {
    py::gil_scoped_release nogil;
    self.device->Close();
  });

  AddCommands(m, device);
  AddEvents(m, device);
  py::module_::import("atexit").attr("register")(py::cpp_function(&CloseAll));
}

}  // namespace ulmara_py
