// The answers that depart from the common rule, each decoded once here.
// D points at the data behind the result flag, n counts it; every read goes
// through the bounds-checked cursor, and each decoder takes its minimum
// length from its row of the command table. Buffers taken here are released
// right after the handler returns.
#include <array>
#include <cstring>
#include <new>

#include "commands/cursor.hpp"
#include "commands/cport.hpp"
#include "port/alloc.hpp"

namespace Ulmara {

namespace {

// The minimum length of every row, by slot name.
namespace rows {
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) constexpr uint32_t k##Slot = MinLen;
#define ULMARA_DISCOVERY(Name, CmdId, RespId, MinLen) constexpr uint32_t k##Name = MinLen;
#include "ulmara/commands.def"
}  // namespace rows

uint8_t YesNo(uint8_t b) { return b != 0 ? 0xFF : 0x00; }

}  // namespace

// 0x8001: addresses, then an optional host name, DHCP flag and keep-alive
// time; a short answer keeps the device's flag.
void CPort::DecodeGetNetworkInformation(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  tResultHandlerGetNetworkInformation h = slots_.GetNetworkInformation.load(std::memory_order_acquire);
  if (h == nullptr) return;
  std::array<uint8_t, 4> ip{}, mask{}, gateway{};
  std::array<uint8_t, 6> mac{};
  const char* host = nullptr;
  uint8_t dhcp = 0;
  uint32_t keepAlive = 0;
  if (flag == TVLRF_NoError && n >= rows::kGetNetworkInformation) {
    wire::Cursor c(D, n);
    c.CopyTo(ip.data(), ip.size());
    c.CopyTo(mask.data(), mask.size());
    c.CopyTo(gateway.data(), gateway.size());
    c.CopyTo(mac.data(), mac.size());
    host = c.Text();
    if (host != nullptr && c.remaining() >= 1) {
      dhcp = YesNo(c.U8());
      if (c.remaining() >= 4) keepAlive = c.U32();
    }
  }
  h(flag, ip.data(), mask.data(), gateway.data(), mac.data(), host, dhcp, keepAlive, this, pstRelay, tag_);
}

// 0x8064: the discovery answer, decoded into a zeroed found-node record with
// its own copy of the host name.
void CPort::DecodeGetNetworkInformationBC(const uint8_t* D, uint32_t n, tTVLResultFlag flag) {
  tResultHandlerGetNetworkInformationBC h = foundNode_.load(std::memory_order_acquire);
  if (h == nullptr) return;
  Native::tFoundNode node{};
  if (flag == TVLRF_NoError && n < rows::kGetNetworkInformationBC) flag = TVLRF_ParameterError;
  if (flag == TVLRF_NoError) {
    wire::Cursor c(D, n);
    c.CopyTo(node.rgubIPAddress, sizeof node.rgubIPAddress);
    c.CopyTo(node.rgubSubnetMask, sizeof node.rgubSubnetMask);
    c.CopyTo(node.rgubGateway, sizeof node.rgubGateway);
    c.CopyTo(node.rgubMACAddress, sizeof node.rgubMACAddress);
    if (const char* host = c.Text()) {
      const size_t textLength = std::strlen(host) + 1;
      node.pcHostname = static_cast<char*>(Native::Allocate(textLength));
      if (node.pcHostname != nullptr) {
        std::memcpy(node.pcHostname, host, textLength);
        if (c.remaining() >= 1) {
          node.bDHCP = YesNo(c.U8());
          if (c.remaining() >= 8) {
            node.udwFirmwareVersionHighLowSub = c.U32();
            node.udwFirmwareVersionBuild = c.U32();
            // Whatever a device sends after its build is not read: no field stands there.
          }
        }
      }
    }
  }
  h(flag, &node, this, tag_);
  Native::Release(node.pcHostname);
}

// 0x8040, 0x8041: a text pointer into the frame; the flag is never substituted.
void CPort::DecodeGetSerialNumber(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  if (auto h = slots_.GetSerialNumber.load(std::memory_order_acquire)) {
    wire::Cursor c(D, n);
    h(flag, flag == TVLRF_NoError ? c.Text() : nullptr, this, pstRelay, tag_);
  }
}
void CPort::DecodeGetTypeNumber(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  if (auto h = slots_.GetTypeNumber.load(std::memory_order_acquire)) {
    wire::Cursor c(D, n);
    h(flag, flag == TVLRF_NoError ? c.Text() : nullptr, this, pstRelay, tag_);
  }
}

// 0x801E: the common rule with the row's minimum; the poll timeout only when
// its two bytes came too.
void CPort::DecodeGetBackboneConfiguration(const uint8_t* D, uint32_t n, tTVLResultFlag flag,
                                           const tRelay* pstRelay) {
  auto h = slots_.GetBackboneConfiguration.load(std::memory_order_acquire);
  if (h == nullptr) return;
  uint8_t enabled = 0;
  uint16_t channel = 0, timeout = 0;
  if (flag == TVLRF_NoError) {
    if (n >= rows::kGetBackboneConfiguration) {
      wire::Cursor c(D, n);
      enabled = YesNo(c.U8());
      channel = c.U16();
      if (c.remaining() >= 2) timeout = c.U16();
    } else {
      flag = TVLRF_ParameterError;
    }
  }
  h(flag, enabled, channel, timeout, this, pstRelay, tag_);
}

// 0x8020: 8 bytes per entry. A length that is not a multiple of 8 keeps the
// device's flag; more entries than the 8-bit count can hold are refused as a
// parameter error rather than cut.
void CPort::DecodeGetBackboneNodeTable(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  auto h = slots_.GetBackboneNodeTable.load(std::memory_order_acquire);
  if (h == nullptr) return;
  const uint32_t count = n / 8;
  if (flag != TVLRF_NoError || n % 8 != 0 || count == 0) {
    h(flag, {}, this, pstRelay, tag_);
    return;
  }
  if (count > kinds::Mac64Table::kMax) {
    h(TVLRF_ParameterError, {}, this, pstRelay, tag_);
    return;
  }
  auto* table = static_cast<tMAC64*>(Native::Allocate(n));
  if (table == nullptr) {
    h(TVLRF_OutOfMemory, {}, this, pstRelay, tag_);
    return;
  }
  wire::Cursor c(D, n);
  c.CopyTo(reinterpret_cast<uint8_t*>(table), n);
  h(TVLRF_NoError, std::span<const tMAC64>(table, count), this, pstRelay, tag_);
  Native::Release(table);
}

// 0x8022: count, the addresses, then the states; a linked list in answer
// order. A node that cannot be had makes the whole answer an out-of-memory
// result with no list, never a partial one.
void CPort::DecodeGetBackboneNodeStates(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  auto h = slots_.GetBackboneNodeStates.load(std::memory_order_acquire);
  if (h == nullptr) return;
  if (flag != TVLRF_NoError || n < rows::kGetBackboneNodeStates) {
    h(flag, nullptr, this, pstRelay, tag_);
    return;
  }
  wire::Cursor c(D, n);
  const uint32_t count = c.U8();
  const uint8_t* addresses = c.Take(8 * count);
  const uint8_t* states = c.Take(count);
  if (!c.ok()) {
    h(TVLRF_ParameterError, nullptr, this, pstRelay, tag_);
    return;
  }
  Native::stBackboneNodes* first = nullptr;
  Native::stBackboneNodes** link = &first;
  bool outOfMemory = false;
  for (uint32_t i = 0; i < count; ++i) {
    void* mem = Native::Allocate(sizeof(Native::stBackboneNodes));
    if (mem == nullptr) {
      outOfMemory = true;
      break;
    }
    auto* node = new (mem) Native::stBackboneNodes{};
    std::memcpy(node->stMAC64.rgubMAC64().data(), addresses + 8 * i, 8);
    node->enBackboneNodeState = static_cast<tBackboneNodeState>(states[i]);
    *link = node;
    link = &node->pstNext;
  }
  if (outOfMemory)
    h(TVLRF_OutOfMemory, nullptr, this, pstRelay, tag_);
  else
    h(TVLRF_NoError, first, this, pstRelay, tag_);
  while (first != nullptr) {
    Native::stBackboneNodes* next = first->pstNext;
    Native::Release(first);
    first = next;
  }
}

// 0xA014: a pointer into the frame and its length; the flag is never substituted.
void CPort::DecodeAT86GetBeacon(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  if (auto h = slots_.AT86GetBeacon.load(std::memory_order_acquire)) {
    wire::Cursor c(D, n);
    std::span<const uint8_t> beacon;
    if (flag == TVLRF_NoError) beacon = c.Rest();
    h(flag, beacon.empty() ? std::span<const uint8_t>() : beacon, this, pstRelay, tag_);
  }
}

// 0x8033: the radio number when one came; default 0, no substitution.
void CPort::DecodeOpenTransponderDataChannelSync(const uint8_t* D, uint32_t n, tTVLResultFlag flag,
                                                 const tRelay* pstRelay) {
  if (auto h = slots_.OpenTransponderDataChannelSync.load(std::memory_order_acquire)) {
    wire::Cursor c(D, n);
    const auto radio = static_cast<tDW1000Number>(flag == TVLRF_NoError && n >= rows::kOpenTransponderDataChannelSync
                                                      ? c.U8()
                                                      : 0);
    h(flag, radio, this, pstRelay, tag_);
  }
}

namespace {
// 0xA000 and 0xA005: radio number, then the register contents or received frame.
template <class Handler>
void DecodeRadioAndData(Handler h, uint32_t minLength, const uint8_t* D, uint32_t n, tTVLResultFlag flag,
                        void* rtls, const tRelay* pstRelay, void* tag) {
  if (h == nullptr) return;
  auto radio = static_cast<tDW1000Number>(0xFF);
  std::span<const uint8_t> data;
  if (flag == TVLRF_NoError) {
    if (n < minLength) {
      flag = TVLRF_ParameterError;
    } else {
      wire::Cursor c(D, n);
      radio = static_cast<tDW1000Number>(c.U8());
      data = c.Rest();
    }
  }
  h(flag, radio, data.empty() ? std::span<const uint8_t>() : data, rtls, pstRelay, tag);
}
}  // namespace

void CPort::DecodeDW1000ReadRegister(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  DecodeRadioAndData(slots_.DW1000ReadRegister.load(std::memory_order_acquire), rows::kDW1000ReadRegister, D, n,
                     flag, this, pstRelay, tag_);
}
void CPort::DecodeDW1000StartRx(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  DecodeRadioAndData(slots_.DW1000StartRx.load(std::memory_order_acquire), rows::kDW1000StartRx, D, n, flag, this,
                     pstRelay, tag_);
}

// 0xA006: no data keeps TVLRF_NoError; the radio number alone is a parameter error.
void CPort::DecodeDW1000GetCalibrationFrequency(const uint8_t* D, uint32_t n, tTVLResultFlag flag,
                                                const tRelay* pstRelay) {
  auto h = slots_.DW1000GetCalibrationFrequency.load(std::memory_order_acquire);
  if (h == nullptr) return;
  auto radio = static_cast<tDW1000Number>(0xFF);
  uint8_t frequency = 0;
  if (flag == TVLRF_NoError && n >= 1) {
    wire::Cursor c(D, n);
    radio = static_cast<tDW1000Number>(c.U8());
    if (n >= rows::kDW1000GetCalibrationFrequency)
      frequency = c.U8();
    else
      flag = TVLRF_ParameterError;
  }
  h(flag, radio, frequency, this, pstRelay, tag_);
}

// 0xA020: 16-bit words, low byte first; odd or empty data is a parameter error.
void CPort::DecodeRFIDReadMemory(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  auto h = slots_.RFIDReadMemory.load(std::memory_order_acquire);
  if (h == nullptr) return;
  if (flag != TVLRF_NoError) {
    h(flag, {}, this, pstRelay, tag_);
    return;
  }
  if (n < rows::kRFIDReadMemory || n % 2 != 0) {
    h(TVLRF_ParameterError, {}, this, pstRelay, tag_);
    return;
  }
  const uint32_t w = n / 2;
  auto* words = static_cast<uint16_t*>(Native::Allocate(w * sizeof(uint16_t)));
  if (words == nullptr) {
    h(TVLRF_OutOfMemory, {}, this, pstRelay, tag_);
    return;
  }
  wire::Cursor c(D, n);
  for (uint32_t i = 0; i < w; ++i) words[i] = c.U16();
  h(TVLRF_NoError, std::span<const uint16_t>(words, w), this, pstRelay, tag_);
  Native::Release(words);
}

// 0xA030: always the data as it came, whatever the flag.
void CPort::DecodeNFCReadMemory(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  if (auto h = slots_.NFCReadMemory.load(std::memory_order_acquire)) {
    wire::Cursor c(D, n);
    h(flag, c.Rest(), this, pstRelay, tag_);
  }
}

}  // namespace Ulmara
