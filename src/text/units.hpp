// Units of some event records' values, keyed by the API's field name: how a
// raw number reads with its unit (battery voltages in millivolts, the
// distance between the radios in millimetres, the battery capacity in
// percent). A receive signal power or a temperature is a signed number in the
// device's own units and is shown as it came: no scale is assumed. The
// commands' fields take their units from the command table's texts instead
// (docs.hpp).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace ulmara_cli {

struct Unit {
  std::string_view field;
  std::string_view symbol;  // printed after the value
};

inline constexpr Unit kUnits[] = {
    {"uwBatteryVoltage", "mV"},
    {"uwBatteryIdleVoltageTag", "mV"},
    {"uwBatteryLoadVoltageTag", "mV"},
    {"ubBatteryCapacityTag", "%"},
    {"uwDW1000ADW1000BDistance", "mm"},
};

/// The unit the command table names for a field ("ms", "bytes"), empty when it names none.
std::string_view TableUnit(std::string_view field);

/// "3300 mV", "500 ms"; nothing for a field without a unit.
inline std::optional<std::string> WithUnit(std::string_view field, double raw) {
  std::string_view symbol = TableUnit(field);
  for (const auto& unit : kUnits)
    if (unit.field == field) symbol = unit.symbol;
  if (symbol.empty()) return std::nullopt;
  char text[64];
  std::snprintf(text, sizeof text, "%.0f %.*s", raw, static_cast<int>(symbol.size()), symbol.data());
  return std::string(text);
}

/// Time of flight: DW1000 time units of 1 / (128 * 499.2 MHz), about 15.65 ps.
inline constexpr double kTimeUnitSeconds = 1.0 / (128.0 * 499.2e6);
inline constexpr double kSpeedOfLightInAir = 299702547.0;
inline double TimeOfFlightMetres(double units) { return units * kTimeUnitSeconds * kSpeedOfLightInAir; }

}  // namespace ulmara_cli
