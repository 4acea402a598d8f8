// Pushed events into Python: callbacks (on_ranging, on_sniffer_uwb,
// on_sniffer_bb, on_state) called on the receive thread under the GIL, and a
// bounded queue read by an iterator, filled without the GIL.
#include <pybind11/stl.h>

#include <condition_variable>
#include <deque>
#include <variant>

#include "convert.hpp"
#include "interrupt.hpp"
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

using Event = std::variant<RangingEvent, SnifferUWBEvent, SnifferBBEvent, StateEvent, TransponderEvent>;

py::object EventToPy(Event&& event) {
  return std::visit([](auto&& e) { return py::cast(std::move(e)); }, std::move(event));
}

/// The reader of an asynchronous iterator waiting for the next event.
struct Waiter {
  Waiter(py::object l, py::object f) : loop(std::move(l)), future(std::move(f)) {}
  PyRef loop, future;
};

/// The queue behind an iterator: filled on the Device's threads, read by Python.
struct EventQueue : std::enable_shared_from_this<EventQueue> {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Event> events;
  size_t capacity = 1;
  uint64_t dropped = 0;
  uint64_t received = 0;
  bool closed = false;
  /// Armed by an asynchronous reader that found the queue empty.
  std::unique_ptr<Waiter> waiter;

  void Push(Event&& event) {
    std::unique_ptr<Waiter> wake;
    {
      std::lock_guard guard(mutex);
      if (closed) return;
      ++received;
      // Full: the oldest waiting event makes room, so the reader sees the newest.
      if (events.size() >= capacity) {
        events.pop_front();
        ++dropped;
      }
      events.push_back(std::move(event));
      wake = std::move(waiter);
    }
    ready.notify_one();
    if (wake) Wake(std::move(wake));
  }

  void Close() {
    std::unique_ptr<Waiter> wake;
    {
      std::lock_guard guard(mutex);
      closed = true;
      wake = std::move(waiter);
    }
    ready.notify_all();
    if (wake) Wake(std::move(wake));
  }

  /// Completes a waiting reader's future on its loop: the GIL is taken once
  /// per wait of the reader, never per event.
  void Wake(std::unique_ptr<Waiter> w) {
    if (!PythonAlive()) return;
    py::gil_scoped_acquire gil;
    try {
      auto self = shared_from_this();
      py::object fill = py::cpp_function([self](py::object future) { self->Fill(future); });
      w->loop.get().attr("call_soon_threadsafe")(fill, w->future.get());
    } catch (py::error_already_set& e) {
      // A loop closed meanwhile has no reader left to tell.
      if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("waking an ulmara event iterator");
    }
  }

  /// On the reader's loop: the next event into future, or the end of the
  /// iteration. A cancelled reader leaves its event in the queue.
  void Fill(py::object future) {
    if (future.attr("done")().cast<bool>()) return;
    std::optional<Event> event;
    bool end = false;
    {
      std::lock_guard guard(mutex);
      if (!events.empty()) {
        event = std::move(events.front());
        events.pop_front();
      } else if (closed) {
        end = true;
      } else {
        waiter = std::make_unique<Waiter>(py::module_::import("asyncio").attr("get_running_loop")(), future);
        return;
      }
    }
    if (end)
      future.attr("set_exception")(py::handle(PyExc_StopAsyncIteration)());
    else
      future.attr("set_result")(EventToPy(std::move(*event)));
  }
};

enum Kind : unsigned { kRanging = 1, kSnifferUWB = 2, kSnifferBB = 4, kState = 8, kTransponder = 16 };

unsigned KindsArg(py::handle kinds) {
  if (kinds.is_none()) return kRanging | kSnifferUWB | kSnifferBB | kState | kTransponder;
  if (py::isinstance<py::str>(kinds)) throw py::type_error("kinds: expected a set of names, e.g. {\"ranging\"}");
  unsigned mask = 0;
  for (py::handle item : py::iter(kinds)) {
    const std::string name = py::str(item);
    if (name == "ranging") mask |= kRanging;
    else if (name == "sniffer_uwb") mask |= kSnifferUWB;
    else if (name == "sniffer_bb") mask |= kSnifferBB;
    else if (name == "state") mask |= kState;
    else if (name == "transponder") mask |= kTransponder;
    else throw py::value_error("kinds: '" + name + "' is none of ranging, sniffer_uwb, sniffer_bb, state, transponder");
  }
  return mask;
}

/// An iterator: the queue and its subscriptions.
struct EventStream {
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  std::vector<Subscription> subscriptions;
  std::optional<std::chrono::milliseconds> timeout;

  virtual ~EventStream() {
    py::gil_scoped_release nogil;
    Close();
  }
  /// Without the GIL.
  void Close() {
    subscriptions.clear();  // no delivery runs once this returns
    queue->Close();
  }

  py::object Next() {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    WaitInterruptibly(queue->mutex, queue->ready, [&] { return !queue->events.empty() || queue->closed; }, deadline);
    std::optional<Event> event;
    {
      std::lock_guard guard(queue->mutex);
      if (!queue->events.empty()) {
        event = std::move(queue->events.front());
        queue->events.pop_front();
      }
    }
    if (!event) throw py::stop_iteration();
    return EventToPy(std::move(*event));
  }
};

/// The asynchronous form: __anext__ gives a future of the running loop.
struct AsyncEventStream : EventStream {
  py::object ANext() {
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    py::object future = loop.attr("create_future")();
    {
      std::lock_guard guard(queue->mutex);
      if (queue->events.empty() && !queue->closed) {
        if (queue->waiter && !queue->waiter->future.get().attr("done")().cast<bool>())
          throw py::value_error("another __anext__ of this iterator is still waiting");
        queue->waiter = std::make_unique<Waiter>(loop, future);
        return future;
      }
    }
    queue->Fill(future);
    return future;
  }
};

/// Subscribes the stream's queue to the Device's events of these kinds.
template <class Stream>
std::unique_ptr<Stream> Subscribe(PyDevice& self, py::handle kinds, size_t maxsize) {
  if (maxsize == 0) throw py::value_error("maxsize: at least 1");
  const unsigned mask = KindsArg(kinds);
  auto stream = std::make_unique<Stream>();
  stream->queue->capacity = maxsize;
  std::shared_ptr<EventQueue> q = stream->queue;
  Device& d = *self.device;
  if (mask & kRanging)
    stream->subscriptions.push_back(
        d.OnRangingData([q](const tRangingData& r) { q->Push(RangingEvent{r, SystemClock::now()}); }));
  if (mask & kSnifferUWB)
    stream->subscriptions.push_back(
        d.OnSnifferDataUWB([q](tTVLResultFlag flag, const std::vector<uint8_t>& raw, const tSnifferDataUWB& data) {
          q->Push(SnifferUWBEvent{flag, raw, data, SystemClock::now()});
        }));
  if (mask & kSnifferBB)
    stream->subscriptions.push_back(d.OnSnifferDataBB([q](tTVLResultFlag flag, const std::vector<uint8_t>& raw) {
      q->Push(SnifferBBEvent{flag, raw, SystemClock::now()});
    }));
  if (mask & kState)
    stream->subscriptions.push_back(
        d.OnState([q](DeviceState state, std::error_code why) { q->Push(StateEvent{state, why, SystemClock::now()}); }));
  if (mask & kTransponder)
    stream->subscriptions.push_back(d.OnTransponderReport(
        [q](tTVLResultFlag flag, std::optional<tRelay> transponder, std::optional<tRelay> relay) {
          q->Push(TransponderEvent{flag, transponder, relay, SystemClock::now()});
        }));
  return stream;
}

/// close, dropped, received and pending of both iterators.
template <class Stream>
void StreamMethods(py::class_<Stream>& cls) {
  cls.def(
         "close",
         [](Stream& s) {
           py::gil_scoped_release nogil;
           s.Close();
         },
         "close(self) -> None\n\nUnsubscribes; the iteration ends after the events already queued.")
      .def_property_readonly(
          "dropped",
          [](Stream& s) {
            std::lock_guard guard(s.queue->mutex);
            return s.queue->dropped;
          },
          "events dropped because the queue was full")
      .def_property_readonly(
          "received",
          [](Stream& s) {
            std::lock_guard guard(s.queue->mutex);
            return s.queue->received;
          },
          "events that reached the queue, dropped ones included")
      .def_property_readonly(
          "pending",
          [](Stream& s) {
            std::lock_guard guard(s.queue->mutex);
            return s.queue->events.size();
          },
          "events waiting to be read");
}

}  // namespace

void AddEvents(py::module_& m, py::class_<PyDevice>& device) {
  device.def(
      "on_ranging",
      [](PyDevice& self, py::object fn) {
        auto ref = Callable(std::move(fn));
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

  device.def(
      "on_transponder",
      [](PyDevice& self, py::object fn) {
        auto ref = Callable(std::move(fn));
        return self.Keep(self.device->OnTransponderReport(
            [ref](tTVLResultFlag flag, std::optional<tRelay> transponder, std::optional<tRelay> relay) {
              Deliver(*ref, TransponderEvent{flag, transponder, relay, SystemClock::now()});
            }));
      },
      py::arg("fn"),
      "on_transponder(self, fn: Callable[[TransponderReport], object]) -> Subscription\n\n"
      "Calls fn with the report of every transponder data channel opened, on the receive thread.");

  py::class_<EventStream> stream(m, "EventStream",
                                 "An iterator over a Device's events through a bounded queue. When the queue is full "
                                 "the oldest waiting event is dropped and counted in .dropped.");
  stream.def("__iter__", [](py::object self) { return self; })
      .def("__next__", &EventStream::Next)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](EventStream& s, py::args) {
        py::gil_scoped_release nogil;
        s.Close();
      });
  StreamMethods(stream);

  py::class_<AsyncEventStream> async(m, "AsyncEventStream",
                                     "An asynchronous iterator (async for) over a Device's events through a bounded "
                                     "queue, read on the running loop. When the queue is full the oldest waiting event "
                                     "is dropped and counted in .dropped.");
  async.def("__aiter__", [](py::object self) { return self; })
      .def("__anext__", &AsyncEventStream::ANext)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](AsyncEventStream& s, py::args) {
        py::gil_scoped_release nogil;
        s.Close();
      });
  StreamMethods(async);

  device.def(
      "events",
      [](PyDevice& self, py::object kinds, py::object timeout, size_t maxsize) {
        auto stream = Subscribe<EventStream>(self, kinds, maxsize);
        if (!timeout.is_none()) stream->timeout = SecondsArg(timeout, "timeout");
        return stream;
      },
      py::kw_only(), py::arg("kinds") = py::none(), py::arg("timeout") = py::none(), py::arg("maxsize") = 10000,
      "events(self, *, kinds: set[str] | None = None, timeout: float | None = None, maxsize: int = 10000) -> "
      "EventStream\n\n"
      "An iterator over the events of these kinds ('ranging', 'sniffer_uwb', 'sniffer_bb', 'state', 'transponder'; "
      "default all) as they arrive. The iteration ends when no event came for timeout seconds (None: waits for "
      "ever) or after close(). At most maxsize events wait; beyond that the oldest is dropped and counted in "
      ".dropped. Ctrl-C ends the wait.");
  device.def(
      "events_async",
      [](PyDevice& self, py::object kinds, size_t maxsize) { return Subscribe<AsyncEventStream>(self, kinds, maxsize); },
      py::kw_only(), py::arg("kinds") = py::none(), py::arg("maxsize") = 10000,
      "events_async(self, *, kinds: set[str] | None = None, maxsize: int = 10000) -> AsyncEventStream\n\n"
      "The same as events() for `async for`: each event is awaited on the running loop, nothing blocks it. The "
      "iteration ends after close(); bound a wait with asyncio.wait_for (a cancelled wait loses no event).");
}

}  // namespace ulmara_py
