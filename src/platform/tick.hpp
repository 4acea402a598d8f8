// The millisecond tick: steady clock in milliseconds cut to 32 bits. It wraps;
// differences are taken modulo 2^32.
#pragma once

#include <cstdint>

namespace Ulmara::platform {

uint32_t TickMs();

}  // namespace Ulmara::platform
