// The extension ulmara._ulmara; the package ulmara re-exports all of it.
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
}
