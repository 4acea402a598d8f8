// The answers that depart from the common rule, each decoded once here.
// D points at the data behind the result flag, n counts it; nothing is read
// past D + n. Buffers taken here are released right after the handler returns.
#include <array>
#include <cstring>
#include <new>

#include "commands/cursor.hpp"
#include "port/alloc.hpp"
#include "commands/cport.hpp"

namespace Ulmara {

namespace {
/// Offset of the first zero byte in D[from, n), or n when there is none.
uint32_t FindZero(const uint8_t* D, uint32_t from, uint32_t n) {
  if (from >= n) return n;
  const void* z = std::memchr(D + from, 0, n - from);
  return z != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(z) - D) : n;
}
uint8_t YesNo(uint8_t b) { return b != 0 ? 0xFF : 0x00; }

/// The text at D[0] when a zero byte ends it inside the data, else null.
const char* TextAtStart(const uint8_t* D, uint32_t n, tTVLResultFlag flag) {
  if (flag != TVLRF_NoError || n == 0 || FindZero(D, 0, n) == n) return nullptr;
  return reinterpret_cast<const char*>(D);
}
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
  if (flag == TVLRF_NoError && n >= 19) {
    std::memcpy(ip.data(), D, 4);
    std::memcpy(mask.data(), D + 4, 4);
    std::memcpy(gateway.data(), D + 8, 4);
    std::memcpy(mac.data(), D + 12, 6);
    const uint32_t zero = FindZero(D, 18, n);
    if (zero < n) {
      host = reinterpret_cast<const char*>(D + 18);
      if (zero + 1 < n) {
        dhcp = YesNo(D[zero + 1]);
        if (n - (zero + 2) >= 4) keepAlive = wire::LoadU32(D + zero + 2);
      }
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
  if (flag == TVLRF_NoError && n < 19) flag = TVLRF_ParameterError;
  if (flag == TVLRF_NoError) {
    std::memcpy(node.rgubIPAddress, D, 4);
    std::memcpy(node.rgubSubnetMask, D + 4, 4);
    std::memcpy(node.rgubGateway, D + 8, 4);
    std::memcpy(node.rgubMACAddress, D + 12, 6);
    const uint32_t zero = FindZero(D, 18, n);
    if (zero < n) {
      const uint32_t textLength = zero - 18 + 1;
      node.pcHostname = static_cast<char*>(Native::Allocate(textLength));
      if (node.pcHostname != nullptr) {
        std::memcpy(node.pcHostname, D + 18, textLength);
        if (zero + 1 < n) {
          node.bDHCP = YesNo(D[zero + 1]);
          if (n - (zero + 2) >= 8) {
            node.udwFirmwareVersionHighLowSub = wire::LoadU32(D + zero + 2);
            node.udwFirmwareVersionBuild = wire::LoadU32(D + zero + 6);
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
  if (auto h = slots_.GetSerialNumber.load(std::memory_order_acquire))
    h(flag, TextAtStart(D, n, flag), this, pstRelay, tag_);
}
void CPort::DecodeGetTypeNumber(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  if (auto h = slots_.GetTypeNumber.load(std::memory_order_acquire))
    h(flag, TextAtStart(D, n, flag), this, pstRelay, tag_);
}

// 0x801E: the common rule with minimum 3; the poll timeout only when 5 bytes came.
void CPort::DecodeGetBackboneConfiguration(const uint8_t* D, uint32_t n, tTVLResultFlag flag,
                                           const tRelay* pstRelay) {
  auto h = slots_.GetBackboneConfiguration.load(std::memory_order_acquire);
  if (h == nullptr) return;
  uint8_t enabled = 0;
  uint16_t channel = 0, timeout = 0;
  if (flag == TVLRF_NoError) {
    if (n >= 3) {
      enabled = YesNo(D[0]);
      channel = wire::LoadU16(D + 1);
      if (n >= 5) timeout = wire::LoadU16(D + 3);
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
  std::memcpy(static_cast<void*>(table), D, n);
  h(TVLRF_NoError, std::span<const tMAC64>(table, count), this, pstRelay, tag_);
  Native::Release(table);
}

// 0x8022: count, the addresses, then the states; a linked list in answer
// order. A node that cannot be had makes the whole answer an out-of-memory
// result with no list, never a partial one.
void CPort::DecodeGetBackboneNodeStates(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  auto h = slots_.GetBackboneNodeStates.load(std::memory_order_acquire);
  if (h == nullptr) return;
  if (flag != TVLRF_NoError || n == 0) {
    h(flag, nullptr, this, pstRelay, tag_);
    return;
  }
  const uint32_t c = D[0];
  if (9 * c > n - 1) {
    h(TVLRF_ParameterError, nullptr, this, pstRelay, tag_);
    return;
  }
  Native::stBackboneNodes* first = nullptr;
  Native::stBackboneNodes** link = &first;
  bool outOfMemory = false;
  for (uint32_t i = 0; i < c; ++i) {
    void* mem = Native::Allocate(sizeof(Native::stBackboneNodes));
    if (mem == nullptr) {
      outOfMemory = true;
      break;
    }
    auto* node = new (mem) Native::stBackboneNodes{};
    std::memcpy(node->stMAC64.rgubMAC64().data(), D + 1 + 8 * i, 8);
    node->enBackboneNodeState = static_cast<tBackboneNodeState>(D[1 + 8 * c + i]);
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
    std::span<const uint8_t> beacon;
    if (flag == TVLRF_NoError && n > 0) beacon = {D, n};
    h(flag, beacon, this, pstRelay, tag_);
  }
}

// 0x8033: the radio number when one came; default 0, no substitution.
void CPort::DecodeOpenTransponderDataChannelSync(const uint8_t* D, uint32_t n, tTVLResultFlag flag,
                                                 const tRelay* pstRelay) {
  if (auto h = slots_.OpenTransponderDataChannelSync.load(std::memory_order_acquire)) {
    const auto radio = static_cast<tDW1000Number>(flag == TVLRF_NoError && n >= 1 ? D[0] : 0);
    h(flag, radio, this, pstRelay, tag_);
  }
}

namespace {
// 0xA000 and 0xA005: radio number, then the register contents or received frame.
template <class Handler>
void DecodeRadioAndData(Handler h, const uint8_t* D, uint32_t n, tTVLResultFlag flag, void* rtls,
                        const tRelay* pstRelay, void* tag) {
  if (h == nullptr) return;
  auto radio = static_cast<tDW1000Number>(0xFF);
  std::span<const uint8_t> data;
  if (flag == TVLRF_NoError) {
    if (n == 0) {
      flag = TVLRF_ParameterError;
    } else {
      radio = static_cast<tDW1000Number>(D[0]);
      if (n >= 2) data = {D + 1, n - 1};
    }
  }
  h(flag, radio, data, rtls, pstRelay, tag);
}
}  // namespace

void CPort::DecodeDW1000ReadRegister(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  DecodeRadioAndData(slots_.DW1000ReadRegister.load(std::memory_order_acquire), D, n, flag, this, pstRelay, tag_);
}
void CPort::DecodeDW1000StartRx(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  DecodeRadioAndData(slots_.DW1000StartRx.load(std::memory_order_acquire), D, n, flag, this, pstRelay, tag_);
}

// 0xA006: no data keeps TVLRF_NoError; the radio number alone is a parameter error.
void CPort::DecodeDW1000GetCalibrationFrequency(const uint8_t* D, uint32_t n, tTVLResultFlag flag,
                                                const tRelay* pstRelay) {
  auto h = slots_.DW1000GetCalibrationFrequency.load(std::memory_order_acquire);
  if (h == nullptr) return;
  auto radio = static_cast<tDW1000Number>(0xFF);
  uint8_t frequency = 0;
  if (flag == TVLRF_NoError && n >= 1) {
    radio = static_cast<tDW1000Number>(D[0]);
    if (n >= 2)
      frequency = D[1];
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
  if (n == 0 || n % 2 != 0) {
    h(TVLRF_ParameterError, {}, this, pstRelay, tag_);
    return;
  }
  const uint32_t w = n / 2;
  auto* words = static_cast<uint16_t*>(Native::Allocate(w * sizeof(uint16_t)));
  if (words == nullptr) {
    h(TVLRF_OutOfMemory, {}, this, pstRelay, tag_);
    return;
  }
  for (uint32_t i = 0; i < w; ++i) words[i] = wire::LoadU16(D + 2 * i);
  h(TVLRF_NoError, std::span<const uint16_t>(words, w), this, pstRelay, tag_);
  Native::Release(words);
}

// 0xA030: always the data as it came, whatever the flag.
void CPort::DecodeNFCReadMemory(const uint8_t* D, uint32_t n, tTVLResultFlag flag, const tRelay* pstRelay) {
  if (auto h = slots_.NFCReadMemory.load(std::memory_order_acquire))
    h(flag, std::span<const uint8_t>(D, n), this, pstRelay, tag_);
}

}  // namespace Ulmara
