// Records every handler call of a port so that a test can look at what the
// dispatcher delivered. Handlers are plain function pointers, so the record
// is one global list, cleared by the fixture before each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/memory_port.hpp"

namespace Ulmara::test {

inline int g_tagObject = 0;
/// The tag every test port carries; handlers must hand it back as pTag.
inline void* const kTag = &g_tagObject;

struct Call {
  std::string handler{};
  int flag = -1;                              // result flag, -1 when the handler has none
  uint16_t id = 0;                            // custom-command id
  std::vector<uint8_t> data{};                  // bytes handed over by pointer and length
  const void* dataPointer = nullptr;          // where they were
  std::vector<std::vector<uint8_t>> arrays{};   // fixed-size address copies, in handler order
  std::vector<uint64_t> values{};               // numbers, in handler order
  std::optional<std::string> text{};            // nullopt: null text pointer
  const void* textPointer = nullptr;
  std::optional<tRelay> relay{};                // nullopt: null pstRelay
  void* rtls = nullptr;
  void* tag = nullptr;
};

inline std::vector<Call> g_calls;

inline std::optional<tRelay> Copy(const tRelay* r) { return r != nullptr ? std::optional<tRelay>(*r) : std::nullopt; }
inline std::optional<std::string> Text(const char* s) { return s != nullptr ? std::optional<std::string>(s) : std::nullopt; }
inline std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return p != nullptr ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{}; }

inline void OnCustom(uint16_t id, const uint8_t* data, uint16_t length, void* rtls, const tRelay* relay, void* tag) {
  Call c{.handler = "Custom", .id = id, .data = Bytes(data, length), .dataPointer = data};
  c.relay = Copy(relay);
  c.rtls = rtls;
  c.tag = tag;
  g_calls.push_back(c);
}

inline void OnGetTime(tTVLResultFlag flag, uint32_t time, void* rtls, const tRelay* relay, void* tag) {
  g_calls.push_back({.handler = "GetTime", .flag = flag, .values = {time}, .relay = Copy(relay), .rtls = rtls, .tag = tag});
}

inline void OnSetTime(tTVLResultFlag flag, void* rtls, const tRelay* relay, void* tag) {
  g_calls.push_back({.handler = "SetTime", .flag = flag, .relay = Copy(relay), .rtls = rtls, .tag = tag});
}

inline void OnGetInfo(tTVLResultFlag flag, uint32_t version, uint32_t build, void* rtls, const tRelay* relay,
                      void* tag) {
  g_calls.push_back(
      {.handler = "GetInfo", .flag = flag, .values = {version, build}, .relay = Copy(relay), .rtls = rtls, .tag = tag});
}

inline void OnGetSNTPServer(tTVLResultFlag flag, const uint8_t* server, void* rtls, const tRelay* relay, void* tag) {
  g_calls.push_back({.handler = "GetSNTPServer",
                     .flag = flag,
                     .arrays = {Bytes(server, 4)},
                     .relay = Copy(relay),
                     .rtls = rtls,
                     .tag = tag});
}

inline void OnGetDW1000AMAC(tTVLResultFlag flag, const uint8_t* mac, void* rtls, const tRelay* relay, void* tag) {
  g_calls.push_back(
      {.handler = "GetDW1000AMAC", .flag = flag, .arrays = {Bytes(mac, 8)}, .relay = Copy(relay), .rtls = rtls, .tag = tag});
}

inline void OnDW1000StartTx(tTVLResultFlag flag, tDW1000Number radio, void* rtls, const tRelay* relay, void* tag) {
  g_calls.push_back(
      {.handler = "DW1000StartTx", .flag = flag, .values = {radio}, .relay = Copy(relay), .rtls = rtls, .tag = tag});
}

inline void OnGetNetworkInformation(tTVLResultFlag flag, const uint8_t* ip, const uint8_t* mask, const uint8_t* gateway,
                                    const uint8_t* mac, const char* host, uint8_t dhcp, uint32_t keepAlive, void* rtls,
                                    const tRelay* relay, void* tag) {
  Call c{.handler = "GetNetworkInformation", .flag = flag};
  c.arrays = {Bytes(ip, 4), Bytes(mask, 4), Bytes(gateway, 4), Bytes(mac, 6)};
  c.values = {dhcp, keepAlive};
  c.text = Text(host);
  c.textPointer = host;
  c.relay = Copy(relay);
  c.rtls = rtls;
  c.tag = tag;
  g_calls.push_back(c);
}

inline void OnFoundNode(tTVLResultFlag flag, const Native::tFoundNode* node, void* rtls, void* tag) {
  Call c{.handler = "FoundNode", .flag = flag};
  c.arrays = {Bytes(node->rgubIPAddress, 4), Bytes(node->rgubSubnetMask, 4), Bytes(node->rgubGateway, 4),
              Bytes(node->rgubMACAddress, 6)};
  c.values = {node->bDHCP, node->udwFirmwareVersionHighLowSub, node->udwFirmwareVersionBuild,
              static_cast<uint64_t>(node->enConnectable)};
  c.text = Text(node->pcHostname);
  c.textPointer = node->pcHostname;
  c.rtls = rtls;
  c.tag = tag;
  g_calls.push_back(c);
}

inline void OnSerialNumber(tTVLResultFlag flag, const char* text, void* rtls, const tRelay* relay, void* tag) {
  g_calls.push_back({.handler = "GetSerialNumber",
                     .flag = flag,
                     .text = Text(text),
                     .textPointer = text,
                     .relay = Copy(relay),
                     .rtls = rtls,
                     .tag = tag});
}

inline void OnTypeNumber(tTVLResultFlag flag, const char* text, void* rtls, const tRelay* relay, void* tag) {
  g_calls.push_back({.handler = "GetTypeNumber",
                     .flag = flag,
                     .text = Text(text),
                     .textPointer = text,
                     .relay = Copy(relay),
                     .rtls = rtls,
                     .tag = tag});
}

inline void OnSnifferDataBB(tTVLResultFlag flag, const uint8_t* data, uint32_t length, void* rtls, void* tag) {
  g_calls.push_back({.handler = "SnifferDataBB",
                     .flag = flag,
                     .data = Bytes(data, length),
                     .dataPointer = data,
                     .rtls = rtls,
                     .tag = tag});
}

/// A port with the test tag and no handlers; calls are cleared per test.
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  void TearDown() override { g_calls.clear(); }

  /// Checks the frame whole through RxFrame, from a buffer of exactly its size
  /// (so that the sanitizer sees any read past it).
  void Check(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> exact(frame);
    port.RxFrame(exact.data(), static_cast<uint32_t>(exact.size()));
  }
  /// Hands a body (id, flag, data) straight to the dispatcher.
  void Dispatch(const std::vector<uint8_t>& body, const tRelay* relay = nullptr) {
    std::vector<uint8_t> exact(body);
    port.DispatchFrame(exact.data(), static_cast<uint32_t>(exact.size()), relay);
  }

  CMemoryPort port{kTag};
};

/// Three distinct addresses: source 11..18, relay 21..28, destination 31..38.
inline tRelay SampleRelay() {
  tRelay r;
  for (uint8_t i = 0; i < 8; ++i) {
    r.stSourceAddress.rgubMAC64()[i] = static_cast<uint8_t>(0x11 + i);
    r.stRelayAddress.rgubMAC64()[i] = static_cast<uint8_t>(0x21 + i);
    r.stDestinationAddress.rgubMAC64()[i] = static_cast<uint8_t>(0x31 + i);
  }
  return r;
}

}  // namespace Ulmara::test
