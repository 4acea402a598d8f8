// Reads a device's clock, serial number and firmware version.
//   example_read_clock_and_identity [target]
// The target is any spelling Device::Open takes (10.0.0.7, 10.0.0.7:4010,
// tcp://anchor7, /dev/ttyUSB0, com:3). Without one the program looks for
// devices on the local networks for two seconds and reads the first found.
#include <ulmara/device.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string target = argc > 1 ? argv[1] : "";
  if (target.empty()) {
    std::error_code error;
    for (const Ulmara::tFoundNode& node : Ulmara::Discover(std::chrono::seconds(2), error)) {
      std::printf("found %s at %s\n", node.pcHostname.c_str(), node.Target().c_str());
      if (target.empty() && node.enConnectable != Ulmara::C_No) target = node.Target();
    }
    if (target.empty()) {
      std::fprintf(stderr, "no device found%s%s\n", error ? ": " : "", error ? error.message().c_str() : "");
      return 1;
    }
  }

  Ulmara::Device device;
  if (std::error_code ec = device.Open(target)) {
    std::fprintf(stderr, "cannot open %s: %s\n", target.c_str(), ec.message().c_str());
    return 1;
  }
  // Three calls at once: each future holds its own answer, matched by the Device.
  auto time = device.GetTimeAsync();
  auto serial = device.GetSerialNumberAsync();
  auto info = device.GetInfoAsync();

  int failed = 0;
  if (auto r = time.get()) {
    std::printf("time:          %u\n", r->udwTime);
  } else {
    std::fprintf(stderr, "GetTime: %s\n", r.error().message().c_str());
    ++failed;
  }
  if (auto r = serial.get()) {
    std::printf("serial number: %s\n", r->sSerialNumber.c_str());
  } else {
    std::fprintf(stderr, "GetSerialNumber: %s\n", r.error().message().c_str());
    ++failed;
  }
  if (auto r = info.get()) {
    const uint32_t v = r->udwFirmwareVersionHighLowSub;
    std::printf("firmware:      %u.%u.%u build %u\n", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF,
                r->udwFirmwareVersionBuild);
  } else {
    std::fprintf(stderr, "GetInfo: %s\n", r.error().message().c_str());
    ++failed;
  }
  return failed == 0 ? 0 : 1;
}
