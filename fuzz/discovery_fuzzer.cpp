// Discovery answers of any length and content, through the frame check and
// dispatcher into a search's answer handler: decoded, judged, de-duplicated
// and listed without reading beyond the datagram or losing a record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "discovery/search_node.hpp"
#include "discovery/udp_client.hpp"
#include "commands/memory_port.hpp"

using namespace Ulmara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1800) return 0;  // one datagram at most
  // A fresh search per input: its found list must be freed whole afterwards.
  CSearchNode search;
  CUDPClient client(&search, 1, CUDPClient::kPort);
  client.SetIP(0x0100007F);  // 127.0.0.1: the route question has a real source
  CMemoryPort port(&client);
  port.SetResultHandlerGetNetworkInformationBC(&CUDPClient::ResultHandlerGetNetworkInformationBC);

  // First as it stands (a whole datagram), then as the body of a 0x8064 frame.
  port.Feed(data, static_cast<uint32_t>(size));
  std::vector<uint8_t> frame(5 + size);
  frame[1] = static_cast<uint8_t>(frame.size());
  frame[2] = static_cast<uint8_t>(frame.size() >> 8);
  frame[3] = 0x64;
  frame[4] = 0x80;
  for (size_t i = 0; i < size; ++i) frame[5 + i] = data[i];
  port.Feed(frame);
  port.Feed(frame);  // the same answer again is a duplicate
  return 0;
}
