// Reads a device's clock, serial number and firmware version over TCP.
//   example_read_clock_and_identity <host> [port]
// Answers arrive on the library's receive thread; this program waits for the
// three it asked for (or gives up after five seconds).
#include <ulmara/ulmara.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// Three result handlers print their answer and add to a shared count, while the main thread sends
// the three requests and then sleeps on a condition variable until the count reaches three. The
// handlers are set before connecting, so none can be missing when its answer arrives. The exit
// code is 0 only if all three answers came in time.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <host> [port]\n", argv[0]);
    return 2;
  }
  using namespace Ulmara;
  std::mutex m;
  std::condition_variable cv;
  int answers = 0;
  auto answered = [&] {
    std::lock_guard lock(m);
    ++answers;
    cv.notify_one();
  };

  // Declared after m, cv and answers, so it is destroyed before the things its handlers use.
  Ulmarion device;
  device.SetResultHandlerGetTime([&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag flag, uint32_t udwTime) {
    std::printf("time:          %u (result flag %d)\n", udwTime, flag);
    answered();
  });
  device.SetResultHandlerGetSerialNumber(
      [&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag flag, std::string sSerialNumber) {
        std::printf("serial number: %s (result flag %d)\n", sSerialNumber.c_str(), flag);
        answered();
      });
  device.SetResultHandlerGetInfo([&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag flag, uint32_t highLowSub,
                                     uint32_t build) {
    // Three version parts are packed one per byte: 0x00010203 prints as 1.2.3.
    std::printf("firmware:      %u.%u.%u build %u (result flag %d)\n", (highLowSub >> 16) & 0xFF,
                (highLowSub >> 8) & 0xFF, highLowSub & 0xFF, build, flag);
    answered();
  });

  tCommunicationConfig config;
  config.enConnectionType = CT_Ethernet;
  config.stEthernet.sIPAddress = argv[1];
  config.stEthernet.uwPort = argc > 2 ? static_cast<uint16_t>(std::atoi(argv[2])) : 0;  // 0: 4010
  int32_t error = 0;
  if (device.ConnectNodeEx(&config, error) != TVLEC_NoError) {
    std::fprintf(stderr, "cannot connect to %s port %u (system error %d)\n", argv[1], config.stEthernet.uwPort, error);
    return 1;
  }
  if (device.GetTime() != TVLEC_NoError || device.GetSerialNumber() != TVLEC_NoError ||
      device.GetInfo() != TVLEC_NoError) {
    std::fprintf(stderr, "sending failed\n");
    return 1;
  }
  std::unique_lock lock(m);
  // The predicate is checked before waiting, so answers that came in during sending still count,
  // and a spurious wake-up does not end the wait.
  const bool all = cv.wait_for(lock, std::chrono::seconds(5), [&] { return answers == 3; });
  // Released before disconnecting, so a late handler inside answered() is not left waiting for m.
  lock.unlock();
  device.DisconnectNode();
  return all ? 0 : 1;
}
