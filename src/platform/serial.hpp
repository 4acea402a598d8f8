// Thin wrappers over the serial device calls of the serial transport. Each
// answers an errno value (0 = success) or an IoResult; none keeps state, so
// any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/io.hpp"

namespace Ulmara::platform {

/// Opens the device for reading and writing without making it the
/// controlling terminal, takes it exclusively (TIOCEXCL, and an advisory
/// lock, which holds against root too), sets raw 115200 8N1 without flow
/// control and raises DTR and RTS. 0 with *fd set, or errno (EBUSY when
/// another holder has it); on failure nothing stays open.
int OpenSerial(const char* path, int* fd);

/// Gives up exclusive use at once (TIOCEXCL would otherwise outlive this
/// descriptor while anyone else holds the device) and closes: 0 or errno.
int CloseSerial(int fd);

/// read without waiting.
IoResult ReadSerial(int fd, uint8_t* buffer, size_t size);
/// write without waiting.
IoResult WriteSerial(int fd, const uint8_t* data, size_t length);

}  // namespace Ulmara::platform
