// Sleeping on a 32-bit word until another thread changes it and wakes the
// sleeper: the system's own primitive (a private futex on Linux), so that a
// one-shot event costs one atomic exchange when nobody sleeps yet.
#pragma once

#include <cstdint>

namespace Ulmara::platform {

#if defined(__linux__)
/// Sleeps while *word holds `expected`, at most `timeoutNs` nanoseconds of the
/// monotonic clock (negative: no limit). May return early or spuriously:
/// the caller looks at the word again.
void WaitWord(uint32_t* word, uint32_t expected, int64_t timeoutNs = -1) noexcept;
/// Wakes one thread sleeping on `word`. Reads nothing at the address (the
/// sleepers are found by it), so the word may already be gone.
void WakeWord(uint32_t* word) noexcept;
/// How many CPUs the calling thread may run on (0 when that cannot be told).
unsigned ThreadCpus() noexcept;
#endif

}  // namespace Ulmara::platform
