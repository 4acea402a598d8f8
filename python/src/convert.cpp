#include "convert.hpp"

#include <cmath>

#include "text/values.hpp"

namespace ulmara_py {

using namespace Ulmara;

long long IntegerArg(py::handle value, const char* name, long long lo, long long hi) {
  // bool is a subclass of int in Python, so True passes as 1. A float is refused, even a whole
  // one.
  if (!PyLong_Check(value.ptr()))
    throw py::type_error(std::string(name) + ": expected an int, got " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is both a legal value and the failure mark, so it counts as a failure only with a Python
  // error pending.
  if (overflow == 0 && n == -1 && PyErr_Occurred()) throw py::error_already_set();
  // An int too large for long long, such as 2**70, sets overflow without a Python error and ends
  // in the same ValueError as a plain range miss: 300 for 0..255 reads "300 is not in 0..255". The
  // text is made from the Python object, because n is not usable after an overflow.
  if (overflow != 0 || n < lo || n > hi)
    throw py::value_error(std::string(name) + ": " + std::string(py::str(value)) + " is not in " +
                          std::to_string(lo) + ".." + std::to_string(hi));
  return n;
}

std::vector<uint8_t> BytesArg(py::handle value, const char* name) {
  // None and b"" both become an empty vector, so callers cannot tell them apart afterwards.
  if (value.is_none()) return {};
  if (PyUnicode_Check(value.ptr()) || !PyObject_CheckBuffer(value.ptr()))
    throw py::type_error(std::string(name) + ": expected bytes, bytearray or memoryview");
  Py_buffer view;
  // PyBUF_SIMPLE asks for contiguous bytes; a memoryview with a step is refused by Python and its
  // BufferError is passed on.
  if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  const auto* data = static_cast<const uint8_t*>(view.buf);
  // Copied before the release, since the view's memory belongs to the Python object and may change
  // or vanish afterwards.
  std::vector<uint8_t> bytes(data, data + view.len);
  PyBuffer_Release(&view);
  return bytes;
}

// None stays distinct from an empty string: it gives nullopt, while "" gives a present, empty
// text. A str is encoded as UTF-8, and bytes go through unchanged, which allows text that is not
// UTF-8.
Arg<kinds::Text>::Store Arg<kinds::Text>::From(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
  if (PyBytes_Check(value.ptr())) return std::string(py::reinterpret_borrow<py::bytes>(value));
  throw py::type_error(std::string(name) + ": expected str");
}

tMAC64 Mac64Text(std::string_view text, const char* name) {
  // The command-line tool's spelling: 16 hex digits, byte 0 first, ':' or '-' between the pairs.
  if (auto mac = ulmara_cli::ParseMac64(text)) return *mac;
  throw py::value_error(std::string(name) + ": '" + std::string(text) + "' is not a 64-bit address (16 hex digits)");
}

tMAC64 Mac64Arg(py::handle value, const char* name) {
  if (py::isinstance<tMAC64>(value)) return value.cast<tMAC64>();
  if (PyUnicode_Check(value.ptr())) return Mac64Text(value.cast<std::string>(), name);
  const std::vector<uint8_t> bytes = BytesArg(value, name);
  // None also ends here: BytesArg makes it an empty vector, whose size 0 fails the check just as
  // two bytes would.
  if (bytes.size() != tMAC64::MAC64LENGTH) throw py::value_error(std::string(name) + ": rgubMAC64 must be 8 bytes");
  return tMAC64(std::span<const uint8_t>(bytes));
}

Arg<kinds::Mac64Table>::Store Arg<kinds::Mac64Table>::From(py::handle value, const char* name) {
  Store table;
  if (value.is_none()) return table;
  // A str is iterable, so without this test a single address would be taken apart into
  // one-character items and fail with a misleading message.
  if (PyUnicode_Check(value.ptr())) throw py::type_error(std::string(name) + ": expected a list of addresses");
  // Accepts lists, tuples and generators alike, with the forms of Mac64Arg for the items. The
  // first bad item throws and the partly filled table is dropped.
  for (py::handle item : py::iter(value)) table.push_back(Mac64Arg(item, name));
  return table;
}

std::optional<tRelay> RelayArg(py::handle value) {
  if (value.is_none()) return std::nullopt;
  if (!py::isinstance<tRelay>(value)) throw py::type_error("relay: expected ulmara.Relay or None");
  return value.cast<tRelay>();
}

std::chrono::milliseconds SecondsArg(py::handle value, const char* name) {
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()))
    throw py::type_error(std::string(name) + ": expected seconds as a number");
  const double seconds = value.cast<double>();
  // The upper bound keeps the conversion in range: 1e9 seconds are 1e12 milliseconds, which fits
  // long long.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e9)
    throw py::value_error(std::string(name) + ": expected a finite number of seconds, not negative");
  // Rounds to the nearest millisecond: 2.5 gives 2500, and 0.0004 gives 0.
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

CallOptions CallOptionsArg(py::handle timeout) {
  CallOptions options;
  if (!timeout.is_none()) options.timeout = SecondsArg(timeout, "timeout");
  return options;
}

// ---- Errors ----

namespace {

struct Errors {
  PyObject* base = nullptr;
  PyObject* timeout = nullptr;
  PyObject* notConnected = nullptr;
  PyObject* connectionLost = nullptr;
  PyObject* device = nullptr;
  PyObject* wrongParameters = nullptr;
  PyObject* connect = nullptr;
};
Errors errors;  // owned by the module for the life of the interpreter

/// The OSError subclasses a connection's system error is raised as, by errno.
struct SystemErrorClass {
  std::errc condition;
  const char* name;
  PyObject* builtin;
  PyObject* cls = nullptr;
};
std::vector<SystemErrorClass>& SystemErrors() {
  static auto* table = new std::vector<SystemErrorClass>{
      {std::errc::connection_refused, "ConnectionRefusedError", PyExc_ConnectionRefusedError},
      {std::errc::connection_reset, "ConnectionResetError", PyExc_ConnectionResetError},
      {std::errc::connection_aborted, "ConnectionAbortedError", PyExc_ConnectionAbortedError},
      {std::errc::broken_pipe, "BrokenPipeError", PyExc_BrokenPipeError},
      {std::errc::no_such_file_or_directory, "FileNotFoundError", PyExc_FileNotFoundError},
      {std::errc::permission_denied, "PermissionError", PyExc_PermissionError},
  };
  return *table;
}

PyObject* NewError(py::module_& m, const char* name, const char* doc, PyObject* bases) {
  const std::string qualified = std::string("ulmara.") + name;
  // The name needs its module prefix, because Python refuses to create an exception class from a
  // name without a dot.
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
  if (!cls) throw py::error_already_set();
  // The module attribute takes a reference of its own. The one from the creation stays with the
  // returned pointer and is not given back, so the class survives even if Python code deletes the
  // attribute.
  m.attr(name) = py::reinterpret_borrow<py::object>(cls);
  return cls;
}

/// The errno of a system error, or 0 for the library's own codes.
int ErrnoOf(std::error_code ec) {
  if (ec.category() == category() || ec.category() == device_category()) return 0;
  const std::error_condition condition = ec.default_error_condition();
  return condition.category() == std::generic_category() ? condition.value() : 0;
}

PyObject* ClassFor(std::error_code ec) {
  if (ec.category() == device_category()) return errors.device;
  if (ec.category() != category()) {
    for (const auto& entry : SystemErrors())
      if (ec == entry.condition) return entry.cls;
    if (ec == std::errc::timed_out) return errors.timeout;
    return errors.connect;
  }
  switch (static_cast<errc>(ec.value())) {
    case errc::timeout: return errors.timeout;
    case errc::not_connected:
    case errc::closed: return errors.notConnected;
    case errc::connection_lost: return errors.connectionLost;
    case errc::wrong_parameters: return errors.wrongParameters;
    case errc::connect_failed: return errors.connect;
    default: return errors.base;
  }
}

/// The errc member's name, as Python code compares it (e.code == "timeout").
const char* ErrcName(errc e) {
  // Without a default case the compiler can warn when a new errc member is missing here; a value
  // outside the list falls through to "unknown".
  switch (e) {
    case errc::not_connected: return "not_connected";
    case errc::wrong_parameters: return "wrong_parameters";
    case errc::not_sent: return "not_sent";
    case errc::timeout: return "timeout";
    case errc::connection_lost: return "connection_lost";
    case errc::cancelled: return "cancelled";
    case errc::closed: return "closed";
    case errc::would_block: return "would_block";
    case errc::bad_address: return "bad_address";
    case errc::connect_failed: return "connect_failed";
    case errc::no_memory: return "no_memory";
  }
  return "unknown";
}

// A code from a foreign category gets its category's name and number, so value 5 of the generic
// category gives "generic:5".
std::string CodeName(std::error_code ec) {
  if (ec.category() == device_category()) return to_string(static_cast<tTVLResultFlag>(ec.value()));
  if (ec.category() == category()) return ErrcName(static_cast<errc>(ec.value()));
  return ec.category().name() + std::string(":") + std::to_string(ec.value());
}

/// A new exception of cls: an OSError subclass gets (errno, text[, target]) so
/// that .errno, .strerror and .filename are set; the others one message.
py::object Construct(py::handle cls, std::error_code ec, std::string_view target) {
  const std::string text = ec.message();
  const bool isOSError = PyObject_IsSubclass(cls.ptr(), PyExc_OSError) == 1;
  if (isOSError) {
    const int number = ErrnoOf(ec);
    if (number != 0)
      return target.empty() ? cls(number, text) : cls(number, text, py::str(std::string(target)));
  }
  return cls(target.empty() ? text : std::string(target) + ": " + text);
}

}  // namespace

void AddErrors(py::module_& m) {
  errors.base = NewError(m, "Error",
                         "A call of the library failed. .code names the reason (an errc name such as 'timeout', or "
                         "the device's flag), .flag is the device's result flag when it answered, .answer its answer.",
                         PyExc_Exception);
  py::tuple timeoutBases = py::make_tuple(py::handle(errors.base), py::handle(PyExc_TimeoutError));
  errors.timeout = NewError(m, "TimeoutError", "No answer (or no connection) within the time limit.",
                            timeoutBases.ptr());
  py::tuple connectionBases = py::make_tuple(py::handle(errors.base), py::handle(PyExc_ConnectionError));
  errors.notConnected =
      NewError(m, "NotConnectedError", "The device is not connected (never opened, closed or reconnecting).",
               connectionBases.ptr());
  errors.connectionLost = NewError(m, "ConnectionLostError",
                                   "The connection went away while the call was outstanding.", connectionBases.ptr());
  errors.device = NewError(m, "DeviceError", "The device answered with a result flag other than TVLRF_NoError (.flag).",
                           errors.base);
  errors.wrongParameters =
      NewError(m, "WrongParametersError", "An argument was refused by the library; nothing was sent.", errors.base);
  py::tuple osBases = py::make_tuple(py::handle(errors.base), py::handle(PyExc_OSError));
  errors.connect = NewError(m, "ConnectError",
                            "open could not reach the device: .errno and .filename (the target) when the system "
                            "said why. Refusals and the like raise the matching subclass.",
                            osBases.ptr());
  for (auto& entry : SystemErrors()) {
    py::tuple bases = py::make_tuple(py::handle(errors.connect), py::handle(entry.builtin));
    entry.cls = NewError(m, entry.name, "open could not reach the device: the system's reason, as the built-in.",
                         bases.ptr());
  }
}

py::object MakeError(std::error_code ec, std::optional<tTVLResultFlag> flag, py::object answer,
                     std::string_view command) {
  py::handle cls(ClassFor(ec));
  if (!flag && ec.category() == device_category()) flag = static_cast<tTVLResultFlag>(ec.value());
  py::object error = ec.category() == device_category() && !command.empty()
                         ? cls(std::string(command) + ": device answered " + to_string(*flag))
                         : cls(ec.message());
  error.attr("code") = CodeName(ec);
  error.attr("flag") = flag ? EnumToPy(*flag) : py::none();
  error.attr("answer") = std::move(answer);
  return error;
}

void RaiseBecause(std::error_code ec, const std::string& why) {
  py::handle cls(ClassFor(ec));
  py::object error = cls(why);
  error.attr("code") = CodeName(ec);
  error.attr("flag") = py::none();
  error.attr("answer") = py::none();
  PyErr_SetObject(cls.ptr(), error.ptr());
  throw py::error_already_set();
}

void Raise(std::error_code ec, std::optional<tTVLResultFlag> flag, py::object answer) {
  py::object error = MakeError(ec, flag, std::move(answer));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void RaiseOpen(std::error_code ec, std::string_view target) {
  py::object error = Construct(ClassFor(ec), ec, target);
  error.attr("code") = CodeName(ec);
  error.attr("flag") = py::none();
  error.attr("answer") = py::none();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// Takes the library's tTVLErrorCode, which is not a std::error_code, so MakeError cannot be used.
// It sets the same three attributes, so a handler can read them whichever way the error arose.
void RaiseCode(tTVLErrorCode code, const std::string& what) {
  py::handle cls(code == TVLEC_WrongParameters ? errors.wrongParameters : errors.base);
  py::object error = cls(what + ": " + to_string(code));
  error.attr("code") = to_string(code);
  error.attr("flag") = py::none();
  error.attr("answer") = py::none();
  PyErr_SetObject(cls.ptr(), error.ptr());
  throw py::error_already_set();
}

}  // namespace ulmara_py
