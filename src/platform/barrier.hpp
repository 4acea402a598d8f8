// A memory barrier run by every thread of the process at once, asked for by
// one thread: the rare side of an asymmetric handshake, so that the frequent
// side (a delivery announcing itself before it reads a flag) needs no fence
// of its own, only the compiler's ordering.
#pragma once

namespace Ulmara::platform {

/// True when ProcessBarrier works here (registers the process with the system
/// on the first call; every later call answers the same).
bool ProcessBarrierAvailable() noexcept;
/// Returns once every thread of the process has run a full memory barrier.
/// Only where ProcessBarrierAvailable() said true.
void ProcessBarrier() noexcept;

}  // namespace Ulmara::platform
