// The facade's lifecycle under concurrent use, over loopback TCP. Also run
// under ThreadSanitizer (label threaded).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "peer.hpp"

using namespace Ulmara;
using namespace ulmara_test;

namespace {

bool IsOneOf(tTVLErrorCode c) {
  return c == TVLEC_NoError || c == TVLEC_NotInitialized || c == TVLEC_CommandError;
}

// Two ConnectNodeEx racing on one object leave exactly one port: after the
// last disconnect every connection the device accepted is closed.
TEST(Threaded, RacingConnectsNeverLeaveASecondPort) {
  ScriptedPeer peer;
  Ulmarion rtls;
  constexpr int kRounds = 20;
  auto connect = [&] {
    for (int i = 0; i < kRounds; ++i) {
      tCommunicationConfig config = peer.Config();
      int32_t error = 0;
      EXPECT_EQ(rtls.ConnectNodeEx(&config, error), TVLEC_NoError);
    }
  };
  std::thread a(connect), b(connect);
  a.join();
  b.join();
  // A connect may return before the peer's system has queued its side for
  // accepting: the expected ones are waited for, any beyond them looked for.
  std::vector<std::unique_ptr<Connection>> accepted;
  while (accepted.size() < 2u * kRounds)
    if (auto c = peer.Accept())
      accepted.push_back(std::move(c));
    else
      break;
  while (auto c = peer.Accept(0)) accepted.push_back(std::move(c));
  EXPECT_EQ(accepted.size(), 2u * kRounds);
  rtls.DisconnectNode();
  for (auto& c : accepted) EXPECT_TRUE(c->SeesEof());
}

// Commands, callback replacement and answers on several threads while
// another thread reconnects and disconnects.
TEST(Threaded, CommandsCallbacksAndReconnectsInterleave) {
  ScriptedPeer peer;
  Ulmarion rtls;
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread device([&] {
    // Answers every frame it reads with a time answer, on whichever connection is current.
    while (!stop) {
      auto c = peer.Accept(50);
      if (!c) continue;
      while (!stop) {
        Bytes f = c->ReadFrame();
        if (f.empty()) break;
        c->Send(Answer(0x8006, TVLRF_NoError, {1, 2, 3, 4}));
      }
    }
  });
  std::thread setter([&] {
    for (int i = 0; !stop; ++i)
      rtls.SetResultHandlerGetTime(i % 2 ? tDelegateResultHandlerGetTime(nullptr)
                                         : [&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag, uint32_t) {
                                             delivered.fetch_add(1);
                                           });
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&] {
      while (!stop) EXPECT_TRUE(IsOneOf(rtls.GetTime()));
    });
  for (int i = 0; i < 20; ++i) {
    tCommunicationConfig config = peer.Config();
    EXPECT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
    if (i % 3 == 0) rtls.DisconnectNode();
  }
  stop = true;
  for (auto& s : senders) s.join();
  setter.join();
  rtls.DisconnectNode();
  device.join();
}

// A command blocked sending to a device that reads nothing does not hold up
// DisconnectNode: closing the port first unblocks it.
TEST(Threaded, DisconnectFinishesWhileASenderIsBlocked) {
  ScriptedPeer peer(4096);
  Ulmarion rtls;
  tCommunicationConfig config = peer.Config();
  ASSERT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
  auto device = peer.Accept();
  ASSERT_NE(device, nullptr);

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const Bytes data(60000, 0x55);
    while (!stop && rtls.CustomCommand(0x0101, data) == TVLEC_NoError) {
    }
  });
  // Wait until the device's receive queue is full and stops growing: the sender is then stuck in its send.
  int previous = -1;
  for (int queued = 0;; previous = queued) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the queue is sampled, not awaited
    queued = net::Queued(device->Fd());
    if (queued > 0 && queued == previous) break;
  }
  auto disconnect = std::async(std::launch::async, [&] { return rtls.DisconnectNode(); });
  const bool finished = disconnect.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
  stop = true;
  if (!finished) device->Close();  // let the test end; the failure is recorded below
  EXPECT_TRUE(finished) << "DisconnectNode was held up by a blocked sender";
  EXPECT_EQ(disconnect.get(), TVLEC_NoError);
  sender.join();
  EXPECT_EQ(rtls.GetTime(), TVLEC_NotInitialized);
}

/// Closes a connection with a reset, as a device that drops off does.
void Reset(Connection& c) {
  net::ResetOnClose(c.Fd());
  c.Close();
}

// The port-closed callback sends and reconnects while other threads send:
// neither a deadlock between the send lock and the open/close lock nor an
// abort from a port destroyed on its own thread, cycle after cycle.
TEST(Threaded, PortClosedCallbackSendsAndReconnectsWhileOthersSend) {
  ScriptedPeer peer;
  Ulmarion rtls;
  constexpr int kCycles = 200;
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable cv;
  int cycles = 0;
  std::thread device([&] {
    // Takes a few frames on each connection, then resets it.
    while (!stop) {
      auto c = peer.Accept(50);
      if (!c) continue;
      for (int i = 0; i < 3 && !c->ReadFrame().empty(); ++i) c->Send(Answer(0x8006, TVLRF_NoError, {1, 2, 3, 4}));
      Reset(*c);
    }
  });
  rtls.SetEventHandlerPortClosed([&](Ulmarion* self) {
    EXPECT_TRUE(IsOneOf(self->GetTime()));
    tCommunicationConfig config = peer.Config();
    if (!stop) {
      EXPECT_EQ(self->ConnectNode(&config), TVLEC_NoError);
    }
    {
      std::lock_guard lock(m);
      ++cycles;
    }
    cv.notify_all();
  });
  tCommunicationConfig config = peer.Config();
  ASSERT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&] {
      while (!stop) EXPECT_TRUE(IsOneOf(rtls.GetTime()));
    });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(6 * kWaitMs), [&] { return cycles >= kCycles; }))
        << "only " << cycles << " cycles";
  }
  stop = true;
  for (auto& s : senders) s.join();
  rtls.SetEventHandlerPortClosed(nullptr);
  rtls.DisconnectNode();
  device.join();
}

// Disconnecting or releasing the object from inside its port-closed callback
// (on the port's receive thread) works: the call returns, the object is
// disconnected, and it connects again afterwards.
TEST(Threaded, DisconnectAndDisposeFromThePortClosedCallback) {
  for (const bool dispose : {false, true}) {
    SCOPED_TRACE(dispose ? "Dispose" : "DisconnectNode");
    ScriptedPeer peer;
    Ulmarion rtls;
    Mailbox<tTVLErrorCode> after;
    rtls.SetEventHandlerPortClosed([&](Ulmarion* self) {
      if (dispose)
        self->Dispose();
      else
        self->DisconnectNode();
      after.Put(self->GetTime());
    });
    tCommunicationConfig config = peer.Config();
    ASSERT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
    auto c = peer.Accept();
    ASSERT_NE(c, nullptr);
    Reset(*c);
    EXPECT_EQ(after.Take(), TVLEC_NotInitialized);
    ASSERT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
    EXPECT_EQ(rtls.GetTime(), TVLEC_NoError);
    rtls.SetEventHandlerPortClosed(nullptr);
  }
}

}  // namespace
