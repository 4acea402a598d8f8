// Units of the event records' values, keyed by the API's field name: how a
// raw number reads with its unit, and the name of the JSON companion that
// carries it scaled. The scales are those of the simulated devices (hundredths
// of a dBm, millivolts, millimetres). The commands' fields take their units
// from the command table's texts instead (docs.hpp).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace ulmara_cli {

struct Unit {
  std::string_view field;
  std::string_view symbol;  // printed after the value
  double divisor;           // raw value / divisor = value in that unit
  int decimals;
  std::string_view companion;  // JSON name suffix of the scaled value; empty: none (the raw number is in the unit)
};

inline constexpr Unit kUnits[] = {
    {"uwBatteryVoltage", "mV", 1, 0, ""},
    {"uwBatteryIdleVoltageTag", "mV", 1, 0, ""},
    {"uwBatteryLoadVoltageTag", "mV", 1, 0, ""},
    {"ubBatteryCapacityTag", "%", 1, 0, ""},
    {"uwDW1000ADW1000BDistance", "mm", 1, 0, ""},
    {"swReceiveSignalPower", "dBm", 100, 2, "_dBm"},  // hundredths of a dBm
};

inline const Unit* UnitOf(std::string_view field) {
  for (const auto& unit : kUnits)
    if (unit.field == field) return &unit;
  return nullptr;
}

/// The unit the command table names for a field ("ms", "bytes"), empty when it names none.
std::string_view TableUnit(std::string_view field);

inline double Scaled(const Unit& unit, double raw) { return raw / unit.divisor; }

/// "-71.02 dBm", "500 ms"; nothing for a field without a unit.
inline std::optional<std::string> WithUnit(std::string_view field, double raw) {
  const Unit* unit = UnitOf(field);
  if (unit == nullptr) {
    const std::string_view table = TableUnit(field);
    if (table.empty()) return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, "%.0f %.*s", raw, static_cast<int>(table.size()), table.data());
    return std::string(text);
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.*f %.*s", unit->decimals, Scaled(*unit, raw),
                static_cast<int>(unit->symbol.size()), unit->symbol.data());
  return std::string(text);
}

/// Time of flight: DW1000 time units of 1 / (128 * 499.2 MHz), about 15.65 ps.
inline constexpr double kTimeUnitSeconds = 1.0 / (128.0 * 499.2e6);
inline constexpr double kSpeedOfLightInAir = 299702547.0;
inline double TimeOfFlightMetres(double units) { return units * kTimeUnitSeconds * kSpeedOfLightInAir; }

}  // namespace ulmara_cli
