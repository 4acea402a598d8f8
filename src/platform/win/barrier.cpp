/*
 * Has Windows flush the write buffers of all processors running this process.
 */
#include "platform/barrier.hpp"

#include <windows.h>

namespace Ulmara::platform {

bool ProcessBarrierAvailable() noexcept { return true; }

void ProcessBarrier() noexcept { FlushProcessWriteBuffers(); }

}  // namespace Ulmara::platform
