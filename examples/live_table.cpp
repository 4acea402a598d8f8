// Keeps a live table of the tags a device ranges with, across lost
// connections: the Device reconnects by itself and the subscriptions stay.
//   example_live_table <target> [seconds]
// The target is any spelling Device::Open takes (10.0.0.7, 10.0.0.7:4010,
// tcp://anchor7, /dev/ttyUSB0, com:3), or "-": the first device found on
// the local networks.
#include <ulmara/device.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <target>|- [seconds]\n", argv[0]);
    return 2;
  }
  using namespace std::chrono_literals;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;

  struct Row {
    uint32_t udwTimeOfFlight = 0;
    uint16_t uwBatteryVoltage = 0;
    unsigned count = 0;
  };
  std::mutex m;
  std::map<std::string, Row> table;  // by tag address

  Ulmara::Device device;
  auto onState = device.OnState([](Ulmara::DeviceState state, std::error_code why) {
    std::printf("-- %s%s%s\n", Ulmara::to_string(state).c_str(), why ? ": " : "", why ? why.message().c_str() : "");
  });
  auto onRanging = device.OnRangingData([&](const Ulmara::tRangingData& r) {
    std::lock_guard lock(m);
    Row& row = table[Ulmara::tMAC64(r.rgubTagID).ToString(":")];
    row.udwTimeOfFlight = r.udwTimeOfFlight;
    row.uwBatteryVoltage = r.uwBatteryVoltage;
    ++row.count;
  });
  // After each (re)connection the device is asked again to send its ranging data.
  auto ask = device.OnState([&](Ulmara::DeviceState state, std::error_code) {
    if (state == Ulmara::DeviceState::Connected) device.SetRangingEventDW1000AAsync(nullptr, {}, [](auto) {});
  });

  std::string target = argv[1];
  if (target == "-") {
    const std::vector<Ulmara::tFoundNode> found = Ulmara::Discover();  // listens for two seconds
    if (found.empty()) {
      std::fprintf(stderr, "no device found\n");
      return 1;
    }
    target = found.front().Target();
    // Flashes the device's LED three times: the one being read.
    if (std::error_code ec = Ulmara::Blink(found.front())) std::fprintf(stderr, "blink: %s\n", ec.message().c_str());
  }
  Ulmara::DeviceOptions options;
  options.reconnectMax = 5s;
  if (std::error_code ec = device.Open(target, options)) {
    std::fprintf(stderr, "cannot open %s: %s\n", target.c_str(), ec.message().c_str());
    return 1;
  }
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(1s);
    std::lock_guard lock(m);
    std::printf("%-24s %10s %8s %8s\n", "tag", "tof", "battery", "count");
    for (const auto& [tag, row] : table)
      std::printf("%-24s %10u %8u %8u\n", tag.c_str(), row.udwTimeOfFlight, row.uwBatteryVoltage, row.count);
  }
  const Ulmara::DeviceStatistics stats = device.Statistics();
  std::printf("frames in %llu, out %llu, reconnections %llu\n", static_cast<unsigned long long>(stats.framesIn),
              static_cast<unsigned long long>(stats.framesOut), static_cast<unsigned long long>(stats.reconnects));
  return 0;
}
