// Device against the simulator and scripted peers: the three call forms,
// device verdicts, time limits, lost and refused connections, serial lines
// that vanish, matching after a timeout, custom commands and the text forms.
#if !defined(_WIN32)
#include <stdlib.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "device/helpers.hpp"
#include "discovery/class_wide.hpp"

namespace ulmara_test {
namespace {

TEST(DeviceCalls, EveryFormReturnsTheAnswerDirectAndRelayed) {
  Sim sim;
  ASSERT_TRUE(sim.started);
  Device device;
  ASSERT_FALSE(device.Open(sim.Address()));
  const Ulmara::tRelay relay = RelayTo(0x70);
  struct Case {
    const char* name;
    const Ulmara::tRelay* relay;
    Ulmara::tMAC64 mac;
    std::string serial;
  };
  const Case cases[] = {
      {"direct", nullptr, sim.Identity().dw1000A, sim.Identity().serialNumber},
      {"relayed", &relay, relay.stDestinationAddress,
       Ulmara::sim::DeviceIdentity::ForAddress(relay.stDestinationAddress).serialNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Ulmara::tRelay> expectRelay = c.relay ? std::optional(*c.relay) : std::nullopt;

    ASSERT_TRUE(device.SetTime(5000, c.relay));
    Result<answers::GetTime> time = device.GetTime(c.relay);
    ASSERT_TRUE(time) << time.error().message();
    EXPECT_GE(time->udwTime, 5000u);
    EXPECT_LT(time->udwTime, 5100u);
    EXPECT_EQ(time->relay, expectRelay);
    EXPECT_EQ(time.flag(), Ulmara::TVLRF_NoError);

    Result<answers::GetDW1000AMAC> mac = device.GetDW1000AMACAsync(c.relay).get();
    ASSERT_TRUE(mac) << mac.error().message();
    EXPECT_EQ(Ulmara::tMAC64(mac->rgubMAC), c.mac);
    EXPECT_EQ(mac->relay, expectRelay);

    Mailbox<Result<answers::GetSerialNumber>> box;
    device.GetSerialNumberAsync(c.relay, {}, [&](Result<answers::GetSerialNumber> r) { box.Put(std::move(r)); });
    auto serial = box.Take();
    ASSERT_TRUE(serial.has_value());
    ASSERT_TRUE(*serial) << serial->error().message();
    EXPECT_EQ((*serial)->sSerialNumber, c.serial);
    EXPECT_EQ((*serial)->relay, expectRelay);
  }
  const Ulmara::DeviceStatistics stats = device.Statistics();
  EXPECT_EQ(stats.answersMatched, 8u);
  EXPECT_EQ(stats.answersUnmatched, 0u);
  EXPECT_EQ(stats.framesOut, 8u);
  EXPECT_GE(stats.framesIn, 8u);
}

TEST(DeviceCalls, ADeviceVerdictIsAnErrorOfTheDeviceCategory) {
  Sim sim({"error:GetTime:2"});
  ASSERT_TRUE(sim.started);
  Device device;
  ASSERT_FALSE(device.Open(sim.Address()));
  Result<answers::GetTime> r = device.GetTime();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Ulmara::TVLRF_Busy);
  EXPECT_EQ(&r.error().category(), &Ulmara::device_category());
  EXPECT_EQ(r.flag(), Ulmara::TVLRF_Busy);
  EXPECT_NE(r.error().message().find("TVLRF_Busy"), std::string::npos);
  ASSERT_TRUE(r.answer().has_value());
  EXPECT_EQ(r.answer()->udwTime, 0u);
  EXPECT_THROW((void)r.value(), std::system_error);
  // Other commands are unaffected.
  EXPECT_TRUE(device.GetInfo());
}

TEST(DeviceCalls, FramesThatFailTheCheckAreCountedAndSkipped) {
  Sim sim({"garbage:2"});
  ASSERT_TRUE(sim.started);
  Device device;
  ASSERT_FALSE(device.Open(sim.Address()));
  for (int i = 0; i < 6; ++i) {
    Result<answers::GetHardwareID> r = device.GetHardwareID();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->udwHardwareID, sim.Identity().hardwareId);
  }
  const Ulmara::DeviceStatistics stats = device.Statistics();
  EXPECT_GE(stats.badFrames, 2u);
  EXPECT_EQ(stats.answersMatched, 6u);
  EXPECT_EQ(stats.answersUnmatched, 0u);
}

TEST(DeviceCalls, ADeafDeviceTimesOut) {
  Sim sim({"deaf:1"});
  ASSERT_TRUE(sim.started);
  Device device;
  DeviceOptions options;
  options.callTimeout = 200ms;
  ASSERT_FALSE(device.Open(sim.Address(), options));
  EXPECT_TRUE(device.GetTime());
  const auto start = std::chrono::steady_clock::now();
  Result<answers::GetInfo> r = device.GetInfo();
  EXPECT_EQ(r.error(), errc::timeout);
  EXPECT_FALSE(r.flag().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // A call's own limit overrides the Device's.
  EXPECT_EQ(device.GetHardwareIDAsync(nullptr, {.timeout = 50ms}).get().error(), errc::timeout);
  EXPECT_EQ(device.Statistics().timeouts, 2u);
}

// A peer that stops reading: once the socket buffers are full a call blocks
// in its send. The send limit is the Device's callTimeout (30 s here); a call
// with a limit of its own (2 s) must end within that, not the send's.
TEST(DeviceCalls, ACallBlockedInItsSendEndsWithinItsOwnLimit) {
  ScriptedPeer peer(4096);
  Device device;
  DeviceOptions options;
  options.callTimeout = 30s;
  options.reconnect = false;
  States states(device);
  const std::unique_ptr<Connection> deaf = OpenOnPeer(device, peer, options);  // never read from
  ASSERT_NE(deaf, nullptr);
  ASSERT_TRUE(states.WaitFor(DeviceState::Connected));
  const std::vector<uint8_t> chunk(60000, 0x5A);
  std::vector<std::future<Result<answers::CustomCommand>>> calls;
  // Each call a key of its own, so that each is sent at once on this thread
  // and this returns once it is sent; a call that is over when its submit
  // returns is the one whose send found the buffers full.
  std::chrono::steady_clock::duration blocked{};
  for (uint16_t id = 0x100; id < 0x100 + 4000; ++id) {
    const auto start = std::chrono::steady_clock::now();
    calls.push_back(device.CustomCommandAsync(id, chunk, nullptr, {.timeout = 2s}));
    if (calls.back().wait_for(0s) == std::future_status::ready) {
      blocked = std::chrono::steady_clock::now() - start;
      break;
    }
  }
  ASSERT_NE(blocked, std::chrono::steady_clock::duration{}) << calls.size() << " calls all sent";
  EXPECT_LT(blocked, 15s);  // before, the blocked call took the whole send limit
  EXPECT_EQ(calls.back().get().error(), errc::timeout);
  // Half a frame may be in the stream: that connection cannot go on.
  EXPECT_TRUE(states.WaitFor(DeviceState::Disconnected));
  calls.pop_back();
  for (auto& call : calls) {
    const std::error_code e = call.get().error();
    EXPECT_TRUE(e == errc::timeout || e == errc::connection_lost) << e.message();
  }
}

TEST(DeviceCalls, CallsOutsideAConnectionFailAtOnce) {
  Device device;
  EXPECT_EQ(device.GetTime().error(), errc::closed);
  Mailbox<std::error_code> box;
  device.GetTimeAsync(nullptr, {}, [&](Result<answers::GetTime> r) { box.Put(r.error()); });
  EXPECT_EQ(box.Take(), make_error_code(errc::closed));
  EXPECT_EQ(device.State(), DeviceState::Closed);
}

TEST(DeviceCalls, RefusedArgumentsAreWrongParameters) {
  Sim sim;
  ASSERT_TRUE(sim.started);
  Device device;
  ASSERT_FALSE(device.Open(sim.Address()));
  const uint8_t six[6] = {};
  EXPECT_EQ(device.SetMACDW1000A(six).error(), errc::wrong_parameters);
  EXPECT_EQ(device.SetSerialNumberAsync(std::nullopt).get().error(), errc::wrong_parameters);
  // A text too long for one frame is the port's refusal (TVLEC_CommandError), not the argument's.
  EXPECT_EQ(device.SetSerialNumber(std::string(65535, 's')).error(), errc::not_sent);
  // The keys are free again afterwards.
  EXPECT_TRUE(device.SetSerialNumber("SN1"));
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(device.SetMACDW1000A(eight));
}

TEST(DeviceConnection, ALostConnectionFailsTheCallsInFlightThenReconnects) {
  Sim sim({"close:3"});
  ASSERT_TRUE(sim.started);
  Device device;
  States states(device);
  DeviceOptions options;
  options.reconnectMin = 10ms;
  options.reconnectMax = 50ms;
  // Calls made while the connection is down fail at once.
  Mailbox<std::error_code> whileDown;
  auto probe = device.OnState([&](DeviceState s, std::error_code) {
    if (s == DeviceState::Disconnected)
      device.GetTimeAsync(nullptr, {}, [&](Result<answers::GetTime> r) { whileDown.Put(r.error()); });
  });
  ASSERT_FALSE(device.Open(sim.Address(), options));
  ASSERT_TRUE(states.WaitFor(DeviceState::Connected));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(device.GetTime());

  // The simulator closes instead of sending its fourth frame: all three end at once.
  // The close may come before the second or third call goes out; such a call
  // fails at once as not connected, or as not sent when its write met the close.
  auto a = device.GetTimeAsync();
  auto b = device.GetInfoAsync();
  auto c = device.GetHardwareIDAsync();
  EXPECT_EQ(a.get().error(), errc::connection_lost);
  for (const std::error_code e : {b.get().error(), c.get().error()})
    EXPECT_TRUE(e == errc::connection_lost || e == errc::not_connected || e == errc::not_sent) << e.message();
  std::error_code why;
  ASSERT_TRUE(states.WaitFor(DeviceState::Disconnected, &why));
  EXPECT_EQ(why, errc::connection_lost);
  EXPECT_EQ(whileDown.Take(), make_error_code(errc::not_connected));
  ASSERT_TRUE(states.WaitFor(DeviceState::Connected));
  probe.Reset();

  Result<answers::GetTime> again = device.GetTime();
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(device.Statistics().reconnects, 1u);
  device.Close();
  EXPECT_TRUE(states.WaitFor(DeviceState::Closed));
}

// After a reconnection the state callback runs on the supervisor, which keeps
// the time limits: a blocking call from there still ends.
TEST(DeviceConnection, ABlockingCallFromTheReconnectedCallbackTimesOut) {
  ScriptedPeer peer;
  Device device;
  DeviceOptions options;
  options.reconnectMin = 10ms;
  options.callTimeout = 100ms;
  Mailbox<std::error_code> inCallback;
  int connected = 0;
  auto sub = device.OnState([&](DeviceState s, std::error_code) {
    if (s == DeviceState::Connected && ++connected == 2) inCallback.Put(device.GetTime().error());
  });
  std::unique_ptr<Connection> first = OpenOnPeer(device, peer, options);
  ASSERT_TRUE(first);
  first->Close();  // the peer drops the line; the Device comes back
  std::unique_ptr<Connection> second = peer.Accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(inCallback.Take(), make_error_code(errc::timeout));
  sub.Reset();
}

TEST(DeviceConnection, APeerThatNeverReadsMakesALargeCallTimeOut) {
  ScriptedPeer peer(/*receiveBuffer=*/4096);
  Device device;
  DeviceOptions options;
  options.callTimeout = 50ms;
  options.reconnect = false;
  options.lateAnswerGrace = 0ms;  // every call goes out: nothing here ever answers
  States states(device);
  std::unique_ptr<Connection> connection = OpenOnPeer(device, peer, options);
  ASSERT_TRUE(connection);
  // Frames that fit the socket buffers go out and find no answer; the first
  // one that cannot be written within the limit closes the connection.
  // A hang guard only: a send that never returns is ended by closing.
  Mailbox<int> finished;
  std::thread guard([&] {
    if (!finished.Take(20000)) {
      ADD_FAILURE() << "a send blocked its caller";
      device.Close();
    }
  });
  const std::vector<uint8_t> chunk(60000, 0x5A);
  std::error_code last = make_error_code(errc::timeout);
  for (int i = 0; i < 1000 && last == errc::timeout; ++i) last = device.FirmwareUpdateTransmitData(chunk).error();
  finished.Put(1);
  guard.join();
  // Every call ended with timeout until the send that ran out of time closed
  // the connection; the calls after that fail at once.
  EXPECT_TRUE(last == errc::not_sent || last == errc::not_connected || last == errc::connection_lost) << last.message();
  EXPECT_GE(device.Statistics().timeouts, 1u);
  EXPECT_TRUE(states.WaitFor(DeviceState::Disconnected));
}

TEST(DeviceConnection, AListenerThatNeverAcceptsMakesOpenTimeOut) {
  // A backlog of one, filled by two connections nobody accepts: further
  // handshakes are left unanswered.
  uint16_t port = 0;
  const net::tSocket listener = net::BoundLoopback(port);
  ASSERT_EQ(::listen(listener, 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::vector<net::tSocket> fillers;
  for (int i = 0; i < 4; ++i) {
    const net::tSocket f = ::socket(AF_INET, SOCK_STREAM, 0);
    Ulmara::sim::net::SetNonBlocking(f);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  Device device;
  DeviceOptions options;
  options.connectTimeout = 300ms;
  EXPECT_EQ(device.Open(TcpAddress(port), options), errc::timeout);
  EXPECT_EQ(device.State(), DeviceState::Closed);
  for (net::tSocket f : fillers) net::CloseSocket(f);
  net::CloseSocket(listener);
}

TEST(DeviceConnection, OpenRefusesAddressesItCannotUse) {
  Device device;
  for (const char* bad : {"udp://127.0.0.1", "tcp://", "tcp://host:", "tcp://host:99999", "tcp://[::1", "tcp://[::1]x",
                          "com:0", "com:x", "serial://relative"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(device.Open(bad), errc::bad_address);
  }
  const std::error_code refused = device.Open(TcpAddress(ClosedPort()));
#if defined(_WIN32)
  // The system's own code: this libstdc++ maps no Windows code to a generic condition.
  EXPECT_EQ(refused, std::error_code(WSAECONNREFUSED, std::system_category()));
#else
  EXPECT_EQ(refused, std::errc::connection_refused);
#endif
  EXPECT_EQ(device.State(), DeviceState::Closed);
}

TEST(DeviceConnection, OpenReachesAnIPv6Listener) {
  Ulmara::sim::SimConfig config;
  config.host = "::1";
  Sim sim({}, config);
  if (!sim.started) GTEST_SKIP() << "no IPv6 loopback here";
  Device device;
  ASSERT_FALSE(device.Open("tcp://[::1]:" + std::to_string(sim.server.Port())));
  EXPECT_TRUE(device.GetTime());
}

#if !defined(_WIN32)  // pseudo-terminals exist only on Linux
TEST(DeviceConnection, ASerialLineThatVanishesIsReopenedWhenItReturns) {
  Ulmara::sim::SimConfig config;
  config.pty = true;
  auto sim = std::make_unique<Sim>(std::vector<std::string>{}, config);
  ASSERT_TRUE(sim->started);
  // The Device opens a fixed path; it points at whichever pseudo-terminal is current.
  char dir[] = "/tmp/ulmara-device-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/tty";
  ASSERT_EQ(::symlink(sim->server.PtyPath().c_str(), link.c_str()), 0);

  Device device;
  States states(device);
  DeviceOptions options;
  options.reconnectMin = 10ms;
  options.reconnectMax = 100ms;
  ASSERT_FALSE(device.Open("serial://" + link, options));
  EXPECT_TRUE(device.GetTime());

  sim.reset();  // the other side of the line goes away
  std::error_code why;
  ASSERT_TRUE(states.WaitFor(DeviceState::Disconnected, &why));
  EXPECT_EQ(why, errc::connection_lost);

  sim = std::make_unique<Sim>(std::vector<std::string>{}, config);
  ASSERT_TRUE(sim->started);
  const std::string next = link + ".next";
  ASSERT_EQ(::symlink(sim->server.PtyPath().c_str(), next.c_str()), 0);
  ASSERT_EQ(std::rename(next.c_str(), link.c_str()), 0);
  ASSERT_TRUE(states.WaitFor(DeviceState::Connected));
  EXPECT_TRUE(device.GetTime());
  device.Close();
  std::filesystem::remove_all(dir);
}
#endif

// A scripted device that answers the first GetTime only after the call has
// timed out: the late answer must not become the answer of the next call.
TEST(DeviceMatching, ALateAnswerIsNotGivenToTheNextCall) {
  ScriptedPeer peer;
  Device device;
  DeviceOptions options;
  options.lateAnswerGrace = 5s;  // long: the late answer, not the grace, must free the key
  std::unique_ptr<Connection> connection = OpenOnPeer(device, peer, options);
  ASSERT_TRUE(connection);
  Mailbox<uint32_t> raw;
  device.SetResultHandlerGetTime(
      [&](Ulmara::Ulmarion*, std::optional<Ulmara::tRelay>, Ulmara::tTVLResultFlag, uint32_t t) { raw.Put(t); });

  EXPECT_EQ(device.GetTime(nullptr, {.timeout = 50ms}).error(), errc::timeout);
  ASSERT_FALSE(connection->ReadFrame().empty());
  auto second = device.GetTimeAsync();
  // The second request is held back while its key owes the late answer.
  EXPECT_TRUE(connection->Read(1, 100).empty());
  connection->Send(Answer(0x8006, Ulmara::TVLRF_NoError, {111, 0, 0, 0}));
  ASSERT_FALSE(connection->ReadFrame().empty());
  connection->Send(Answer(0x8006, Ulmara::TVLRF_NoError, {222, 0, 0, 0}));
  Result<answers::GetTime> r = second.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->udwTime, 222u);
  EXPECT_EQ(raw.Take(), 111u);
  // An answer nobody asked for goes the same way.
  connection->Send(Answer(0x8006, Ulmara::TVLRF_NoError, {33, 0, 0, 0}));
  EXPECT_EQ(raw.Take(), 33u);
  EXPECT_EQ(device.Statistics().answersUnmatched, 2u);
  EXPECT_EQ(device.Statistics().answersMatched, 1u);
}

TEST(DeviceMatching, AnAnswerThatNeverComesFreesTheKeyAfterTheGrace) {
  ScriptedPeer peer;
  Device device;
  DeviceOptions options;
  options.lateAnswerGrace = 50ms;
  std::unique_ptr<Connection> connection = OpenOnPeer(device, peer, options);
  ASSERT_TRUE(connection);
  EXPECT_EQ(device.GetTime(nullptr, {.timeout = 20ms}).error(), errc::timeout);
  auto second = device.GetTimeAsync();
  ASSERT_FALSE(connection->ReadFrame().empty());
  ASSERT_FALSE(connection->ReadFrame().empty());  // sent once the grace is over
  connection->Send(Answer(0x8006, Ulmara::TVLRF_NoError, {7, 0, 0, 0}));
  EXPECT_EQ(second.get()->udwTime, 7u);
}

TEST(DeviceMatching, CustomCommandsResolveWhateverIdTheyUse) {
  Sim sim;
  ASSERT_TRUE(sim.started);
  Device device;
  ASSERT_FALSE(device.Open(sim.Address()));
  // 0x1234 is no command's id (echoed by the simulator); 0x0006 is GetTime's.
  const uint8_t data[] = {1, 2, 3};
  Result<answers::CustomCommand> echo = device.CustomCommand(0x1234, data);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->ubResultCommandId, 0x9234);
  EXPECT_EQ(echo->rgubData, (std::vector<uint8_t>{0, 1, 2, 3}));

  const Ulmara::tRelay relay = RelayTo(0x30);
  Result<answers::CustomCommand> time = device.CustomCommandAsync(0x0006, {}, &relay).get();
  ASSERT_TRUE(time) << time.error().message();
  EXPECT_EQ(time->ubResultCommandId, 0x8006);
  EXPECT_EQ(time->relay, relay);
  EXPECT_EQ(time->rgubData.size(), 5u);  // flag and four bytes of time
  // The GetTime answers that follow still go to GetTime calls.
  EXPECT_TRUE(device.GetTime(&relay));
  EXPECT_EQ(device.Statistics().answersUnmatched, 0u);
}

TEST(DeviceLog, TraceShowsEveryFrameInHex) {
  Sim sim;
  ASSERT_TRUE(sim.started);
  Device device;
  LogLines log(device, Ulmara::LogLevel::trace);
  ASSERT_FALSE(device.Open(sim.Address()));
  ASSERT_TRUE(device.GetTime());
  device.SetLogHandler(Ulmara::LogLevel::trace, nullptr);
  const std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "tx 00 05 00 06 00"), lines.end());
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("rx 00 0a 00 06 80 00"); }),
            lines.end());
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("state Connected"); }),
            lines.end());
}

TEST(DeviceText, EnumerationsAndErrorsPrintByName) {
  std::ostringstream os;
  os << Ulmara::TVLRF_Busy << ' ' << Ulmara::TVLEC_CommandError << ' ' << static_cast<Ulmara::tTVLResultFlag>(99) << ' '
     << Ulmara::DWN_DW1000B << ' ' << DeviceState::Connected << ' ' << Mac(0xA0);
  EXPECT_EQ(os.str(), "TVLRF_Busy TVLEC_CommandError 99 DWN_DW1000B Connected A0A1A2A3A4A5A6A7");
  EXPECT_EQ(Ulmara::to_string(Ulmara::CM_ChannelMode3), "CM_ChannelMode3");
  EXPECT_EQ(make_error_code(errc::timeout).category().name(), std::string("ulmara"));
  EXPECT_FALSE(std::error_code(Ulmara::TVLRF_NoError));  // no verdict against the call, no error
}

TEST(DeviceLifetime, ADeviceThatGoesLeavesTheApplicationsSearchRunning) {
  // The search may fail to bind its sockets here; it is started all the same.
  (void)Ulmara::Ulmarion::StartSearchNode();
  ASSERT_TRUE(Ulmara::discovery::SearchRunning());
  {
    Sim sim;
    ASSERT_TRUE(sim.started);
    Device device;
    ASSERT_FALSE(device.Open(sim.Address()));
    EXPECT_TRUE(device.GetTime());
  }
  { Device unopened; }
  EXPECT_TRUE(Ulmara::discovery::SearchRunning());
  // An application's own Ulmarion still ends it as it always did.
  { Ulmara::Ulmarion own; }
  EXPECT_FALSE(Ulmara::discovery::SearchRunning());
}

}  // namespace
}  // namespace ulmara_test
