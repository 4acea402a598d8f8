// Prints every ranging measurement a device reports, until Enter is pressed.
//   example_print_ranging <host> [port]
#include <ulmara/ulmara.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <host> [port]\n", argv[0]);
    return 2;
  }
  using namespace Ulmara;
  Ulmarion device;
  // Runs on the library's receive thread, one event at a time.
  device.SetEventHandlerRangingData([](Ulmarion*, const tRangingData& r) {
    const tMAC64 anchor(r.rgubAnchorID), tag(r.rgubTagID);
    std::printf("format %u anchor %s tag %s time of flight %u ranging id %u\n", r.udwMessageFormat,
                anchor.ToString(":").c_str(), tag.ToString(":").c_str(), r.udwTimeOfFlight, r.udwRangingID);
    std::fflush(stdout);
  });
  device.SetEventHandlerPortClosed([](Ulmarion*) { std::printf("connection lost\n"); });

  tCommunicationConfig config;
  config.stEthernet.sIPAddress = argv[1];
  config.stEthernet.uwPort = argc > 2 ? static_cast<uint16_t>(std::atoi(argv[2])) : 0;
  if (device.ConnectNode(&config) != TVLEC_NoError) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  std::printf("connected; press Enter to stop\n");
  std::getchar();
  device.DisconnectNode();
  return 0;
}
