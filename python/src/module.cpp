// The extension ulmara._ulmara; the package ulmara re-exports all of it.
#include "convert.hpp"
#include "py_device.hpp"
#include "records.hpp"

namespace ulmara_py {
void AddClassWide(py::module_& m);
}

PYBIND11_MODULE(_ulmara, m) {
  using namespace Ulmara;
  using namespace ulmara_py;
  // Every docstring starts with its own signature, written from the command table.
  py::options options;
  options.disable_function_signatures();

  m.doc() = "Ulmara: the devices of an ultra-wideband locating system from Python.";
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
}
