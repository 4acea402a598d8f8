// One route question to the host, asked the way each system asks it
// (netif.cpp of each); BestRouteConnectable asks it once or twice.
#pragma once

#include <cstdint>

#include "platform/netif.hpp"

namespace Ulmara::platform {

/// One route lookup from `udwSource` (0: any source), both in network byte
/// order; `refused` is set when the host refused the question for its source.
tConnectable AskRoute(uint32_t udwDestination, uint32_t udwSource, bool& refused);

}  // namespace Ulmara::platform
