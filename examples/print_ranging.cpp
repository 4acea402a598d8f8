// Prints every ranging measurement and every change of the connection until
// Enter is pressed: events through subscriptions, which stay across the
// Device's reconnections and end when they go.
//   example_print_ranging <target>
// The target is any spelling Device::Open takes: 10.0.0.7, 10.0.0.7:4010,
// tcp://anchor7, /dev/ttyUSB0, com:3.
#include <ulmara/device.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <target>\n", argv[0]);
    return 2;
  }
  using namespace Ulmara;
  Device device;
  // Each callback runs on a thread of the library, one event at a time; a
  // subscription that is not kept ends at once, so each is held until main returns.
  Subscription ranging = device.OnRangingData([](const tRangingData& r) {
    const tMAC64 anchor(r.rgubAnchorID), tag(r.rgubTagID);
    std::printf("format %u anchor %s tag %s time of flight %u ranging id %u\n", r.udwMessageFormat,
                anchor.ToString(":").c_str(), tag.ToString(":").c_str(), r.udwTimeOfFlight, r.udwRangingID);
    std::fflush(stdout);
  });
  Subscription state = device.OnState([&device](DeviceState s, std::error_code why) {
    std::printf("-- %s%s%s\n", to_string(s).c_str(), why ? ": " : "", why ? why.message().c_str() : "");
    // After each (re)connection the device is asked again to send its ranging data.
    if (s == DeviceState::Connected) device.SetRangingEventDW1000AAsync(nullptr, {}, [](auto) {});
  });

  if (std::error_code ec = device.Open(argv[1])) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::printf("connected; press Enter to stop\n");
  std::getchar();
  return 0;  // the subscriptions end first (declared after the Device), then the Device closes

}
