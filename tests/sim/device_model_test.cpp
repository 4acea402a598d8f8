// The simulated device through its frame-in, frames-out interface, without sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "device_model.hpp"
#include "port/crc32.hpp"
#include "port/frame.hpp"
#include "sim_frames.hpp"
#include "ulmara/detail/foreach.hpp"

namespace Ulmara::sim {
namespace {

// One decoded answer frame. Exchange and One build a request with Request, pass it to
// DeviceModel::HandleFrame, and let Parse cut the collected output into these. The first payload
// byte becomes flag and the rest data, so offsets into data in the tests below do not count the
// flag byte.
struct Answer {
  uint16_t id;
  uint8_t flag;
  Bytes data;
  std::optional<tRelay> relay;
};

// Cuts the device's output into answers; every frame must pass the frame check.
std::vector<Answer> Parse(const std::vector<uint8_t>& out) {
  std::vector<Answer> answers;
  size_t pos = 0;
  // The output is frames laid end to end with no separator, so each start is known only from the
  // length of the frame before. A frame that fails the check ends the loop, and the caller then
  // sees fewer answers as well as the failed expectation.
  while (pos < out.size()) {
    const size_t len = FrameLength(out.data() + pos);
    EXPECT_LE(pos + len, out.size());
    const auto req = CheckRequest(out.data() + pos, len);
    EXPECT_TRUE(req.has_value()) << "answer frame fails the check";
    if (!req) break;
    // An empty payload has no flag byte to read, so 0xEE fills the field. data stays empty both
    // then and when the payload is the flag alone.
    Answer a{req->id, req->payload.empty() ? uint8_t{0xEE} : req->payload[0], {}, req->relay};
    if (!req->payload.empty()) a.data.assign(req->payload.begin() + 1, req->payload.end());
    answers.push_back(std::move(a));
    pos += len;
  }
  return answers;
}

// The last argument picks checksum type 0. Tests that need another type or a damaged frame call
// AppendFrame themselves or alter the returned bytes.
std::vector<uint8_t> Request(uint16_t id, const Bytes& payload, const tRelay* relay = nullptr) {
  std::vector<uint8_t> f;
  AppendFrame(f, id, payload, relay, 0);
  return f;
}

// Returns all the answers one request produced, in the order sent. It suits commands that may send
// several frames, such as 0x0033, which answers and then reports.
std::vector<Answer> Exchange(DeviceModel& d, uint16_t id, const Bytes& payload, const tRelay* relay = nullptr) {
  const std::vector<uint8_t> f = Request(id, payload, relay);
  std::vector<uint8_t> out;
  d.HandleFrame(f.data(), f.size(), out);
  return Parse(out);
}

Answer One(DeviceModel& d, uint16_t id, const Bytes& payload = {}, const tRelay* relay = nullptr) {
  auto a = Exchange(d, id, payload, relay);
  EXPECT_EQ(a.size(), 1u) << "command 0x" << std::hex << id;
  // EXPECT_EQ does not stop the test, so an empty list must still yield something. With no answer
  // the caller gets a zeroed Answer without relay; with several it gets the first.
  return a.empty() ? Answer{} : a[0];
}

// Least significant byte first, as the payload integers are: 2500 is 0x9C4 and becomes C4 09 00
// 00.
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Does not check the size: b must hold at least at + 4 bytes.
uint32_t LoadU32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// ---- Values of each field kind, for the round trips of the whole table ----

// Make(seed): a valid request value; Answer(value): how a getter reports it;
// Cut(data, pos): the field's bytes in answer data.
template <class K> struct Sample;
// Common base for kinds of a fixed width of N bytes. A specialization that declares its own Make
// or Answer hides the one here and keeps Cut.
template <size_t N> struct FixedSample {
  static Bytes Make(unsigned seed) {
    Bytes b(N);
    // Neighbouring bytes differ by 7 and neighbouring seeds by 31, so swapped bytes or fields show
    // up. With seed 3 a two-byte field is 94, 101; with seed 4 it is 125, 132.
    for (size_t i = 0; i < N; ++i) b[i] = uint8_t(seed * 31 + i * 7 + 1);
    return b;
  }
  static Bytes Answer(const Bytes& v) { return v; }
  static Bytes Cut(const Bytes& d, size_t& pos) {
    // Both ends are clamped to the data, but pos moves on by the full N. A short answer thus
    // leaves pos past the end, which the length check in RoundTrip catches: with N = 4, pos = 6
    // and 8 bytes of data, two bytes come back and pos becomes 10.
    Bytes b(d.begin() + std::min(pos, d.size()), d.begin() + std::min(pos + N, d.size()));
    pos += N;
    return b;
  }
};
template <> struct Sample<kinds::U8> : FixedSample<1> {};
template <> struct Sample<kinds::U16> : FixedSample<2> {};
template <> struct Sample<kinds::U32> : FixedSample<4> {};
template <> struct Sample<kinds::I8> : FixedSample<1> {};
template <> struct Sample<kinds::I16> : FixedSample<2> {};
template <unsigned N> struct Sample<kinds::Bytes<N>> : FixedSample<N> {};
// The written and the reported value differ for this kind: a request sends 0x01 for yes, and the
// getter reports yes as 0xFF. Comparing raw bytes would fail, hence the separate Answer.
template <> struct Sample<kinds::YesNo> : FixedSample<1> {
  static Bytes Make(unsigned seed) { return {uint8_t(seed % 2 ? 0x01 : 0x00)}; }
  static Bytes Answer(const Bytes& v) { return {uint8_t(v[0] ? 0xFF : 0x00)}; }
};
template <class E, uint8_t Count> struct EnumSample : FixedSample<1> {
  // Yields 1 to Count - 1. For Count = 8, seed 3 gives 4 and seed 8 gives 2. Count must be at
  // least 2, or the remainder divides by zero.
  static Bytes Make(unsigned seed) { return {uint8_t(1 + seed % (Count - 1))}; }  // never the first member
};
template <class E> struct Sample<kinds::Enum8<E>> : EnumSample<E, kEnumCount<E>> {};
// The count is given by hand: valid modes are below 8, and RefusesMalformedRequests checks that 8
// is refused.
template <> struct Sample<kinds::ChannelMode> : EnumSample<tChannelMode, 8> {};
template <> struct Sample<kinds::Text> {
  static Bytes Make(unsigned seed) {
    const std::string s = "text-" + std::to_string(seed);
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
  }
  static Bytes Answer(const Bytes& v) { return v; }
  static Bytes Cut(const Bytes& d, size_t& pos) {
    // The field runs to its zero byte and includes it. If the zero is missing, end stops at
    // d.size() and pos becomes one more than that, so the length check in RoundTrip fails rather
    // than the scan running past the data.
    size_t end = pos;
    while (end < d.size() && d[end] != 0) ++end;
    Bytes b(d.begin() + std::min(pos, d.size()), d.begin() + std::min(end + 1, d.size()));
    pos = end + 1;
    return b;
  }
};
// Two entries of 8 bytes each, the second offset by 16 so that they differ: seed 5 gives 5 to 12
// and then 21 to 28.
template <> struct Sample<kinds::Mac64Table> {
  static Bytes Make(unsigned seed) {
    Bytes b;
    for (unsigned e = 0; e < 2; ++e)
      for (unsigned i = 0; i < 8; ++i) b.push_back(uint8_t(seed + e * 16 + i));
    return b;
  }
  static Bytes Answer(const Bytes& v) { return v; }
  static Bytes Cut(const Bytes& d, size_t& pos) {
    // The table has no length of its own here, so Cut takes everything left. A field of this kind
    // must therefore be the last in its answer.
    Bytes b(d.begin() + std::min(pos, d.size()), d.end());
    pos = d.size();
    return b;
  }
};

// Plain function pointers drop the kind's type, so the tests can walk the fields of a command in a
// run-time loop. All three are null for a kind without a Sample.
struct FieldRow {
  std::string name;
  Bytes (*make)(unsigned);
  Bytes (*answer)(const Bytes&);
  Bytes (*cut)(const Bytes&, size_t&);
};
struct Row {
  uint16_t id;
  std::vector<FieldRow> request, response;
};

// Only the kinds that setters and getters use; the others never reach a round trip.
template <class K> constexpr bool kSampled = requires { Sample<K>::Make; };
// The primary Sample template is declared but not defined, so kSampled is false for a kind without
// a specialization. RoundTrip checks make on request fields but calls cut on response fields
// unchecked, so a getter listed in kPairs may have only sampled kinds in its answer.
template <class K> FieldRow MakeField(const char* name) {
  if constexpr (kSampled<K>) return {name, &Sample<K>::Make, &Sample<K>::Answer, &Sample<K>::Cut};
  else return {name, nullptr, nullptr, nullptr};
}

const std::map<std::string, Row>& Table() {
  static const std::map<std::string, Row> table = [] {
    std::map<std::string, Row> t;
// The trailing comma lets the expansions for a field list stand side by side inside the braces of
// the vectors in Row.
#define TEST_FIELD(K, n) MakeField<kinds::K>(#n),
// Each command entry of commands.def becomes one assignment into t, keyed by the command's name. A
// command added there enters the table, and AnswersEveryCommandWithItsAnswerId, without a change
// here; a round trip also needs a line in kPairs.
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp) \
  t[#Name] = Row{CmdId, {ULMARA_FIELDS(TEST_FIELD, Req)}, {ULMARA_FIELDS(TEST_FIELD, Rsp)}};
#include "ulmara/commands.def"
#undef TEST_FIELD
    return t;
  }();
  return table;
}

// Every setter and the getter that must read back what it wrote.
const std::pair<const char*, const char*> kPairs[] = {
    {"SetNetworkInformation", "GetNetworkInformation"},
    {"SetSNTPServer", "GetSNTPServer"},
    {"SetMACEthernet", "GetNetworkInformation"},
    {"SetMACDW1000A", "GetDW1000AMAC"},
    {"SetMACDW1000B", "GetDW1000BMAC"},
    {"SetMACAT86", "GetAT86MAC"},
    {"SetSerialNumber", "GetSerialNumber"},
    {"SetTypeNumber", "GetTypeNumber"},
    {"SetHardwareID", "GetHardwareID"},
    {"SetRangingRoleDW1000A", "GetRangingRoleDW1000A"},
    {"SetRangingRoleDW1000B", "GetRangingRoleDW1000B"},
    {"SetResponderNumberDW1000A", "GetResponderNumberDW1000A"},
    {"SetResponderNumberDW1000B", "GetResponderNumberDW1000B"},
    {"SetDW1000Configuration", "GetDW1000Configuration"},
    {"SetRangeConfigurationDW1000A", "GetRangeConfigurationDW1000A"},
    {"SetRangeConfigurationDW1000B", "GetRangeConfigurationDW1000B"},
    {"SetLocalisationCounter", "GetLocalisationCounter"},
    {"SetRangingCounter", "GetRangingCounter"},
    {"SetBackboneConfiguration", "GetBackboneConfiguration"},
    {"SetBackboneNodeTable", "GetBackboneNodeTable"},
    {"SetBackboneTxPower", "GetBackboneTxPower"},
    {"AT86SetRole", "AT86GetRole"},
    {"SetTransponderConfiguration", "GetTransponderConfiguration"},
    {"DW1000SetCalibrationFrequency", "DW1000GetCalibrationFrequency"},
    {"DW1000SetCalibrationTxPower", "DW1000GetCalibrationTxPower"},
    {"UWBSetPhaseCorrection", "UWBGetPhaseCorrection"},
    {"SetColor", "GetColor"},
    {"SetPattern", "GetPattern"},
    {"SetLEDOutputFunction", "GetLEDOutputFunction"},
    {"SetVoltageLevel", "GetVoltageLevel"},
    {"ACCSetSensitivityLevel", "ACCGetSensitivityLevel"},
};

class RoundTrip : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// What a setter writes, its getter reads back, field by field (keyed fields included).
TEST_P(RoundTrip, GetterReadsBackWhatSetterWrote) {
  const auto [setName, getName] = GetParam();
  const Row& set = Table().at(setName);
  const Row& get = Table().at(getName);
  DeviceModel device(DeviceIdentity::ForIndex(0));

  // Both passes use the same device, so the second must overwrite what the first wrote. One seed
  // is odd and the other even, so a yes/no field at any position is written once as yes and once
  // as no.
  for (unsigned seed : {3u, 8u}) {
    std::map<std::string, Bytes> written;
    Bytes payload;
    unsigned n = seed;
    for (const FieldRow& f : set.request) {
      ASSERT_NE(f.make, nullptr) << f.name;
      const Bytes v = f.make(n++);
      // Setter and getter fields are matched by name alone, not by position, so the two may order
      // their fields differently.
      written[f.name] = v;
      payload.insert(payload.end(), v.begin(), v.end());
    }
    const Answer s = One(device, set.id, payload);
    // An answer carries the request's id with the top bit set: 0x0006 is answered as 0x8006.
    EXPECT_EQ(s.id, set.id | 0x8000);
    EXPECT_EQ(s.flag, TVLRF_NoError) << setName;

    Bytes key;
    // A keyed getter is asked for the very key that was just written, with the key fields in the
    // getter's own order.
    for (const FieldRow& f : get.request) {
      ASSERT_TRUE(written.count(f.name)) << getName << " is keyed by " << f.name << ", which " << setName << " lacks";
      key.insert(key.end(), written[f.name].begin(), written[f.name].end());
    }
    const Answer g = One(device, get.id, key);
    ASSERT_EQ(g.flag, TVLRF_NoError) << getName;
    size_t pos = 0;
    unsigned compared = 0;
    for (const FieldRow& f : get.response) {
      // The field is cut before the test for a match, because pos must also move past fields this
      // setter does not write. SetMACEthernet, for instance, is read back through
      // GetNetworkInformation, which it shares with SetNetworkInformation.
      const Bytes got = f.cut(g.data, pos);
      if (!written.count(f.name)) continue;
      EXPECT_EQ(got, f.answer(written[f.name])) << getName << "." << f.name << " after " << setName;
      ++compared;
    }
    // Without this a pair with no field name in common would pass having compared nothing.
    EXPECT_GT(compared, 0u) << getName << " shares no field with " << setName;
    EXPECT_EQ(pos, g.data.size()) << getName << " answer has a different length";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RoundTrip, ::testing::ValuesIn(kPairs), [](const auto& info) {
  // Tests are named after the setter because test names must be unique: each setter occurs once in
  // kPairs, while GetNetworkInformation serves two of them.
  return std::string(info.param.first);
});

// Every command of the table is answered with its own answer id, and each
// answer of a getter is long enough for the library's minimum.
TEST(Device, AnswersEveryCommandWithItsAnswerId) {
  DeviceModel device(DeviceIdentity::ForIndex(0));
  for (const auto& [name, row] : Table()) {
    Bytes payload;
    unsigned n = 1;
    bool sampled = true;
    for (const FieldRow& f : row.request) {
      if (f.make == nullptr) {
        sampled = false;
        break;
      }
      const Bytes v = f.make(n++);
      payload.insert(payload.end(), v.begin(), v.end());
    }
    // Replaces whatever the loop had gathered before it met the unsampled field, so no half-built
    // payload is sent.
    if (!sampled) payload = U32(16);  // the data commands: firmware prepare, transmit, radio test
    if (name == "DW1000ReadRegister" || name == "RFIDReadMemory" || name == "NFCReadMemory") payload = {0, 0, 0, 0, 4, 0};
    // Exchange and not One, since a command may send further frames after its answer. Only the
    // first has to carry the answer id.
    const auto answers = Exchange(device, row.id, payload);
    ASSERT_FALSE(answers.empty()) << name;
    EXPECT_EQ(answers[0].id, row.id | 0x8000) << name;
  }
}

TEST(Device, KeyedValuesStayApart) {
  DeviceModel device(DeviceIdentity::ForIndex(0));
  const uint16_t setConfig = Table().at("SetDW1000Configuration").id, getConfig = Table().at("GetDW1000Configuration").id;
  for (uint8_t mode : {2, 5}) {
    // The first byte is the key, and the second is made to depend on it: 12 for mode 2 and 15 for
    // mode 5. Were both modes kept in one place, the read of mode 2 below would return 15.
    Bytes block = {mode, uint8_t(mode + 10), 1, 2, 3, 4, 5, 6, 7, 8, uint8_t(mode), 0};
    EXPECT_EQ(One(device, setConfig, block).data, Bytes{mode});
  }
  EXPECT_EQ(One(device, getConfig, {2}).data[1], 12);
  EXPECT_EQ(One(device, getConfig, {5}).data[1], 15);
  const uint16_t setPower = Table().at("DW1000SetCalibrationTxPower").id, getPower = Table().at("DW1000GetCalibrationTxPower").id;
  One(device, setPower, {1, 3, 0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(One(device, getPower, {1, 3}).data, (Bytes{1, 3, 0x11, 0x22, 0x33, 0x44}));
  // Only the first key byte differs from the stored entry, so this fails if the device keys the
  // value by the second byte alone.
  EXPECT_NE(One(device, getPower, {0, 3}).data, (Bytes{0, 3, 0x11, 0x22, 0x33, 0x44}));
}

TEST(Device, RefusesMalformedRequests) {
  DeviceModel device(DeviceIdentity::ForIndex(0));
  struct Case {
    const char* command;
    Bytes payload;
  } cases[] = {
      {"SetTime", {1, 2, 3}},                          // short
      {"SetRangingRoleDW1000A", {4}},                  // no such role
      {"GetDW1000Configuration", {8}},                 // no such channel mode
      {"SetSerialNumber", {'a', 'b'}},                 // text without its zero
      {"SetBackboneNodeTable", Bytes(12, 1)},          // not whole entries
      {"SetBackboneNodeTable", Bytes(256 * 8, 1)},     // more than 255 entries
      {"SetSerialNumber", Bytes(kMaxText + 1, 'x')},   // longer than the device keeps
  };
  for (const Case& c : cases) {
    // The cases share one device, so each also shows that the device still answers after the
    // refusals before it.
    const Answer a = One(device, Table().at(c.command).id, c.payload);
    EXPECT_EQ(a.flag, TVLRF_ParameterError) << c.command;
    EXPECT_TRUE(a.data.empty()) << c.command;
  }
  // Frames that fail the check get no answer at all.
  std::vector<uint8_t> bad = Request(0x0006, {});
  bad[0] = 0x20;
  std::vector<uint8_t> out;
  device.HandleFrame(bad.data(), bad.size(), out);
  std::vector<uint8_t> crc;
  AppendFrame(crc, 0x0006, {}, nullptr, 3);
  // Flipping one bit of the stored checksum, with the rest of the frame intact, makes the checksum
  // the only reason for refusal. Both bad frames append to the same out, so the one check at the
  // end covers them.
  crc.back() ^= 1;
  device.HandleFrame(crc.data(), crc.size(), out);
  EXPECT_TRUE(out.empty());
}

TEST(Device, AcceptsEveryChecksumTypeAndAnswersWithItsOwn) {
  // The third argument is the checksum type the device puts on its own answers, whatever type the
  // request used.
  DeviceModel device(DeviceIdentity::ForIndex(0), {}, 3);
  for (uint8_t type = 0; type < 4; ++type) {
    std::vector<uint8_t> f, out;
    AppendFrame(f, 0x0006, {}, nullptr, type);
    device.HandleFrame(f.data(), f.size(), out);
    ASSERT_FALSE(out.empty()) << int(type);
    // The low two bits of the flags byte give the checksum type.
    EXPECT_EQ(out[0] & 3, 3);
    // The checksum covers everything before its own four bytes. It is stored most significant byte
    // first, the reverse of the integers in the payload.
    const uint32_t crc = Crc32Mpeg2(out.data(), out.size() - 4);
    EXPECT_EQ(out[out.size() - 4], uint8_t(crc >> 24));
    EXPECT_EQ(out.back(), uint8_t(crc));
  }
}

TEST(Device, RelayedRequestsComeBackWithTheirTripleAndActOnTheRelayedDevice) {
  DeviceModel device(DeviceIdentity::ForIndex(0));
  tRelay relay;
  relay.stSourceAddress.rgubMAC64() = {1, 1, 1, 1, 1, 1, 1, 1};
  relay.stRelayAddress.rgubMAC64() = {2, 2, 2, 2, 2, 2, 2, 2};
  relay.stDestinationAddress.rgubMAC64() = {3, 3, 3, 3, 3, 3, 3, 3};
  const uint16_t setId = Table().at("SetHardwareID").id, getId = Table().at("GetHardwareID").id;
  // Read before the relayed write, so the later comparison shows that the write left the device's
  // own value alone.
  const uint32_t local = LoadU32(One(device, getId).data, 0);

  const Answer s = One(device, setId, U32(0xCAFE0001), &relay);
  ASSERT_TRUE(s.relay.has_value());
  EXPECT_EQ(*s.relay, relay);
  EXPECT_EQ(LoadU32(One(device, getId, {}, &relay).data, 0), 0xCAFE0001u);
  EXPECT_EQ(LoadU32(One(device, getId).data, 0), local);
  EXPECT_FALSE(One(device, getId).relay.has_value());

  // The relayed device reports its own address as its DW1000A MAC; an unknown id is echoed relayed too.
  const Answer mac = One(device, Table().at("GetDW1000AMAC").id, {}, &relay);
  // The triple's three addresses use different bytes, so eight threes can only be the destination
  // address.
  EXPECT_EQ(mac.data, Bytes(8, 3));
  const Answer custom = One(device, 0x1234, {9, 8, 7}, &relay);
  EXPECT_EQ(custom.id, 0x9234);
  EXPECT_EQ(custom.data, (Bytes{9, 8, 7}));
  EXPECT_EQ(*custom.relay, relay);
}

TEST(Device, KeepsStateForABoundedNumberOfRelayedDevices) {
  DeviceModel device(DeviceIdentity::ForIndex(0));
  tRelay relay;
  // Runs one step past the limit on purpose: the first kMaxRelayed destinations get state and the
  // next is refused. A mere read is enough to take a place.
  for (size_t i = 0; i <= DeviceModel::kMaxRelayed; ++i) {
    // The index is spread over two bytes, which keeps the addresses distinct for up to 65536
    // devices.
    relay.stDestinationAddress.rgubMAC64() = {uint8_t(i), uint8_t(i >> 8), 0xEE, 0, 0, 0, 0, 1};
    const Answer a = One(device, Table().at("GetHardwareID").id, {}, &relay);
    EXPECT_EQ(a.flag, i < DeviceModel::kMaxRelayed ? TVLRF_NoError : TVLRF_OutOfMemory) << i;
  }
  EXPECT_EQ(One(device, Table().at("GetHardwareID").id).flag, TVLRF_NoError);  // the device itself still answers
}

// Each test gets a fresh device and its own copy of the image, so it may damage the image or leave
// an update unfinished without affecting the others.
class Firmware : public ::testing::Test {
 protected:
  Answer Step(const char* name, const Bytes& payload = {}) { return One(device, Table().at(name).id, payload); }
  // Without a checksum the payload is the 4-byte length alone; with one it is 8 bytes.
  Bytes Prepare(uint32_t length, std::optional<uint32_t> crc = std::nullopt) {
    Bytes p = U32(length);
    if (crc) {
      const Bytes c = U32(*crc);
      p.insert(p.end(), c.begin(), c.end());
    }
    return p;
  }
  // Chunks carry no offset, so they must go out in order. With chunks of 1024, the 2500-byte image
  // is sent as 1024, 1024 and 452 bytes. A failed ASSERT leaves only this helper; the calling test
  // runs on.
  void Transmit(const Bytes& image) {
    for (size_t at = 0; at < image.size(); at += DeviceModel::kMaxChunk) {
      const size_t n = std::min<size_t>(DeviceModel::kMaxChunk, image.size() - at);
      ASSERT_EQ(Step("FirmwareUpdateTransmitData", Bytes(image.begin() + at, image.begin() + at + n)).flag, TVLRF_NoError);
    }
  }
  DeviceModel device{DeviceIdentity::ForIndex(0)};
  Bytes image = [] {
    Bytes b(2500);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7);
    return b;
  }();
};

TEST_F(Firmware, InOrderUpdateRunsAfterReboot) {
  const uint32_t build = LoadU32(Step("GetInfo").data, 4);
  const Answer p = Step("FirmwareUpdatePrepare", Prepare(uint32_t(image.size()), Crc32Mpeg2(image.data(), image.size())));
  ASSERT_EQ(p.flag, TVLRF_NoError);
  EXPECT_EQ(p.data, (Bytes{0x00, 0x04, 0, 0, 0, 0, 0, 0, 0xC4, 0x09, 0, 0}));  // chunk 1024, offset 0, length 2500
  Transmit(image);
  EXPECT_EQ(Step("FirmwareUpdateFlash").flag, TVLRF_NoError);
  // A flashed image waits for the reboot: until then a new update is refused and GetInfo still
  // reports the old build.
  EXPECT_EQ(Step("FirmwareUpdatePrepare", Prepare(10)).flag, TVLRF_RebootNeededFirst);
  EXPECT_EQ(LoadU32(Step("GetInfo").data, 4), build);
  EXPECT_EQ(Step("Reboot").flag, TVLRF_NoError);
  EXPECT_EQ(LoadU32(Step("GetInfo").data, 4), build + 1);
}

TEST_F(Firmware, OutOfOrderStepsAreSequenceErrors) {
  EXPECT_EQ(Step("FirmwareUpdateTransmitData", {1, 2, 3}).flag, TVLRF_SequenceError);
  EXPECT_EQ(Step("FirmwareUpdateFlash").flag, TVLRF_SequenceError);
  ASSERT_EQ(Step("FirmwareUpdatePrepare", Prepare(uint32_t(image.size()))).flag, TVLRF_NoError);
  // The oversized chunk is refused without ending the prepared update, since the chunks sent next
  // are accepted.
  EXPECT_EQ(Step("FirmwareUpdateTransmitData", Bytes(DeviceModel::kMaxChunk + 1, 0)).flag, TVLRF_ParameterError);
  Transmit(Bytes(image.begin(), image.begin() + 2000));
  EXPECT_EQ(Step("FirmwareUpdateFlash").flag, TVLRF_SequenceError);  // 500 bytes missing
  EXPECT_EQ(Step("FirmwareUpdatePrepare", {1, 2}).flag, TVLRF_ParameterError);
}

// The largest image the simulated device takes, as its help and the tool's message say.
TEST_F(Firmware, PrepareTakesAtMostOneMiB) {
  // Valid lengths are 1 to kMaxImage: one past the top and zero are refused, and the limit itself
  // is taken.
  EXPECT_EQ(Step("FirmwareUpdatePrepare", Prepare(DeviceModel::kMaxImage + 1)).flag, TVLRF_ParameterError);
  EXPECT_EQ(Step("FirmwareUpdatePrepare", Prepare(0)).flag, TVLRF_ParameterError);
  EXPECT_EQ(Step("FirmwareUpdatePrepare", Prepare(DeviceModel::kMaxImage)).flag, TVLRF_NoError);
}

TEST_F(Firmware, CorruptImageIsRefusedAtFlash) {
  ASSERT_EQ(Step("FirmwareUpdatePrepare", Prepare(uint32_t(image.size()), Crc32Mpeg2(image.data(), image.size()))).flag,
            TVLRF_NoError);
  // The damage comes after the checksum was announced, so every chunk is accepted and the mismatch
  // shows only at the flash step.
  image[100] ^= 0x40;
  Transmit(image);
  EXPECT_EQ(Step("FirmwareUpdateFlash").flag, TVLRF_WrongFirmwareImage);
  // The refused image is dropped, so flashing again is out of sequence; a new attempt has to begin
  // with prepare.
  EXPECT_EQ(Step("FirmwareUpdateFlash").flag, TVLRF_SequenceError);
}

TEST(Device, FactoryDefaultRestoresSettingsButKeepsIdentity) {
  DeviceModel device(DeviceIdentity::ForIndex(0));
  const uint16_t getRole = Table().at("GetRangingRoleDW1000A").id;
  // The default role is read from the device instead of being written down here, so the test does
  // not depend on which role that is.
  const Bytes role = One(device, getRole).data;
  One(device, Table().at("SetRangingRoleDW1000A").id, {RR_Tag});
  One(device, Table().at("SetMACDW1000A").id, Bytes(8, 0x42));
  EXPECT_EQ(One(device, Table().at("SetFactoryDefault").id).flag, TVLRF_NoError);
  EXPECT_EQ(One(device, getRole).data, role);
  EXPECT_EQ(One(device, Table().at("GetDW1000AMAC").id).data, Bytes(8, 0x42));
}

// The clock counts whole seconds of the monotonic clock since the last
// SetTime, for this device and for one behind a relay alike.
TEST(Device, ClockAdvancesFromWhatWasSet) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock is captured by reference, so adding to now moves the device's time without any
  // waiting.
  DeviceModel device(DeviceIdentity::ForIndex(0), {}, 0, [&now] { return now; });
  tRelay relay;
  relay.stDestinationAddress.rgubMAC64() = {9, 9, 9, 9, 9, 9, 9, 9};
  const uint16_t get = Table().at("GetTime").id, set = Table().at("SetTime").id;
  const tRelay* const targets[] = {nullptr, &relay};
  for (const tRelay* r : targets) {
    One(device, set, U32(1000), r);
    EXPECT_EQ(LoadU32(One(device, get, {}, r).data, 0), 1000u);
    // 4999 ms count as 4 whole seconds, hence 1004. One more millisecond gives 1005, which holds
    // only if reading the clock does not discard the fraction gathered so far.
    now += std::chrono::milliseconds(4999);
    EXPECT_EQ(LoadU32(One(device, get, {}, r).data, 0), 1004u);
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(LoadU32(One(device, get, {}, r).data, 0), 1005u);
    One(device, set, U32(0xFFFFFFFF), r);  // the 32-bit clock wraps
    now += std::chrono::seconds(2);
    // 0xFFFFFFFF plus 2 is 2^32 + 1, which leaves 1 in 32 bits.
    EXPECT_EQ(LoadU32(One(device, get, {}, r).data, 0), 1u);
  }
}

TEST(Device, DataChannelAnswersThenReports) {
  DeviceModel device(DeviceIdentity::ForIndex(0));
  const Bytes tag = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes payload = tag;
  payload.push_back(DWN_DW1000B);
  const auto answers = Exchange(device, 0x0033, payload);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].id, 0x8033);
  EXPECT_EQ(answers[0].data, Bytes{DWN_DW1000B});
  // The report follows the answer as a second frame, with bit 0x4000 set on top of the answer bit.
  // Its 16 data bytes are the tag's address and then the address of the chosen DW1000B node.
  EXPECT_EQ(answers[1].id, 0xC033);
  ASSERT_EQ(answers[1].data.size(), 16u);
  EXPECT_EQ(Bytes(answers[1].data.begin(), answers[1].data.begin() + 8), tag);
  EXPECT_EQ(Bytes(answers[1].data.begin() + 8, answers[1].data.end()),
            Bytes(device.Identity().dw1000B.rgubMAC64().begin(), device.Identity().dw1000B.rgubMAC64().end()));
}

TEST(Device, NodeStatesFollowTheNodeTable) {
  DeviceModel device(DeviceIdentity::ForIndex(0));
  const Bytes table = Sample<kinds::Mac64Table>::Make(5);
  One(device, Table().at("SetBackboneNodeTable").id, table);
  const Bytes states = One(device, Table().at("GetBackboneNodeStates").id).data;
  // One count byte, the two 8-byte entries and two more bytes make 19.
  ASSERT_EQ(states.size(), 1 + table.size() + 2);
  EXPECT_EQ(states[0], 2);
  EXPECT_EQ(Bytes(states.begin() + 1, states.begin() + 17), table);
}

TEST(Device, FaultsChangeTheChosenAnswer) {
  FaultPlan plan;
  std::string error;
  ASSERT_TRUE(ParseFault("error:GetTime:TVLRF_Busy", plan, error));
  // Commands and flags may each be given by name or by number; 12 is TVLRF_SpiError.
  ASSERT_TRUE(ParseFault("error:0x0011:12", plan, error));
  EXPECT_EQ(plan.errorFlags.at(0x0011), TVLRF_SpiError);
  // The error fault is taken out again because the same command is to show the short answer below,
  // and an error answer carries no data.
  plan.errorFlags.erase(0x0011);
  ASSERT_TRUE(ParseFault("short:0x0011", plan, error));
  for (const char* bad : {"error:NoSuchCommand:2", "error:GetTime:TVLRF_Bogus", "error:GetTime:256", "stall:3"})
    EXPECT_FALSE(ParseFault(bad, plan, error)) << bad;
  DeviceModel device(DeviceIdentity::ForIndex(0), plan);
  const Answer busy = One(device, 0x0006);
  EXPECT_EQ(busy.flag, TVLRF_Busy);
  EXPECT_TRUE(busy.data.empty());
  EXPECT_EQ(One(device, 0x0011).data.size(), 7u);  // GetInfo: 8 data bytes, one short
  EXPECT_EQ(One(device, 0x0023).data.size(), 4u);  // others untouched
}

TEST(Device, DiscoveryAndBlink) {
  DeviceModel device(DeviceIdentity::ForIndex(7));
  std::vector<uint8_t> out;
  device.AppendDiscoveryAnswer(out);
  const auto answers = Parse(out);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, 0x8064);
  const Bytes& d = answers[0].data;
  // Must stay an ASSERT: the lines below index into d and read a zero-terminated string from
  // offset 18.
  ASSERT_GE(d.size(), 19u + 9u);
  EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 18),
            Bytes(device.Identity().ethernetMac.begin(), device.Identity().ethernetMac.end()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 18)), "ulmara-sim-7");
  // The fields a device sends and nothing after the build.
  EXPECT_EQ(d.size(), 18 + sizeof "ulmara-sim-7" + 1 + 8);

  // A blink request holds the 6-byte Ethernet MAC of the device meant and then the number of
  // blinks. It gets no answer, so its effect is read from the model's counters.
  Bytes blink(device.Identity().ethernetMac.begin(), device.Identity().ethernetMac.end());
  blink.push_back(3);
  out.clear();
  const auto frame = Request(0x0065, blink);
  device.HandleFrame(frame.data(), frame.size(), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(device.BlinkRequests(), 1u);
  EXPECT_EQ(device.LastBlinkCount(), 3u);
  blink[0] ^= 1;  // another device's MAC
  // Called directly, since a frame would show nothing: out stays empty for an accepted blink too.
  // The result is false because the MAC is no longer this device's.
  EXPECT_FALSE(device.HandleBlink(blink));
}

}  // namespace
}  // namespace Ulmara::sim
