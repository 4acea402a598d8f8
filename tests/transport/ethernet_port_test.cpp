#include <gtest/gtest.h>

#include <future>
#include <random>

#include "transport/datagram_port.hpp"
#include "transport/ethernet_port.hpp"
#include "transport_support.hpp"

namespace Ulmara::test {
namespace {

class EthernetPortTest : public ::testing::Test {
 protected:
  void Open(const char* host = "127.0.0.1", CReassembler::tTickSource tick = nullptr) {
    listener = std::make_unique<Listener>(host);
    ASSERT_TRUE(listener->ok());
    PortOver<CEthernetPort> made(&sink, tick);
    tcp = made.link;
    port = std::move(made.port);
    sink.Attach(*port);
    tcp->SetCommunicationParameter(host, listener->port);
    tcp->SetSendTimeout(sendTimeoutMs);
    int32_t error = -1;
    ASSERT_EQ(port->Connect(&error), 0);
    ASSERT_EQ(error, 0);
    peer = listener->Accept();
    ASSERT_TRUE(peer.ok());
  }

  /// Reads what the port sent until `n` bytes have come (or the peer sees EOF).
  Bytes PeerRead(size_t n) {
    Bytes got;
    uint8_t buf[65536];
    while (got.size() < n) {
      if (net::PollIn(peer.fd, 10000) <= 0) break;
      const long r = net::Recv(peer.fd, buf, sizeof buf);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

  Sink sink;
  std::unique_ptr<Listener> listener;
  std::unique_ptr<CPort> port;
  CEthernetPort* tcp = nullptr;
  uint32_t sendTimeoutMs = 0;
  Fd peer;
};

TEST_F(EthernetPortTest, DeliversFramesCutAtEveryByteAndManyInOneSegment) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    if (!Listener(host).ok()) {
      if (std::string(host) == "::1") continue;  // this machine has no IPv6 loopback
    }
    Open(host);
    const Bytes frame = Frame(0x7001, Payload(20, 3));
    size_t expected = 0;
    for (size_t cut = 1; cut < frame.size(); ++cut) {
      ASSERT_TRUE(SendAll(peer.fd, Bytes(frame.begin(), frame.begin() + static_cast<long>(cut))));
      ASSERT_TRUE(SendAll(peer.fd, Bytes(frame.begin() + static_cast<long>(cut), frame.end())));
      ++expected;
    }
    Bytes burst;
    for (int i = 0; i < 300; ++i) burst = Concat({burst, Frame(static_cast<uint16_t>(0x7100 + i), Payload(1 + i % 50, 1))});
    ASSERT_TRUE(SendAll(peer.fd, burst));
    expected += 300;
    ASSERT_TRUE(sink.WaitFrames(expected));
    std::lock_guard<std::mutex> lk(sink.lock);
    for (size_t i = 0; i + 300 < expected; ++i) {
      EXPECT_EQ(sink.frames[i].id, 0x7001);
      EXPECT_EQ(sink.frames[i].payload, Payload(20, 3));
    }
    for (int i = 0; i < 300; ++i) {
      const auto& f = sink.frames[expected - 300 + static_cast<size_t>(i)];
      EXPECT_EQ(f.id, 0x7100 + i);
      EXPECT_EQ(f.payload, Payload(static_cast<size_t>(1 + i % 50), 1));
      EXPECT_NE(f.thread, std::this_thread::get_id());
    }
    sink.frames.clear();
  }
}

// The rest of a large frame is read into the frame's own buffer; the frame
// arrives whole, and so do the frames the same segments carry behind it.
TEST_F(EthernetPortTest, LargeFramesSplitOverReadsArriveWhole) {
  Open();
  const Bytes big = Frame(0x7002, Payload(60000 - 5, 7));
  const Bytes small = Frame(0x7003, Payload(10, 9));
  ASSERT_TRUE(SendAll(peer.fd, Bytes(big.begin(), big.begin() + 10)));
  ASSERT_TRUE(SendAll(peer.fd, Concat({Bytes(big.begin() + 10, big.end()), small, big, small})));
  ASSERT_TRUE(sink.WaitFrames(4));
  std::lock_guard<std::mutex> lk(sink.lock);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sink.frames[i].id, i % 2 == 0 ? 0x7002 : 0x7003);
    EXPECT_EQ(sink.frames[i].payload, i % 2 == 0 ? Payload(60000 - 5, 7) : Payload(10, 9));
  }
}

// The read buffer grows when a read comes back full (step by step, up to its
// largest under a burst of over a megabyte), shrinks again after a run of
// small reads, and grows anew: every frame of each phase arrives whole.
TEST_F(EthernetPortTest, FramesArriveWholeWhileTheReadBufferGrowsAndShrinks) {
  Open();
  constexpr int kBurst = 30000;
  size_t expected = 0;
  Bytes burst;  // far more than the largest read takes at once
  for (int i = 0; i < kBurst; ++i) {
    const Bytes f = Frame(0x7100, Payload(40, static_cast<uint8_t>(i)));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  const Bytes big = Frame(0x7002, Payload(60000 - 5, 7));
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(SendAll(peer.fd, burst));
    expected += kBurst;
    ASSERT_TRUE(sink.WaitFrames(expected));
    for (int i = 0; i < 70; ++i) {  // one small frame per read
      ASSERT_TRUE(SendAll(peer.fd, Frame(0x7003, Payload(10, static_cast<uint8_t>(i)))));
      ASSERT_TRUE(sink.WaitFrames(++expected));
    }
    ASSERT_TRUE(SendAll(peer.fd, big));
    ASSERT_TRUE(sink.WaitFrames(++expected));
  }
  std::lock_guard<std::mutex> lk(sink.lock);
  ASSERT_EQ(sink.frames.size(), expected);
  size_t at = 0;
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (int i = 0; i < kBurst; ++i, ++at) ASSERT_EQ(sink.frames[at].payload, Payload(40, static_cast<uint8_t>(i))) << at;
    for (int i = 0; i < 70; ++i, ++at) EXPECT_EQ(sink.frames[at].payload, Payload(10, static_cast<uint8_t>(i))) << at;
    EXPECT_EQ(sink.frames[at++].payload, Payload(60000 - 5, 7));
  }
}

TEST_F(EthernetPortTest, GapBetweenBlocksAbandonsAPartialFrameOnlyAbove500ms) {
  struct Case {
    uint32_t gapMs;
    bool firstSurvives;
  };
  for (const Case c : {Case{500, true}, Case{501, false}}) {
    SCOPED_TRACE(c.gapMs);
    sink.frames.clear();
    Open("127.0.0.1", &FakeClock::Tick);
    const Bytes first = Frame(0x7002, Payload(10, 9));
    const Bytes second = Frame(0x7003, Payload(4, 1));
    // One byte cannot be split: the receive thread handles it as one block,
    // and reads the tick once at the end of that block.
    const uint64_t before = FakeClock::Reads();
    ASSERT_TRUE(SendAll(peer.fd, Bytes(first.begin(), first.begin() + 1)));
    ASSERT_TRUE(FakeClock::WaitReadsAbove(before));
    FakeClock::now += c.gapMs;
    if (c.firstSurvives) {
      ASSERT_TRUE(SendAll(peer.fd, Bytes(first.begin() + 1, first.end())));
    } else {
      ASSERT_TRUE(SendAll(peer.fd, second));  // its first byte starts a new frame
    }
    ASSERT_TRUE(sink.WaitFrames(1));
    std::lock_guard<std::mutex> lk(sink.lock);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].id, c.firstSurvives ? 0x7002 : 0x7003);
  }
}

TEST_F(EthernetPortTest, PeerClosingRaisesTheEventOnTheReceiveThread) {
  Open();
  ASSERT_TRUE(SendAll(peer.fd, Frame(0x7004, {1})));
  ASSERT_TRUE(sink.WaitFrames(1));
  peer.Reset();
  ASSERT_TRUE(sink.WaitClosed());
  EXPECT_EQ(port->IsOpen(), 0);
  const uint8_t byte = 0;
  EXPECT_EQ(port->TxBlock(&byte, 1), 255);
  std::lock_guard<std::mutex> lk(sink.lock);
  EXPECT_EQ(sink.closedEvents, 1);
  EXPECT_EQ(sink.closedThread, sink.frames[0].thread);
  EXPECT_EQ(sink.closedPort, port.get());
}

TEST_F(EthernetPortTest, SendingIntoAResetConnectionFailsWithoutSigpipeAndOneEvent) {
  Open();
  ASSERT_TRUE(net::ResetOnClose(peer.fd));
  peer.Reset();
  const Bytes frame = Frame(0x7005, Payload(100, 0));
  // Whichever notices first (this sender or the receive thread) closes the
  // port; a SIGPIPE would end the test process here.
  uint8_t rc = 0;
  for (int i = 0; i < 100000 && rc == 0; ++i) rc = port->TxBlock(frame.data(), static_cast<uint32_t>(frame.size()));
  EXPECT_EQ(rc, 255);
  ASSERT_TRUE(sink.WaitClosed());
  EXPECT_EQ(port->IsOpen(), 0);
  EXPECT_EQ(sink.ClosedCount(), 1);
}

TEST_F(EthernetPortTest, ConnectFailures) {
  // Refused: a bound port nobody listens on (kept bound, so nobody else takes it).
  uint16_t refusedPort = 0;
  Fd bound = BindLoopback("127.0.0.1", SOCK_STREAM, &refusedPort);
  ASSERT_TRUE(bound.ok());
  {
    PortOver<CEthernetPort> p(&sink);
    sink.Attach(*p);
    p.link->SetCommunicationParameter("127.0.0.1", refusedPort);
    int32_t error = 0;
    EXPECT_EQ(p->Connect(&error), 255);
    EXPECT_EQ(error, net::kConnectionRefused);
    EXPECT_EQ(p->IsOpen(), 0);
    EXPECT_EQ(sink.ClosedCount(), 1);
    EXPECT_EQ(sink.closedThread, std::this_thread::get_id());
    p->SetEventHandlerPortClosed(nullptr);
  }
  // Unresolvable: an over-long host part leaves the host empty, which fails
  // in the resolver without asking any name server.
  {
    PortOver<CEthernetPort> p(&sink);
    sink.Attach(*p);
    p.link->SetCommunicationParameter((std::string(300, 'h') + ":4011").c_str(), 0);
    int32_t error = 0;
    EXPECT_EQ(p->Connect(&error), 255);
    EXPECT_EQ(error, EAI_NONAME);
    EXPECT_EQ(p->IsOpen(), 0);
  }
  EXPECT_EQ(sink.ClosedCount(), 1);
}

TEST_F(EthernetPortTest, ConnectOnAnOpenPortKeepsItsConnection) {
  Open();
  int32_t error = -1;
  EXPECT_EQ(port->Connect(&error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(port->IsOpen(), 255);
  // No second connection was made, and the first one still carries frames.
  EXPECT_EQ(net::PollIn(listener->socket.fd, 0), 0);
  ASSERT_TRUE(SendAll(peer.fd, Frame(0x7006, {1})));
  EXPECT_TRUE(sink.WaitFrames(1));
}

TEST_F(EthernetPortTest, ConcurrentSendersWriteWholeBlocks) {
  Open();
  constexpr int kThreads = 4;
  constexpr int kBlocks = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      const Bytes block = Frame(static_cast<uint16_t>(0x7100 + t), Bytes(3000, static_cast<uint8_t>(t)));
      for (int i = 0; i < kBlocks; ++i) EXPECT_EQ(port->TxBlock(block.data(), static_cast<uint32_t>(block.size())), 0);
    });
  }
  const Bytes got = PeerRead(static_cast<size_t>(kThreads) * kBlocks * 3005);
  for (auto& s : senders) s.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads) * kBlocks * 3005);
  for (size_t at = 0; at < got.size(); at += 3005) {
    const uint8_t t = static_cast<uint8_t>(got[at + 3] - 0x00);
    ASSERT_EQ(Bytes(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + 3005)),
              Frame(static_cast<uint16_t>(0x7100 + t), Bytes(3000, t)))
        << "interleaved at " << at;
  }
  EXPECT_EQ(port->TxBlock(got.data(), 0), 0);  // an empty block is a no-op
}

TEST_F(EthernetPortTest, DestroyingAnOpenPortRaisesOneEventAndHangsUp) {
  Open();
  port.reset();
  EXPECT_EQ(sink.ClosedCount(), 1);
  EXPECT_EQ(sink.closedThread, std::this_thread::get_id());
  EXPECT_TRUE(PeerRead(1).empty());  // the peer sees the end of the stream
}

// The receive thread waits inside its read once a frame came: a close and a
// stop from another thread must end that read, the close must not count as
// the peer's, and the read must leave the handle before it goes.
TEST_F(EthernetPortTest, ClosingFromAnotherThreadEndsTheWaitingReadAndTheNextOpenReceives) {
  Open();
  ASSERT_TRUE(SendAll(peer.fd, Frame(0x7010, {1})));
  ASSERT_TRUE(sink.WaitFrames(1));
  EXPECT_EQ(port->ClosePort(), 0);
  EXPECT_EQ(port->IsOpen(), 0);
  EXPECT_TRUE(PeerRead(1).empty());  // the peer sees the end of the stream
  int32_t error = -1;
  ASSERT_EQ(port->Connect(&error), 0);
  Fd second = listener->Accept();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(SendAll(second.fd, Frame(0x7011, {2})));
  ASSERT_TRUE(sink.WaitFrames(2));
  port.reset();
  std::lock_guard<std::mutex> lk(sink.lock);
  EXPECT_EQ(sink.closedEvents, 2);  // the close and the destruction, nothing from the woken read
  EXPECT_EQ(sink.closedThread, std::this_thread::get_id());
}

TEST_F(EthernetPortTest, StoppingWhileTheReadWaitsKeepsTheConnectionForSending) {
  Open();
  ASSERT_TRUE(SendAll(peer.fd, Frame(0x7012, {1})));
  ASSERT_TRUE(sink.WaitFrames(1));
  port->StopReceiving();  // returns once the receive thread is out
  EXPECT_EQ(port->IsOpen(), 255);
  ASSERT_TRUE(SendAll(peer.fd, Frame(0x7013, {2})));  // nobody reads it now
  const Bytes block = Frame(0x7014, {3});
  EXPECT_EQ(port->TxBlock(block.data(), static_cast<uint32_t>(block.size())), 0);
  EXPECT_EQ(PeerRead(block.size()), block);
  port.reset();
  std::lock_guard<std::mutex> lk(sink.lock);
  EXPECT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.closedEvents, 1);
}

TEST_F(EthernetPortTest, ClosingFromAnotherThreadEndsASendToAStalledPeer) {
  Open();
  // The peer never reads: far more than both socket buffers can take.
  const Bytes huge(64u << 20, 0x5A);
  auto result = std::async(std::launch::async, [&] { return port->TxBlock(huge.data(), static_cast<uint32_t>(huge.size())); });
  // Wait until the sender has filled the peer's receive queue, so it is
  // certainly inside its wait-and-retry loop.
  int queued = 0;
  for (int i = 0; i < 10000 && queued < (32 << 10); ++i) {
    net::PollIn(peer.fd, 1);
    queued = net::Queued(peer.fd);
  }
  ASSERT_GE(queued, 32 << 10);
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(port->ClosePort(), 0);
  ASSERT_EQ(result.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(result.get(), 255);
  EXPECT_EQ(sink.ClosedCount(), 1);
}

TEST_F(EthernetPortTest, HostileStreamsNeitherCrashNorStopValidFrames) {
  Open("127.0.0.1", &FakeClock::Tick);
  const Bytes valid = Frame(0x7008, Payload(30, 5));
  std::mt19937 random(42);
  Bytes garbage(200000);
  for (auto& b : garbage) b = static_cast<uint8_t>(random());
  Bytes oneByteFrames;
  for (int i = 0; i < 50000; ++i) oneByteFrames.insert(oneByteFrames.end(), {0x00, 0x01, 0x00, 0xEE});
  struct Case {
    const char* name;
    Bytes hostile;
  };
  const Case cases[] = {
      {"garbage", garbage},
      {"length 65535, then silence", {0x00, 0xFF, 0xFF, 0x01}},
      {"flood of one-byte frames", oneByteFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SendAll(peer.fd, c.hostile));
    // The peer goes quiet for longer than the gap (on the test's clock).
    EXPECT_TRUE(SendUntilDelivered(sink, valid, [&](const Bytes& b) { return SendAll(peer.fd, b); }));
  }
  EXPECT_EQ(port->IsOpen(), 255);
}

TEST_F(EthernetPortTest, DatagramPortOnAnAdoptedSocket) {
  uint16_t portNumber = 0, peerNumber = 0, spareNumber = 0;
  const platform::tHandle own = OpenDatagramSocket(&portNumber);
  const platform::tHandle spare = OpenDatagramSocket(&spareNumber);
  Fd other = BindLoopback("127.0.0.1", SOCK_DGRAM, &peerNumber);
  ASSERT_TRUE(own.Valid());
  ASSERT_TRUE(spare.Valid());
  ASSERT_TRUE(other.ok());
  PortOver<CDatagramPort> p(&sink);
  sink.Attach(*p);
  ASSERT_EQ(p.link->OpenPort(own), 0);  // the port owns it now
  EXPECT_EQ(p->IsOpen(), 255);
  EXPECT_EQ(p.link->OpenPort(spare), 0);  // already open: keeps its own socket
  platform::CloseSocket(spare);

  const sockaddr_in to = net::Loopback(portNumber);
  auto sendTo = [&](const Bytes& b) { return net::SendTo(other.fd, b.data(), b.size(), to); };
  const Bytes frame = Frame(0x7007, Payload(1700, 2));
  ASSERT_EQ(sendTo(frame), static_cast<long>(frame.size()));
  ASSERT_TRUE(sink.WaitFrames(1));
  EXPECT_EQ(sink.frames[0].payload, Payload(1700, 2));

  const platform::tIPv4Endpoint back{INADDR_LOOPBACK, peerNumber};
  const Bytes answer = Frame(0x0064, {0});
  ASSERT_EQ(p.link->TxBlockEx(answer.data(), static_cast<uint32_t>(answer.size()), &back), 0);
  uint8_t buf[64];
  ASSERT_EQ(net::PollIn(other.fd, 10000), 1);
  ASSERT_EQ(net::Recv(other.fd, buf, sizeof buf), static_cast<long>(answer.size()));
  EXPECT_EQ(Bytes(buf, buf + answer.size()), answer);

  // Each datagram stands alone: a truncated frame (length field 100, 6 bytes
  // sent) does not swallow the next datagram's frame.
  const Bytes partial = {0x00, 100, 0x00, 0x09, 0x70, 0x01};
  ASSERT_EQ(sendTo(partial), static_cast<long>(partial.size()));
  // An empty datagram is no shutdown: anyone could send one.
  ASSERT_EQ(sendTo({}), 0);
  const Bytes next = Frame(0x7009, Payload(20, 3));
  ASSERT_EQ(sendTo(next), static_cast<long>(next.size()));
  ASSERT_TRUE(sink.WaitFrames(2));
  EXPECT_EQ(sink.frames[1].payload, Payload(20, 3));
  EXPECT_EQ(p->IsOpen(), 255);
  EXPECT_EQ(sink.ClosedCount(), 0);

  EXPECT_EQ(p->ClosePort(), 0);
  EXPECT_EQ(p->IsOpen(), 0);
  EXPECT_EQ(p.link->TxBlockEx(answer.data(), static_cast<uint32_t>(answer.size()), &back), 255);
}

// A listener whose accept queue is full drops further connection requests:
// a connect to it neither succeeds nor fails until its time runs out.
TEST_F(EthernetPortTest, ConnectTimeoutEndsAConnectNobodyAnswers) {
  uint16_t full = 0;
  Fd listening = BindLoopback("127.0.0.1", SOCK_STREAM, &full);
  ASSERT_TRUE(listening.ok());
  ASSERT_EQ(::listen(listening.fd, 0), 0);
  const sockaddr_in to = net::Loopback(full);
  // Fill the queue until a connection attempt stays pending.
  std::vector<Fd> fillers;
  bool pending = false;
  for (int i = 0; i < 16 && !pending; ++i) {
    Fd f(net::OpenSocket(AF_INET, SOCK_STREAM));
    ASSERT_TRUE(net::SetNonBlocking(f.fd));
    ::connect(f.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pending = net::PollOut(f.fd, 200) == 0;
    fillers.push_back(std::move(f));
  }
#if defined(_WIN32)
  // Windows itself refuses a connection beyond a full accept queue instead of
  // leaving it pending (Wine, on the host's sockets, leaves it pending).
  if (!pending) GTEST_SKIP() << "the system refuses connections beyond a full accept queue";
#endif
  ASSERT_TRUE(pending) << "the accept queue never filled";

  PortOver<CEthernetPort> p(&sink);
  sink.Attach(*p);
  p.link->SetCommunicationParameter("127.0.0.1", full);
  p.link->SetConnectTimeout(200);
  int32_t error = 0;
  EXPECT_EQ(p->Connect(&error), 255);
  EXPECT_EQ(error, net::kTimedOut);
  EXPECT_EQ(p->IsOpen(), 0);
  EXPECT_EQ(sink.ClosedCount(), 1);  // as any connect that fails after the socket was made

  // With a limit, a peer that does answer is connected as before.
  sink.Attach(*p);
  Listener ok;
  ASSERT_TRUE(ok.ok());
  p.link->SetCommunicationParameter("127.0.0.1", ok.port);
  EXPECT_EQ(p->Connect(&error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(p->IsOpen(), 255);
  p->SetEventHandlerPortClosed(nullptr);
}

TEST_F(EthernetPortTest, SendTimeoutClosesThePortOfAPeerThatDoesNotRead) {
  sendTimeoutMs = 200;
  Open();
  const Bytes huge(64u << 20, 0x5A);  // far more than both socket buffers take
  EXPECT_EQ(port->TxBlock(huge.data(), static_cast<uint32_t>(huge.size())), 255);
  // Part of the block is in the stream: the connection cannot go on.
  EXPECT_EQ(port->IsOpen(), 0);
  ASSERT_TRUE(sink.WaitClosed());
  EXPECT_EQ(sink.ClosedCount(), 1);
  EXPECT_EQ(sink.closedThread, std::this_thread::get_id());
  EXPECT_TRUE(PeerRead(huge.size()).size() < huge.size());
}

}  // namespace
}  // namespace Ulmara::test
