// Pushed events into Python: callbacks (on_ranging, on_sniffer_uwb,
// on_sniffer_bb, on_state) called on the receive thread under the GIL, and a
// bounded queue read by an iterator, filled without the GIL.
#include <pybind11/stl.h>

#include <condition_variable>
#include <deque>
#include <variant>

#include "convert.hpp"
#include "py_device.hpp"
#include "records.hpp"

namespace ulmara_py {

using namespace Ulmara;

namespace {

/// Calls fn with the event; an exception it raises is reported through
/// sys.unraisablehook and the next event is delivered as usual.
template <class Event>
void Deliver(const PyRef& fn, Event&& event) {
  // Tested before the GIL is taken, since a thread that asks a finalized interpreter for the GIL
  // can hang or be ended.
  if (!PythonAlive()) return;
  py::gil_scoped_acquire gil;
  // The cast sits inside the try as well, so an event that can't be converted to Python is
  // reported like an exception from fn and doesn't escape into the receive thread.
  try {
    fn.get()(py::cast(std::forward<Event>(event)));
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(py::reinterpret_borrow<py::object>(fn.get()));
  } catch (const std::exception& e) {
    // PyErr_WriteUnraisable reports the error currently set in Python, and a plain C++ exception
    // sets none, so one is made from its text first.
    PyErr_SetString(PyExc_RuntimeError, e.what());
    PyErr_WriteUnraisable(fn.get().ptr());
  }
}

std::shared_ptr<PyRef> Callable(py::object fn) {
  // Checked at subscription, so a wrong argument raises TypeError in the caller and not later on
  // the receive thread.
  if (!PyCallable_Check(fn.ptr())) throw py::type_error("expected a callable");
  // Shared so that handlers capturing it can be copied on threads without the GIL: a copy changes
  // the shared_ptr count, not the Python reference count.
  return std::make_shared<PyRef>(std::move(fn));
}

using Event = std::variant<RangingEvent, SnifferUWBEvent, SnifferBBEvent, StateEvent>;

/// The queue behind an iterator: filled on the Device's threads, read by Python.
struct EventQueue {
  // Guards every field below once handlers are subscribed. No code waits for the GIL while holding
  // it.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Event> events;
  // At least 1, which events() enforces: at 0 the first Push would pop from an empty deque.
  size_t capacity = 1;
  uint64_t dropped = 0;
  // Counts each event accepted before closing, so received equals dropped plus those handed out
  // plus those still waiting.
  uint64_t received = 0;
  bool closed = false;

  void Push(Event&& event) {
    {
      std::lock_guard guard(mutex);
      // An event arriving after the close is neither stored nor counted.
      if (closed) return;
      ++received;
      // Full: the oldest waiting event makes room, so the reader sees the newest.
      if (events.size() >= capacity) {
        // With capacity 2 and A, B waiting, C pushes out A: B and C wait, received is 3 and
        // dropped is 1.
        events.pop_front();
        ++dropped;
      }
      events.push_back(std::move(event));
    }
    // Sent after the mutex is released, so the woken reader doesn't block on it at once. One event
    // can serve one reader, so one wake-up is enough.
    ready.notify_one();
  }
};

// One bit per kind, so a set of kinds fits in a single mask.
enum Kind : unsigned { kRanging = 1, kSnifferUWB = 2, kSnifferBB = 4, kState = 8 };

// Turns the kinds argument into a mask: {"ranging", "state"} gives 1 | 8 = 9 and None gives all
// four bits, 15. Repeated names change nothing. An empty set gives 0, which subscribes to nothing,
// so such a stream ends only by timeout or close().
unsigned KindsArg(py::handle kinds) {
  if (kinds.is_none()) return kRanging | kSnifferUWB | kSnifferBB | kState;
  // A string is iterable too, so without this test "ranging" would be read letter by letter and
  // rejected as the unknown kind 'r'.
  if (py::isinstance<py::str>(kinds)) throw py::type_error("kinds: expected a set of names, e.g. {\"ranging\"}");
  unsigned mask = 0;
  for (py::handle item : py::iter(kinds)) {
    const std::string name = py::str(item);
    if (name == "ranging") mask |= kRanging;
    else if (name == "sniffer_uwb") mask |= kSnifferUWB;
    else if (name == "sniffer_bb") mask |= kSnifferBB;
    else if (name == "state") mask |= kState;
    else throw py::value_error("kinds: '" + name + "' is none of ranging, sniffer_uwb, sniffer_bb, state");
  }
  return mask;
}

/// The Python iterator: the queue and its subscriptions.
struct EventStream {
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  std::vector<Subscription> subscriptions;
  std::optional<std::chrono::milliseconds> timeout;

  ~EventStream() {
    // Python destroys the stream with the GIL held. Close waits for running deliveries, and one of
    // those may itself be waiting for the GIL in Deliver, so holding it here could deadlock.
    py::gil_scoped_release nogil;
    Close();
  }
  // Call without the GIL. Calling it again does no harm: the subscriptions are already gone and
  // closed stays true. Events already queued are kept for Next to hand out.
  void Close() {
    subscriptions.clear();  // no delivery runs once this returns
    {
      // Setting the flag under the mutex keeps a reader from missing it between testing its
      // condition and going to sleep.
      std::lock_guard guard(queue->mutex);
      queue->closed = true;
    }
    // Every waiting reader has to wake, since no further event will come for any of them.
    queue->ready.notify_all();
  }

  // Waits for one event and converts it. The wait runs without the GIL so that other Python
  // threads go on; the conversion runs after the inner block, with the GIL back.
  py::object Next() {
    std::optional<Event> event;
    {
      py::gil_scoped_release nogil;
      // Declared after nogil, so it is destroyed first: the mutex is free before this thread waits
      // for the GIL. The other order could deadlock with a thread that reads dropped while holding
      // the GIL.
      std::unique_lock lock(queue->mutex);
      // The condition is tested again at each wake-up, so spurious ones are harmless. The timeout
      // starts afresh with each call and so limits the gap between events, not the whole
      // iteration.
      auto ready = [&] { return !queue->events.empty() || queue->closed; };
      if (timeout)
        queue->ready.wait_for(lock, *timeout, ready);
      else
        queue->ready.wait(lock, ready);
      // The queue is looked at before closed, so what was waiting at the close is still delivered.
      // Only an empty queue, after a timeout or a close, leaves event unset.
      if (!queue->events.empty()) {
        event = std::move(queue->events.front());
        queue->events.pop_front();
      }
    }
    // After a timeout the stream stays subscribed, so a later call can still return events.
    if (!event) throw py::stop_iteration();
    return std::visit([](auto&& e) { return py::cast(std::move(e)); }, std::move(*event));
  }
};

}  // namespace

void AddEvents(py::module_& m, py::class_<PyDevice>& device) {
  device.def(
      "on_ranging",
      [](PyDevice& self, py::object fn) {
        auto ref = Callable(std::move(fn));
        // The event and its time are made before Deliver takes the GIL, so waiting for a busy
        // interpreter doesn't shift the time of arrival.
        return self.Keep(self.device->OnRangingData(
            [ref](const tRangingData& r) { Deliver(*ref, RangingEvent{r, SystemClock::now()}); }));
      },
      py::arg("fn"),
      "on_ranging(self, fn: Callable[[RangingData], object]) -> Subscription\n\n"
      "Calls fn with every ranging measurement, on the receive thread. An exception fn raises goes to "
      "sys.unraisablehook; delivery goes on.");
  device.def(
      "on_sniffer_uwb",
      [](PyDevice& self, py::object fn) {
        auto ref = Callable(std::move(fn));
        return self.Keep(self.device->OnSnifferDataUWB(
            [ref](tTVLResultFlag flag, const std::vector<uint8_t>& raw, const tSnifferDataUWB& data) {
              Deliver(*ref, SnifferUWBEvent{flag, raw, data, SystemClock::now()});
            }));
      },
      py::arg("fn"),
      "on_sniffer_uwb(self, fn: Callable[[SnifferDataUWB], object]) -> Subscription\n\n"
      "Calls fn with every sniffed UWB frame, on the receive thread.");
  device.def(
      "on_sniffer_bb",
      [](PyDevice& self, py::object fn) {
        auto ref = Callable(std::move(fn));
        return self.Keep(self.device->OnSnifferDataBB([ref](tTVLResultFlag flag, const std::vector<uint8_t>& raw) {
          Deliver(*ref, SnifferBBEvent{flag, raw, SystemClock::now()});
        }));
      },
      py::arg("fn"),
      "on_sniffer_bb(self, fn: Callable[[SnifferDataBB], object]) -> Subscription\n\n"
      "Calls fn with every sniffed backbone frame, on the receive thread.");
  device.def(
      "on_state",
      [](PyDevice& self, py::object fn) {
        auto ref = Callable(std::move(fn));
        return self.Keep(self.device->OnState([ref](DeviceState state, std::error_code why) {
          Deliver(*ref, StateEvent{state, why, SystemClock::now()});
        }));
      },
      py::arg("fn"),
      "on_state(self, fn: Callable[[StateChange], object]) -> Subscription\n\n"
      "Calls fn with every step of the connection (Connecting, Connected, Disconnected, Closed) and its reason.");

  py::class_<EventStream>(m, "EventStream",
                          "An iterator over a Device's events through a bounded queue. When the queue is full the "
                          "oldest waiting event is dropped and counted in .dropped.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &EventStream::Next)
      .def(
          "close",
          [](EventStream& s) {
            py::gil_scoped_release nogil;
            s.Close();
          },
          "close(self) -> None\n\nUnsubscribes; the iteration ends after the events already queued.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](EventStream& s, py::args) {
             // Returns None, so an exception raised inside the with block carries on to the
             // caller.
             py::gil_scoped_release nogil;
             s.Close();
           })
      .def_property_readonly(
          "dropped",
          [](EventStream& s) {
            // Taking the mutex with the GIL held can't deadlock: Push never needs the GIL, and
            // Next lets go of the mutex before asking for it.
            std::lock_guard guard(s.queue->mutex);
            return s.queue->dropped;
          },
          "events dropped because the queue was full")
      .def_property_readonly(
          "received",
          [](EventStream& s) {
            std::lock_guard guard(s.queue->mutex);
            return s.queue->received;
          },
          "events that reached the queue, dropped ones included")
      .def_property_readonly("pending", [](EventStream& s) {
        std::lock_guard guard(s.queue->mutex);
        return s.queue->events.size();
      });

  device.def(
      "events",
      [](PyDevice& self, py::object kinds, py::object timeout, size_t maxsize) {
        if (maxsize == 0) throw py::value_error("maxsize: at least 1");
        const unsigned mask = KindsArg(kinds);
        // Built on the heap and returned by unique_ptr, so Python takes over this very object and
        // its destructor ends the subscriptions.
        auto stream = std::make_unique<EventStream>();
        if (!timeout.is_none()) stream->timeout = SecondsArg(timeout, "timeout");
        stream->queue->capacity = maxsize;
        // Handlers hold the queue and not the stream, so they keep no stream alive. Timeout and
        // capacity are set before the first subscription, because events may be pushed from then
        // on.
        std::shared_ptr<EventQueue> q = stream->queue;
        if (mask & kRanging)
          stream->subscriptions.push_back(self.device->OnRangingData(
              [q](const tRangingData& r) { q->Push(RangingEvent{r, SystemClock::now()}); }));
        if (mask & kSnifferUWB)
          stream->subscriptions.push_back(self.device->OnSnifferDataUWB(
              [q](tTVLResultFlag flag, const std::vector<uint8_t>& raw, const tSnifferDataUWB& data) {
                q->Push(SnifferUWBEvent{flag, raw, data, SystemClock::now()});
              }));
        if (mask & kSnifferBB)
          stream->subscriptions.push_back(
              self.device->OnSnifferDataBB([q](tTVLResultFlag flag, const std::vector<uint8_t>& raw) {
                q->Push(SnifferBBEvent{flag, raw, SystemClock::now()});
              }));
        if (mask & kState)
          stream->subscriptions.push_back(self.device->OnState(
              [q](DeviceState state, std::error_code why) { q->Push(StateEvent{state, why, SystemClock::now()}); }));
        return stream;
      },
      py::kw_only(), py::arg("kinds") = py::none(), py::arg("timeout") = py::none(), py::arg("maxsize") = 10000,
      "events(self, *, kinds: set[str] | None = None, timeout: float | None = None, maxsize: int = 10000) -> "
      "EventStream\n\n"
      "An iterator over the events of these kinds ('ranging', 'sniffer_uwb', 'sniffer_bb', 'state'; default all) "
      "as they arrive. The iteration ends when no event came for timeout seconds (None: waits for ever) or after "
      "close(). At most maxsize events wait; beyond that the oldest is dropped and counted in .dropped.");
}

}  // namespace ulmara_py
