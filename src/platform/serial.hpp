// The serial device calls of the serial transport, in the library's types.
// None keeps state, so any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/io.hpp"

namespace Ulmara::platform {

/// The device of COM port n (COM1 is the first serial device); empty for
/// COM 0, which names none.
std::string SerialDevicePath(uint8_t ubComPort);

/// Opens the device for reading and writing without making it the
/// controlling terminal, takes it exclusively (and with an advisory lock,
/// which holds against a privileged opener too), sets raw 115200 8N1 without
/// flow control and raises DTR and RTS. On failure nothing stays open; a
/// device another holder has gives "device or resource busy".
std::error_code OpenSerial(const char* path, tHandle& out);

/// Gives up exclusive use at once (it would otherwise outlive this handle
/// while anyone else holds the device) and closes.
std::error_code CloseSerial(tHandle h);

/// read without waiting.
tIoResult ReadSerial(tHandle h, uint8_t* buffer, size_t size);
/// write without waiting.
tIoResult WriteSerial(tHandle h, const uint8_t* data, size_t length);

/// The line is gone for good: an unplugged adapter or a pseudo-terminal whose
/// other side closed (read errors that no retry will cure).
bool IsLineLoss(const std::error_code& ec);

}  // namespace Ulmara::platform
