#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>

#include <cerrno>
#include <future>

#include "transport/serial_port.hpp"
#include "transport_support.hpp"

namespace Ulmara::test {
namespace {

/// A pseudo-terminal pair: the port opens the slave by its path, the test
/// plays the device on the master. The test keeps its own slave descriptor
/// open so that the master never sees a hang-up between the port's opens.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    int m = -1, s = -1;
    ASSERT_EQ(openpty(&m, &s, name, nullptr, nullptr), 0);
    master = Fd(m);
    slave = Fd(s);
    path = name;
  }

  std::unique_ptr<CPort> MakePort(CReassembler::tTickSource tick = nullptr) {
    PortOver<CSerialPort> p(&sink, tick);
    serial = p.link;
    sink.Attach(*p);
    p.link->SetDevicePath(path);
    return std::move(p.port);
  }
  void Open(CReassembler::tTickSource tick = nullptr) {
    port = MakePort(tick);
    int32_t error = -1;
    ASSERT_EQ(port->Connect(&error), 0);
    ASSERT_EQ(error, 0);
  }
  void Write(const Bytes& b) { ASSERT_EQ(::write(master.fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  /// Writes one block and waits until the port has taken it in and left its
  /// frame unfinished (it then reads the test's clock).
  void WriteUnfinished(const Bytes& b) {
    const uint64_t before = FakeClock::Reads();
    Write(b);
    ASSERT_TRUE(FakeClock::WaitReadsAbove(before));
  }

  Sink sink;
  Fd master, slave;
  std::string path;
  std::unique_ptr<CPort> port;
  CSerialPort* serial = nullptr;
};

TEST_F(SerialPortTest, OpensRaw115200EightNoneOneWithoutFlowControl) {
  Open();
  termios t{};
  ASSERT_EQ(tcgetattr(slave.fd, &t), 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(port->IsOpen(), 255);
}

TEST_F(SerialPortTest, DeviceIsExclusiveWhileHeld) {
  Open();
  auto second = MakePort();
  int32_t error = 0;
  EXPECT_EQ(second->Connect(&error), 255);
  EXPECT_EQ(error, EBUSY);
  EXPECT_EQ(second->IsOpen(), 0);
  EXPECT_EQ(port->ClosePort(), 0);
  EXPECT_EQ(second->Connect(&error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(sink.ClosedCount(), 1);  // the failed open raised none
}

TEST_F(SerialPortTest, ConnectFailuresAndRepeats) {
  struct Case {
    const char* name;
    uint8_t com;
    std::string path;
  };
  const Case cases[] = {
      {"COM 0 has no device", 0, ""},
      {"missing device path", 1, "/dev/ulmara-no-such-device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortOver<CSerialPort> p(&sink);
    sink.Attach(*p);
    p.link->SetCommunicationParameter(c.com);
    p.link->SetDevicePath(c.path);
    int32_t error = 0;
    EXPECT_EQ(p->Connect(&error), 255);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(p->IsOpen(), 0);
    EXPECT_EQ(p->ClosePort(), 0);
  }
  EXPECT_EQ(sink.ClosedCount(), 0);

  Open();
  int32_t error = -1;
  EXPECT_EQ(port->Connect(&error), 0);  // already open: nothing reopened
  EXPECT_EQ(error, 0);
  EXPECT_EQ(port->ClosePort(), 0);
  EXPECT_EQ(port->ClosePort(), 0);
  EXPECT_EQ(sink.ClosedCount(), 1);
  EXPECT_EQ(sink.closedThread, std::this_thread::get_id());
}

TEST_F(SerialPortTest, FramesInPiecesArriveWholeAndAStallAbove100msDropsThePartialFrame) {
  Open(&FakeClock::Tick);
  // Pieces 100 ms apart (on the test's clock) still make one frame.
  const Bytes first = Frame(0x7101, Payload(40, 1));
  for (size_t at = 0; at + 7 < first.size(); at += 7) {
    WriteUnfinished(Bytes(first.begin() + static_cast<long>(at), first.begin() + static_cast<long>(at + 7)));
    FakeClock::now += 100;
  }
  Write(Bytes(first.begin() + static_cast<long>(first.size() / 7 * 7), first.end()));
  ASSERT_TRUE(sink.WaitFrames(1));

  // A frame that stalls for 101 ms is abandoned; the next byte starts a new frame.
  const Bytes stalled = Frame(0x7102, Payload(40, 2));
  WriteUnfinished(Bytes(stalled.begin(), stalled.begin() + 3));
  FakeClock::now += 101;
  const Bytes next = Frame(0x7103, Payload(8, 3));
  Write(next);
  ASSERT_TRUE(sink.WaitFrames(2));
  std::lock_guard<std::mutex> lk(sink.lock);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[0].id, 0x7101);
  EXPECT_EQ(sink.frames[0].payload, Payload(40, 1));
  EXPECT_EQ(sink.frames[1].id, 0x7103);
  EXPECT_EQ(sink.frames[1].payload, Payload(8, 3));
  EXPECT_NE(sink.frames[0].thread, std::this_thread::get_id());
}

TEST_F(SerialPortTest, PartialFrameFromBeforeCloseIsGoneAfterReconnect) {
  // The tick stands still, so only the clearing at open can end the partial frame.
  Open(&FakeClock::Tick);
  const Bytes frame = Frame(0x7104, Payload(12, 4));
  WriteUnfinished(Bytes(frame.begin(), frame.begin() + 1));
  ASSERT_EQ(port->ClosePort(), 0);
  int32_t error = -1;
  ASSERT_EQ(port->Connect(&error), 0);
  Write(frame);
  ASSERT_TRUE(sink.WaitFrames(1));
  std::lock_guard<std::mutex> lk(sink.lock);
  EXPECT_EQ(sink.frames[0].id, 0x7104);
  EXPECT_EQ(sink.frames[0].payload, Payload(12, 4));
}

TEST_F(SerialPortTest, TxBlockLimitsAndWholeWrites) {
  Open();
  const Bytes big(CSerialPort::kMaxBlock + 1, 0x33);
  EXPECT_EQ(port->TxBlock(big.data(), 0), 255);
  EXPECT_EQ(port->TxBlock(big.data(), CSerialPort::kMaxBlock + 1), 255);

  // The largest block does not fit the terminal's buffer: the port waits
  // for the device to drain it.
  Bytes block(CSerialPort::kMaxBlock);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
  auto sent = std::async(std::launch::async, [&] { return port->TxBlock(block.data(), static_cast<uint32_t>(block.size())); });
  Bytes got;
  uint8_t buf[4096];
  while (got.size() < block.size()) {
    pollfd p{master.fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(master.fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(sent.get(), 0);
  EXPECT_EQ(got, block);

  ASSERT_EQ(port->ClosePort(), 0);
  EXPECT_EQ(port->TxBlock(block.data(), 1), 255);
}

// A handler may close its own port: the open/close lock is recursive.
void CloseFromHandler(uint16_t, const uint8_t*, uint16_t, void* rtls, const tRelay*, void*) {
  static_cast<CPort*>(rtls)->ClosePort();
}

TEST_F(SerialPortTest, HandlerMayCloseThePortAndDestroyingAnOpenPortRaisesOneEvent) {
  Open();
  port->SetResultHandlerCustomCommand(&CloseFromHandler);
  Write(Frame(0x7105, {1}));
  ASSERT_TRUE(sink.WaitClosed());
  EXPECT_NE(sink.closedThread, std::this_thread::get_id());
  EXPECT_EQ(port->IsOpen(), 0);

  sink.Attach(*port);
  ASSERT_EQ(port->Connect(nullptr), 0);
  port.reset();
  EXPECT_EQ(sink.ClosedCount(), 2);
  EXPECT_EQ(sink.closedThread, std::this_thread::get_id());
}

TEST_F(SerialPortTest, HostileBytesThenValidFrames) {
  Open(&FakeClock::Tick);
  Bytes flood;
  for (int i = 0; i < 20000; ++i) flood.insert(flood.end(), {0x00, 0x01, 0x00, 0xEE});
  Write(flood);
  Write({0x00, 0xFF, 0xFF, 0x42});  // a 65535-byte frame that never comes
  // The device goes quiet past the gap (on the test's clock).
  const Bytes valid = Frame(0x7106, Payload(16, 6));
  EXPECT_TRUE(SendUntilDelivered(sink, valid, [&](const Bytes& b) {
    return ::write(master.fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
  }));
}

TEST_F(SerialPortTest, ALineThatGoesAwayClosesThePortOnlyWhenAsked) {
  for (const bool closeOnLoss : {false, true}) {
    SCOPED_TRACE(closeOnLoss);
    if (master.fd < 0) SetUp();
    port = MakePort();
    serial->SetCloseOnLineLoss(closeOnLoss);
    ASSERT_EQ(port->Connect(nullptr), 0);
    Write(Frame(0x7107, Payload(2, 7)));
    ASSERT_TRUE(sink.WaitFrames(1));
    // The device side goes away: the line hangs up, reads fail.
    slave.Reset();
    master.Reset();
    if (closeOnLoss) {
      ASSERT_TRUE(sink.WaitClosed());
      EXPECT_EQ(port->IsOpen(), 0);
      EXPECT_NE(sink.closedThread, std::this_thread::get_id());
    } else {
      // Nothing to wait for: a port that never closes by itself stays open.
      // A send to the vanished line fails; the port is still open after it.
      const uint8_t b[] = {0x00, 0x05, 0x00, 0x01, 0x00};
      EXPECT_EQ(port->TxBlock(b, sizeof b), 255);
      EXPECT_EQ(port->IsOpen(), 255);
      EXPECT_EQ(sink.ClosedCount(), 0);
      port->SetEventHandlerPortClosed(nullptr);
    }
    port.reset();
    EXPECT_EQ(sink.ClosedCount(), closeOnLoss ? 1 : 0);
    std::lock_guard<std::mutex> lk(sink.lock);
    sink.frames.clear();
    sink.closedEvents = 0;
  }
}

TEST_F(SerialPortTest, SendTimeoutClosesThePortOfADeviceThatDoesNotRead) {
  Open();
  serial->SetSendTimeout(100);
  // The device never reads: the terminal's buffer fills and the write stalls.
  const Bytes block(CSerialPort::kMaxBlock, 0x44);
  uint8_t rc = 0;
  for (int i = 0; i < 100 && rc == 0; ++i) rc = port->TxBlock(block.data(), static_cast<uint32_t>(block.size()));
  EXPECT_EQ(rc, 255);
  EXPECT_EQ(port->IsOpen(), 0);
  EXPECT_EQ(sink.ClosedCount(), 1);
  EXPECT_EQ(sink.closedThread, std::this_thread::get_id());
}

}  // namespace
}  // namespace Ulmara::test
