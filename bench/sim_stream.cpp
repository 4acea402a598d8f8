// ULMARA_BENCH_OWN_MAIN
// One simulated device streaming ranging data as fast as it can (--ranging 0)
// to one client on loopback, measured two ways side by side: a bare socket
// client that only cuts frames, and the library's CEthernetPort decoding every
// event into its handler. Prints events per second for each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "sim_server.hpp"
#include "commands/cport.hpp"
#include "transport/ethernet_port.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Two clients take turns on the same simulated device, and each turns a count of ranging events
// into a rate over about three seconds. The bare client reads and cuts the byte stream itself in
// the calling thread. The library client sleeps while a handler adds to a shared atomic counter,
// and takes the difference between two readings. The simulator has to be started first, because
// its port is asked for afterwards, and a client that cannot connect reports a rate of 0.
constexpr double kSeconds = 3.0;

double BareClient(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  std::vector<uint8_t> buf(1 << 16);
  // Bytes at the front of buf that belong to a frame not yet complete; the next recv appends
  // behind them.
  size_t have = 0;
  uint64_t events = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(kSeconds)) {
    const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t pos = 0;
    while (have - pos >= 3) {
      // The length is little-endian and covers the whole frame, header included: bytes 0x2C 0x00
      // mean 44, and the next frame starts 44 bytes on.
      const size_t len = buf[pos + 1] | (buf[pos + 2] << 8);
      // The id sits in bytes 3 and 4, so a frame must hold at least 5 bytes and have fully arrived
      // before it is looked at.
      if (len < 5 || have - pos < len) break;
      if (buf[pos + 3] == 0x00 && buf[pos + 4] == 0xD0) ++events;
      pos += len;
    }
    // A frame may be split between two reads. With have = 100 and pos = 88, the last 12 bytes move
    // to the front and have becomes 12.
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(pos), buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
    have -= pos;
  }
  // Measured again rather than taken as kSeconds, since a blocking recv can carry the loop past
  // its limit.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(events) / elapsed;
}

// Global because the handler lambda captures nothing, and atomic because it grows while
// LibraryClient sleeps.
std::atomic<uint64_t> g_libraryEvents{0};

double LibraryClient(uint16_t port) {
  auto link = std::make_unique<Ulmara::CEthernetPort>();
  link->SetCommunicationParameter("127.0.0.1", port);
  Ulmara::CPort p(std::move(link), nullptr);
  p.SetEventHandlerRangingData([](Ulmara::Native::tRangingData*, void*, void*) { ++g_libraryEvents; });
  int32_t err = 0;
  if (p.Connect(&err) != 0) return 0;
  // Events that arrived between Connect and this point are subtracted, so the count and the clock
  // cover the same span.
  const uint64_t first = g_libraryEvents.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  const uint64_t events = g_libraryEvents.load() - first;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(events) / elapsed;
}

}  // namespace

int main() {
  Ulmara::sim::SimConfig config;
  config.port = 0;
  config.rangingHz = 0;
  Ulmara::sim::SimServer sim;
  std::string error;
  if (!sim.Start(config, &error)) {
    std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
    return 1;
  }
  const double bare = BareClient(sim.Port());
  const double library = LibraryClient(sim.Port());
  sim.Stop();
  std::printf("%-44s %12s\n", "one device, --ranging 0, loopback TCP", "events/s");
  std::printf("%-44s %12.0f\n", "  bare socket client (frames cut only)", bare);
  std::printf("%-44s %12.0f\n", "  library CEthernetPort (decoded)", library);
  // For bench/run-all.sh: figure, value, unit, baseline, baseline value.
  std::printf("FIGURE\tsimulator stream, library vs bare client\t%.6g\t/s\tbare socket client\t%.6g\n", library, bare);
  return 0;
}
