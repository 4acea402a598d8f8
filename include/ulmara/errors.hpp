// Ulmara's error codes and the text forms of the public enumerations: errc
// and its category, the category of the device's result flags, and
// to_string / operator<< of every enumeration of ulmara/types.hpp. It needs
// only ulmara/types.hpp: a program on Ulmarion alone prints its codes and
// flags with it, without the Device header.
//
//   std::cout << Ulmara::TVLRF_NoError << " " << Ulmara::to_string(Ulmara::RR_Tag) << "\n";
#pragma once

#include <ostream>
#include <string>
#include <system_error>
#include <type_traits>

#include "ulmara/export.hpp"
#include "ulmara/types.hpp"

namespace Ulmara {

// ---- Errors ----

/// Why a call of the Device failed without a device verdict.
enum class errc {
  not_connected = 1,  ///< the Device is not connected (never opened, reconnecting, lost)
  wrong_parameters,   ///< an argument was refused; nothing was sent
  not_sent,           ///< the port did not send the command: a frame over 65535 bytes, a failed write
  timeout,            ///< no answer (or no connection, no send) within the limit
  connection_lost,    ///< the connection went away while the call was outstanding
  cancelled,          ///< Close() or the destruction of the Device ended the call
  closed,             ///< the Device is closed
  would_block,        ///< a blocking call on the receive thread that would deliver its answer
  bad_address,        ///< Open: the address is not understood or cannot be resolved
  connect_failed,     ///< Open: the device refused or could not be reached
  no_memory,          ///< no memory for the command's buffers
};

/// @return the category of errc, named "ulmara".
ULMARA_API const std::error_category& category() noexcept;
/// @return the category of the device's result flags, named "ulmara-device": one code per tTVLResultFlag.
ULMARA_API const std::error_category& device_category() noexcept;
/// @param e the reason. @return the code of e in category().
ULMARA_API std::error_code make_error_code(errc e) noexcept;
/// @param flag the device's result flag. @return the code of flag in device_category().
ULMARA_API std::error_code make_error_code(tTVLResultFlag flag) noexcept;

// ---- Text forms of the public enumerations ----
// The member's name ("TVLRF_NoError"), or its number when the value names no
// member; errc gives its message ("not connected").

/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tTVLErrorCode v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tTVLErrorCode v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tTVLResultFlag v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tTVLResultFlag v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tChannelMode v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tChannelMode v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tTemperatureSensor v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tTemperatureSensor v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tConnectable v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tConnectable v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tConnectionType v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tConnectionType v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tDataFunction v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tDataFunction v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tFrameId v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tFrameId v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tDW1000Number v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tDW1000Number v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tRangingRole v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tRangingRole v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tBackboneRole v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tBackboneRole v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tLEDOutputFunction v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tLEDOutputFunction v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tBackboneNodeState v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tBackboneNodeState v);
/// @param v a value. @return its name, or its number.
ULMARA_API std::string to_string(tVoltageLevel v);
/// @param os a stream. @param v a value. @return os, with to_string(v).
ULMARA_API std::ostream& operator<<(std::ostream& os, tVoltageLevel v);
/// @param e a reason. @return its message, as category() gives it.
ULMARA_API std::string to_string(errc e);
/// @param os a stream. @param e a reason. @return os, with to_string(e).
ULMARA_API std::ostream& operator<<(std::ostream& os, errc e);
/// @param os a stream. @param m an address. @return os, with the address as tMAC64::ToString gives it.
ULMARA_API std::ostream& operator<<(std::ostream& os, const tMAC64& m);
/// @param os a stream. @param r a relay triple. @return os, with "source>relay>destination".
ULMARA_API std::ostream& operator<<(std::ostream& os, const tRelay& r);

}  // namespace Ulmara

/// @cond ULMARA_EXPANDED
template <>
struct std::is_error_code_enum<Ulmara::errc> : std::true_type {};
template <>
struct std::is_error_code_enum<Ulmara::tTVLResultFlag> : std::true_type {};
/// @endcond
