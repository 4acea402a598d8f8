// The answers and requests that depart from the common rule, each case once:
// lists and arrays with their allocation failures, optional trailing fields,
// data handed over as pointer and length, texts, and the encoders that refuse
// frames over 65535 bytes or normalise a yes/no byte.
#include <functional>

#include "harness.hpp"

namespace ulmara_test {
namespace {

// One row of a decoder table: the result flag and payload fed in, then the flag and the rendered
// values the handler must have seen. The label is what a failing row prints. In the rendered
// values "null" stands for a missing array or text.
struct AnswerCase {
  const char* what;
  uint8_t flag;
  std::vector<uint8_t> data;
  int expectedFlag;
  std::string expectedValues;
};

// Decodes the text once and appends that many copies, so the count is of patterns, not bytes:
// Repeat("AB", 12) gives 12 bytes, Repeat(kA, 256) gives 2048.
std::vector<uint8_t> Repeat(const char* hex, int times) {
  std::vector<uint8_t> one = Hex(hex), out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

class DepartureTest : public CatalogueTest {
 protected:
  // Runs each row as one received answer and compares slot, flag and values with EXPECT, so a
  // failing row does not hide the rows after it.
  void Check(uint16_t id, const char* slot, const std::vector<AnswerCase>& cases) {
    for (const AnswerCase& c : cases) {
      SCOPED_TRACE(c.what);
      Receive(id, c.flag, c.data);
      EXPECT_EQ(captured.slot, slot);
      EXPECT_EQ(captured.flag, c.expectedFlag);
      EXPECT_EQ(captured.values, c.expectedValues);
    }
  }
};

// Two 8-byte addresses as hex text. They are plain pointers, so a join has to start from
// std::string(kA); adding two of them directly would not compile.
const char* kA = "01 02 03 04 05 06 07 08";
const char* kB = "11 12 13 14 15 16 17 18";

// An entry is 8 bytes. 12 bytes make one and a half entries and give no list while flag 0 stays;
// 256 entries (2048 bytes) divide evenly but overflow the count, and that alone turns the flag
// into 4, the parameter error. Empty data keeps flag 0, where the common rule would report a
// parameter error.
TEST_F(DepartureTest, NodeTableTakesWholeEntriesOnly) {
  Check(0x8020, "GetBackboneNodeTable",
        {
            {"two entries in frame order", 0, Hex(std::string(kA) + kB), 0, "[0102030405060708,1112131415161718]"},
            {"empty", 0, {}, 0, "null"},
            {"12 bytes: not whole entries, the flag stays", 0, Repeat("AB", 12), 0, "null"},
            {"failure flag with entries", 5, Hex(kA), 5, "null"},
            {"256 entries do not fit the 8-bit count", 0, Repeat(kA, 256), 4, "null"},
        });
}

// The largest table the 8-bit count can hold, 255 entries in 2040 bytes; it pins the accepting
// side of the limit whose refusing side is the 256-entry row above.
TEST_F(DepartureTest, NodeTableOf255EntriesArrivesWhole) {
  std::vector<uint8_t> data;
  std::string expected = "[";
  for (int i = 0; i < 255; ++i) {
    const tMAC64 m = Mac(static_cast<uint8_t>(i));
    data.insert(data.end(), m.rgubMAC64().begin(), m.rgubMAC64().end());
    expected += (i ? "," : "") + ToHex(m.rgubMAC64().data(), 8);
  }
  Receive(0x8020, 0, data);
  EXPECT_EQ(captured.flag, 0);
  EXPECT_EQ(captured.values, expected + "]");
}

// The same 16 bytes decode to two entries in the first table test, so the changed flag and the
// missing list can only come from the failed allocation.
TEST_F(DepartureTest, NodeTableWithoutMemoryIsOutOfMemory) {
  FailAllocationNumber(1);
  Receive(0x8020, 0, Hex(std::string(kA) + kB));
  EXPECT_EQ(captured.flag, TVLRF_OutOfMemory);
  EXPECT_EQ(captured.values, "null");
}

// The payload is a count byte, then all addresses, then one state byte per node, 1 + 9 * count
// bytes in total. Two nodes need 19 bytes; the row with 17 bytes behind its count has 18 and is
// refused. A count of 0 and a payload without even the count both keep the flag and give no list.
TEST_F(DepartureTest, NodeStatesBecomeAListInAnswerOrder) {
  Check(
      0x8022, "GetBackboneNodeStates",
      {
          {"two nodes", 0, Hex(std::string("02") + kA + kB + "01 03"), 0, "[0102030405060708/01,1112131415161718/03]"},
          {"count 0", 0, Hex("00"), 0, "null"},
          {"no data keeps the flag", 0, {}, 0, "null"},
          {"two nodes but 17 bytes", 0, Cat({Hex("02"), Repeat("AB", 17)}), 4, "null"},
          {"one address without its state", 0, Hex(std::string("01") + kA), 4, "null"},
          {"count 255 with nothing behind it", 0, Hex("FF"), 4, "null"},
          {"failure flag", 6, Hex(std::string("01") + kA + "02"), 6, "null"},
      });
}

// The top of the one-byte count: 1 + 255 * 8 + 255 = 2296 bytes, all of which must reach the list.
TEST_F(DepartureTest, NodeStatesOfTheFullCountArriveWhole) {
  std::vector<uint8_t> data{255};
  std::string expected = "[";
  for (int i = 0; i < 255; ++i) {
    const tMAC64 m = Mac(static_cast<uint8_t>(i));
    data.insert(data.end(), m.rgubMAC64().begin(), m.rgubMAC64().end());
  }
  // A second loop is needed because the states follow as one block behind the last address, while
  // the expected text pairs node i with state i. Taking i % 4 keeps the state to one digit, so
  // "/0" plus that digit matches two hex digits: i = 5 gives "/01".
  for (int i = 0; i < 255; ++i) {
    data.push_back(static_cast<uint8_t>(i % 4));
    expected +=
        (i ? "," : "") + ToHex(Mac(static_cast<uint8_t>(i)).rgubMAC64().data(), 8) + "/0" + std::to_string(i % 4);
  }
  Receive(0x8022, 0, data);
  EXPECT_EQ(captured.flag, 0);
  EXPECT_EQ(captured.values, expected + "]");
}

// Whichever node cannot be had, the answer is out-of-memory with no list, and
// the nodes already made are released (the leak checker sees the rest).
TEST_F(DepartureTest, NodeStatesWithoutMemoryForANodeAreOutOfMemory) {
  const std::vector<uint8_t> data = Hex(std::string("03") + kA + kB + kA + "01 02 03");
  // Each round fails a later allocation for the same three-node answer. Round 1 fails with nothing
  // built yet; round 3 fails with two nodes already made, which is where a forgotten release would
  // leak.
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    FailAllocationNumber(failing);
    Receive(0x8022, 0, data);
    EXPECT_EQ(captured.flag, TVLRF_OutOfMemory);
    EXPECT_EQ(captured.values, "null");
  }
}

// The first byte is a yes/no value shown as 00 or FF, so 80 and 01 both read FF. A little-endian
// 16-bit value follows, then the optional timeout, which counts only when both its bytes are
// there: the lone 78 of the 4-byte row is ignored. With 2 bytes nothing is taken over, not even
// the yes/no byte.
TEST_F(DepartureTest, BackboneConfigurationPollTimeoutIsOptional) {
  Check(0x801E, "GetBackboneConfiguration",
        {
            {"3 bytes", 0, Hex("80 34 12"), 0, "FF 1234 0000"},
            {"4 bytes", 0, Hex("01 34 12 78"), 0, "FF 1234 0000"},
            {"5 bytes", 0, Hex("00 34 12 78 56"), 0, "00 1234 5678"},
            {"2 bytes", 0, Hex("01 34"), 4, "00 0000 0000"},
        });
}

// Bytes that come with a failure flag are withheld from the handler, and an empty beacon is no
// error: the flag stays 0 and the data is null.
TEST_F(DepartureTest, BeaconIsPointerAndLengthAndKeepsTheFlag) {
  Check(0xA014, "AT86GetBeacon",
        {
            {"beacon", 0, Hex("AA BB CC"), 0, "[AABBCC]"},
            {"failure flag with beacon bytes", 5, Hex("AA BB CC"), 5, "null"},
            {"empty", 0, {}, 0, "null"},
        });
}

// Unlike the beacon, data is handed over even beside a failure flag, and an empty answer arrives
// as empty data, "[]", not as "null".
TEST_F(DepartureTest, NfcPassesItsDataWhateverTheFlag) {
  Check(0xA030, "NFCReadMemory",
        {
            {"flag 4 and 8 bytes", 4, Repeat("5A", 8), 4, "[5A5A5A5A5A5A5A5A]"},
            {"empty", 0, {}, 0, "[]"},
        });
}

// 34 12 becomes the word 1234. An odd byte count yields no words at all, not the whole pairs
// before the stray byte, and here an empty answer is a parameter error, unlike the empty node
// table. A flag that already reports failure is kept.
TEST_F(DepartureTest, RfidWordsAreLittleEndianPairs) {
  Check(0xA020, "RFIDReadMemory",
        {
            {"two words", 0, Hex("34 12 78 56"), 0, "[1234,5678]"},
            {"odd", 0, Hex("34 12 78"), 4, "null"},
            {"empty", 0, {}, 4, "null"},
            {"failure flag", 1, Hex("34 12"), 1, "null"},
        });
}

// The handler is told no memory; it gets no words (a null array with a
// non-zero count would invite a read through null).
TEST_F(DepartureTest, RfidWordsWithoutMemoryAreOutOfMemory) {
  FailAllocationNumber(1);
  Receive(0xA020, 0, Hex("34 12 78 56"));
  EXPECT_EQ(captured.flag, TVLRF_OutOfMemory);
  EXPECT_EQ(captured.values, "null");
}

TEST_F(DepartureTest, RegisterContentsAndReceivedFrameFollowTheRadioNumber) {
  // Both ids must decode alike: a radio byte, then the rest as data. The radio alone is a good
  // answer with null data; without even that byte the flag becomes 4 and the radio reads FF. The
  // pair type is spelled out once because the braced second element cannot be deduced by itself.
  for (auto [id, slot] : {std::pair<uint16_t, const char*>{0xA000, "DW1000ReadRegister"}, {0xA005, "DW1000StartRx"}}) {
    SCOPED_TRACE(slot);
    Check(id, slot,
          {
              {"radio and data", 0, Hex("01 AA BB CC DD"), 0, "01 [AABBCCDD]"},
              {"radio alone", 0, Hex("00"), 0, "00 null"},
              {"nothing", 0, {}, 4, "FF null"},
          });
  }
}

// An empty answer keeps flag 0 although the radio reads FF, while a single byte is an error that
// still reports its radio. Only two bytes give both values.
TEST_F(DepartureTest, CalibrationFrequencyHasThreeCases) {
  Check(0xA006, "DW1000GetCalibrationFrequency",
        {
            {"no data keeps the flag", 0, {}, 0, "FF 00"},
            {"radio alone", 0, Hex("01"), 4, "01 00"},
            {"both", 0, Hex("01 7F"), 0, "01 7F"},
        });
}

// Both requests carry id 0x2004 (04 20 on the wire), then the radio and the channel mode, where
// mode 5 goes out as 04 and mode 1 as 00. The answer 0xA004 therefore cannot tell which of the two
// it belongs to, and the StartTx slot receives it.
TEST_F(DepartureTest, BlinkGoesOutUnder2004AndItsAnswerReachesStartTx) {
  ASSERT_EQ(port.DW1000StartTxBlink(DWN_DW1000A, CM_ChannelMode5, nullptr), 0);
  EXPECT_EQ(ToHex(port.sent.at(0)), "00 11 00 04 20 00 04 C5 00 00 D0 55 00 00 00 00 00");
  const uint8_t frame[] = {0xAA, 0xBB, 0xCC};
  ASSERT_EQ(port.DW1000StartTx(DWN_DW1000B, CM_ChannelMode1, frame, nullptr), 0);
  EXPECT_EQ(ToHex(port.sent.at(1)), "00 0A 00 04 20 01 00 AA BB CC");
  Receive(0xA004, 0, Hex("01"));
  EXPECT_EQ(captured.slot, "DW1000StartTx");
}

TEST_F(DepartureTest, DataChannelResultAndReport) {
  Check(0x8033, "OpenTransponderDataChannelSync",
        {
            {"no data: radio 0, flag kept", 0, {}, 0, "00"},
            {"radio B", 0, Hex("01"), 0, "01"},
        });
  const tRelay relay = TestRelay();
  // The report's pair is its own; the frame's relay triple still comes as pstRelay.
  Receive(0xC033, 0, Hex(std::string(kA) + kB), &relay);
  // The report holds two addresses only: the first 8 bytes appear behind d, the next 8 behind r,
  // and s stays zero. The relay passed to Receive must not leak into these fields.
  EXPECT_EQ(captured.values, "d0102030405060708 r1112131415161718 s0000000000000000");
  EXPECT_EQ(captured.relay, std::optional<tRelay>(relay));
}

// The fixed part is 4 + 4 + 4 + 6 = 18 bytes, followed by the zero-terminated host name, the DHCP
// byte and a 4-byte little-endian keep-alive value. Exactly 18 bytes count as too short and leave
// every field zero; from there on each missing tail part leaves just its own field and the later
// ones empty. Three keep-alive bytes are not read as a partial number.
TEST_F(DepartureTest, NetworkInformationHostNameAndTrailingFields) {
  const std::string addresses = "C0 A8 01 02 FF FF FF 00 C0 A8 01 01 11 22 33 44 55 66";
  const std::string zero = "00000000 00000000 00000000 000000000000";
  const std::string set = "C0A80102 FFFFFF00 C0A80101 112233445566";
  Check(0x8001, "GetNetworkInformation",
        {
            {"18 bytes: short, flag kept", 0, Hex(addresses), 0, zero + " null 00 00000000"},
            {"no zero byte", 0, Hex(addresses + "6E 6F"), 0, set + " null 00 00000000"},
            {"host name alone", 0, Hex(addresses + "6E 6F 64 65 00"), 0, set + " 'node' 00 00000000"},
            {"DHCP byte only", 0, Hex(addresses + "6E 6F 64 65 00 01"), 0, set + " 'node' FF 00000000"},
            {"three of the keep-alive bytes", 0, Hex(addresses + "6E 00 00 78 56 34"), 0, set + " 'n' 00 00000000"},
            {"everything", 0, Hex(addresses + "6E 00 01 78 56 34 12"), 0, set + " 'n' FF 12345678"},
            {"no data: flag kept", 0, {}, 0, zero + " null 00 00000000"},
        });
  // The host name points into the frame itself.
  const Bytes body = Cat({{0x01, 0x80, 0x00}, Hex(addresses + "6E 00")});
  Dispatch(body);
  ASSERT_EQ(captured.where.size(), 1u);
  // The offset is 2 id bytes and 1 flag byte, then the 18 address bytes. The pointer is valid only
  // as long as the frame's own buffer.
  EXPECT_EQ(captured.where[0].pointer, body.data() + 3 + 18);
}

// Serial and type number: the text up to its zero byte, pointing into the
// frame; without a zero byte, or with a failure flag, no text.
TEST_F(DepartureTest, SerialAndTypeNumberPointIntoTheFrame) {
  for (auto [id, slot] : {std::pair<uint16_t, const char*>{0x8040, "GetSerialNumber"}, {0x8041, "GetTypeNumber"}}) {
    SCOPED_TRACE(slot);
    Check(id, slot,
          {
              {"bytes after the zero byte", 0, Hex("53 00 78 79"), 0, "'S'"},
              {"empty text", 0, Hex("00"), 0, "''"},
              {"no data: flag kept", 0, {}, 0, "null"},
          });
    const Bytes body = Cat({Le(id, 2), {0x00}, Hex("53 4E 31 00")});
    Dispatch(body);
    EXPECT_EQ(captured.values, "'SN1'");
    EXPECT_EQ(captured.where.at(0).pointer, body.data() + 3) << "no copy";
  }
}

// The layout starts like GetNetworkInformation, but exactly 18 bytes are an error here, and two
// 4-byte little-endian firmware values follow the DHCP byte. They are taken together or not at
// all: seven bytes leave both zero, eight give 04030201 and 08070605.
TEST_F(DepartureTest, DiscoveryAnswerIsACopiedRecord) {
  const std::string addresses = "C0 A8 01 02 FF FF FF 00 C0 A8 01 01 11 22 33 44 55 66";
  const std::string set = "C0A80102 FFFFFF00 C0A80101 112233445566";
  Check(0x8064, "GetNetworkInformationBC",
        {
            {"18 bytes", 0, Hex(addresses), 4, "00000000 00000000 00000000 000000000000 null 00 00000000 00000000 0"},
            {"no zero byte", 0, Hex(addresses + "6E 6F"), 0, set + " null 00 00000000 00000000 0"},
            {"host name alone", 0, Hex(addresses + "6E 00"), 0, set + " 'n' 00 00000000 00000000 0"},
            {"seven firmware bytes", 0, Hex(addresses + "6E 00 01 01 02 03 04 05 06 07"), 0,
             set + " 'n' FF 00000000 00000000 0"},
            {"everything", 0, Hex(addresses + "6E 00 01 01 02 03 04 05 06 07 08"), 0,
             set + " 'n' FF 04030201 08070605 0"},
            // Nothing stands after the build: whatever a device sends there changes no field.
            {"one byte after the build", 0, Hex(addresses + "6E 00 01 01 02 03 04 05 06 07 08 AB"), 0,
             set + " 'n' FF 04030201 08070605 0"},
            {"three bytes after the build", 0, Hex(addresses + "6E 00 01 01 02 03 04 05 06 07 08 99 88 77"), 0,
             set + " 'n' FF 04030201 08070605 0"},
            {"failure flag", 3, Hex(addresses + "6E 00 01 01 02 03 04 05 06 07 08 AB 0F"), 3,
             "00000000 00000000 00000000 000000000000 null 00 00000000 00000000 0"},
        });
  // The host name is a copy of its own, not a pointer into the frame.
  const Bytes body = Cat({{0x64, 0x80, 0x00}, Hex(addresses + "6E 00 01")});
  Dispatch(body);
  EXPECT_EQ(captured.values, set + " 'n' FF 00000000 00000000 0");
  EXPECT_NE(captured.where.at(0).pointer, body.data() + 3 + 18);
  EXPECT_EQ(captured.rtls, static_cast<void*>(&port));
  EXPECT_EQ(captured.tag, static_cast<void*>(&captured));
  // Without memory for the copy, decoding ends behind the addresses.
  FailAllocationNumber(1);
  // These bytes fill every field in the "everything" row. With the copy failing, the DHCP byte and
  // firmware values behind the name stay zero as well, although the frame contains them.
  Receive(0x8064, 0, Hex(addresses + "6E 00 01 01 02 03 04 05 06 07 08"));
  EXPECT_EQ(captured.values, set + " null 00 00000000 00000000 0");
}

TEST_F(DepartureTest, IdsNoCommandOwnsTakeTheCustomPath) {
  for (uint16_t id : {0x8012, 0x803A, 0x8042, 0x8063, 0xA001, 0xA00F, 0xA017, 0xA021, 0xB00B, 0x0001, 0x9234, 0xFFFF}) {
    SCOPED_TRACE(id);
    // For an unowned id the result flag is not split off: 07 arrives as the first byte of the
    // custom handler's data.
    Receive(id, 0x07, Hex("01 02"));
    EXPECT_EQ(captured.slot, "CustomCommand");
    EXPECT_EQ(captured.values, Fixed(id, 4) + " [070102]");
  }
}

// ---- encoders ----------------------------------------------------------------

// The caller's id goes out, even one the table owns, and data may be empty;
// a text may be empty too (its zero byte alone).
TEST_F(DepartureTest, CustomCommandSendsItsOwnIdAndEmptyPayloadsGoOut) {
  ASSERT_EQ(port.CustomCommand(0x0006, {}, nullptr), 0);
  ASSERT_EQ(port.SetTypeNumber("", nullptr), 0);
  ASSERT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(ToHex(port.sent[0]), "00 05 00 06 00");
  EXPECT_EQ(ToHex(port.sent[1]), "00 06 00 05 30 00");
  // A frame too large for the stack buffer fails its send the same way.
  port.SetFailSends(true);
  EXPECT_EQ(port.CustomCommand(0x1234, std::vector<uint8_t>(2000, 1), nullptr), 255);
}

// The length field has 16 bits and counts the whole frame. The header takes 5 bytes, or 29 with
// the 24 bytes of relay addresses, leaving 65530 or 65506 for the payload. The 65536-byte payloads
// guard against a size cut to 16 bits, where it would read as 0.
TEST_F(DepartureTest, VariableLengthFramesStopAt65535Bytes) {
  const std::vector<uint8_t> big(65536, 0x5A);
  const tRelay relay = TestRelay();
  auto bytes = [&](size_t n) { return std::span<const uint8_t>(big.data(), n); };
  const std::string letters(65535, 'x');
  std::string kept;
  // The returned pointer is into kept and lasts until the next call, so a case may use one text
  // only.
  auto text = [&](size_t n) {
    kept = letters.substr(0, n);
    return kept.c_str();
  };
  const uint8_t ip[4] = {};
  struct Case {
    const char* what;
    std::function<uint8_t()> send;
    bool sent;
  };
  // Fixed fields lower the limit further. StartTx adds radio and channel: 5 + 2 + 65528 = 65535.
  // The host name shares its frame with 12 address bytes, its zero byte, the DHCP byte and 4
  // keep-alive bytes: 5 + 12 + 65512 + 1 + 1 + 4 = 65535.
  const Case cases[] = {
      {"prepare, 65530 bytes", [&] { return port.FirmwareUpdatePrepare(bytes(65530), nullptr); }, true},
      {"prepare, 65531 bytes", [&] { return port.FirmwareUpdatePrepare(bytes(65531), nullptr); }, false},
      {"prepare relayed, 65506 bytes", [&] { return port.FirmwareUpdatePrepare(bytes(65506), &relay); }, true},
      {"prepare relayed, 65507 bytes", [&] { return port.FirmwareUpdatePrepare(bytes(65507), &relay); }, false},
      {"transmit, 65531 bytes", [&] { return port.FirmwareUpdateTransmitData(bytes(65531), nullptr); }, false},
      {"transmit, 65536 bytes", [&] { return port.FirmwareUpdateTransmitData(bytes(65536), nullptr); }, false},
      {"start tx, 65528 bytes", [&] { return port.DW1000StartTx(DWN_DW1000A, CM_ChannelMode1, bytes(65528), nullptr); },
       true},
      {"start tx, 65529 bytes", [&] { return port.DW1000StartTx(DWN_DW1000A, CM_ChannelMode1, bytes(65529), nullptr); },
       false},
      {"start tx, 65536 bytes", [&] { return port.DW1000StartTx(DWN_DW1000A, CM_ChannelMode1, bytes(65536), nullptr); },
       false},
      {"custom, 65530 bytes", [&] { return port.CustomCommand(0x1234, bytes(65530), nullptr); }, true},
      {"custom, 65531 bytes", [&] { return port.CustomCommand(0x1234, bytes(65531), nullptr); }, false},
      {"custom relayed, 65507 bytes", [&] { return port.CustomCommand(0x1234, bytes(65507), &relay); }, false},
      // Texts count with their zero byte.
      {"serial number, 65529 characters", [&] { return port.SetSerialNumber(text(65529), nullptr); }, true},
      {"serial number, 65530 characters", [&] { return port.SetSerialNumber(text(65530), nullptr); }, false},
      {"type number, 65530 characters", [&] { return port.SetTypeNumber(text(65530), nullptr); }, false},
      {"host name, 65512 characters", [&] { return port.SetNetworkInformation(ip, ip, ip, text(65512), 0, 0, nullptr); },
       true},
      {"host name, 65513 characters", [&] { return port.SetNetworkInformation(ip, ip, ip, text(65513), 0, 0, nullptr); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    port.sent.clear();
    EXPECT_EQ(c.send(), c.sent ? 0 : 255);
    // A refused frame must not be sent even in part. The ASSERT also protects the indexing below
    // when a frame that should have gone out did not.
    ASSERT_EQ(port.sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      // Each accepted case sits exactly on the limit, so one size fits them all. The length field
      // is at offset 1, or at 25 when the first byte is 0x10 and 24 address bytes come before it.
      EXPECT_EQ(port.sent[0].size(), 65535u);
      EXPECT_EQ(ToHex(port.sent[0].data() + (port.sent[0][0] == 0x10 ? 25 : 1), 2), "FFFF");
    }
  }
}

// 1000 + 5 = 1005 = 0x03ED, sent low byte first as ED 03.
TEST_F(DepartureTest, FirmwareChunkOf1000Bytes) {
  const std::vector<uint8_t> chunk(1000, 0x33);
  ASSERT_EQ(port.FirmwareUpdateTransmitData(chunk, nullptr), 0);
  ASSERT_EQ(port.sent.at(0).size(), 1005u);
  EXPECT_EQ(ToHex(port.sent[0].data(), 5, " "), "00 ED 03 31 00");
}

TEST_F(DepartureTest, YesNoBytesGoOutAs00OrFF) {
  // The values 0x02 and 0x80 show that any set bit counts as yes, not just the lowest one.
  for (auto [given, wire] :
       {std::pair<uint8_t, uint8_t>{0x00, 0x00}, {0x01, 0xFF}, {0x02, 0xFF}, {0x80, 0xFF}, {0xFF, 0xFF}}) {
    SCOPED_TRACE(given);
    port.sent.clear();
    ASSERT_EQ(port.SetBackboneConfiguration(given, 0x0102, 0x0304, nullptr), 0);
    ASSERT_EQ(port.SetTransponderConfiguration(1, 2, 3, 4, 5, 6, given, nullptr), 0);
    // The yes/no byte is the first payload byte, right behind the 5-byte header, in one frame and
    // the last byte in the other.
    EXPECT_EQ(port.sent.at(0).at(5), wire);
    EXPECT_EQ(port.sent.at(1).back(), wire);
  }
  // The DHCP byte of the network settings goes out unchanged.
  const uint8_t ip[4] = {1, 2, 3, 4};
  ASSERT_EQ(port.SetNetworkInformation(ip, ip, ip, "node", 0x02, 0x01020304, nullptr), 0);
  EXPECT_EQ(ToHex(port.sent.back()),
            "00 1B 00 02 00 01 02 03 04 01 02 03 04 01 02 03 04 6E 6F 64 65 00 02 04 03 02 01");
}

TEST_F(DepartureTest, EmptyNodeTableIsTheBareFrame) {
  ASSERT_EQ(port.SetBackboneNodeTable({}, nullptr), 0);
  EXPECT_EQ(ToHex(port.sent.at(0)), "00 05 00 21 00");
  // 256 entries would need only 2053 bytes, far below the frame limit, so it is the entry count
  // that is refused here. The sent count staying at 1 shows that nothing went out.
  const std::vector<tMAC64> tooMany(256);
  EXPECT_EQ(port.SetBackboneNodeTable(tooMany, nullptr), 255);
  EXPECT_EQ(port.sent.size(), 1u);
}

// A missing address or text is refused before anything is written.
TEST_F(DepartureTest, MissingArraysAndTextsAreRefused) {
  // The last argument is the optional relay, null in every direct request, so the refusal comes
  // from the missing address or text before it.
  EXPECT_EQ(port.SetSNTPServer(nullptr, nullptr), 255);
  EXPECT_EQ(port.SetMACDW1000A(nullptr, nullptr), 255);
  EXPECT_EQ(port.SetMACEthernet(nullptr, nullptr), 255);
  EXPECT_EQ(port.SetSerialNumber(nullptr, nullptr), 255);
  EXPECT_EQ(port.OpenTransponderDataChannel(DWN_DW1000B, nullptr, nullptr), 255);
  EXPECT_TRUE(port.sent.empty());
}

}  // namespace
}  // namespace ulmara_test
