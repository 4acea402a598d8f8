// Stand-ins for the event decoders while the library has none yet, so that
// the transport tests link; CMakeLists.txt drops this file as soon as the
// events area lists sources. The transport tests send no event frames.
#include "events/event_decoders.hpp"

namespace Ulmara::Native {

void DecodeRangingData(const uint8_t*, uint32_t, tEventHandlerRangingData, void*, void*) {}
void DecodeSnifferDataUWB(const uint8_t*, uint32_t, tEventHandlerSnifferDataUWB, void*, void*) {}

}  // namespace Ulmara::Native
