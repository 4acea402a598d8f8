// ulmara.Device: one Ulmara::Device with what Python needs around it.
//
// Threads and the GIL. Every call into the Device that can wait (open,
// close, a blocking command, cancelling a subscription, destruction) is made
// with the GIL released: the Device's callbacks run on its receive and
// supervisor threads and take the GIL to reach Python, so a caller holding it
// while the Device joins or waits for those threads would deadlock. Python
// objects kept by C++ callbacks are held in PyRef, which takes the GIL to let
// them go, whichever thread drops the last reference.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <vector>

#include "ulmara/device.hpp"

namespace ulmara_py {

namespace py = pybind11;

/// False once the interpreter is shutting down: callbacks then do nothing.
bool PythonAlive();

/// A Python object owned from C++, released under the GIL on any thread.
class PyRef {
 public:
  explicit PyRef(py::object object) : object_(object.release().ptr()) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef();
  py::handle get() const { return object_; }

 private:
  PyObject* object_;
};

/// One subscription of a Device, shared by the Device and the Python handle.
struct SubscriptionHolder {
  Ulmara::Subscription subscription;
  /// Unsubscribes; the GIL must not be held (a delivery may be waiting for it).
  void Cancel() { subscription.Reset(); }
};

struct OpenRun;

struct PyDevice {
  PyDevice();
  ~PyDevice();
  /// Keeps a subscription for the life of the Device (or until cancelled).
  std::shared_ptr<SubscriptionHolder> Keep(Ulmara::Subscription subscription);

  /// Shared with an Open that Ctrl-C left running on a thread of its own.
  std::shared_ptr<Ulmara::Device> device;
  /// The last Open made on such a thread (see device.cpp).
  std::shared_ptr<OpenRun> lastOpen;
  std::mutex subscriptionsMutex;
  std::vector<std::shared_ptr<SubscriptionHolder>> subscriptions;
};

void AddDevice(py::module_& m);
/// The command methods, their Async forms and the answer classes, from the table.
void AddCommands(py::module_& m, py::class_<PyDevice>& device);
/// on_ranging, on_sniffer_uwb, on_sniffer_bb, on_state and events().
void AddEvents(py::module_& m, py::class_<PyDevice>& device);

}  // namespace ulmara_py
