// Compiled, never run, by expect_nodiscard.cmake: a subscription thrown away
// unsubscribes at once, so the compiler must warn wherever one is dropped.
#include <ulmara/device.hpp>

Ulmara::Subscription Made();

void Use(Ulmara::Device& device) {
#if defined(DROP_ON_MEMBER)
  device.OnState([](Ulmara::DeviceState, std::error_code) {});
#elif defined(DROP_RETURNED)
  Made();
#else
  Ulmara::Subscription kept = device.OnState([](Ulmara::DeviceState, std::error_code) {});
  Ulmara::Subscription made = Made();
#endif
}
