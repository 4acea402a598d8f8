// The target parser on its table (targets.tsv), and Device::Open on the same
// rows: every spelling the parser accepts is one Open takes, every refusal
// comes back as bad_address with the parser's reason in the log.
#include <gtest/gtest.h>

#include <sstream>

#include "helpers.hpp"
#include "target_table.hpp"
#include "ulmara/device.hpp"

using namespace ulmara_test;
using Ulmara::ParseTarget;
using Ulmara::TargetParse;

namespace {

/// The row's WHAT column for what the parser made of its target.
std::string Described(const TargetParse& parsed) {
  if (!parsed) return "refused: " + parsed.reason;
  const Ulmara::tCommunicationConfig& c = parsed.config;
  if (c.enConnectionType == Ulmara::CT_Ethernet)
    return "tcp " + c.stEthernet.sIPAddress.value_or("(none)") + " " + std::to_string(c.stEthernet.uwPort);
  if (!c.stSerial.sDevicePath.empty()) return "serial " + c.stSerial.sDevicePath;
  return "com " + std::to_string(c.stSerial.ubPort);
}

TEST(TargetParser, ReadsEveryRowOfTheTable) {
  const auto rows = TargetRows();
  ASSERT_FALSE(rows.empty());
  for (const TargetRow& row : rows) {
    SCOPED_TRACE(row.target.substr(0, 60));
    const TargetParse parsed = ParseTarget(row.target);
    EXPECT_EQ(Described(parsed), row.what);
    // A refusal leaves no half-filled connection behind.
    if (!parsed) {
      EXPECT_FALSE(parsed.config.stEthernet.sIPAddress.has_value());
    }
  }
}

TEST(TargetParser, AFoundNodeGivesATargetTheParserTakesAsItIs) {
  Ulmara::tFoundNode node;
  node.rgubIPAddress = {10, 1, 0, 5};
  EXPECT_EQ(node.Target(), "10.1.0.5:4010");
  EXPECT_EQ(Described(ParseTarget(node.Target())), "tcp 10.1.0.5 4010");
  // An answer without an address (or a short one) gives no target; Open refuses it.
  for (const std::vector<uint8_t>& none : {std::vector<uint8_t>{0, 0, 0, 0}, std::vector<uint8_t>{10, 1, 0}}) {
    node.rgubIPAddress = none;
    EXPECT_EQ(node.Target(), "");
  }
}

TEST(TargetOpen, RefusesEveryRefusedRowWithTheReasonInTheLog) {
  Device device;
  LogLines log(device, Ulmara::LogLevel::error);
  for (const TargetRow& row : TargetRows()) {
    if (row.Reason().empty()) continue;
    SCOPED_TRACE(row.target.substr(0, 60));
    EXPECT_EQ(device.Open(row.target), errc::bad_address);
    EXPECT_EQ(device.State(), DeviceState::Closed);
    const std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(row.Reason()), std::string::npos) << lines.back();
  }
}

TEST(TargetOpen, OpensTheSimulatorInEverySpellingOfItsAddress) {
  Sim sim;
  ASSERT_TRUE(sim.started);
  const std::string port = std::to_string(sim.server.Port());
  for (const std::string& target : {"127.0.0.1:" + port, "tcp://127.0.0.1:" + port}) {
    SCOPED_TRACE(target);
    Device device;
    ASSERT_FALSE(device.Open(target));
    EXPECT_TRUE(device.GetTime());
  }
}

}  // namespace
