// Every command of the table as Device.Name (blocking, without the GIL) and
// Device.NameAsync (an asyncio future completed on its loop), and every
// answer as a class of ulmara.answers. Nothing here names a command.
#include <pybind11/stl.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "convert.hpp"
#include "doc.hpp"
#include "interrupt.hpp"
#include "text/fields.hpp"
#include "py_device.hpp"
#include "records.hpp"

namespace ulmara_py {

using namespace Ulmara;
using Json = nlohmann::ordered_json;

namespace {

/// Docstrings live as long as the module.
const char* KeepDoc(std::string text) {
  // The vector is never deleted, so the pointers stay valid even while statics are destroyed at
  // exit. Each string has a heap object of its own: when the vector grows it moves pointers and
  // not strings, so a c_str() handed out earlier still points at its text. Short strings held
  // directly in the vector would change address.
  static auto* texts = new std::vector<std::unique_ptr<std::string>>;
  texts->push_back(std::make_unique<std::string>(std::move(text)));
  return texts->back()->c_str();
}

// ---- Answers ----

/// An answer's value: a yes/no byte as a bool, the others by their C++ type.
template <class K, class T>
py::object FieldToPy(const T& value) {
  if constexpr (std::is_same_v<K, kinds::YesNo>)
    return py::bool_(value != 0);
  else
    return ToPy(value);
}

/// The slot name of each answer type, for its dict() and repr.
template <class A>
struct AnswerName {
  // Empty until AnswerClass<A> stores the slot's name; the repr reads it at call time.
  static inline const char* name = "";
};

// Declared without a body: the specialisations below supply one per answer type, so an answer
// class that lacks one fails at link time.
template <class A>
Json AnswerJson(const A& a);

// K picks the converter and n serves twice, as the member read and as the JSON key: a field (K, x)
// expands to j["x"] = ulmara_cli::Field<kinds::K>::ToJson(a.x). The names j and a come from the
// function the macro is expanded in.
#define ULMARA_PY_JSON_VALUE(K, n) j[#n] = ulmara_cli::Field<kinds::K>::ToJson(a.n);
// One specialisation per slot row of commands.def. The three shared keys go in first and the row's
// fields after them, and ordered_json keeps that order in json() and the repr.
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)         \
  template <>                                                    \
  Json AnswerJson(const answers::Slot& a) {                      \
    Json j;                                                      \
    j["command"] = #Slot;                                        \
    j["relay"] = ulmara_cli::RelayJson(a.relay);                 \
    j["enTVLResultFlag"] = ulmara_cli::NameOf(a.enTVLResultFlag); \
    ULMARA_FIELDS(ULMARA_PY_JSON_VALUE, Rsp)                     \
    return j;                                                    \
  }
#include "ulmara/commands.def"
#undef ULMARA_PY_JSON_VALUE
// Written by hand, with the id and data in place of table fields. It has no enTVLResultFlag key,
// so code reading the JSON of an arbitrary answer must allow for that.
template <>
Json AnswerJson(const answers::CustomCommand& a) {
  // nlohmann reads a braced list as an object when its elements are pairs that begin with a
  // string, so this gives four keys and not a nested array. The data becomes hex text because JSON
  // has no byte type.
  return {{"command", "CustomCommand"},
          {"relay", ulmara_cli::RelayJson(a.relay)},
          {"ubResultCommandId", a.ubResultCommandId},
          {"rgubData", ulmara_cli::ToHex(a.rgubData)}};
}

// Registers what the answer classes share and returns the class, so that AddAnswers can add the
// slot's own fields. No constructor is defined, so Python code receives answers but cannot create
// one.
template <class A>
py::class_<A> AnswerClass(py::module_& answers, const char* name) {
  AnswerName<A>::name = name;
  py::class_<A> cls(answers, name);
  cls.attr("command") = name;
  cls.def_property_readonly("relay", [](const A& a) { return ToPy(a.relay); }, "the answer's relay triple, or None");
  // Decided at compile time by whether A has the member. Both branches define flag, so code that
  // handles an unknown answer can read .flag without asking first.
  if constexpr (requires(const A& a) { a.enTVLResultFlag; }) {
    cls.def_property_readonly("flag", [](const A& a) { return ToPy(a.enTVLResultFlag); }, "the device's result flag");
    cls.def_property_readonly("enTVLResultFlag", [](const A& a) { return ToPy(a.enTVLResultFlag); });
  } else {
    cls.def_property_readonly("flag", [](const A&) { return py::none(); }, "None: this answer carries no flag");
  }
  cls.def("dict", [](const A& a) { return JsonToPy(AnswerJson(a)); },
          "dict(self) -> dict\n\nThe answer in the tool's JSON spelling: its raw values under the API's names (`ulmara call --json` adds readable companions beside some).");
  cls.def("json", [](const A& a) { return AnswerJson(a).dump(); });
  cls.def("__repr__", [](const A& a) { return std::string("<ulmara.answers.") + AnswerName<A>::name + " " +
                                              AnswerJson(a).dump() + ">"; });
  return cls;
}

// The row's text, then one line per documented value. A slot that FindSlot does not know keeps the
// row's text alone.
std::string SlotDoc(const char* slot) {
  std::string text = RowDoc(slot);
  if (const SlotText* s = FindSlot(slot))
    for (const auto& value : s->values) text += "\n" + value.name + " (" + value.out + "): " + FieldDoc(slot, value.name);
  return text;
}

void AddAnswers(py::module_& m) {
  py::module_ answers = m.def_submodule("answers", "One class per answer of the command table.");
#define ULMARA_PY_VALUE(K, n)                                                                           \
  cls.def_property_readonly(#n, [](const Answer& a) { return FieldToPy<kinds::K>(a.n); },              \
                            KeepDoc(FieldDoc(slotName, #n)));
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)          \
  {                                                               \
    using Answer = answers::Slot;                                 \
    [[maybe_unused]] static const char* slotName = #Slot;                          \
    auto cls = AnswerClass<Answer>(answers, #Slot);               \
    cls.doc() = SlotDoc(#Slot);                                   \
    ULMARA_FIELDS(ULMARA_PY_VALUE, Rsp)                           \
  }
#include "ulmara/commands.def"
#undef ULMARA_PY_VALUE
  auto custom = AnswerClass<answers::CustomCommand>(answers, "CustomCommand");
  custom.doc() = "The answer frame of a CustomCommand as it came: its id and the bytes behind it.";
  custom.def_property_readonly("ubResultCommandId", [](const answers::CustomCommand& a) { return a.ubResultCommandId; });
  custom.def_property_readonly("rgubData", [](const answers::CustomCommand& a) { return ToPy(a.rgubData); });
}

// ---- Results ----

/// The answer object, or the exception to raise, of a finished call.
template <class A>
void Outcome(Result<A>& result, py::object& value, py::object& error, const char* command) {
  if (result) {
    value = py::cast(std::move(result.value()));
    return;
  }
  py::object answer = result.answer() ? py::cast(*result.answer()) : py::none();
  error = MakeError(result.error(), result.flag(), std::move(answer), command);
}

template <class A>
py::object Finish(Result<A>&& result, const char* command) {
  py::object value = py::none(), error = py::none();
  Outcome(result, value, error, command);
  if (!error.is_none()) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  return value;
}

/// Sets an asyncio future on its own loop, unless it was cancelled meanwhile.
py::object& SetFuture() {
  // Created once and never freed, so no static destructor touches Python after the interpreter has
  // gone.
  static py::object* fn = new py::object(py::cpp_function([](py::object future, py::object value, py::object error) {
    // The future can be cancelled between the scheduling and this run, and asyncio raises
    // InvalidStateError when a result is set on a future that is already done.
    if (future.attr("done")().cast<bool>()) return;
    if (!error.is_none())
      future.attr("set_exception")(error);
    else
      future.attr("set_result")(value);
  }));
  return *fn;
}

// Keeps the loop and the future alive while the command is outstanding. PyRef takes the GIL itself
// when it lets go, so the last owner may be a thread that does not hold it.
struct AsyncTarget {
  AsyncTarget(py::object l, py::object f) : loop(std::move(l)), future(std::move(f)) {}
  PyRef loop, future;
};

/// The callback of an Async call: hands the outcome to the future's loop.
template <class A>
std::function<void(Result<A>)> Completer(std::shared_ptr<AsyncTarget> target, const char* command) {
  return [target = std::move(target), command](Result<A> result) {
    if (!PythonAlive()) return;
    py::gil_scoped_acquire gil;
    try {
      py::object value = py::none(), error = py::none();
      Outcome(result, value, error, command);
      target->loop.get().attr("call_soon_threadsafe")(SetFuture(), target->future.get(), value, error);
    } catch (py::error_already_set& e) {
      // A loop closed before the answer came has nobody left to tell.
      if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("completing an awaited ulmara call");
    }
  };
}

/// A new future of the running loop (RuntimeError outside a coroutine).
std::shared_ptr<AsyncTarget> NewTarget() {
  // The Async methods come here before they call the device, so outside a coroutine the error is
  // raised with nothing sent.
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object future = loop.attr("create_future")();
  return std::make_shared<AsyncTarget>(std::move(loop), std::move(future));
}

/// A blocking call. On the main thread it is started in its callback form and
/// waited for in slices, so that Ctrl-C ends the wait: the call is then left
/// to end on its own (answer, timeout or close) into a result nobody reads,
/// and its answer is never handed to another call. Elsewhere (no signal
/// comes there) the blocking form, which also refuses a call from a callback.
template <class A, class Start, class Block>
py::object Call(const char* command, Start start, Block block) {
  if (!OnMainThread()) {
    auto result = [&] {
      py::gil_scoped_release nogil;
      return block();
    }();
    return Finish(std::move(result), command);
  }
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<A>> result;
  };
  auto pending = std::make_shared<Pending>();
  {
    py::gil_scoped_release nogil;
    start([pending](Result<A> result) {
      {
        std::lock_guard guard(pending->mutex);
        pending->result.emplace(std::move(result));
      }
      pending->done.notify_all();
    });
  }
  WaitInterruptibly(pending->mutex, pending->done, [&] { return pending->result.has_value(); });
  std::unique_lock lock(pending->mutex);
  Result<A> result = std::move(*pending->result);
  lock.unlock();
  return Finish(std::move(result), command);
}

// Used while the methods are registered, so a request row without a text entry fails there and not
// in a later call.
const CommandText& Command(std::string_view name) {
  for (const auto& c : Commands())
    if (c.name == name) return c;
  throw std::logic_error("no such command");
}

/// The default of every command parameter: a missing argument is named in
/// the TypeError with the type it takes (pybind11 would only list overloads),
/// and one whose type has a default (b"", []) takes it.
py::object Missing() {
  static PyObject* missing = py::module_::import("builtins").attr("object")().release().ptr();
  return py::reinterpret_borrow<py::object>(missing);
}

py::handle Given(py::handle value, const char* command, const char* name) {
  if (!value.is(Missing())) return value;
  for (const auto& arg : Command(command).args)
    if (arg.name == name) {
      const auto at = arg.in.find(" = ");  // a type with a default: b"" or []
      if (at != std::string::npos) return py::handle(Py_None);
      throw py::type_error(std::string(command) + "() missing argument '" + name + "' (" + arg.in + ")");
    }
  throw py::type_error(std::string(command) + "() missing argument '" + name + "'");
}


}  // namespace

void AddCommands(py::module_& m, py::class_<PyDevice>& device) {
  AddAnswers(m);

#define ULMARA_PY_PARAM(K, n) py::object n,
#define ULMARA_PY_ARGDEF(K, n) py::arg(#n) = Missing(),
#define ULMARA_PY_STORE(K, n) auto n##_value = Arg<kinds::K>::From(Given(n, command, #n), #n);
#define ULMARA_PY_PASS(K, n) Arg<kinds::K>::Pass(n##_value),
#define ULMARA_REQUEST(Name, CmdId, Req)                                                                          \
  device.def(                                                                                                     \
      #Name,                                                                                                      \
      [](PyDevice& self, ULMARA_FIELDS(ULMARA_PY_PARAM, Req) py::object relay, py::object timeout) {              \
        [[maybe_unused]] const char* command = #Name;                                                             \
        ULMARA_FIELDS(ULMARA_PY_STORE, Req)                                                                       \
        const std::optional<tRelay> via = RelayArg(relay);                                                        \
        const CallOptions options = CallOptionsArg(timeout);                                                      \
        return Call<answers::Name>(                                                                               \
            #Name,                                                                                                \
            [&](std::function<void(Result<answers::Name>)> done) {                                                \
              self.device->Name##Async(ULMARA_FIELDS(ULMARA_PY_PASS, Req) via ? &*via : nullptr, options,         \
                                       std::move(done));                                                          \
            },                                                                                                    \
            [&] { return self.device->Name(ULMARA_FIELDS(ULMARA_PY_PASS, Req) via ? &*via : nullptr, options); }); \
      },                                                                                                          \
      ULMARA_FIELDS(ULMARA_PY_ARGDEF, Req) py::kw_only(), py::arg("relay") = py::none(),                          \
      py::arg("timeout") = py::none(), KeepDoc(CommandDoc(Command(#Name), false)));                               \
  device.def(                                                                                                     \
      #Name "Async",                                                                                              \
      [](PyDevice& self, ULMARA_FIELDS(ULMARA_PY_PARAM, Req) py::object relay, py::object timeout) {              \
        [[maybe_unused]] const char* command = #Name;                                                             \
        ULMARA_FIELDS(ULMARA_PY_STORE, Req)                                                                       \
        const std::optional<tRelay> via = RelayArg(relay);                                                        \
        const CallOptions options = CallOptionsArg(timeout);                                                      \
        auto target = NewTarget();                                                                                \
        py::object future = py::reinterpret_borrow<py::object>(target->future.get());                           \
        auto done = Completer<answers::Name>(std::move(target), #Name);                                                  \
        {                                                                                                         \
          py::gil_scoped_release nogil;                                                                           \
          self.device->Name##Async(ULMARA_FIELDS(ULMARA_PY_PASS, Req) via ? &*via : nullptr, options,             \
                                   std::move(done));                                                              \
        }                                                                                                         \
        return future;                                                                                            \
      },                                                                                                          \
      ULMARA_FIELDS(ULMARA_PY_ARGDEF, Req) py::kw_only(), py::arg("relay") = py::none(),                          \
      py::arg("timeout") = py::none(), KeepDoc(CommandDoc(Command(#Name), true)));
#include "ulmara/commands.def"
#undef ULMARA_PY_PARAM
#undef ULMARA_PY_ARGDEF
#undef ULMARA_PY_STORE
#undef ULMARA_PY_PASS
}

}  // namespace ulmara_py
