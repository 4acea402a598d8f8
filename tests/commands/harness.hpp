// The one capture harness of the tests: byte and frame builders, and a
// capturing handler for every result slot (expanded from the command table),
// the discovery and custom answers and the three events. Every handler finds
// its Captured record through pTag, so the same handlers serve a port (whose
// tag is the record) and an event decoder called on its own.
//
// Each capturing handler renders every value it receives into text, touching
// every byte a pointer or span covers, so a decoder that hands out more than
// arrived shows under AddressSanitizer as well as in the text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "port/alloc.hpp"
#include "commands/memory_port.hpp"
#include "events/event_decoders.hpp"

namespace ulmara_test {

using namespace Ulmara;
using Bytes = std::vector<uint8_t>;

// ---- bytes and hex ------------------------------------------------------

/// "00 05 00 01 00" (spaces optional) to bytes.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n, const char* sep = "") {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) s += sep;
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size(), " "); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
/// v in n bytes, least significant first.
inline Bytes Le(uint64_t v, unsigned n) {
  Bytes out(n);
  for (unsigned i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}
/// n counting bytes from first on.
inline Bytes Filler(size_t n, uint8_t first = 0x40) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

inline tMAC64 Mac(uint8_t first) {
  tMAC64 m;
  for (uint8_t i = 0; i < 8; ++i) m.rgubMAC64()[i] = static_cast<uint8_t>(first + i);
  return m;
}

/// Source 0xA0.., relay 0xB0.., destination 0xC0...
inline tRelay TestRelay() {
  tRelay r;
  r.stSourceAddress = Mac(0xA0);
  r.stRelayAddress = Mac(0xB0);
  r.stDestinationAddress = Mac(0xC0);
  return r;
}

/// The relayed form of a direct checksum-free frame: flags 0x10, the relay
/// header (destination, relay, source), the length grown by 24.
inline std::vector<uint8_t> Relayed(const std::vector<uint8_t>& direct, const tRelay& r) {
  std::vector<uint8_t> out{0x10};
  for (const tMAC64* m : {&r.stDestinationAddress, &r.stRelayAddress, &r.stSourceAddress})
    out.insert(out.end(), m->rgubMAC64().begin(), m->rgubMAC64().end());
  const unsigned length = static_cast<unsigned>(direct.size() + 24);
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.insert(out.end(), direct.begin() + 3, direct.end());
  return out;
}

/// A checksum-free answer frame: id, flag, data; relayed when r is given.
inline std::vector<uint8_t> Answer(uint16_t id, uint8_t flag, const std::vector<uint8_t>& data,
                                   const tRelay* r = nullptr) {
  const unsigned length = static_cast<unsigned>(6 + data.size());
  std::vector<uint8_t> f{0x00,
                         static_cast<uint8_t>(length),
                         static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(id),
                         static_cast<uint8_t>(id >> 8),
                         flag};
  f.insert(f.end(), data.begin(), data.end());
  return r != nullptr ? Relayed(f, *r) : f;
}

// ---- rendering of handler values, by field kind ---------------------------

inline std::string Fixed(unsigned v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", digits, v);
  return b;
}
inline std::string Render(std::type_identity<kinds::U8>, uint8_t v) { return Fixed(v, 2); }
inline std::string Render(std::type_identity<kinds::YesNo>, uint8_t v) { return Fixed(v, 2); }
inline std::string Render(std::type_identity<kinds::U16>, uint16_t v) { return Fixed(v, 4); }
inline std::string Render(std::type_identity<kinds::U32>, uint32_t v) { return Fixed(v, 8); }
inline std::string Render(std::type_identity<kinds::I8>, int8_t v) { return std::to_string(v); }
inline std::string Render(std::type_identity<kinds::I16>, int16_t v) { return std::to_string(v); }
template <class E>
std::string Render(std::type_identity<kinds::Enum8<E>>, E v) {
  return Fixed(static_cast<uint8_t>(v), 2);
}
inline std::string Render(std::type_identity<kinds::ChannelMode>, uint8_t v) { return Fixed(v, 2); }
template <unsigned N>
std::string Render(std::type_identity<kinds::Bytes<N>>, const uint8_t* p) {
  return p == nullptr ? "null" : ToHex(p, N);
}
inline std::string Render(std::type_identity<kinds::Text>, const char* p) {
  return p == nullptr ? "null" : "'" + std::string(p) + "'";
}
inline std::string Render(std::type_identity<kinds::Data>, std::span<const uint8_t> d) {
  return d.data() == nullptr ? (d.empty() ? "null" : "null+size") : "[" + ToHex(d.data(), d.size()) + "]";
}
inline std::string Render(std::type_identity<kinds::Words>, std::span<const uint16_t> d) {
  if (d.data() == nullptr) return d.empty() ? "null" : "null+size";
  std::string s = "[";
  for (size_t i = 0; i < d.size(); ++i) s += (i != 0 ? "," : "") + Fixed(d[i], 4);
  return s + "]";
}
inline std::string Render(std::type_identity<kinds::Mac64Table>, std::span<const tMAC64> d) {
  if (d.data() == nullptr) return d.empty() ? "null" : "null+size";
  std::string s = "[";
  for (size_t i = 0; i < d.size(); ++i) s += (i != 0 ? "," : "") + ToHex(d[i].rgubMAC64().data(), 8);
  return s + "]";
}
inline std::string Render(std::type_identity<kinds::NodeList>, Native::stBackboneNodes* p) {
  if (p == nullptr) return "null";
  std::string s = "[";
  for (bool first = true; p != nullptr; p = p->pstNext, first = false)
    s += (first ? "" : ",") + ToHex(p->stMAC64.rgubMAC64().data(), 8) + "/" +
         Fixed(static_cast<uint8_t>(p->enBackboneNodeState), 2);
  return s + "]";
}
inline std::string Render(std::type_identity<kinds::Transponder>, const tRelay* r) {
  if (r == nullptr) return "null";
  return "d" + ToHex(r->stDestinationAddress.rgubMAC64().data(), 8) + " r" +
         ToHex(r->stRelayAddress.rgubMAC64().data(), 8) + " s" + ToHex(r->stSourceAddress.rgubMAC64().data(), 8);
}

// ---- what the last handler call received ------------------------------------

struct Captured {
  int calls = 0;
  std::string slot;  // which handler ran
  int flag = -1;
  std::string values;  // rendered values, separated by single spaces
  void* rtls = nullptr;
  void* tag = nullptr;
  std::optional<tRelay> relay;
  /// Where each text or data value lay (null when none was handed over), in
  /// handler order: whether a decoder points into the frame or copied.
  struct Where {
    const void* pointer;
    size_t length;
  };
  std::vector<Where> where;
  Native::tRangingData ranging{};     // the last ranging event's record
  Native::tSnifferDataUWB sniffer{};  // the last UWB sniffer event's record
};

inline Captured& Begin(const char* slot, int flag, void* rtls, const tRelay* relay, void* tag) {
  Captured& c = *static_cast<Captured*>(tag);
  const int calls = c.calls;
  c = Captured{};
  c.calls = calls + 1;
  c.slot = slot;
  c.flag = flag;
  c.rtls = rtls;
  c.tag = tag;
  c.relay = relay != nullptr ? std::optional<tRelay>(*relay) : std::nullopt;
  return c;
}
inline void Add(Captured& c, const std::string& v) {
  if (!c.values.empty()) c.values += ' ';
  c.values += v;
}
// Values of other kinds lie nowhere. (Exact types only: a char* would pick this one.)
template <class K, class V>
void Locate(Captured&, std::type_identity<K>, const V&) {}
inline void Locate(Captured& c, std::type_identity<kinds::Text>, const char* p) {
  c.where.push_back({p, p != nullptr ? std::strlen(p) : 0});
}
inline void Locate(Captured& c, std::type_identity<kinds::Data>, std::span<const uint8_t> d) {
  c.where.push_back({d.data(), d.size()});
}

// One capturing handler per result slot, and a function that installs them all.
#define UT_OUT_PARAM(K, n) , typename ::Ulmara::wire::Wire<::Ulmara::kinds::K>::Out n
#define UT_RENDER(K, n)                                   \
  Add(c, Render(std::type_identity<::Ulmara::kinds::K>{}, n)); \
  Locate(c, std::type_identity<::Ulmara::kinds::K>{}, n);
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)                                                   \
  inline void Capture##Slot(tTVLResultFlag enTVLResultFlag ULMARA_FIELDS(UT_OUT_PARAM, Rsp), void* pRTLS, \
                            const tRelay* pstRelay, void* pTag) {                                         \
    [[maybe_unused]] Captured& c = Begin(#Slot, enTVLResultFlag, pRTLS, pstRelay, pTag);                  \
    ULMARA_FIELDS(UT_RENDER, Rsp)                                                                         \
  }
#include "ulmara/commands.def"
#undef UT_OUT_PARAM
#undef UT_RENDER

inline void CaptureFoundNode(tTVLResultFlag flag, const Native::tFoundNode* node, void* rtls, void* tag) {
  Captured& c = Begin("GetNetworkInformationBC", flag, rtls, nullptr, tag);
  Add(c, ToHex(node->rgubIPAddress, 4));
  Add(c, ToHex(node->rgubSubnetMask, 4));
  Add(c, ToHex(node->rgubGateway, 4));
  Add(c, ToHex(node->rgubMACAddress, 6));
  Add(c, Render(std::type_identity<kinds::Text>{}, node->pcHostname));
  Locate(c, std::type_identity<kinds::Text>{}, static_cast<const char*>(node->pcHostname));
  Add(c, Fixed(node->bDHCP, 2));
  Add(c, Fixed(node->udwFirmwareVersionHighLowSub, 8));
  Add(c, Fixed(node->udwFirmwareVersionBuild, 8));
  Add(c, std::to_string(node->enConnectable));
}

inline void CaptureCustom(uint16_t id, const uint8_t* data, uint16_t length, void* rtls, const tRelay* relay,
                          void* tag) {
  Captured& c = Begin("CustomCommand", TVLRF_NoError, rtls, relay, tag);
  Add(c, Fixed(id, 4));
  Add(c, "[" + ToHex(data, length) + "]");
  c.where.push_back({data, length});
}

// The events: the record is kept whole, the bytes handed over rendered.
inline void CaptureRanging(Native::tRangingData* record, void* rtls, void* tag) {
  Begin("RangingData", TVLRF_NoError, rtls, nullptr, tag).ranging = *record;
}
inline void CaptureSnifferUWB(tTVLResultFlag flag, const uint8_t* data, uint32_t length,
                              Native::tSnifferDataUWB* record, void* rtls, void* tag) {
  Captured& c = Begin("SnifferDataUWB", flag, rtls, nullptr, tag);
  Add(c, "[" + ToHex(data, length) + "]");
  c.where.push_back({data, length});
  c.sniffer = *record;
}
inline void CaptureSnifferBB(tTVLResultFlag flag, const uint8_t* data, uint32_t length, void* rtls, void* tag) {
  Captured& c = Begin("SnifferDataBB", flag, rtls, nullptr, tag);
  Add(c, "[" + ToHex(data, length) + "]");
  c.where.push_back({data, length});
}

inline void InstallEveryResultHandler(CPort& port) {
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) port.SetResultHandler##Slot(&Capture##Slot);
#include "ulmara/commands.def"
  port.SetResultHandlerGetNetworkInformationBC(&CaptureFoundNode);
  port.SetResultHandlerCustomCommand(&CaptureCustom);
}
inline void InstallEveryEventHandler(CPort& port) {
  port.SetEventHandlerRangingData(&CaptureRanging);
  port.SetEventHandlerSnifferDataUWB(&CaptureSnifferUWB);
  port.SetEventHandlerSnifferDataBB(&CaptureSnifferBB);
}

// ---- allocation failure ------------------------------------------------------

/// Makes the allocation with the given 1-based number fail (0: none fail).
inline int g_failAllocation = 0;
inline int g_allocations = 0;
inline bool FailChosenAllocation(size_t) { return ++g_allocations == g_failAllocation; }

/// A port with every result handler installed whose tag is the capture; the
/// capture and the allocation hook start clean for each test.
class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() : port(&captured) {
    InstallEveryResultHandler(port);
    g_failAllocation = 0;
    g_allocations = 0;
    Native::SetAllocFailHook(&FailChosenAllocation);
  }
  ~CatalogueTest() override { Native::SetAllocFailHook(nullptr); }

  /// Counting starts afresh: the n-th allocation from now fails.
  static void FailAllocationNumber(int n) {
    g_allocations = 0;
    g_failAllocation = n;
  }
  void Feed(const std::vector<uint8_t>& bytes) { port.Feed(bytes); }
  /// Feeds one answer and expects exactly one handler call.
  void Receive(uint16_t id, uint8_t flag, const std::vector<uint8_t>& data, const tRelay* r = nullptr) {
    const int before = captured.calls;
    Feed(Answer(id, flag, data, r));
    ASSERT_EQ(captured.calls, before + 1) << "answer " << Fixed(id, 4) << " called no handler";
  }
  /// Hands a body (id, flag, data) straight to the dispatcher, from a buffer
  /// of exactly its size; a pointer into the body is a pointer into body.
  void Dispatch(const std::vector<uint8_t>& body) {
    port.DispatchFrame(body.data(), static_cast<uint32_t>(body.size()), nullptr);
  }

  Captured captured;
  CMemoryPort port;
};

}  // namespace ulmara_test
