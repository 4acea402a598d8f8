// The extension ulmara._ulmara; the package ulmara re-exports all of it.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "doc.hpp"
#include "interrupt.hpp"
#include "py_device.hpp"
#include "records.hpp"

namespace ulmara_py {
void AddClassWide(py::module_& m);
void AddLocate(py::module_& m);
void AddBench(py::module_& m);
}

namespace {

namespace py = pybind11;

/// "name(a: T = 1, *, b: U | None = None) -> R" as the text signature
/// "name(a=1, *, b=None)" that inspect.signature reads; empty if the line is
/// not one. Defaults that are not plain literals become "...".
std::string TextSignature(std::string_view line, bool method) {
  const auto open = line.find('(');
  if (open == std::string_view::npos || open == 0) return {};
  for (char c : line.substr(0, open))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return {};
  std::vector<std::string> params;
  std::string current;
  int depth = 0;
  size_t at = open + 1;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (depth == 0 && (c == ',' || c == ')')) {
      params.push_back(current);
      current.clear();
      if (c == ')') break;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    current += c;
  }
  if (at == line.size()) return {};
  auto trim = [](std::string t) {
    const auto b = t.find_first_not_of(' ');
    const auto e = t.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  };
  std::string text = std::string(line.substr(0, open)) + "(";
  bool first = true;
  auto add = [&](const std::string& p) {
    text += (first ? "" : ", ") + p;
    first = false;
  };
  for (auto& p : params) {
    p = trim(p);
    if (p.empty()) continue;
    const auto eq = p.find(" = ");
    std::string name = trim(p.substr(0, std::min(p.find(':'), eq)));
    if (first && method && name != "self") add("self");
    if (eq != std::string::npos) {
      std::string value = trim(p.substr(eq + 3));
      const bool literal = value == "None" || value == "True" || value == "False" || value == "b\"\"" ||
                           value == "[]" || (!value.empty() && value.find_first_not_of("0123456789.-") == std::string::npos);
      name += "=" + (literal ? value : std::string("..."));
    }
    add(name);
  }
  if (first && method) add("self");
  return text + ")";
}

/// Gives every function of the module and method of its classes whose
/// docstring starts with its signature a text signature (pybind11 writes
/// none that inspect can read): "sig\n--\n\n" before the docstring, which
/// Python strips from __doc__ again.
void AddTextSignatures(py::handle owner, bool methods) {
  // A class's __dict__ is a mappingproxy: read through its items().
  for (py::handle item : owner.attr("__dict__").attr("items")()) {
    py::handle value = item[py::int_(1)];
    PyObject* f = value.ptr();
    if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    if (!methods && (PyType_Check(f) || PyModule_Check(f))) {
      // A class (the exceptions and enumerations have no C functions) or the submodule answers.
      if (value.attr("__name__").cast<std::string>() != "builtins") AddTextSignatures(value, PyType_Check(f));
      continue;
    }
    if (!PyCFunction_Check(f)) continue;
    auto* function = reinterpret_cast<PyCFunctionObject*>(f);
    const char* doc = function->m_ml->ml_doc;
    if (!doc || std::strstr(doc, "\n--\n\n")) continue;
    const std::string_view text(doc);
    const std::string signature = TextSignature(text.substr(0, text.find('\n')), methods);
    if (signature.empty() || signature.substr(0, signature.find('(')) != function->m_ml->ml_name) continue;
    // pybind11 frees ml_doc with std::free when it frees the function.
    const std::string whole = signature + "\n--\n\n" + std::string(text);
    char* copy = static_cast<char*>(std::malloc(whole.size() + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, whole.c_str(), whole.size() + 1);
    std::free(const_cast<char*>(function->m_ml->ml_doc));
    function->m_ml->ml_doc = copy;
  }
}

}  // namespace

PYBIND11_MODULE(_ulmara, m) {
  using namespace Ulmara;
  using namespace ulmara_py;
  // Every docstring starts with its own signature, written from the command table.
  py::options options;
  options.disable_function_signatures();

  m.doc() = "Ulmara: the devices of an ultra-wideband locating system from Python.";
  SetMainThread();
  AddErrors(m);
  AddEnum<tTVLErrorCode>(m, "tTVLErrorCode");
  AddEnum<tTVLResultFlag>(m, "tTVLResultFlag");
  AddEnum<tChannelMode>(m, "tChannelMode");
  AddEnum<tTemperatureSensor>(m, "tTemperatureSensor");
  AddEnum<tConnectable>(m, "tConnectable");
  AddEnum<tConnectionType>(m, "tConnectionType");
  AddEnum<tDataFunction>(m, "tDataFunction");
  AddEnum<tFrameId>(m, "tFrameId");
  AddEnum<tDW1000Number>(m, "tDW1000Number");
  AddEnum<tRangingRole>(m, "tRangingRole");
  AddEnum<tBackboneRole>(m, "tBackboneRole");
  AddEnum<tLEDOutputFunction>(m, "tLEDOutputFunction");
  AddEnum<tBackboneNodeState>(m, "tBackboneNodeState");
  AddEnum<tVoltageLevel>(m, "tVoltageLevel");
  AddRecords(m);
  AddDevice(m);
  AddClassWide(m);
  AddLocate(m);
  AddBench(m);

  // The command table as data, for programs that walk every command.
  m.def(
      "commands",
      [] {
        py::list list;
        for (const auto& command : Commands()) {
          py::list args;
          for (const auto& arg : command.args) args.append(py::make_tuple(arg.name, arg.in, arg.size));
          py::dict entry;
          entry["name"] = command.name;
          entry["id"] = command.id;
          entry["args"] = args;
          entry["answer"] = command.slot;
          entry["doc"] = RowDoc(command.name);
          list.append(entry);
        }
        return list;
      },
      "commands() -> list[dict]\n\nEvery command of the table: name, id, args (name, Python type, size of a fixed byte array or 0), answer class, doc.");
  AddTextSignatures(m, false);
}
