// Values between Python and the library: the enumerations as IntEnum classes,
// the errors as the exception hierarchy of the module, argument kinds of the
// command table from Python objects, and public C++ values to Python.
//
// Everything here runs with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "ulmara/detail/enum_names.hpp"
#include "ulmara/detail/kinds.hpp"
#include "ulmara/device.hpp"

namespace ulmara_py {

namespace py = pybind11;

// ---- Enumerations: one IntEnum class per public enumeration ----

template <class E>
struct EnumClass {
  // Owned by the module for the life of the interpreter.
  static inline PyObject* cls = nullptr;
  static inline PyObject* byValue = nullptr;  // dict: value -> member
};

/// Makes the IntEnum `name` with these members and adds it to `m`.
template <class E>
void AddEnum(py::module_& m, const char* name, const std::vector<std::pair<std::string, E>>& table) {
  py::list members;
  for (const auto& [member, value] : table) members.append(py::make_tuple(member, static_cast<long long>(value)));
  py::object cls = py::module_::import("enum").attr("IntEnum")(name, members, py::arg("module") = "ulmara");
  py::dict byValue;
  for (const auto& [member, value] : table)
    byValue[py::int_(static_cast<long long>(value))] = cls.attr(member.c_str());
  m.attr(name) = cls;
  EnumClass<E>::cls = cls.release().ptr();
  EnumClass<E>::byValue = byValue.release().ptr();
}
/// The same from the library's member table of E.
template <class E>
void AddEnum(py::module_& m, const char* name) {
  std::vector<std::pair<std::string, E>> table;
  for (const auto& entry : Ulmara::detail::EnumNames<E>::kTable) table.emplace_back(std::string(entry.name), entry.value);
  AddEnum(m, name, table);
}

/// The member, or a plain int when the device sent a value without one.
template <class E>
py::object EnumToPy(E value) {
  py::int_ number(static_cast<long long>(value));
  if (PyObject* member = PyDict_GetItem(EnumClass<E>::byValue, number.ptr()))
    return py::reinterpret_borrow<py::object>(member);
  return number;
}

/// An int in [lo, hi], or TypeError / ValueError naming the argument.
long long IntegerArg(py::handle value, const char* name, long long lo, long long hi);

/// A member, its name, or any number that fits the enumeration's width.
template <class E>
E EnumArg(py::handle value, const char* name) {
  if (py::isinstance<py::str>(value)) {
    const std::string text = value.cast<std::string>();
    for (const auto& entry : Ulmara::detail::EnumNames<E>::kTable)
      if (entry.name == text) return entry.value;
    throw py::value_error(std::string(name) + ": '" + text + "' names no member");
  }
  using U = std::underlying_type_t<E>;
  return static_cast<E>(IntegerArg(value, name, std::numeric_limits<U>::min(), std::numeric_limits<U>::max()));
}

// ---- Errors ----

/// Creates ulmara.Error and its subclasses in `m`.
void AddErrors(py::module_& m);
/// The exception for a failed call, not raised: an ulmara.Error subclass
/// carrying .code (the error's name), .flag (the device's flag or None) and
/// .answer (the device's answer or None).
/// A device's flag names the command in the message ("GetTime: device answered TVLRF_Busy").
py::object MakeError(std::error_code ec, std::optional<Ulmara::tTVLResultFlag> flag, py::object answer,
                     std::string_view command = {});
[[noreturn]] void Raise(std::error_code ec, std::optional<Ulmara::tTVLResultFlag> flag = std::nullopt,
                        py::object answer = py::none());
/// A failed open: a system error as the matching OSError subclass (ConnectionRefusedError, ...)
/// with .errno, its text and the target (.filename); the others name the target in their message.
[[noreturn]] void RaiseOpen(std::error_code ec, std::string_view target);

/// A failed class-wide call of the library: WrongParametersError for
/// TVLEC_WrongParameters, else ulmara.Error; .code is the code's name.
/// Raises the exception of ec with its own message: why, not ec's text.
[[noreturn]] void RaiseBecause(std::error_code ec, const std::string& why);
[[noreturn]] void RaiseCode(Ulmara::tTVLErrorCode code, const std::string& what);

// ---- Public values to Python, by their C++ type ----

template <class T>
  requires std::is_integral_v<T>
py::object ToPy(T value) {
  return py::int_(value);
}
template <class E>
  requires std::is_enum_v<E>
py::object ToPy(E value) {
  return EnumToPy(value);
}
inline py::object ToPy(const std::vector<uint8_t>& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
/// Device text: its bytes that are not UTF-8 become U+FFFD.
inline py::object ToPy(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}
inline py::object ToPy(const Ulmara::tMAC64& mac) { return py::cast(mac); }
inline py::object ToPy(const Ulmara::tRelay& relay) { return py::cast(relay); }
inline py::object ToPy(const Ulmara::tBackboneNodes& node) { return py::cast(node); }
template <class T>
py::object ToPy(const std::optional<T>& value) {
  return value ? ToPy(*value) : py::none();
}
template <class T>
  requires(!std::is_same_v<T, uint8_t>)
py::object ToPy(const std::vector<T>& values) {
  py::list list(values.size());
  for (size_t i = 0; i < values.size(); ++i) list[i] = ToPy(values[i]);
  return list;
}

// ---- Arguments of the command table from Python, by kind ----
// Store holds the converted value for the duration of the call; Pass gives
// the library's argument type. Lengths and presence are the library's to
// check (it answers wrong_parameters), so that one rule holds everywhere.

Ulmara::tMAC64 Mac64Arg(py::handle value, const char* name);
/// "1000A0004D4C5502" (or with ':' / '-' between the pairs) as an address; ValueError otherwise.
Ulmara::tMAC64 Mac64Text(std::string_view text, const char* name);
std::vector<uint8_t> BytesArg(py::handle value, const char* name);

template <class K>
struct Arg;

template <class K>
  requires std::derived_from<K, Ulmara::kinds::Scalar<typename K::Arg>>
struct Arg<K> {
  using T = typename K::Arg;
  using Store = T;
  static Store From(py::handle value, const char* name) {
    if (py::isinstance<py::bool_>(value) && std::is_same_v<K, Ulmara::kinds::YesNo>)
      return value.cast<bool>() ? 0xFF : 0x00;
    return static_cast<T>(IntegerArg(value, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  }
  static T Pass(const Store& v) { return v; }
};
template <class E>
struct Arg<Ulmara::kinds::Enum8<E>> {
  using Store = E;
  static Store From(py::handle value, const char* name) { return EnumArg<E>(value, name); }
  static E Pass(const Store& v) { return v; }
};
template <>
struct Arg<Ulmara::kinds::ChannelMode> : Arg<Ulmara::kinds::Enum8<Ulmara::tChannelMode>> {};

struct BytesArgKind {
  using Store = std::vector<uint8_t>;
  static Store From(py::handle value, const char* name) { return BytesArg(value, name); }
  static std::span<const uint8_t> Pass(const Store& v) { return v; }
};
template <unsigned N>
struct Arg<Ulmara::kinds::Bytes<N>> : BytesArgKind {};
template <>
struct Arg<Ulmara::kinds::Data16> : BytesArgKind {};
template <>
struct Arg<Ulmara::kinds::Data32> : BytesArgKind {};

template <>
struct Arg<Ulmara::kinds::Text> {
  using Store = std::optional<std::string>;
  static Store From(py::handle value, const char* name);
  static std::optional<std::string_view> Pass(const Store& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  }
};
template <>
struct Arg<Ulmara::kinds::Mac64> {
  using Store = Ulmara::tMAC64;
  static Store From(py::handle value, const char* name) { return Mac64Arg(value, name); }
  static const Ulmara::tMAC64* Pass(const Store& v) { return &v; }
};
template <>
struct Arg<Ulmara::kinds::Mac64Table> {
  using Store = std::vector<Ulmara::tMAC64>;
  static Store From(py::handle value, const char* name);
  static std::span<const Ulmara::tMAC64> Pass(const Store& v) { return v; }
};

/// The relay= of a call: None or a Relay, copied.
std::optional<Ulmara::tRelay> RelayArg(py::handle value);
/// The timeout= of a call, in seconds: None keeps the Device's call timeout.
Ulmara::CallOptions CallOptionsArg(py::handle timeout);
/// Seconds as milliseconds, refusing negative and non-finite values.
std::chrono::milliseconds SecondsArg(py::handle value, const char* name);

}  // namespace ulmara_py
