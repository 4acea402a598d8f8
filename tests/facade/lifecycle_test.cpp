// ConnectNodeEx, DisconnectNode and the release of a facade object, over
// loopback TCP against a scripted device.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <stdlib.h>
#endif

#include <string>

#include "peer.hpp"
#include "test_host.hpp"

using namespace Ulmara;
using namespace ulmara_test;

namespace {

constexpr int32_t kUntouched = 0x5A5A5A5A;

/// Counts port-closed events.
struct ClosedCounter {
  explicit ClosedCounter(Ulmarion& rtls) {
    rtls.SetEventHandlerPortClosed([this](Ulmarion*) { events.Put(1); });
  }
  Mailbox<int> events;
};

// The rows that never reach Connect: the result, and sdwError kept.
TEST(Connect, ConfigurationsThatNeverReachConnect) {
  struct Case {
    const char* what;
    std::optional<tCommunicationConfig> config;
    tTVLErrorCode result;
  };
  tCommunicationConfig other;
  other.enConnectionType = static_cast<tConnectionType>(7);
  tCommunicationConfig noAddress;  // the default: Ethernet, address absent
  tCommunicationConfig tooLong;
  tooLong.stEthernet.sIPAddress = std::string(256, 'a');
  tooLong.stEthernet.uwPort = 1;
  const std::vector<Case> cases = {
      {"absent configuration", std::nullopt, TVLEC_NoError},
      {"unknown connection type", other, TVLEC_NoError},
      {"absent address", noAddress, TVLEC_WrongParameters},
      {"256-character address", tooLong, TVLEC_WrongParameters},
  };
  for (const Case& c : cases) {
    Ulmarion rtls;
    std::optional<tCommunicationConfig> config = c.config;
    int32_t error = kUntouched;
    EXPECT_EQ(rtls.ConnectNodeEx(config ? &*config : nullptr, error), c.result) << c.what;
    EXPECT_EQ(error, kUntouched) << c.what;
    // No half-made port is kept: commands see no connection.
    EXPECT_EQ(rtls.GetTime(), TVLEC_NotInitialized) << c.what;
  }
}

TEST(Connect, PortZeroIsWrittenBackAs4010EvenWhenTheAddressIsRefused) {
  Ulmarion rtls;
  tCommunicationConfig config;
  int32_t error = kUntouched;
  EXPECT_EQ(rtls.ConnectNodeEx(&config, error), TVLEC_WrongParameters);
  EXPECT_EQ(config.stEthernet.uwPort, 4010);
  EXPECT_EQ(error, kUntouched);
}

// A port written in the address text is never used: the facade always hands over uwPort.
TEST(Connect, ThePortArgumentWinsOverAPortInTheText) {
  ScriptedPeer peer;
  Ulmarion rtls;
  tCommunicationConfig config = peer.Config();
  config.stEthernet.sIPAddress = "127.0.0.1:" + std::to_string(ClosedPort());
  int32_t error = kUntouched;
  EXPECT_EQ(rtls.ConnectNodeEx(&config, error), TVLEC_NoError);
  EXPECT_EQ(error, 0);
  EXPECT_NE(peer.Accept(), nullptr);
}

// 255 characters are accepted for the attempt (here they connect: the text
// after the colon is ignored because uwPort is given).
TEST(Connect, An255CharacterAddressIsAttempted) {
  ScriptedPeer peer;
  Ulmarion rtls;
  tCommunicationConfig config = peer.Config();
  std::string address = "127.0.0.1:";
  address.resize(255, '0');
  config.stEthernet.sIPAddress = address;
  int32_t error = kUntouched;
  EXPECT_EQ(rtls.ConnectNodeEx(&config, error), TVLEC_NoError);
  EXPECT_EQ(error, 0);
  EXPECT_NE(peer.Accept(), nullptr);
}

TEST(Connect, ARefusedConnectionReportsTheSystemErrorAndLeavesNoPort) {
  Ulmarion rtls;
  ClosedCounter closed(rtls);
  tCommunicationConfig config;
  config.stEthernet.sIPAddress = "127.0.0.1";
  config.stEthernet.uwPort = ClosedPort();
  int32_t error = kUntouched;
  EXPECT_EQ(rtls.ConnectNode(&config), TVLEC_NotInitialized);
  EXPECT_EQ(rtls.ConnectNodeEx(&config, error), TVLEC_NotInitialized);
  EXPECT_EQ(error, net::kConnectionRefused);
  EXPECT_EQ(rtls.GetTime(), TVLEC_NotInitialized);
  EXPECT_EQ(closed.events.Size(), 0u);  // the adapters are registered only after a successful open
}

TEST(Connect, SerialDeviceThatCannotBeOpened) {
  for (const char* path : {"", "/nonexistent/ulmara-tty"}) {
    Ulmarion rtls;
    tCommunicationConfig config;
    config.enConnectionType = CT_Serial;
    config.stSerial.ubPort = 0;  // COM 0 has no device
    config.stSerial.sDevicePath = path;
    int32_t error = kUntouched;
    EXPECT_EQ(rtls.ConnectNodeEx(&config, error), TVLEC_NotInitialized) << path;
    EXPECT_NE(error, kUntouched) << path;
    EXPECT_NE(error, 0) << path;
    EXPECT_EQ(rtls.GetTime(), TVLEC_NotInitialized) << path;
  }
}

#if !defined(_WIN32)  // the peers of these two are pseudo-terminals
// A device path goes to the serial port as it stands (here a pseudo-terminal).
TEST(Connect, SerialDevicePathIsOpenedAsItStands) {
  std::string linePath;
  const int master = ulmara_test::OpenPtyMaster(linePath);
  ASSERT_GE(master, 0);
  Ulmarion rtls;
  tCommunicationConfig config;
  config.enConnectionType = CT_Serial;
  config.stSerial.ubPort = 0;  // ignored: the path wins
  config.stSerial.sDevicePath = linePath;
  int32_t error = kUntouched;
  EXPECT_EQ(rtls.ConnectNodeEx(&config, error), TVLEC_NoError);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(rtls.GetTime(), TVLEC_NoError);
  Connection line(master);  // reads the frame from the terminal's other side
  EXPECT_EQ(line.ReadFrame(), Frame(0x0006, {}));
  rtls.DisconnectNode();
}

// The connection settings reach the port: a serial line asked to close when
// it goes away raises port-closed once when the terminal's other side closes.
TEST(Connect, SerialLineLossClosesThePortWhenAsked) {
  std::string linePath;
  const int master = ulmara_test::OpenPtyMaster(linePath);
  ASSERT_GE(master, 0);
  Ulmarion rtls;
  ClosedCounter closed(rtls);
  tCommunicationConfig config;
  config.enConnectionType = CT_Serial;
  config.stSerial.sDevicePath = linePath;
  config.stSerial.bCloseOnLineLoss = true;
  int32_t error = kUntouched;
  ASSERT_EQ(rtls.ConnectNodeEx(&config, error), TVLEC_NoError);
  ulmara_test::CloseDescriptor(master);
  EXPECT_EQ(closed.events.Take(), std::optional<int>(1));
  EXPECT_EQ(rtls.GetTime(), TVLEC_CommandError);
  rtls.DisconnectNode();
  EXPECT_EQ(closed.events.Size(), 0u);
}
#endif

TEST(Connect, ReconnectingReleasesTheOldPortQuietlyAndKeepsTheCallbacks) {
  ScriptedPeer first, second;
  Ulmarion rtls;
  ClosedCounter closed(rtls);
  Mailbox<uint32_t> time;
  rtls.SetResultHandlerGetTime([&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag, uint32_t t) { time.Put(t); });

  tCommunicationConfig config = first.Config();
  ASSERT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
  auto old = first.Accept();
  ASSERT_NE(old, nullptr);

  config = second.Config();
  ASSERT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
  EXPECT_TRUE(old->SeesEof());
  auto device = second.Accept();
  ASSERT_NE(device, nullptr);
  device->Send(Answer(0x8006, TVLRF_NoError, {7, 0, 0, 0}));
  EXPECT_EQ(time.Take(), std::optional<uint32_t>(7));

  // An absent configuration disconnects, again without a port-closed event.
  EXPECT_EQ(rtls.ConnectNode(nullptr), TVLEC_NoError);
  EXPECT_TRUE(device->SeesEof());
  EXPECT_EQ(rtls.GetTime(), TVLEC_NotInitialized);
  EXPECT_EQ(closed.events.Size(), 0u);
}

TEST(Disconnect, IsHarmlessWhenNeverConnectedAndTwice) {
  Ulmarion rtls;
  EXPECT_EQ(rtls.DisconnectNode(), TVLEC_NoError);
  ScriptedPeer peer;
  tCommunicationConfig config = peer.Config();
  ASSERT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
  auto device = peer.Accept();
  EXPECT_EQ(rtls.DisconnectNode(), TVLEC_NoError);
  EXPECT_EQ(rtls.DisconnectNode(), TVLEC_NoError);
  EXPECT_TRUE(device->SeesEof());
  EXPECT_EQ(rtls.GetTime(), TVLEC_NotInitialized);
}

TEST(Disconnect, ThePeerDroppingRaisesPortClosedOnceAndCommandsFail) {
  ScriptedPeer peer;
  Ulmarion rtls;
  Mailbox<Ulmarion*> closed;
  rtls.SetEventHandlerPortClosed([&](Ulmarion* p) { closed.Put(p); });
  tCommunicationConfig config = peer.Config();
  ASSERT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
  peer.Accept().reset();  // the device hangs up
  EXPECT_EQ(closed.Take(), std::optional<Ulmarion*>(&rtls));
  EXPECT_EQ(rtls.GetTime(), TVLEC_CommandError);
  EXPECT_EQ(rtls.GetTime(), TVLEC_CommandError);
  EXPECT_EQ(closed.Size(), 0u);

  ASSERT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
  auto device = peer.Accept();
  EXPECT_EQ(rtls.GetTime(), TVLEC_NoError);
  EXPECT_EQ(device->ReadFrame(), Frame(0x0006, {}));
}

TEST(Dispose, RunsTheCleanupAndTheDestructorRunsItAgain) {
  ScriptedPeer peer;
  std::unique_ptr<Connection> device;
  {
    Ulmarion rtls;
    ClosedCounter closed(rtls);
    tCommunicationConfig config = peer.Config();
    ASSERT_EQ(rtls.ConnectNode(&config), TVLEC_NoError);
    device = peer.Accept();
    rtls.Dispose();
    EXPECT_TRUE(device->SeesEof());
    EXPECT_EQ(rtls.GetTime(), TVLEC_NotInitialized);
    rtls.Dispose();
    EXPECT_EQ(closed.events.Size(), 0u);
  }
}

TEST(Version, IsOneZeroZeroBuildTwoWithoutAnyObject) {
  uint16_t h = 9, l = 9, s = 9;
  uint32_t b = 9;
  Ulmarion::GetLibraryVersion(h, l, s, b);
  EXPECT_EQ(std::make_tuple(h, l, s, b), std::make_tuple(uint16_t{1}, uint16_t{0}, uint16_t{0}, 2u));
}

}  // namespace
