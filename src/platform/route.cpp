#include "platform/route_question.hpp"

namespace Ulmara::platform {

tConnectable BestRouteConnectable(uint32_t udwDestination, uint32_t udwSource) {
  bool refused = false;
  const tConnectable judged = AskRoute(udwDestination, udwSource, refused);
  // The host refuses a lookup from a loopback source towards any address
  // outside loopback, although the device that answered there may sit on an
  // attached network: the host's own choice of source then says how it is reached.
  if (refused && udwSource != 0) {
    bool again = false;
    return AskRoute(udwDestination, 0, again);
  }
  return judged;
}

}  // namespace Ulmara::platform
