// The library against the simulator's fault modes while events stream in and
// other threads keep disconnecting and reconnecting: nothing crashes, every
// thread and descriptor the run made is gone afterwards, and within each
// connection every ranging event that arrived whole reached the callback
// (the simulator numbers each tag's events consecutively, so a lost one shows
// as a gap). A peer that cuts a frame in half delivers exactly the frames
// before it. Also run under ThreadSanitizer (label threaded).
#include <gtest/gtest.h>

#include "count_down.hpp"
#include "test_socket.hpp"
#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>
#include <winternl.h>
#else
#include <filesystem>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scene.hpp"
#include "sim_server.hpp"
#include "ulmara/ulmara.hpp"

using namespace Ulmara;

namespace {

namespace net = ulmara_test::net;

#if defined(_WIN32)
size_t OwnThreads() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  size_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    n += entry.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snapshot);
  return n;
}
/// Open handles of the process but events, from the system's handle table
/// (Wine answers GetProcessHandleCount with 0). Events are left out: the
/// threads library gives a lock an event the first time two threads meet on
/// it and keeps it while the lock lives, so the process-wide locks gain events
/// as a run goes. A socket, thread, serial line or file left open still counts.
size_t Descriptors() {
  struct tEntry {
    PVOID object;
    ULONG_PTR process, handle;
    ULONG access;
    USHORT creator, type;
    ULONG attributes, reserved;
  };
  struct tTable {
    ULONG_PTR count, reserved;
    tEntry entries[1];
  };
  constexpr auto kSystemExtendedHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(64);
  constexpr NTSTATUS kLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
  std::vector<tEntry> room(1 << 16);
  NTSTATUS status = 0;
  while ((status = NtQuerySystemInformation(kSystemExtendedHandleInformation, room.data(),
                                            static_cast<ULONG>(room.size() * sizeof(tEntry)), nullptr)) ==
         kLengthMismatch)
    room.resize(room.size() * 2);
  if (status != 0) return 0;
  auto isEvent = [](HANDLE h) {
    union {
      PUBLIC_OBJECT_TYPE_INFORMATION info;
      char room[512];
    } type{};
    if (NtQueryObject(h, ObjectTypeInformation, &type, sizeof type, nullptr) != 0) return false;
    const std::wstring_view name(type.info.TypeName.Buffer, type.info.TypeName.Length / sizeof(wchar_t));
    return name == L"Event";
  };
  const auto* table = reinterpret_cast<const tTable*>(room.data());
  size_t n = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    const tEntry& e = table->entries[i];
    n += e.process == GetCurrentProcessId() && !isEvent(reinterpret_cast<HANDLE>(e.handle));
  }
  return n;
}
#else
size_t Entries(const char* dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}
size_t OwnThreads() { return Entries("/proc/self/task"); }
size_t Descriptors() { return Entries("/proc/self/fd"); }
#endif

/// Threads of the process. Whatever a process makes only once is made before
/// anything is counted: a sanitizer's background thread with the first thread
/// started, the sockets layer's and the library's own handles with a first
/// connection to the simulator.
size_t Threads() {
  static const bool warm = [] {
    std::thread([] {}).join();
    sim::SimConfig config;
    config.port = 0;
    sim::SimServer server;
    if (server.Start(config)) {
      Ulmarion rtls;
      tCommunicationConfig connect;
      connect.stEthernet.sIPAddress = "127.0.0.1";
      connect.stEthernet.uwPort = server.Port();
      int32_t error = 0;
      rtls.ConnectNodeEx(&connect, error);
      server.Stop();
    }
    return true;
  }();
  (void)warm;
  return OwnThreads();
}

size_t ThreadsDownTo(size_t expected) { return ulmara_test::CountDownTo(expected, Threads); }

// One application connection: counts what its callbacks see and checks that
// each tag's ranging ids follow one another within a connection.
class Client {
 public:
  Client() {
    rtls_.SetEventHandlerRangingData([this](Ulmarion*, const tRangingData& d) { OnRanging(d); });
    rtls_.SetEventHandlerSnifferDataUWB(
        [this](Ulmarion*, tTVLResultFlag, std::vector<uint8_t>, const tSnifferDataUWB&) { ++uwb_; });
    rtls_.SetEventHandlerSnifferDataBB([this](Ulmarion*, tTVLResultFlag, std::vector<uint8_t>) { ++bb_; });
    rtls_.SetEventHandlerPortClosed([this](Ulmarion*) {
      std::lock_guard lock(mutex_);
      ++closed_;
      cv_.notify_all();
    });
    rtls_.SetResultHandlerGetTime([this](Ulmarion*, std::optional<tRelay>, tTVLResultFlag, uint32_t) {
      std::lock_guard lock(mutex_);
      ++answers_;
      cv_.notify_all();
    });
  }

  Ulmarion& Rtls() { return rtls_; }

  tTVLErrorCode Connect(uint16_t port) {
    {
      // No receive thread runs between two connections: a new one starts afresh.
      std::lock_guard lock(mutex_);
      last_.clear();
      sessionEvents_ = 0;
    }
    tCommunicationConfig config;
    config.stEthernet.sIPAddress = "127.0.0.1";
    config.stEthernet.uwPort = port;
    int32_t error = 0;
    return rtls_.ConnectNodeEx(&config, error);
  }

  /// Waits until this connection delivered `n` ranging events or the connection
  /// ended; false when neither happened in time.
  bool WaitForEvents(uint64_t n, int closedBefore) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return sessionEvents_ >= n || closed_.load() != closedBefore; });
  }

  /// Waits until the port-closed event came more often than `closedBefore`.
  bool WaitForClose(int closedBefore) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return closed_.load() != closedBefore; });
  }

  /// Waits a little for one more answer than `answered` (none comes while
  /// disconnected, or from a device that stopped reading).
  void WaitForAnswer(uint64_t answered) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return answers_.load() != answered; });
  }

  int Closed() const { return closed_.load(); }
  uint64_t Ranging() const {
    std::lock_guard lock(mutex_);
    return ranging_;
  }
  uint64_t Gaps() const {
    std::lock_guard lock(mutex_);
    return gaps_;
  }
  uint64_t Uwb() const { return uwb_.load(); }
  uint64_t Answers() const { return answers_.load(); }

 private:
  void OnRanging(const tRangingData& d) {
    std::lock_guard lock(mutex_);
    const std::vector<uint8_t>& tag = d.rgubTagID;
    auto it = last_.find(tag);
    if (it != last_.end() && d.udwRangingID != it->second + 1) ++gaps_;
    last_[tag] = d.udwRangingID;
    ++ranging_;
    ++sessionEvents_;
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::vector<uint8_t>, uint32_t> last_;
  uint64_t ranging_ = 0, sessionEvents_ = 0, gaps_ = 0;
  std::atomic<uint64_t> uwb_{0}, bb_{0}, answers_{0};
  std::atomic<int> closed_{0};
  Ulmarion rtls_;  // last: destroyed first, while the counters still exist
};

struct FaultCase {
  const char* fault;
  bool connectionsEnd;  // the fault itself closes connections
  bool bigCommands;     // send large commands instead of awaiting answers
};

class FaultSurvival : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultSurvival, NothingCrashesLeaksOrLosesAWholeEvent) {
  const FaultCase& c = GetParam();
  const size_t threadsBefore = Threads();
  const size_t fdsBefore = Descriptors();
  ASSERT_GT(fdsBefore, 0u) << "the process's open handles could not be counted";
  {
    sim::SimConfig config;
    config.port = 0;
    config.rangingHz = 600;
    config.uwbHz = 200;
    config.bbHz = 100;
    config.checksumType = 3;  // garbage frames then fail on their CRC
    std::string error;
    ASSERT_TRUE(sim::ParseFault(c.fault, config.faults, error)) << error;
    sim::SimServer server;
    ASSERT_TRUE(server.Start(config, &error)) << error;
    const uint16_t port = server.Port();

    constexpr int kClients = 3;
    constexpr int kCycles = 12;
    std::array<Client, kClients> clients;
    std::atomic<bool> stop{false};
    std::atomic<int> badConnects{0}, badCommands{0}, cyclesDone{0};
    std::vector<std::thread> threads;
    for (Client& client : clients) {
      // Cycles the connection; each connection must deliver events.
      threads.emplace_back([&] {
        for (int i = 0; i < kCycles; ++i) {
          const int closedBefore = client.Closed();
          if (client.Connect(port) != TVLEC_NoError) ++badConnects;
          EXPECT_TRUE(client.WaitForEvents(20, closedBefore));
          client.Rtls().DisconnectNode();
          ++cyclesDone;
        }
      });
      // Commands on the same object meanwhile, one answer awaited at a time
      // (a flood would only make the simulator drop events for a slow
      // client); against a peer that stops reading, large ones that fill its
      // socket, so that a disconnect must free a blocked sender.
      threads.emplace_back([&] {
        const std::vector<uint8_t> big(48 * 1024, 0x5A);
        while (!stop) {
          const uint64_t answered = client.Answers();
          const tTVLErrorCode r = c.bigCommands ? client.Rtls().CustomCommand(0x0123, big) : client.Rtls().GetTime();
          if (r != TVLEC_NoError && r != TVLEC_NotInitialized && r != TVLEC_CommandError) ++badCommands;
          if (!c.bigCommands) client.WaitForAnswer(answered);
        }
      });
    }
    for (size_t i = 0; i < threads.size(); i += 2) threads[i].join();
    stop = true;
    for (size_t i = 1; i < threads.size(); i += 2) threads[i].join();

    EXPECT_EQ(cyclesDone.load(), kClients * kCycles);
    EXPECT_EQ(badConnects.load(), 0);
    EXPECT_EQ(badCommands.load(), 0);
    for (const Client& client : clients) {
      EXPECT_GT(client.Ranging(), 0u);
      EXPECT_GT(client.Uwb(), 0u);
      EXPECT_EQ(client.Gaps(), 0u) << "ranging events lost inside a connection";
      // An orderly disconnect raises nothing; only the fault's own closes do.
      if (!c.connectionsEnd) {
        EXPECT_EQ(client.Closed(), 0);
      }
    }
    server.Stop();
  }
  EXPECT_EQ(ThreadsDownTo(threadsBefore), threadsBefore);
  EXPECT_EQ(Descriptors(), fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultSurvival,
                         ::testing::Values(FaultCase{"close:60", true, false}, FaultCase{"garbage:3", false, false},
                                           FaultCase{"stall:25:3", false, false}, FaultCase{"deaf:5", false, true},
                                           FaultCase{"error:GetTime:2", false, false},
                                           FaultCase{"short:GetTime", false, false}),
                         [](const auto& info) {
                           std::string name = info.param.fault;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// A loopback peer that sends whole ranging frames, then part of one, then
// closes. Exactly the whole frames reach the callback, the port-closed event
// comes once, and the object connects again at once.
TEST(PeerDropsMidFrame, DeliversExactlyTheWholeFrames) {
  const size_t threadsBefore = Threads();
  const size_t fdsBefore = Descriptors();
  ASSERT_GT(fdsBefore, 0u) << "the process's open handles could not be counted";
  uint16_t port = 0;
  const net::tSocket listener = net::BoundLoopback(port);
  ASSERT_NE(listener, net::kNoSocket);
  ASSERT_EQ(::listen(listener, 8), 0);

  struct Cut {
    uint8_t checksum;
    size_t whole;
    size_t partBytes;  // of the next frame; its length is at least 37
  };
  const Cut cuts[] = {{0, 5, 1}, {0, 40, 3}, {3, 7, 20}, {3, 1, 36}, {1, 0, 4}, {2, 300, 10}};
  {
    Client client;
    for (const Cut& cut : cuts) {
      std::vector<uint8_t> stream;
      sim::Scene scene(sim::DeviceIdentity::ForIndex(0));
      for (size_t i = 0; i < cut.whole; ++i) scene.AppendRanging(stream, 0.01 * static_cast<double>(i), cut.checksum);
      std::vector<uint8_t> next;
      scene.AppendRanging(next, 1.0, cut.checksum);
      ASSERT_LT(cut.partBytes, next.size());
      stream.insert(stream.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(cut.partBytes));

      const uint64_t before = client.Ranging();
      const int closedBefore = client.Closed();
      ASSERT_EQ(client.Connect(port), TVLEC_NoError);
      const net::tSocket peer = net::Accept(listener);
      ASSERT_NE(peer, net::kNoSocket);
      ASSERT_TRUE(net::SendAll(peer, stream.data(), stream.size()));
      net::CloseSocket(peer);
      // The port-closed event comes after every byte before the close was handled.
      EXPECT_TRUE(client.WaitForClose(closedBefore));
      EXPECT_EQ(client.Closed(), closedBefore + 1);
      EXPECT_EQ(client.Ranging() - before, cut.whole) << "checksum " << int(cut.checksum) << ", part " << cut.partBytes;
      EXPECT_EQ(client.Gaps(), 0u);
      client.Rtls().DisconnectNode();
      EXPECT_EQ(client.Closed(), closedBefore + 1);  // an orderly disconnect of a closed port raises nothing
    }
  }
  net::CloseSocket(listener);
  EXPECT_EQ(ThreadsDownTo(threadsBefore), threadsBefore);
  EXPECT_EQ(Descriptors(), fdsBefore);
}

}  // namespace
