#include "platform/barrier.hpp"

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace Ulmara::platform {

#if defined(__linux__)
namespace {
long Membarrier(int command) noexcept { return syscall(SYS_membarrier, command, 0, 0); }
}  // namespace

bool ProcessBarrierAvailable() noexcept {
  // The expedited form interrupts only the processors running this process's
  // threads; it must be registered for before its first use.
  static const bool available = [] {
    const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
    return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return available;
}

void ProcessBarrier() noexcept { Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED); }
#else
bool ProcessBarrierAvailable() noexcept { return false; }
void ProcessBarrier() noexcept {}
#endif

}  // namespace Ulmara::platform
