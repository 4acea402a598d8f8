// Every command of the table, row by row: its frame direct and relayed, and
// every result slot's answer at its minimum length, one byte short and with a
// failure flag. The rows come from the command table; the bytes and values
// they must give are written out below by hand from the byte layouts of the
// protocol, so a wrong id, width, order or default in the table shows here.
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "harness.hpp"

namespace ulmara_test {
namespace {

// ---- encoder arguments --------------------------------------------------------
// Each command is called with arguments cut from the byte sequence 01 02 03 ...
// in parameter order: a u16 takes the next two bytes (little-endian), a fixed
// array the next N bytes, a 64-bit address the next 8. Texts are "ab", data
// three bytes, address tables two entries. Yes/no values are taken like u8,
// so the normalisation to 0xFF shows.
class ArgSource {
 public:
  uint8_t Byte() { return next_++; }
  uint16_t Word() {
    const uint16_t lo = Byte();
    return static_cast<uint16_t>(lo | Byte() << 8);
  }
  uint32_t Long() {
    const uint32_t lo = Word();
    return lo | static_cast<uint32_t>(Word()) << 16;
  }
  const uint8_t* Bytes(size_t n) {
    auto& v = bytes_.emplace_back();
    for (size_t i = 0; i < n; ++i) v.push_back(Byte());
    return v.data();
  }
  const tMAC64* Mac64s(size_t n) {
    auto& v = macs_.emplace_back(n);
    for (tMAC64& m : v)
      for (uint8_t& b : m.rgubMAC64()) b = Byte();
    return v.data();
  }

 private:
  uint8_t next_ = 1;
  std::deque<std::vector<uint8_t>> bytes_;
  std::deque<std::vector<tMAC64>> macs_;
};

template <class K>
using ArgOf = typename wire::Wire<K>::Arg;

template <class K>
ArgOf<K> Make(ArgSource& s) {
  if constexpr (std::is_same_v<K, kinds::U8> || std::is_same_v<K, kinds::YesNo>)
    return s.Byte();
  else if constexpr (std::is_same_v<K, kinds::I8>)
    return static_cast<int8_t>(s.Byte());
  else if constexpr (std::is_same_v<K, kinds::U16>)
    return s.Word();
  else if constexpr (std::is_same_v<K, kinds::I16>)
    return static_cast<int16_t>(s.Word());
  else if constexpr (std::is_same_v<K, kinds::U32>)
    return s.Long();
  else if constexpr (std::is_same_v<K, kinds::ChannelMode>)
    return s.Byte();
  else if constexpr (std::is_same_v<K, kinds::Text>)
    return "ab";
  else if constexpr (std::is_same_v<K, kinds::Data16> || std::is_same_v<K, kinds::Data32>)
    return std::span<const uint8_t>(s.Bytes(3), 3);
  else if constexpr (std::is_same_v<K, kinds::Mac64>)
    return s.Mac64s(1);
  else if constexpr (std::is_same_v<K, kinds::Mac64Table>)
    return std::span<const tMAC64>(s.Mac64s(2), 2);
  else if constexpr (requires { K::kSize; })
    return s.Bytes(K::kSize);  // fixed arrays
  else
    return static_cast<ArgOf<K>>(s.Byte());  // one-byte enumerations
}

struct RequestRow {
  const char* name;
  uint16_t id;
  uint8_t (*send)(CPort&, const tRelay*);
};

// Braced initialisation takes the arguments left to right, so the byte
// sequence follows parameter order.
#define UT_ARG_TYPE(K, n) , ArgOf<kinds::K>
#define UT_ARG_MAKE(K, n) , Make<kinds::K>(source)
#define ULMARA_REQUEST(Name, CmdId, Req)                                                                \
  RequestRow{#Name, CmdId, [](CPort& port, const tRelay* relay) -> uint8_t {                            \
               ArgSource source;                                                                        \
               std::tuple<int ULMARA_FIELDS(UT_ARG_TYPE, Req)> args{0 ULMARA_FIELDS(UT_ARG_MAKE, Req)}; \
               return std::apply([&](int, auto... a) { return port.Name(a..., relay); }, args);         \
             }},
const RequestRow kRequests[] = {
#include "ulmara/commands.def"
};
#undef UT_ARG_TYPE
#undef UT_ARG_MAKE

struct ExpectedRequest {
  uint16_t id;
  const char* frame;  // direct frame
};

// The frames as the protocol lays them out, for the arguments above.
const std::map<std::string, ExpectedRequest> kExpectedRequests = {
    // System and network
    {"GetNetworkInformation", {0x0001, "00 05 00 01 00"}},
    {"SetNetworkInformation", {0x0002, "00 19 00 02 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 61 62 00 0D 0E 0F 10 11"}},
    {"GetSNTPServer", {0x0003, "00 05 00 03 00"}},
    {"SetSNTPServer", {0x0004, "00 09 00 04 00 01 02 03 04"}},
    {"GetTime", {0x0006, "00 05 00 06 00"}},
    {"SetTime", {0x0007, "00 09 00 07 00 01 02 03 04"}},
    {"Reboot", {0x000B, "00 05 00 0B 00"}},
    {"GetDW1000AMAC", {0x000E, "00 05 00 0E 00"}},
    {"GetDW1000BMAC", {0x000F, "00 05 00 0F 00"}},
    {"GetAT86MAC", {0x0010, "00 05 00 10 00"}},
    {"GetInfo", {0x0011, "00 05 00 11 00"}},
    {"SetFactoryDefault", {0x0013, "00 05 00 13 00"}},
    {"GetHardwareID", {0x0023, "00 05 00 23 00"}},
    {"GetSerialNumber", {0x0040, "00 05 00 40 00"}},
    {"GetTypeNumber", {0x0041, "00 05 00 41 00"}},
    {"SetMACEthernet", {0x3000, "00 0B 00 00 30 01 02 03 04 05 06"}},
    {"SetMACDW1000A", {0x3001, "00 0D 00 01 30 01 02 03 04 05 06 07 08"}},
    {"SetMACDW1000B", {0x3002, "00 0D 00 02 30 01 02 03 04 05 06 07 08"}},
    {"SetMACAT86", {0x3003, "00 0D 00 03 30 01 02 03 04 05 06 07 08"}},
    {"SetSerialNumber", {0x3004, "00 08 00 04 30 61 62 00"}},
    {"SetTypeNumber", {0x3005, "00 08 00 05 30 61 62 00"}},
    {"SetHardwareID", {0x3009, "00 09 00 09 30 01 02 03 04"}},
    // The caller's id 0x0201 in the id field, then its three data bytes.
    {"CustomCommand", {0x0000, "00 08 00 01 02 03 04 05"}},
    // UWB ranging configuration
    {"GetRangingRoleDW1000A", {0x0008, "00 05 00 08 00"}},
    {"SetRangingRoleDW1000A", {0x0009, "00 06 00 09 00 01"}},
    {"GetRangingRoleDW1000B", {0x0036, "00 05 00 36 00"}},
    {"SetRangingRoleDW1000B", {0x0037, "00 06 00 37 00 01"}},
    {"SetRangingEventDW1000A", {0x000A, "00 05 00 0A 00"}},
    {"SetRangingEventDW1000B", {0x0005, "00 05 00 05 00"}},
    {"GetResponderNumberDW1000A", {0x000D, "00 05 00 0D 00"}},
    {"SetResponderNumberDW1000A", {0x000C, "00 09 00 0C 00 01 02 03 04"}},
    {"GetResponderNumberDW1000B", {0x0038, "00 05 00 38 00"}},
    {"SetResponderNumberDW1000B", {0x0039, "00 09 00 39 00 01 02 03 04"}},
    {"GetDW1000Configuration", {0x0014, "00 06 00 14 00 01"}},
    {"SetDW1000Configuration", {0x0018, "00 11 00 18 00 01 02 03 04 05 06 07 08 09 0A 0B 0C"}},
    {"GetRangeConfigurationDW1000A", {0x0015, "00 05 00 15 00"}},
    {"SetRangeConfigurationDW1000A",
     {0x0019,
      "00 24 00 19 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D "
      "1E 1F"}},
    {"GetRangeConfigurationDW1000B", {0x002E, "00 05 00 2E 00"}},
    {"SetRangeConfigurationDW1000B",
     {0x002F,
      "00 24 00 2F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D "
      "1E 1F"}},
    {"GetLocalisationCounter", {0x0026, "00 05 00 26 00"}},
    {"SetLocalisationCounter", {0x0027, "00 09 00 27 00 01 02 03 04"}},
    {"GetRangingCounter", {0x0028, "00 05 00 28 00"}},
    {"SetRangingCounter", {0x0029, "00 09 00 29 00 01 02 03 04"}},
    // Backbone and AT86 radio; the yes/no byte 01 goes out as FF.
    {"GetBackboneConfiguration", {0x001E, "00 05 00 1E 00"}},
    {"SetBackboneConfiguration", {0x001F, "00 0A 00 1F 00 FF 02 03 04 05"}},
    {"GetBackboneNodeTable", {0x0020, "00 05 00 20 00"}},
    {"SetBackboneNodeTable", {0x0021, "00 15 00 21 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"}},
    {"GetBackboneNodeStates", {0x0022, "00 05 00 22 00"}},
    {"GetBackboneTxPower", {0x2016, "00 05 00 16 20"}},
    {"SetBackboneTxPower", {0x300A, "00 06 00 0A 30 01"}},
    {"AT86GetRole", {0x2012, "00 05 00 12 20"}},
    {"AT86SetRole", {0x2013, "00 06 00 13 20 01"}},
    {"AT86GetBeacon", {0x2014, "00 05 00 14 20"}},
    {"AT86StartContinuousFrame", {0x2015, "00 07 00 15 20 01 02"}},
    // Firmware update and transponder data channel
    {"FirmwareUpdatePrepare", {0x0030, "00 08 00 30 00 01 02 03"}},
    {"FirmwareUpdateTransmitData", {0x0031, "00 08 00 31 00 01 02 03"}},
    {"FirmwareUpdateFlash", {0x0032, "00 05 00 32 00"}},
    // Radio 01 first among the arguments, the address 02..09 first in the payload.
    {"OpenTransponderDataChannel", {0x0033, "00 0E 00 33 00 02 03 04 05 06 07 08 09 01"}},
    {"GetTransponderConfiguration", {0x0034, "00 05 00 34 00"}},
    {"SetTransponderConfiguration", {0x0035, "00 10 00 35 00 01 02 03 04 05 06 07 08 09 0A FF"}},
    // DW1000 radio test and calibration
    {"DW1000ReadRegister", {0x2000, "00 0B 00 00 20 01 02 03 04 05 06"}},
    {"DW1000StartContinuousWave", {0x2002, "00 09 00 02 20 01 02 03 04"}},
    {"DW1000StartContinuousFrame", {0x2003, "00 09 00 03 20 01 02 03 04"}},
    {"DW1000StartTx", {0x2004, "00 0A 00 04 20 01 02 03 04 05"}},
    {"DW1000StartTxBlink", {0x2004, "00 11 00 04 20 01 02 C5 00 00 D0 55 00 00 00 00 00"}},
    {"DW1000StartRx", {0x2005, "00 09 00 05 20 01 02 03 04"}},
    {"DW1000GetCalibrationFrequency", {0x2006, "00 06 00 06 20 01"}},
    {"DW1000GetCalibrationTxPower", {0x2007, "00 07 00 07 20 01 02"}},
    {"DW1000EnableDiagnostics", {0x200B, "00 07 00 0B 20 01 02"}},
    {"DW1000GetDiagnostics", {0x200C, "00 06 00 0C 20 01"}},
    {"UWBGetPhaseCorrection", {0x200D, "00 05 00 0D 20"}},
    {"UWBSetPhaseCorrection", {0x200E, "00 06 00 0E 20 01"}},
    {"DW1000SetCalibrationFrequency", {0x3006, "00 07 00 06 30 01 02"}},
    {"DW1000SetCalibrationTxPower", {0x3007, "00 0B 00 07 30 01 02 03 04 05 06"}},
    // LED, power, sensors and tag memory
    {"GetColor", {0x0016, "00 06 00 16 00 01"}},
    {"SetColor", {0x001A, "00 09 00 1A 00 01 02 03 04"}},
    {"GetPattern", {0x0017, "00 06 00 17 00 01"}},
    {"SetPattern", {0x001B, "00 0C 00 1B 00 01 02 03 04 05 06 07"}},
    {"GetLEDOutputFunction", {0x001C, "00 05 00 1C 00"}},
    {"SetLEDOutputFunction", {0x001D, "00 08 00 1D 00 01 02 03"}},
    {"GetVoltage", {0x0024, "00 05 00 24 00"}},
    {"GetVoltageLevel", {0x002C, "00 06 00 2C 00 01"}},
    {"SetVoltageLevel", {0x002D, "00 08 00 2D 00 01 02 03"}},
    {"GetTemperature", {0x0025, "00 06 00 25 00 01"}},
    {"GetAccelerationMaxHold", {0x002A, "00 05 00 2A 00"}},
    {"ResetAccelerationMaxHold", {0x002B, "00 05 00 2B 00"}},
    {"ACCStartAutoTest", {0x2008, "00 05 00 08 20"}},
    {"ACCGetSensitivityLevel", {0x2009, "00 05 00 09 20"}},
    {"ACCSetSensitivityLevel", {0x200A, "00 06 00 0A 20 01"}},
    {"SleepControl", {0x3008, "00 06 00 08 30 01"}},
    {"RFIDReadMemory", {0x2020, "00 0A 00 20 20 01 02 03 04 05"}},
    {"NFCReadMemory", {0x2030, "00 09 00 30 20 01 02 03 04"}},
};

TEST_F(CatalogueTest, EveryCommandEncodesDirectAndRelayed) {
  std::set<std::string> seen;
  const tRelay relay = TestRelay();
  for (const RequestRow& row : kRequests) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(seen.insert(row.name).second) << "command declared twice";
    auto it = kExpectedRequests.find(row.name);
    ASSERT_NE(it, kExpectedRequests.end()) << "command without expected frame";
    EXPECT_EQ(row.id, it->second.id);
    const std::vector<uint8_t> direct = Hex(it->second.frame);

    port.sent.clear();
    ASSERT_EQ(row.send(port, nullptr), 0);
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(ToHex(port.sent[0]), ToHex(direct));

    ASSERT_EQ(row.send(port, &relay), 0);
    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(ToHex(port.sent[1]), ToHex(Relayed(direct, relay)));

    // A failed write is reported, never retried.
    port.SetFailSends(true);
    EXPECT_EQ(row.send(port, nullptr), 255);
    port.SetFailSends(false);
    EXPECT_EQ(port.sent.size(), 2u);
  }
  for (const auto& [name, expected] : kExpectedRequests) EXPECT_TRUE(seen.count(name)) << name << " missing";
}

// The relay header written out once by hand: destination, relay, source.
TEST_F(CatalogueTest, RelayHeaderCarriesDestinationFirstAndSourceLast) {
  const tRelay relay = TestRelay();
  ASSERT_EQ(port.GetNetworkInformation(&relay), 0);
  EXPECT_EQ(ToHex(port.sent.at(0)),
            "10 C0 C1 C2 C3 C4 C5 C6 C7 B0 B1 B2 B3 B4 B5 B6 B7 A0 A1 A2 A3 A4 A5 A6 A7 1D 00 01 00");
}

// ---- answers -------------------------------------------------------------------

struct SlotRow {
  const char* name;
  uint16_t id;
};
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) SlotRow{#Slot, RespId},
const SlotRow kSlots[] = {
#include "ulmara/commands.def"
};

constexpr int kNoShort = -1;  // status-only answers have no minimum

struct ExpectedAnswer {
  uint16_t id;
  const char* data;                   // the answer's data at its minimum length
  const char* decoded;                // the values it gives with flag 0
  const char* defaults;               // the values when nothing is decoded
  int shortFlag;                      // the flag with one byte less (kNoShort: none)
  const char* shortValues = nullptr;  // the values then, when not the defaults
  const char* failValues = nullptr;   // the values with flag 2, when not the defaults
};

// Minimum-length data, decoded values and defaults of every answer.
const std::map<std::string, ExpectedAnswer> kExpectedAnswers = {
    // System and network. 0x8001 keeps the device's flag when short.
    {"GetNetworkInformation",
     {0x8001, "C0 A8 01 02 FF FF FF 00 C0 A8 01 01 11 22 33 44 55 66 00",
      "C0A80102 FFFFFF00 C0A80101 112233445566 '' 00 00000000",
      "00000000 00000000 00000000 000000000000 null 00 00000000", 0}},
    {"SetNetworkInformation", {0x8002, "", "", "", kNoShort}},
    {"GetSNTPServer", {0x8003, "0A 00 00 01", "0A000001", "00000000", 4}},
    {"SetSNTPServer", {0x8004, "", "", "", kNoShort}},
    {"GetTime", {0x8006, "78 56 34 12", "12345678", "00000000", 4}},
    {"SetTime", {0x8007, "", "", "", kNoShort}},
    {"Reboot", {0x800B, "", "", "", kNoShort}},
    {"GetDW1000AMAC", {0x800E, "01 02 03 04 05 06 07 08", "0102030405060708", "0000000000000000", 4}},
    {"GetDW1000BMAC", {0x800F, "01 02 03 04 05 06 07 08", "0102030405060708", "0000000000000000", 4}},
    {"GetAT86MAC", {0x8010, "01 02 03 04 05 06 07 08", "0102030405060708", "0000000000000000", 4}},
    {"GetInfo", {0x8011, "01 02 03 04 05 06 07 08", "04030201 08070605", "00000000 00000000", 4}},
    {"SetFactoryDefault", {0x8013, "", "", "", kNoShort}},
    {"GetHardwareID", {0x8023, "01 02 03 04", "04030201", "00000000", 4}},
    // A text whose zero byte is cut off is no text; the flag stays.
    {"GetSerialNumber", {0x8040, "41 00", "'A'", "null", 0}},
    {"GetTypeNumber", {0x8041, "42 00", "'B'", "null", 0}},
    {"SetMACEthernet", {0xB000, "", "", "", kNoShort}},
    {"SetMACDW1000A", {0xB001, "", "", "", kNoShort}},
    {"SetMACDW1000B", {0xB002, "", "", "", kNoShort}},
    {"SetMACAT86", {0xB003, "", "", "", kNoShort}},
    {"SetSerialNumber", {0xB004, "", "", "", kNoShort}},
    {"SetTypeNumber", {0xB005, "", "", "", kNoShort}},
    {"SetHardwareID", {0xB009, "", "", "", kNoShort}},
    // UWB ranging configuration
    {"GetRangingRoleDW1000A", {0x8008, "02", "02", "FF", 4}},
    {"SetRangingRoleDW1000A", {0x8009, "", "", "", kNoShort}},
    {"GetRangingRoleDW1000B", {0x8036, "03", "03", "FF", 4}},
    {"SetRangingRoleDW1000B", {0x8037, "", "", "", kNoShort}},
    {"SetRangingEventDW1000A", {0x800A, "", "", "", kNoShort}},
    {"SetRangingEventDW1000B", {0x8005, "", "", "", kNoShort}},
    {"GetResponderNumberDW1000A", {0x800D, "01 02 03 04", "04030201", "00000000", 4}},
    {"SetResponderNumberDW1000A", {0x800C, "", "", "", kNoShort}},
    {"GetResponderNumberDW1000B", {0x8038, "01 02 03 04", "04030201", "00000000", 4}},
    {"SetResponderNumberDW1000B", {0x8039, "", "", "", kNoShort}},
    {"GetDW1000Configuration",
     {0x8014, "01 02 03 04 05 06 07 08 09 0A 0B 0C", "01 02 03 04 05 06 07 08 09 0A 0C0B",
      "FF 00 00 00 00 00 00 00 00 00 0000", 4}},
    {"SetDW1000Configuration", {0x8018, "04", "04", "FF", 4}},
    {"GetRangeConfigurationDW1000A",
     {0x8015, "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F",
      "01 0302 07060504 0B0A0908 0C 0D 11100F0E 15141312 19181716 1B1A 1C 1E1D 1F",
      "FF 0000 00000000 00000000 00 00 00000000 00000000 00000000 0000 00 0000 00", 4}},
    {"SetRangeConfigurationDW1000A", {0x8019, "", "", "", kNoShort}},
    {"GetRangeConfigurationDW1000B",
     {0x802E, "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F",
      "01 0302 07060504 0B0A0908 0C 0D 11100F0E 15141312 19181716 1B1A 1C 1E1D 1F",
      "FF 0000 00000000 00000000 00 00 00000000 00000000 00000000 0000 00 0000 00", 4}},
    {"SetRangeConfigurationDW1000B", {0x802F, "", "", "", kNoShort}},
    {"GetLocalisationCounter", {0x8026, "01 02 03 04", "04030201", "00000000", 4}},
    {"SetLocalisationCounter", {0x8027, "", "", "", kNoShort}},
    {"GetRangingCounter", {0x8028, "01 02 03 04", "04030201", "00000000", 4}},
    {"SetRangingCounter", {0x8029, "", "", "", kNoShort}},
    // Backbone and AT86 radio. The node table is no list unless it is whole
    // entries; the flag stays.
    {"GetBackboneConfiguration", {0x801E, "01 34 12", "FF 1234 0000", "00 0000 0000", 4}},
    {"SetBackboneConfiguration", {0x801F, "", "", "", kNoShort}},
    {"GetBackboneNodeTable", {0x8020, "01 02 03 04 05 06 07 08", "[0102030405060708]", "null", 0}},
    {"SetBackboneNodeTable", {0x8021, "", "", "", kNoShort}},
    {"GetBackboneNodeStates", {0x8022, "00", "null", "null", 0}},
    {"GetBackboneTxPower", {0xA016, "07", "07", "00", 4}},
    {"SetBackboneTxPower", {0xB00A, "", "", "", kNoShort}},
    {"AT86GetRole", {0xA012, "01", "01", "FF", 4}},
    {"AT86SetRole", {0xA013, "", "", "", kNoShort}},
    {"AT86GetBeacon", {0xA014, "AA", "[AA]", "null", 0}},
    {"AT86StartContinuousFrame", {0xA015, "", "", "", kNoShort}},
    // Firmware update and transponder data channel
    {"FirmwareUpdatePrepare",
     {0x8030, "01 02 03 04 05 06 07 08 09 0A 0B 0C", "04030201 08070605 0C0B0A09", "00000000 00000000 00000000", 4}},
    {"FirmwareUpdateTransmitData", {0x8031, "", "", "", kNoShort}},
    {"FirmwareUpdateFlash", {0x8032, "", "", "", kNoShort}},
    // The Sync result defaults its radio to 0 and keeps the flag when empty.
    {"OpenTransponderDataChannelSync", {0x8033, "01", "01", "00", 0}},
    {"OpenTransponderDataChannelASync",
     {0xC033, "01 02 03 04 05 06 07 08 11 12 13 14 15 16 17 18",
      "d0102030405060708 r1112131415161718 s0000000000000000", "d0000000000000000 r0000000000000000 s0000000000000000",
      4}},
    {"GetTransponderConfiguration",
     {0x8034, "01 02 03 04 05 06 07 08 09 0A 01", "01 02 03 04 0605 0A090807 FF", "00 00 00 00 0000 00000000 00", 4}},
    {"SetTransponderConfiguration", {0x8035, "", "", "", kNoShort}},
    // DW1000 radio test and calibration
    {"DW1000ReadRegister", {0xA000, "01", "01 null", "FF null", 4}},
    {"DW1000StartContinuousWave", {0xA002, "01", "01", "FF", 4}},
    {"DW1000StartContinuousFrame", {0xA003, "01", "01", "FF", 4}},
    {"DW1000StartTx", {0xA004, "01", "01", "FF", 4}},
    {"DW1000StartRx", {0xA005, "00", "00 null", "FF null", 4}},
    // Without data the flag stays; the radio alone is a parameter error.
    {"DW1000GetCalibrationFrequency", {0xA006, "01 7F", "01 7F", "FF 00", 4, "01 00"}},
    {"DW1000GetCalibrationTxPower", {0xA007, "01 02 03 04 05 06", "01 02 06050403", "FF FF 00000000", 4}},
    {"DW1000EnableDiagnostics", {0xA00B, "01", "01", "FF", 4}},
    {"DW1000GetDiagnostics",
     {0xA00C, "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11", "01 0302 0504 0706 0908 0B0A 0D0C 0F0E 1110",
      "FF 0000 0000 0000 0000 0000 0000 0000 0000", 4}},
    {"UWBGetPhaseCorrection", {0xA00D, "FE", "-2", "0", 4}},
    {"UWBSetPhaseCorrection", {0xA00E, "", "", "", kNoShort}},
    {"DW1000SetCalibrationFrequency", {0xB006, "01", "01", "FF", 4}},
    {"DW1000SetCalibrationTxPower", {0xB007, "01 03", "01 03", "FF FF", 4}},
    // LED, power, sensors and tag memory
    {"GetColor", {0x8016, "02 FF 80 00", "02 FF 80 00", "00 00 00 00", 4}},
    {"SetColor", {0x801A, "02", "02", "00", 4}},
    {"GetPattern", {0x8017, "01 02 03 04 05 06 07", "01 02 03 04 05 06 07", "00 00 00 00 00 00 00", 4}},
    {"SetPattern", {0x801B, "05", "05", "00", 4}},
    {"GetLEDOutputFunction", {0x801C, "02 01 03", "02 01 03", "FF 00 00", 4}},
    {"SetLEDOutputFunction", {0x801D, "", "", "", kNoShort}},
    {"GetVoltage", {0x8024, "34 12", "1234", "0000", 4}},
    {"GetVoltageLevel", {0x802C, "02 34 12", "02 1234", "FF 0000", 4}},
    {"SetVoltageLevel", {0x802D, "01", "01", "FF", 4}},
    {"GetTemperature", {0x8025, "01 38 FF", "01 -200", "FF 0", 4}},
    {"GetAccelerationMaxHold", {0x802A, "FF FF 01 00 00 80", "-1 1 -32768", "0 0 0", 4}},
    {"ResetAccelerationMaxHold", {0x802B, "", "", "", kNoShort}},
    {"ACCStartAutoTest", {0xA008, "FF FF 01 00 00 80", "-1 1 -32768", "0 0 0", 4}},
    {"ACCGetSensitivityLevel", {0xA009, "03", "03", "00", 4}},
    {"ACCSetSensitivityLevel", {0xA00A, "", "", "", kNoShort}},
    {"SleepControl", {0xB008, "", "", "", kNoShort}},
    {"RFIDReadMemory", {0xA020, "34 12", "[1234]", "null", 4}},
    // Passes its data whatever the flag.
    {"NFCReadMemory", {0xA030, "AA", "[AA]", "[]", 0, "[]", "[AA]"}},
};

// Answers with variable data or optional trailing fields, which read further.
const std::set<uint16_t> kTakesMoreBytes = {0x8001, 0x801E, 0x8020, 0xA000, 0xA005, 0xA014, 0xA020, 0xA030};

TEST_F(CatalogueTest, EveryAnswerAtItsMinimumOneByteShortAndWithAFailureFlag) {
  std::set<std::string> seen;
  const tRelay relay = TestRelay();
  for (const SlotRow& row : kSlots) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(seen.insert(row.name).second) << "slot declared twice";
    auto it = kExpectedAnswers.find(row.name);
    ASSERT_NE(it, kExpectedAnswers.end()) << "slot without expected answer";
    const ExpectedAnswer& e = it->second;
    ASSERT_EQ(row.id, e.id);
    const std::vector<uint8_t> data = Hex(e.data);

    // At the minimum length the values reach this slot's handler, with the
    // port, its tag and no relay.
    Receive(e.id, 0, data);
    EXPECT_EQ(captured.slot, row.name);
    EXPECT_EQ(captured.flag, 0);
    EXPECT_EQ(captured.values, e.decoded);
    EXPECT_EQ(captured.rtls, static_cast<void*>(&port));
    EXPECT_EQ(captured.tag, static_cast<void*>(&captured));
    EXPECT_FALSE(captured.relay.has_value());

    // The same answer in a relay frame hands over the rebuilt triple.
    Receive(e.id, 0, data, &relay);
    EXPECT_EQ(captured.values, e.decoded);
    EXPECT_EQ(captured.relay, std::optional<tRelay>(relay));

    // Bytes beyond the fields change nothing.
    std::vector<uint8_t> longer = data;
    longer.insert(longer.end(), 20, 0x5A);
    if (!kTakesMoreBytes.count(row.id)) {
      Receive(e.id, 0, longer);
      EXPECT_EQ(captured.values, e.decoded) << "with 20 bytes more";
    }

    if (e.shortFlag != kNoShort) {
      ASSERT_FALSE(data.empty());
      const std::vector<uint8_t> shortData(data.begin(), data.end() - 1);
      Receive(e.id, 0, shortData);
      EXPECT_EQ(captured.flag, e.shortFlag) << "one byte short";
      EXPECT_EQ(captured.values, e.shortValues != nullptr ? e.shortValues : e.defaults) << "one byte short";
    } else {
      Receive(e.id, 0, {});
      EXPECT_EQ(captured.flag, 0) << "status only, no data";
    }

    // A failure flag is passed on with the defaults, whatever the data.
    Receive(e.id, TVLRF_Busy, data);
    EXPECT_EQ(captured.flag, TVLRF_Busy);
    EXPECT_EQ(captured.values, e.failValues != nullptr ? e.failValues : e.defaults) << "with flag 2";
  }
  for (const auto& [name, expected] : kExpectedAnswers) EXPECT_TRUE(seen.count(name)) << name << " missing";
}

// An answer whose slot is empty calls nothing, decodes nothing and takes no
// memory, whatever it carries.
TEST_F(CatalogueTest, EmptySlotsCallNothingAndAllocateNothing) {
  CMemoryPort bare(&captured);
  for (const auto& [name, e] : kExpectedAnswers) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> data = Hex(e.data);
    data.insert(data.end(), 32, 0x01);
    bare.Feed(Answer(e.id, 0, data));
  }
  bare.Feed(Answer(0x8022, 0, Hex("02 01 02 03 04 05 06 07 08 11 12 13 14 15 16 17 18 01 03")));
  bare.Feed(Answer(0x8064, 0, Hex("C0 A8 01 02 FF FF FF 00 C0 A8 01 01 11 22 33 44 55 66 6E 00 01")));
  EXPECT_EQ(captured.calls, 0);
  EXPECT_EQ(g_allocations, 0);
}

}  // namespace
}  // namespace ulmara_test
