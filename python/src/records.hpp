// The records the module hands to Python: addresses, pushed events and found
// devices. Each event carries the host's time of arrival, so that its dict()
// and json() are the line `ulmara listen --json` prints for it.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "ulmara/device.hpp"
#include "ulmara/records.hpp"

namespace ulmara_py {

namespace py = pybind11;
using SystemClock = std::chrono::system_clock;

struct RangingEvent {
  Ulmara::tRangingData data;
  SystemClock::time_point at;
};
struct SnifferUWBEvent {
  Ulmara::tTVLResultFlag flag = Ulmara::TVLRF_NoError;
  std::vector<uint8_t> raw;
  Ulmara::tSnifferDataUWB data;
  SystemClock::time_point at;
};
struct SnifferBBEvent {
  Ulmara::tTVLResultFlag flag = Ulmara::TVLRF_NoError;
  std::vector<uint8_t> raw;
  SystemClock::time_point at;
};
struct StateEvent {
  Ulmara::DeviceState state = Ulmara::DeviceState::Closed;
  std::error_code why;
  SystemClock::time_point at;
};

/// The report of a transponder data channel: the transponder, and the relay it came over.
struct TransponderEvent {
  Ulmara::tTVLResultFlag flag = Ulmara::TVLRF_NoError;
  std::optional<Ulmara::tRelay> transponder;
  std::optional<Ulmara::tRelay> relay;
  SystemClock::time_point at;
};

/// A JSON value of the tool as the equal Python value (dict, list, str, int, float, bool, None).
py::object JsonToPy(const nlohmann::ordered_json& json);

/// An 8-byte id of a record as an address (zero-filled if shorter).
Ulmara::tMAC64 MacOf(const std::vector<uint8_t>& bytes);

void AddRecords(py::module_& m);

}  // namespace ulmara_py
