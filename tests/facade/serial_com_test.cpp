// A COM port by its number, end to end through the public API. The device is
// played by tests/wine/serial_peer.py on the other side of a pseudo-terminal
// that Wine shows as that COM port; the peer names the port in
// ULMARA_TEST_COM_PORT. It answers the first GetTime with 0x12345678 and
// hangs up the line when it reads the second. With ULMARA_TEST_COM_AS_PATH set
// the port is named by its device path instead, which is opened as it stands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "peer.hpp"

namespace Ulmara {
namespace {

using namespace ulmara_test;

uint8_t PeerPort() {
  const char* text = std::getenv("ULMARA_TEST_COM_PORT");
  return text != nullptr ? static_cast<uint8_t>(std::atoi(text)) : 0;
}

TEST(SerialCom, NumberedPortAnswersAndClosesWhenTheLineGoes) {
  const uint8_t com = PeerPort();
  if (com == 0) GTEST_SKIP() << "no COM port mapped to a scripted peer (run through tests/wine/serial_peer.py)";
  Ulmarion rtls;
  Mailbox<int> closed;
  rtls.SetEventHandlerPortClosed([&](Ulmarion*) { closed.Put(1); });
  Mailbox<std::tuple<tTVLResultFlag, uint32_t>> time;
  rtls.SetResultHandlerGetTime(
      [&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag f, uint32_t t) { time.Put({f, t}); });
  tCommunicationConfig config;
  config.enConnectionType = CT_Serial;
  if (std::getenv("ULMARA_TEST_COM_AS_PATH") != nullptr) {
    config.stSerial.ubPort = 0;  // ignored: the path wins
    config.stSerial.sDevicePath = "\\\\.\\COM" + std::to_string(com);
  } else {
    config.stSerial.ubPort = com;
  }
  config.stSerial.bCloseOnLineLoss = true;
  int32_t error = -1;
  ASSERT_EQ(rtls.ConnectNodeEx(&config, error), TVLEC_NoError);
  EXPECT_EQ(error, 0);

  EXPECT_EQ(rtls.GetTime(), TVLEC_NoError);
  EXPECT_EQ(time.Take(), std::make_optional(std::make_tuple(TVLRF_NoError, 0x12345678u)));

  EXPECT_EQ(rtls.GetTime(), TVLEC_NoError);  // the peer hangs up on this one
  EXPECT_EQ(closed.Take(), std::optional<int>(1));
  EXPECT_EQ(rtls.GetTime(), TVLEC_CommandError);
  rtls.DisconnectNode();
  EXPECT_EQ(closed.Size(), 0u);
}

}  // namespace
}  // namespace Ulmara
