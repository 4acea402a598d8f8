// The error categories of the Device layer and the text forms of the public
// enumerations.
#include <ostream>
#include <string>

#include "ulmara/detail/enum_names.hpp"
#include "ulmara/device.hpp"
#include "ulmara/errors.hpp"

namespace Ulmara {

namespace {

// Looks a value up in its enumeration's name table, front to back, so the first of two entries
// with one value gives the name. A value with no entry still gets a text, its number.
template <class E>
std::string NameOf(E value) {
  for (const auto& entry : detail::EnumNames<E>::kTable)
    if (entry.value == value) return std::string(entry.name);
  // An enum class has no implicit conversion to a number. Widening to long long picks one
  // to_string overload for every enumeration, so an unlisted 200 reads "200".
  return std::to_string(static_cast<long long>(static_cast<std::underlying_type_t<E>>(value)));
}

// Texts for the library's own failures, as opposed to flags answered by the device.
class DeviceErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ulmara"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::not_connected:
        return "not connected";
      case errc::wrong_parameters:
        return "an argument was refused";
      case errc::not_sent:
        return "the command could not be sent";
      case errc::timeout:
        return "no answer within the time limit";
      case errc::connection_lost:
        return "the connection was lost";
      case errc::cancelled:
        return "cancelled";
      case errc::closed:
        return "the device is closed";
      case errc::would_block:
        return "a blocking call cannot wait on the thread that delivers its answer";
      case errc::bad_address:
        return "the address is not understood or cannot be resolved";
      case errc::connect_failed:
        return "the device could not be reached";
      case errc::no_memory:
        return "out of memory";
    }
    // An error_code can carry any int, so a value outside errc gets here and stays readable by its
    // number.
    return "unknown error " + std::to_string(value);
  }
};

// A category of its own keeps a flag apart from an errc with the same number: error codes are
// equal only when value and category both match.
class DeviceFlags final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ulmara-device"; }
  std::string message(int value) const override {
    return "device answered " + NameOf(static_cast<tTVLResultFlag>(value));
  }
};

}  // namespace

// Categories compare by address, so every caller must get this one object. The local static is
// built on first use, even when several threads arrive together.
const std::error_category& category() noexcept {
  static const DeviceErrors instance;
  return instance;
}

const std::error_category& device_category() noexcept {
  static const DeviceFlags instance;
  return instance;
}

// The value is carried over unchanged. A code of value 0 tests false, whichever category it has.
std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }
std::error_code make_error_code(tTVLResultFlag flag) noexcept { return {static_cast<int>(flag), device_category()}; }

// Both functions go through NameOf, so a type listed below needs an EnumNames table or the
// expansion does not compile.
#define ULMARA_DEVICE_TEXT_DEF(T)                                            \
  std::string to_string(T value) { return NameOf(value); }                   \
  std::ostream& operator<<(std::ostream& os, T value) { return os << NameOf(value); }
ULMARA_DEVICE_TEXT_DEF(tTVLErrorCode)
ULMARA_DEVICE_TEXT_DEF(tTVLResultFlag)
ULMARA_DEVICE_TEXT_DEF(tChannelMode)
ULMARA_DEVICE_TEXT_DEF(tTemperatureSensor)
ULMARA_DEVICE_TEXT_DEF(tConnectable)
ULMARA_DEVICE_TEXT_DEF(tConnectionType)
ULMARA_DEVICE_TEXT_DEF(tDataFunction)
ULMARA_DEVICE_TEXT_DEF(tFrameId)
ULMARA_DEVICE_TEXT_DEF(tDW1000Number)
ULMARA_DEVICE_TEXT_DEF(tRangingRole)
ULMARA_DEVICE_TEXT_DEF(tBackboneRole)
ULMARA_DEVICE_TEXT_DEF(tLEDOutputFunction)
ULMARA_DEVICE_TEXT_DEF(tBackboneNodeState)
ULMARA_DEVICE_TEXT_DEF(tVoltageLevel)
#undef ULMARA_DEVICE_TEXT_DEF

std::string to_string(errc e) { return category().message(static_cast<int>(e)); }
std::ostream& operator<<(std::ostream& os, errc e) { return os << to_string(e); }

std::ostream& operator<<(std::ostream& os, const tMAC64& m) { return os << m.ToString(); }
// Prints the hops in travel order, source>relay>destination.
std::ostream& operator<<(std::ostream& os, const tRelay& r) {
  return os << r.stSourceAddress << '>' << r.stRelayAddress << '>' << r.stDestinationAddress;
}

std::string to_string(DeviceState s) {
  switch (s) {
    case DeviceState::Connecting:
      return "Connecting";
    case DeviceState::Connected:
      return "Connected";
    case DeviceState::Disconnected:
      return "Disconnected";
    case DeviceState::Closed:
      return "Closed";
  }
  // A cast can produce a state with no enumerator; this return keeps such a value from running off
  // the end of the function.
  return std::to_string(static_cast<int>(s));
}
std::ostream& operator<<(std::ostream& os, DeviceState s) { return os << to_string(s); }

// Names are spelled here in lower case, without a name table; an unlisted level gives its number.
std::string to_string(LogLevel l) {
  switch (l) {
    case LogLevel::error:
      return "error";
    case LogLevel::warning:
      return "warning";
    case LogLevel::info:
      return "info";
    case LogLevel::debug:
      return "debug";
    case LogLevel::trace:
      return "trace";
  }
  return std::to_string(static_cast<int>(l));
}
std::ostream& operator<<(std::ostream& os, LogLevel l) { return os << to_string(l); }

}  // namespace Ulmara
