#include "device_model.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "ieee802154.hpp"
#include "port/crc32.hpp"

namespace Ulmara::sim {

namespace {

// The low byte goes first: LE(0x00020301, 4) gives 01 03 02 00. Bits above n bytes are dropped,
// and n must not exceed 8, because shifting a 64-bit value by 64 or more is undefined.
Bytes LE(uint64_t v, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}
// The closing zero is part of the stored value, so a text of two characters takes three bytes.
Bytes TextBytes(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
// Reverses LE for values of any length: missing high bytes count as zero, an empty value gives 0,
// and bytes after the eighth are ignored.
uint64_t FromLE(const Bytes& b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

// ---- How a command's name pairs it with its getter or setter ----

enum class Verb { None, Get, Set };

// What a command's name says about its storage: the group is the name without its verb, so both
// halves of a getter and setter pair arrive at the same group.
struct CommandInfo {
  std::string group;
  Verb verb = Verb::None;
  std::vector<std::string> keys;  // request fields of the getter that key the values
};

// Setters whose getter carries another name: the MAC setters, and the
// Ethernet MAC that GetNetworkInformation reports.
constexpr std::pair<std::string_view, std::string_view> kGroupAliases[] = {
    {"MACDW1000A", "DW1000AMAC"},
    {"MACDW1000B", "DW1000BMAC"},
    {"MACAT86", "AT86MAC"},
    {"MACEthernet", "NetworkInformation"},
};

// The verb may stand anywhere in the name, and the earlier of the two wins: "SetTime" gives group
// "Time", "AT86GetBeacon" gives "AT86Beacon". The search is case-sensitive, so the "set" in
// "ResetAccelerationMaxHold" does not count; such a name stays whole, with Verb::None.
CommandInfo Split(std::string_view name) {
  CommandInfo info;
  size_t at = std::string_view::npos;
  for (std::string_view verb : {"Get", "Set"}) {
    const size_t p = name.find(verb);
    if (p != std::string_view::npos && p < at) {
      at = p;
      info.verb = verb == "Get" ? Verb::Get : Verb::Set;
    }
  }
  info.group = at == std::string_view::npos ? std::string(name)
                                            : std::string(name.substr(0, at)) + std::string(name.substr(at + 3));
  // This must follow the removal of the verb, as the aliases are written without one: "MACAT86"
  // becomes "AT86MAC", the group that Seed fills.
  for (const auto& [from, to] : kGroupAliases)
    if (info.group == from) info.group = to;
  return info;
}

// The table is built on the first call and looked up by the row's address, so cmd must be one of
// the rows that Commands() yields; for a copy of a row, at() throws.
const CommandInfo& InfoOf(const CommandRow& cmd) {
  static const std::unordered_map<const CommandRow*, CommandInfo> infos = [] {
    std::unordered_map<const CommandRow*, CommandInfo> m;
    std::unordered_map<std::string, std::vector<std::string>> getterKeys;
    for (const CommandRow& c : Commands()) {
      CommandInfo info = Split(c.name);
      if (info.verb == Verb::Get) {
        // Whatever a getter asks for selects among its values, so all its request fields become
        // keys. A getter without request fields has one set of values, under the empty key.
        for (size_t i = 0; i < c.requestCount; ++i) info.keys.emplace_back(c.request[i].name);
        getterKeys[info.group] = info.keys;
      }
      m.emplace(&c, std::move(info));
    }
    // Setters get their keys in a second pass because a setter may come before its getter in the
    // table. Without a getter the list is empty, and all the setter's fields are stored under the
    // empty key.
    for (auto& [c, info] : m)
      if (info.verb == Verb::Set) info.keys = getterKeys[info.group];
    return m;
  }();
  return infos.at(&cmd);
}

}  // namespace

// ---- Identity ----

DeviceIdentity DeviceIdentity::ForIndex(unsigned index, std::array<uint8_t, 4> ip) {
  DeviceIdentity id;
  id.index = index;
  id.ip = ip;
  // Only the low 16 bits of the index enter the addresses: index 258 gives hi 1 and lo 2.
  const auto hi = static_cast<uint8_t>(index >> 8), lo = static_cast<uint8_t>(index);
  // Locally administered Ethernet MAC; 64-bit radio addresses that differ in their low (short-address) bytes.
  id.ethernetMac = {0x02, 0x55, 0x4C, 0x4D, hi, lo};
  // The low byte comes first, so indices 0 and 1 begin with 0x10 and 0x11. The sum wraps from lo
  // 0xF0 on but still differs for each lo, and hi tells the blocks of 256 apart. The third byte
  // separates the three radios of one device.
  id.dw1000A.rgubMAC64() = {static_cast<uint8_t>(0x10 + lo), hi, 0xA0, 0x00, 0x4D, 0x4C, 0x55, 0x02};
  id.dw1000B.rgubMAC64() = {static_cast<uint8_t>(0x10 + lo), hi, 0xB0, 0x00, 0x4D, 0x4C, 0x55, 0x02};
  id.at86.rgubMAC64() = {static_cast<uint8_t>(0x10 + lo), hi, 0xC0, 0x00, 0x4D, 0x4C, 0x55, 0x02};
  id.hostname = "ulmara-sim-" + std::to_string(index);
  // Index 5 gives SIM10000005. Even a ten-digit number fits, as three letters, ten digits and the
  // closing zero take 14 bytes.
  char serial[16];
  std::snprintf(serial, sizeof serial, "SIM%08u", 10000000u + index);
  id.serialNumber = serial;
  id.typeNumber = "UWB-ANCHOR-SIM";
  id.hardwareId = 0x00030000u | (index & 0xFFFF);
  return id;
}

// Builds on a placeholder index and then replaces the addresses. Flipping different bits of byte 2
// keeps the three radios distinct whatever the address: 0xA0 there gives 0xA0, 0xB0 and 0x80. The
// zero IP makes Seed choose a zero gateway.
DeviceIdentity DeviceIdentity::ForAddress(const tMAC64& address) {
  DeviceIdentity id = ForIndex(0xFFFF, {0, 0, 0, 0});
  id.dw1000A = address;
  id.dw1000B = address;
  id.dw1000B.rgubMAC64()[2] ^= 0x10;
  id.at86 = address;
  id.at86.rgubMAC64()[2] ^= 0x20;
  std::memcpy(id.ethernetMac.data() + 2, address.rgubMAC64().data(), 4);
  id.hostname = "relayed-" + address.ToString();
  return id;
}

// ---- State ----

DeviceState::DeviceState(DeviceIdentity identity, MonotonicClock clock)
    : identity_(std::move(identity)), clock_(clock ? std::move(clock) : MonotonicClock(&std::chrono::steady_clock::now)) {
  Seed();
  // The wall clock supplies only the starting value; from here on Time advances with clock_, which
  // the initialiser has already replaced by the steady clock if none was given.
  SetTime(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
}

// The separators keep the parts apart, so "ab" with "c" differs from "a" with "bc". The key may be
// raw bytes that include 0x1F: as long as group and field names do not, the first and last
// separators still bound it.
std::string DeviceState::Key(std::string_view group, std::string_view key, std::string_view field) {
  std::string k;
  k.reserve(group.size() + key.size() + field.size() + 2);
  k.append(group).push_back('\x1f');
  k.append(key).push_back('\x1f');
  k.append(field);
  return k;
}

// Null means that nothing was ever stored, which differs from an empty value. The pointer leads
// into store_, so it must not be used after FactoryDefault has cleared the map.
const Bytes* DeviceState::Get(std::string_view group, std::string_view key, std::string_view field) const {
  const auto it = store_.find(Key(group, key, field));
  return it == store_.end() ? nullptr : &it->second;
}

void DeviceState::Put(std::string_view group, std::string_view key, std::string_view field, Bytes value) {
  store_[Key(group, key, field)] = std::move(value);
}

// The time is always worked out from the moment it was set, so dropped fractions do not add up:
// base 100 read 2.9 seconds later gives 102. SetTime must therefore change timeBase_ and
// timeSetAt_ together.
uint32_t DeviceState::Time() const {
  const auto elapsed = clock_() - timeSetAt_;
  return timeBase_ + static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void DeviceState::SetTime(uint32_t t) {
  timeBase_ = t;
  timeSetAt_ = clock_();
}

void DeviceState::FactoryDefault() {
  // Identity is programmed once (the 0x30 commands) and survives a factory reset.
  static constexpr std::pair<const char*, const char*> kIdentity[] = {
      {"DW1000AMAC", "rgubMAC"},        {"DW1000BMAC", "rgubMAC"},   {"AT86MAC", "rgubMAC"},
      {"NetworkInformation", "rgubMAC"}, {"SerialNumber", "sSerialNumber"}, {"TypeNumber", "sTypeNumber"},
      {"HardwareID", "udwHardwareID"}};
  // The values are copied because clear() destroys what Get points to; the index remembers which
  // entry each copy belongs to.
  std::vector<std::pair<size_t, Bytes>> kept;
  for (size_t i = 0; i < std::size(kIdentity); ++i)
    if (const Bytes* v = Get(kIdentity[i].first, "", kIdentity[i].second)) kept.emplace_back(i, *v);
  store_.clear();
  Seed();
  // Restoring has to come after Seed, which writes these same entries from identity_ and would
  // replace anything programmed since.
  for (auto& [i, v] : kept) Put(kIdentity[i].first, "", kIdentity[i].second, std::move(v));
  // Only an unfinished transfer is dropped. The staged flag stays, so an image flashed before the
  // reset still takes effect at the next Reboot, counting up from the build number that Seed has
  // just put back.
  firmware.prepared = false;
  firmware.image.clear();
}

// What a device leaves the factory with.
void DeviceState::Seed() {
  // Groups must be spelled as Split yields them, and fields as the command rows name them. An
  // entry under any other name is not found by WriteAnswer, which then sends the field's initial
  // value.
  const DeviceIdentity& id = identity_;
  // Keys are the raw request bytes, as Answer collects them, so index 3 is the single byte 0x03
  // and not the character '3'.
  auto key1 = [](unsigned v) { return std::string(1, static_cast<char>(v)); };
  const Bytes ip(id.ip.begin(), id.ip.end());
  // A loopback or unset address gets a zero gateway; any other gets its own first three bytes
  // followed by 1.
  const bool loopback = id.ip[0] == 127 || id.ip == std::array<uint8_t, 4>{0, 0, 0, 0};
  const Bytes gateway = loopback ? Bytes{0, 0, 0, 0} : Bytes{id.ip[0], id.ip[1], id.ip[2], 1};

  Put("NetworkInformation", "", "rgubIPAddress", ip);
  Put("NetworkInformation", "", "rgubSubnetMask", {255, 255, 255, 0});
  Put("NetworkInformation", "", "rgubGateway", gateway);
  Put("NetworkInformation", "", "rgubMAC", Bytes(id.ethernetMac.begin(), id.ethernetMac.end()));
  Put("NetworkInformation", "", "pcHostname", TextBytes(id.hostname));
  Put("NetworkInformation", "", "bDHCP", {0});
  Put("NetworkInformation", "", "udwKeepAliveTime", LE(2000, 4));
  Put("SNTPServer", "", "rgubSNTPServer", gateway);
  Put("DW1000AMAC", "", "rgubMAC", Bytes(id.dw1000A.rgubMAC64().begin(), id.dw1000A.rgubMAC64().end()));
  Put("DW1000BMAC", "", "rgubMAC", Bytes(id.dw1000B.rgubMAC64().begin(), id.dw1000B.rgubMAC64().end()));
  Put("AT86MAC", "", "rgubMAC", Bytes(id.at86.rgubMAC64().begin(), id.at86.rgubMAC64().end()));
  Put("Info", "", "udwFirmwareVersionHighLowSub", LE(0x00020301, 4));  // 2.3.1
  Put("Info", "", "udwFirmwareVersionBuild", LE(1234, 4));
  Put("HardwareID", "", "udwHardwareID", LE(id.hardwareId, 4));
  Put("SerialNumber", "", "sSerialNumber", TextBytes(id.serialNumber));
  Put("TypeNumber", "", "sTypeNumber", TextBytes(id.typeNumber));

  Put("RangingRoleDW1000A", "", "enRangingRole", {RR_Anchor});
  Put("RangingRoleDW1000B", "", "enRangingRole", {RR_Listener});
  // Below index 1000 the two radios' numbers do not meet: A uses 1 to 1000 and B 1001 to 2000.
  Put("ResponderNumberDW1000A", "", "udwResponderNumber", LE(id.index + 1, 4));
  Put("ResponderNumberDW1000B", "", "udwResponderNumber", LE(id.index + 1001, 4));
  static constexpr uint8_t kChannel[8] = {1, 2, 3, 4, 5, 7, 2, 5};
  // Each key from 0 to 7 holds a full set of values; key 3, for instance, has channel 4 and
  // preamble code 12.
  for (unsigned m = 0; m < 8; ++m) {
    const std::string k = key1(m);
    Put("DW1000Configuration", k, "ubChannelNumber", {kChannel[m]});
    Put("DW1000Configuration", k, "ubPulseRepetitionFrequency", {static_cast<uint8_t>(m < 6 ? 2 : 1)});
    Put("DW1000Configuration", k, "ubTxPreambleLength", {0x08});
    Put("DW1000Configuration", k, "ubPreambleAcquisitionChunkSize", {1});
    Put("DW1000Configuration", k, "ubTxPreambleCode", {static_cast<uint8_t>(9 + m % 4)});
    Put("DW1000Configuration", k, "ubRxPreambleCode", {static_cast<uint8_t>(9 + m % 4)});
    Put("DW1000Configuration", k, "ubDataRate", {2});
    Put("DW1000Configuration", k, "uwSFDTimeout", LE(129 + 8, 2));
  }
  for (const char* g : {"RangeConfigurationDW1000A", "RangeConfigurationDW1000B"}) {
    Put(g, "", "enChannelMode", {CM_ChannelMode5});
    Put(g, "", "uwDiscoveryTimeout", LE(1000, 2));
    Put(g, "", "udwRangeInitToPollDelay", LE(3000, 4));
    Put(g, "", "udwFinalToPollDelay", LE(5000, 4));
    Put(g, "", "ubRangeRepetitions", {1});
    Put(g, "", "ubBlinkRepetitions", {3});
    Put(g, "", "udwPollTxToRxDelay", LE(150, 4));
    Put(g, "", "udwBlinkTxToRxDelay", LE(500, 4));
    Put(g, "", "udwResponseRxToTxDelay", LE(2500, 4));
    Put(g, "", "uwAntennaDelay", LE(16436, 2));
    Put(g, "", "ubAnchorCount", {4});
  }

  Put("BackboneConfiguration", "", "bEnabled", {0xFF});
  Put("BackboneConfiguration", "", "uwChannelNumber", LE(11, 2));
  Put("BackboneConfiguration", "", "uwTimeoutToPoll", LE(100, 2));
  // The addresses lie back to back without a count, 24 bytes for three nodes;
  // GetBackboneNodeStates gets the count by dividing by 8. Byte 2 runs from 0xD1 to 0xD3 to tell
  // the nodes apart.
  Bytes table;
  for (uint8_t n = 1; n <= 3; ++n) {
    tMAC64 node = id.at86;
    node.rgubMAC64()[2] = static_cast<uint8_t>(0xD0 + n);
    table.insert(table.end(), node.rgubMAC64().begin(), node.rgubMAC64().end());
  }
  Put("BackboneNodeTable", "", "rgstMAC64", table);
  Put("BackboneTxPower", "", "ubTxPower", {10});
  Put("AT86Role", "", "enBackboneRole", {BR_Gateway});

  Put("TransponderConfiguration", "", "ubZoneNumber", {1});
  Put("TransponderConfiguration", "", "ubSensitivity", {3});
  Put("TransponderConfiguration", "", "ubAccelerationMinimumMovementEvents", {2});
  Put("TransponderConfiguration", "", "uwAccelerationMinimumNoMovementDuration", LE(30, 2));
  Put("TransponderConfiguration", "", "udwTimerValue", LE(1000, 4));
  Put("TransponderConfiguration", "", "bHeartbeatEnabled", {0xFF});

  // Values that depend on two request fields have a two-byte key in request order, here r and then
  // m: r = 1 with m = 2 is stored under 01 02.
  for (unsigned r = 0; r < 2; ++r) {
    Put("DW1000CalibrationFrequency", key1(r), "ubFrequency", {static_cast<uint8_t>(0x1E + r)});
    for (unsigned m = 0; m < 8; ++m)
      Put("DW1000CalibrationTxPower", key1(r) + key1(m), "udwTxPower", LE(0x1F1F1F1Fu + m, 4));
    const std::string k = key1(r);
    Put("DW1000Diagnostics", k, "uwMaxNoise", LE(1180 + r, 2));
    // 750 shifted by six is 48000, which still fits the two bytes.
    Put("DW1000Diagnostics", k, "uwFirstPath", LE(750 << 6, 2));
    Put("DW1000Diagnostics", k, "uwFirstPathAmp1", LE(5100, 2));
    Put("DW1000Diagnostics", k, "uwStdNoise", LE(42, 2));
    Put("DW1000Diagnostics", k, "uwFirstPathAmp2", LE(7300, 2));
    Put("DW1000Diagnostics", k, "uwFirstPathAmp3", LE(6400, 2));
    Put("DW1000Diagnostics", k, "uwMaxGrowthCIR", LE(8900, 2));
    Put("DW1000Diagnostics", k, "uwRxPreamCount", LE(120, 2));
  }
  Put("UWBPhaseCorrection", "", "sbPhaseCorrection", {0});

  static constexpr uint8_t kPalette[8][3] = {{0, 0, 0},     {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                             {255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {255, 255, 255}};
  for (unsigned i = 0; i < 8; ++i) {
    Put("Color", key1(i), "ubColorR", {kPalette[i][0]});
    Put("Color", key1(i), "ubColorG", {kPalette[i][1]});
    Put("Color", key1(i), "ubColorB", {kPalette[i][2]});
    Put("Pattern", key1(i), "ubRiseDuration", {static_cast<uint8_t>(i * 2)});
    Put("Pattern", key1(i), "ubOnHoldDuration", {static_cast<uint8_t>(10 + i)});
    Put("Pattern", key1(i), "ubFallDuration", {static_cast<uint8_t>(i * 2)});
    Put("Pattern", key1(i), "ubOffDuration", {static_cast<uint8_t>(20 + i)});
    Put("Pattern", key1(i), "ubLuminosity", {200});
    Put("Pattern", key1(i), "ubIterations", {static_cast<uint8_t>(i == 0 ? 0 : 3)});
  }
  Put("LEDOutputFunction", "", "enLEDOutputFunction", {LEDOF_Auto});
  Put("LEDOutputFunction", "", "ubColorIndex", {2});

  Put("Voltage", "", "uwVoltage", LE(3712, 2));  // millivolts
  Put("VoltageLevel", key1(VL_Empty), "uwVoltageLevelValue", LE(3300, 2));
  Put("VoltageLevel", key1(VL_Warning), "uwVoltageLevelValue", LE(3500, 2));
  Put("VoltageLevel", key1(VL_Full), "uwVoltageLevelValue", LE(4100, 2));
  static constexpr int16_t kTemperature[6] = {2350, 2410, 3120, 2230, 2290, 2310};  // hundredths of a degree
  for (unsigned s = 0; s < 6; ++s)
    Put("Temperature", key1(s), "swTemperature", LE(static_cast<uint16_t>(kTemperature[s]), 2));
  Put("AccelerationMaxHold", "", "swX", LE(static_cast<uint16_t>(12), 2));
  // Negative readings are stored in two's complement: -8 becomes 0xFFF8, that is F8 FF.
  Put("AccelerationMaxHold", "", "swY", LE(static_cast<uint16_t>(-8), 2));
  Put("AccelerationMaxHold", "", "swZ", LE(static_cast<uint16_t>(1010), 2));
  Put("ACCStartAutoTest", "", "swX", LE(static_cast<uint16_t>(251), 2));
  Put("ACCStartAutoTest", "", "swY", LE(static_cast<uint16_t>(-247), 2));
  Put("ACCStartAutoTest", "", "swZ", LE(static_cast<uint16_t>(1236), 2));
  Put("ACCSensitivityLevel", "", "ubSensitivityLevel", {3});
}

// ---- One command call ----

struct DeviceModel::Call {
  // Lives for one request only. Answer fills the members by position, so a member added or moved
  // here has to be changed there as well. The references and the field names point to data owned
  // elsewhere that must outlast the call.
  DeviceModel& model;
  const CommandRow& cmd;
  const CommandInfo& info;
  DeviceState& state;
  const Request& req;
  std::vector<std::pair<std::string_view, Bytes>> fields;
  // The bytes of all key fields joined in request order; empty when the group has no keys.
  std::string key;
  uint8_t flag = TVLRF_NoError;
  // The answer's body without its flag, which Emit puts in front.
  Bytes data;
  std::vector<uint8_t>* out = nullptr;

  const Bytes* Field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return &v;
    return nullptr;
  }
  // An absent field reads as 0, so a handler cannot tell it from a zero that was sent.
  uint64_t Number(std::string_view name) const {
    const Bytes* b = Field(name);
    return b != nullptr ? FromLE(*b) : 0;
  }
  bool IsKey(std::string_view name) const {
    return std::find(info.keys.begin(), info.keys.end(), name) != info.keys.end();
  }

  /// A setter stores every field that is not a key.
  void Store() {
    for (const auto& [n, v] : fields)
      if (!IsKey(n)) state.Put(info.group, key, n, v);
  }
  /// Answer fields: the request's field of that name, else the stored value, else the initial one.
  void WriteAnswer() {
    for (size_t i = 0; i < cmd.answerCount; ++i) {
      const AnswerField& f = cmd.answer[i];
      // The request's own field comes first, so a getter repeats the key it was asked for and a
      // setter confirms what it was sent. Writing in row order fixes the layout of the answer.
      if (const Bytes* v = Field(f.name)) f.write(data, *v);
      else if (const Bytes* s = state.Get(info.group, key, f.name)) f.write(data, *s);
      else f.write(data, f.initial());
    }
  }
  void Generic() {
    // Storing comes first so that answer fields taken from the state already show the change. A
    // command with neither verb stores nothing and only answers.
    if (info.verb == Verb::Set) Store();
    WriteAnswer();
  }
  // Clearing the data leaves an answer of the flag alone, even if the handler had already written
  // part of it. It does not end the handler, which is why callers return its result.
  void Fail(uint8_t f) {
    flag = f;
    data.clear();
  }
};

// The commands that are more than a stored value.
struct Handlers {
  using Call = DeviceModel::Call;

  static void GetTime(Call& c) { c.data = LE(c.state.Time(), 4); }
  static void SetTime(Call& c) { c.state.SetTime(static_cast<uint32_t>(c.Number("udwTime"))); }

  static void Reboot(Call& c) {
    DeviceState::Firmware& fw = c.state.firmware;
    // Only a flashed image raises the build number, from 1234 to 1235 the first time; a plain
    // reboot leaves it alone. Either way a half-sent image is lost, while stored values and the
    // clock carry on.
    if (fw.staged) {
      // The flashed image runs now: the next build of the same version line.
      const Bytes* build = c.state.Get("Info", "", "udwFirmwareVersionBuild");
      c.state.Put("Info", "", "udwFirmwareVersionBuild", LE((build ? FromLE(*build) : 0) + 1, 4));
      fw.staged = false;
    }
    fw.prepared = false;
    fw.image.clear();
  }
  static void SetFactoryDefault(Call& c) { c.state.FactoryDefault(); }
  static void ResetAccelerationMaxHold(Call& c) {
    for (const char* axis : {"swX", "swY", "swZ"}) c.state.Put("AccelerationMaxHold", "", axis, LE(0, 2));
  }
  // The flag belongs to the model and not to a state, so both radios' commands, relayed or not,
  // raise the same one.
  static void SetRangingEvent(Call& c) { c.model.rangingRequested_ = true; }

  static void FirmwareUpdatePrepare(Call& c) {
    DeviceState::Firmware& fw = c.state.firmware;
    // The pointer is used without a test: Answer runs a handler only after reading every request
    // field, so the command's row must contain pubData. The same holds for
    // FirmwareUpdateTransmitData.
    const Bytes& p = *c.Field("pubData");
    if (fw.staged) return c.Fail(TVLRF_RebootNeededFirst);
    if (p.size() < 4) return c.Fail(TVLRF_ParameterError);
    // The payload starts with the image length in four bytes, optionally followed by a CRC in four
    // more. All refusals come before the first change, so a rejected request leaves a running
    // transfer as it was.
    const auto length = static_cast<uint32_t>(FromLE(Bytes(p.begin(), p.begin() + 4)));
    if (length == 0 || length > DeviceModel::kMaxImage) return c.Fail(TVLRF_ParameterError);
    fw.prepared = true;
    fw.length = length;
    fw.crc.reset();
    // With 4 to 7 bytes there is no complete CRC, and FirmwareUpdateFlash then checks the length
    // only. The reset above keeps the CRC of an earlier transfer from being applied to this one.
    if (p.size() >= 8) fw.crc = static_cast<uint32_t>(FromLE(Bytes(p.begin() + 4, p.begin() + 8)));
    fw.image.clear();
    // The answer is three 32-bit numbers: the largest chunk accepted, the offset to start from and
    // the image length.
    c.data = LE(DeviceModel::kMaxChunk, 4);
    const Bytes offset = LE(0, 4), len = LE(length, 4);
    c.data.insert(c.data.end(), offset.begin(), offset.end());
    c.data.insert(c.data.end(), len.begin(), len.end());
  }
  static void FirmwareUpdateTransmitData(Call& c) {
    DeviceState::Firmware& fw = c.state.firmware;
    const Bytes& chunk = *c.Field("pubData");
    if (!fw.prepared) return c.Fail(TVLRF_SequenceError);
    if (chunk.empty() || chunk.size() > DeviceModel::kMaxChunk) return c.Fail(TVLRF_ParameterError);
    // Chunks carry no offset and are appended as they arrive, so order matters and a repeated
    // chunk counts twice. With 900 of 1000 bytes received, a chunk of 100 fits and one of 101 is
    // refused, leaving the image unchanged.
    if (fw.image.size() + chunk.size() > fw.length) return c.Fail(TVLRF_SequenceError);
    fw.image.insert(fw.image.end(), chunk.begin(), chunk.end());
  }
  static void FirmwareUpdateFlash(Call& c) {
    DeviceState::Firmware& fw = c.state.firmware;
    // An incomplete image is refused before anything is cleared, so the sender can go on with the
    // missing chunks.
    if (!fw.prepared || fw.image.size() != fw.length) return c.Fail(TVLRF_SequenceError);
    const bool good = !fw.crc || Crc32Mpeg2(fw.image.data(), fw.image.size()) == *fw.crc;
    // From here the transfer is over whatever the CRC says; after a wrong image the sender must
    // begin again with FirmwareUpdatePrepare.
    fw.prepared = false;
    fw.image.clear();
    if (!good) return c.Fail(TVLRF_WrongFirmwareImage);
    // The new build shows only after Reboot, and until then FirmwareUpdatePrepare is refused.
    fw.staged = true;
  }

  // Count, addresses, then one state per node of the node table.
  static void GetBackboneNodeStates(Call& c) {
    const Bytes* table = c.state.Get("BackboneNodeTable", "", "rgstMAC64");
    const size_t count = table ? table->size() / 8 : 0;
    c.data.push_back(static_cast<uint8_t>(count));
    if (table) c.data.insert(c.data.end(), table->begin(), table->end());
    static constexpr uint8_t kStates[] = {BNS_AssociatedReachable, BNS_AssociatedReachable, BNS_AssociatedChecking,
                                          BNS_AssociatedUnreachable};
    // The states repeat every four nodes. The three seeded nodes report reachable, reachable and
    // checking; a fourth would be unreachable.
    for (size_t i = 0; i < count; ++i) c.data.push_back(kStates[i % 4]);
  }
  static void AT86GetBeacon(Call& c) {
    static constexpr uint8_t kPayload[] = {'U', 'L', 'M', 'B', 'B', 0x01};
    c.data = ieee::Beacon(ieee::kPanId, c.state.Identity().at86, 0, kPayload);
  }

  // Register contents: the device id at register 0, a fixed pattern elsewhere.
  static void DW1000ReadRegister(Call& c) {
    const auto address = static_cast<uint8_t>(c.Number("ubAddress"));
    const auto offset = static_cast<uint16_t>(c.Number("uwOffset"));
    const auto length = static_cast<uint16_t>(c.Number("uwLength"));
    if (length == 0 || length > 1024) return c.Fail(TVLRF_ParameterError);
    // Low byte first, so the four bytes read as 0xDECA0130.
    static constexpr uint8_t kDevId[4] = {0x30, 0x01, 0xCA, 0xDE};
    c.data.push_back(static_cast<uint8_t>(c.Number("enDW1000Number")));
    for (uint32_t i = 0; i < length; ++i) {
      // Kept in 32 bits so that a read starting near offset 0xFFFF runs on past it instead of
      // wrapping to the device id at 0. Elsewhere the byte follows from its position: register 1
      // at offset 2 gives 7 + 26 = 33.
      const uint32_t at = offset + i;
      c.data.push_back(address == 0 && at < 4 ? kDevId[at] : static_cast<uint8_t>(address * 7 + at * 13));
    }
  }
  // The frame received: a blink of a tag nearby.
  static void DW1000StartRx(Call& c) {
    c.data.push_back(static_cast<uint8_t>(c.Number("enDW1000Number")));
    tMAC64 tag;
    tag.rgubMAC64() = {0x01, 0x00, 0x47, 0x41, 0x54, 0x4D, 0x4C, 0x55};
    const Bytes body = {0x74, 0x0E, 0x10, 0x0E, 0x5A, 0x01, 0x03, 0x02, 0x00, 0x2A};
    // The sequence number is the model's, so it advances across both radios and all relayed
    // devices.
    const Bytes frame = ieee::Blink(tag, c.model.rxSequence_++, body);
    c.data.insert(c.data.end(), frame.begin(), frame.end());
  }
  static void RFIDReadMemory(Call& c) {
    const auto bank = static_cast<uint16_t>(c.Number("ubMemoryBank"));
    const auto address = static_cast<uint16_t>(c.Number("uwMemoryAddress"));
    const auto words = static_cast<uint16_t>(c.Number("uwMemoryLength"));
    if (words == 0 || words > 512) return c.Fail(TVLRF_ParameterError);
    for (uint32_t i = 0; i < words; ++i) {
      // Each word tells where it came from, with the bank in the top four bits and the address
      // below: bank 1, address 5 gives 0x1005, sent as 05 10. Addresses wrap after 0x0FFF, and
      // higher bits of the bank are cut off.
      const Bytes w = LE(static_cast<uint16_t>((bank << 12) | ((address + i) & 0x0FFF)), 2);
      c.data.insert(c.data.end(), w.begin(), w.end());
    }
  }
  // NFC memory in 4-byte blocks: a UID in blocks 0-1, then a fixed pattern.
  static void NFCReadMemory(Call& c) {
    const auto first = static_cast<uint32_t>(c.Number("uwBlockAddress"));
    const auto blocks = static_cast<uint32_t>(c.Number("uwBlockLength"));
    if (blocks == 0 || blocks > 256) return c.Fail(TVLRF_ParameterError);
    // Blocks 0 and 1 hold 04 to 0B in sequence; block 2 holds 02 57 A8 FD. The 32-bit counter lets
    // a read pass block 65535 without wrapping.
    for (uint32_t b = first; b < first + blocks; ++b)
      for (uint32_t i = 0; i < 4; ++i)
        c.data.push_back(b < 2 ? static_cast<uint8_t>(0x04 + b * 4 + i) : static_cast<uint8_t>(b ^ (i * 0x55)));
  }
};

using HandlerFn = void (*)(DeviceModel::Call&);

// Looked up by the full command name, verb included. A command listed here bypasses Store and
// WriteAnswer, so its handler must do any storing and build the whole answer itself.
const std::unordered_map<std::string_view, HandlerFn>& HandByName() {
  static const std::unordered_map<std::string_view, HandlerFn> m = {
      {"GetTime", &Handlers::GetTime},
      {"SetTime", &Handlers::SetTime},
      {"Reboot", &Handlers::Reboot},
      {"SetFactoryDefault", &Handlers::SetFactoryDefault},
      {"ResetAccelerationMaxHold", &Handlers::ResetAccelerationMaxHold},
      {"SetRangingEventDW1000A", &Handlers::SetRangingEvent},
      {"SetRangingEventDW1000B", &Handlers::SetRangingEvent},
      {"FirmwareUpdatePrepare", &Handlers::FirmwareUpdatePrepare},
      {"FirmwareUpdateTransmitData", &Handlers::FirmwareUpdateTransmitData},
      {"FirmwareUpdateFlash", &Handlers::FirmwareUpdateFlash},
      {"GetBackboneNodeStates", &Handlers::GetBackboneNodeStates},
      {"AT86GetBeacon", &Handlers::AT86GetBeacon},
      {"DW1000ReadRegister", &Handlers::DW1000ReadRegister},
      {"DW1000StartRx", &Handlers::DW1000StartRx},
      {"RFIDReadMemory", &Handlers::RFIDReadMemory},
      {"NFCReadMemory", &Handlers::NFCReadMemory},
  };
  return m;
}

// ---- The model ----

namespace {
constexpr uint16_t kDiscoveryRequest = 0x0064;
constexpr uint16_t kBlinkRequest = 0x0065;
constexpr uint16_t kOpenTransponderDataChannel = 0x0033;
// Answers set bit 0x8000 on the request's id, giving 0x8033 here; the report also sets 0x4000, so
// the two frames can be told apart.
constexpr uint16_t kTransponderReport = 0xC033;
}  // namespace

// The identity is copied into identity_ before being moved into local_. Members are initialised in
// the order of their declaration, so local_ has to be declared after both identity_ and clock_.
DeviceModel::DeviceModel(DeviceIdentity identity, FaultPlan faults, uint8_t checksumType, MonotonicClock clock)
    : identity_(identity),
      faults_(std::move(faults)),
      checksumType_(checksumType & 3),
      clock_(std::move(clock)),
      local_(std::move(identity), clock_) {}

// Requests without a relay, or relayed to this device's own DW1000A address, use the local state.
// The comparison is with identity_, so a MAC stored later by a setter does not alter the routing.
// Once kMaxRelayed states exist, known addresses still work and a new one gets null, which Answer
// reports as TVLRF_OutOfMemory.
DeviceState* DeviceModel::StateFor(const std::optional<tRelay>& relay) {
  if (!relay || relay->stDestinationAddress == identity_.dw1000A) return &local_;
  const auto& key = relay->stDestinationAddress.rgubMAC64();
  if (const auto it = remote_.find(key); it != remote_.end()) return it->second.get();
  if (remote_.size() >= kMaxRelayed) return nullptr;
  auto& slot = remote_[key];
  slot = std::make_unique<DeviceState>(DeviceIdentity::ForAddress(relay->stDestinationAddress), clock_);
  return slot.get();
}

void DeviceModel::Emit(std::vector<uint8_t>& out, uint16_t id, uint8_t flag, const Bytes& data, const tRelay* relay) {
  Bytes body;
  body.reserve(1 + data.size());
  body.push_back(flag);
  body.insert(body.end(), data.begin(), data.end());
  // The flag byte is already in the body, so there is always a byte to remove; an answer without
  // data loses the flag itself. Clearing cutNext_ leaves a second frame for the same request
  // whole.
  if (cutNext_) {
    body.pop_back();
    cutNext_ = false;
  }
  // An answer too long for one frame is refused rather than cut.
  if (!AppendFrame(out, id, body, relay, checksumType_)) {
    const uint8_t refused[1] = {TVLRF_ParameterError};
    AppendFrame(out, id, refused, relay, checksumType_);
  }
}

void DeviceModel::HandleFrame(const uint8_t* frame, size_t length, std::vector<uint8_t>& out) {
  const std::optional<Request> req = CheckRequest(frame, length);
  if (!req) return;
  // HandleBlink locks mutex_ itself, so this branch must stay above the lock below. A blink gets
  // no answer.
  if (req->id == kBlinkRequest) {
    HandleBlink(req->payload);
    return;
  }
  std::lock_guard lock(mutex_);
  // Discovery is answered before the fault plan is consulted, so neither short answers nor error
  // flags affect it.
  if (req->id == kDiscoveryRequest) {
    DiscoveryAnswer(out);
    return;
  }
  // One byte short: the first answer frame loses the last byte of its body.
  cutNext_ = faults_.shortAnswers.count(req->id) != 0;
  Answer(*req, out);
  cutNext_ = false;
}

void DeviceModel::Answer(const Request& req, std::vector<uint8_t>& out) {
  const tRelay* relay = req.relay ? &*req.relay : nullptr;
  const auto answerId = static_cast<uint16_t>(req.id | 0x8000);
  // A planned error comes before everything else: the command does not run, nothing is stored and
  // no state is created for a relayed address.
  if (const auto f = faults_.errorFlags.find(req.id); f != faults_.errorFlags.end()) {
    Emit(out, answerId, f->second, {}, relay);
    return;
  }
  DeviceState* target = StateFor(req.relay);
  if (target == nullptr) {
    Emit(out, answerId, TVLRF_OutOfMemory, {}, relay);
    return;
  }
  DeviceState& state = *target;

  if (req.id == kOpenTransponderDataChannel) {
    // Address, then radio number; the channel report follows the answer.
    wire::Cursor cur(req.payload.data(), req.payload.size());
    Bytes address, radio;
    if (!SimKind<kinds::Mac64>::Read(cur, address) || !SimKind<kinds::DW1000Number>::Read(cur, radio)) {
      Emit(out, answerId, TVLRF_ParameterError, {}, relay);
      return;
    }
    Emit(out, answerId, TVLRF_NoError, radio, relay);
    // Any radio number other than DWN_DW1000A is treated as the second radio.
    const tMAC64& own = radio[0] == DWN_DW1000A ? state.Identity().dw1000A : state.Identity().dw1000B;
    // The report holds the transponder's address from the request, followed by the address of the
    // chosen radio.
    Bytes report = address;
    report.insert(report.end(), own.rgubMAC64().begin(), own.rgubMAC64().end());
    Emit(out, kTransponderReport, TVLRF_NoError, report, relay);
    return;
  }

  const CommandRow* cmd = FindCommand(req.id);
  if (cmd == nullptr) {
    // An id no command owns: echoed as a custom command.
    Emit(out, answerId, TVLRF_NoError, Bytes(req.payload.begin(), req.payload.end()), relay);
    return;
  }
  Call call{*this, *cmd, InfoOf(*cmd), state, req, {}, {}, TVLRF_NoError, {}, &out};
  wire::Cursor cur(req.payload.data(), req.payload.size());
  for (size_t i = 0; i < cmd->requestCount; ++i) {
    Bytes v;
    // All fields are read before anything runs, so a payload that ends early changes no state.
    // Bytes left after the last field are not examined.
    if (!cmd->request[i].read(cur, v)) {
      Emit(out, answerId, TVLRF_ParameterError, {}, relay);
      return;
    }
    // This has to come before the next line, which moves v away. Joining in request order must
    // give the same bytes that Seed uses as keys.
    if (call.IsKey(cmd->request[i].name)) call.key.append(v.begin(), v.end());
    call.fields.emplace_back(cmd->request[i].name, std::move(v));
  }
  const auto& hand = HandByName();
  if (const auto h = hand.find(cmd->name); h != hand.end()) {
    h->second(call);
  } else {
    call.Generic();
  }
  Emit(out, answerId, call.flag, call.data, relay);
}

// The entry for callers that do not hold the mutex; HandleFrame already holds it and calls
// DiscoveryAnswer directly.
void DeviceModel::AppendDiscoveryAnswer(std::vector<uint8_t>& out) {
  std::lock_guard lock(mutex_);
  DiscoveryAnswer(out);
}

void DeviceModel::DiscoveryAnswer(std::vector<uint8_t>& out) {
  const auto get = [&](const char* group, const char* field) -> Bytes {
    const Bytes* b = local_.Get(group, "", field);
    return b ? *b : Bytes{};
  };
  Bytes data;
  for (const char* f : {"rgubIPAddress", "rgubSubnetMask", "rgubGateway"}) SimKind<kinds::Bytes4>::Write(data, get("NetworkInformation", f));
  SimKind<kinds::Bytes6>::Write(data, get("NetworkInformation", "rgubMAC"));
  SimKind<kinds::Text>::Write(data, get("NetworkInformation", "pcHostname"));
  SimKind<kinds::YesNo>::Write(data, get("NetworkInformation", "bDHCP"));
  SimKind<kinds::U32>::Write(data, get("Info", "udwFirmwareVersionHighLowSub"));
  SimKind<kinds::U32>::Write(data, get("Info", "udwFirmwareVersionBuild"));
  Emit(out, 0x8064, TVLRF_NoError, data, nullptr);
}

bool DeviceModel::HandleBlink(std::span<const uint8_t> payload) {
  // The payload is a six-byte MAC and a count byte. The length test must come first, since the
  // comparison below reads six bytes without checking; anything after the seventh is ignored.
  if (payload.size() < 7) return false;
  std::lock_guard lock(mutex_);
  const Bytes* mac = local_.Get("NetworkInformation", "", "rgubMAC");
  // The MAC is compared with the stored one, so a changed MAC counts at once. A blink meant for
  // another device returns false and leaves the counters alone.
  if (mac == nullptr || mac->size() != 6 || !std::equal(mac->begin(), mac->end(), payload.begin())) return false;
  lastBlinkCount_ = payload[6];
  ++blinks_;
  return true;
}

}  // namespace Ulmara::sim
