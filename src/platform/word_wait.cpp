/*
 * Sleeps and wakes through private futexes; the kernel rechecks the word before sleeping, so a
 * change just before is not missed.
 */
#include "platform/word_wait.hpp"

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace Ulmara::platform {

void WaitWord(uint32_t* word, uint32_t expected, int64_t timeoutNs) noexcept {
  if (timeoutNs < 0) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
    return;
  }
  // FUTEX_WAIT's limit is relative and runs on the monotonic clock.
  timespec ts{static_cast<time_t>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
  // 1500000000 ns arrives as 1 s and 500000000 ns.
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void WakeWord(uint32_t* word) noexcept { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

unsigned ThreadCpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 is the calling thread; the call fails when the kernel's CPU mask outgrows cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace Ulmara::platform
#endif
