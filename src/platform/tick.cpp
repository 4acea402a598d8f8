/*
 * Cuts the steady clock's millisecond count to 32 bits, wrapping after about 49.7 days.
 */
#include "platform/tick.hpp"

#include <chrono>

namespace Ulmara::platform {

uint32_t TickMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace Ulmara::platform
