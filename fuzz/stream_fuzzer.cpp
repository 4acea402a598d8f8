// Device bytes through reassembler, frame check and dispatcher, with every
// handler set. Each handler reads every byte it is handed (texts to their
// zero, spans and lists to their end), so a decoder that hands out more than
// arrived shows under AddressSanitizer. Every input goes through two ports:
// one with a handler per event, and one whose block handler reads the ranging
// events of the frames that lie whole in a block itself.
//
// Input byte 0 chooses:
//   bit 0     0: the rest is a raw byte stream, fed in chunks;
//             1: the rest is wrapped in one valid frame (correct length,
//                correct CRC-32, checksum type 3) around a response id of the
//                table, so the decoders behind the frame check are reached.
//   bit 1     framed: the frame carries a relay header.
//   bit 2     allocations fail: the n-th one from here (n = bits 4-7, + 1),
//             or every one when bits 4-7 are all set.
//   bit 3     raw: cut the stream into chunks of the sizes given by its bytes.
// Framed: byte 1 picks the response id, byte 2 is the result flag, the rest
// is the answer's data. The framed body also goes once, in a buffer of its
// exact size, straight to the frame check, where the reassembler's large
// buffer would hide a read past the end.
//
// The custom mutator keeps raw streams decodable: after libFuzzer's own
// mutation it walks the stream frame by frame and makes each length field fit
// the bytes that follow and each checksum (type 3: the CRC; types 1 and 2: the
// zero bytes) match, so that mutated frames pass the frame check and reach
// the decoders behind it. One mutation in eight is left as libFuzzer made it,
// so broken frames are still fed too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "port/alloc.hpp"
#include "port/crc32.hpp"
#include "commands/memory_port.hpp"

using namespace Ulmara;

namespace {

volatile uint32_t g_sink;
void Touch(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += b[i];
  g_sink = g_sink + s;
}

// Reads what each kind of value covers.
template <class T>
void TouchValue(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    if constexpr (std::is_same_v<T, const char*>) {
      if (v != nullptr) Touch(v, std::strlen(v) + 1);
    } else if constexpr (std::is_same_v<T, Native::stBackboneNodes*>) {
      for (auto* n = v; n != nullptr; n = n->pstNext) Touch(n, sizeof *n);
    } else if constexpr (std::is_same_v<T, const tRelay*>) {
      if (v != nullptr) Touch(v, sizeof *v);
    } else {
      // Fixed-size address copies: at most 8 bytes, all held by the dispatcher.
      static_assert(std::is_same_v<T, const uint8_t*>);
    }
  } else if constexpr (requires {
                         v.data();
                         v.size_bytes();
                       }) {
    if (v.data() != nullptr) Touch(v.data(), v.size_bytes());
  } else {
    Touch(&v, sizeof v);
  }
}

template <unsigned N>
void TouchBytes(const uint8_t* p) {
  if (p != nullptr) Touch(p, N);
}

// One handler per result slot, expanded from the command table. Fixed-size
// address copies are read at their kind's width.
template <class K, class T>
void TouchKind(const T& v) {
  if constexpr (requires { K::kSize; } && std::is_same_v<T, const uint8_t*>)
    TouchBytes<K::kSize>(v);
  else
    TouchValue(v);
}
#define FZ_OUT_PARAM(K, n) , typename ::Ulmara::wire::Wire<::Ulmara::kinds::K>::Out n
#define FZ_TOUCH(K, n) TouchKind<::Ulmara::kinds::K>(n);
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp)                                                             \
  void Handle##Slot(tTVLResultFlag enTVLResultFlag ULMARA_FIELDS(FZ_OUT_PARAM, Rsp), void*, const tRelay* pstRelay, \
                    void*) {                                                                                        \
    TouchValue(enTVLResultFlag);                                                                                    \
    TouchValue(pstRelay);                                                                                           \
    ULMARA_FIELDS(FZ_TOUCH, Rsp)                                                                                    \
  }
#include "ulmara/commands.def"
#undef FZ_OUT_PARAM
#undef FZ_TOUCH

void HandleFoundNode(tTVLResultFlag flag, const Native::tFoundNode* node, void*, void*) {
  TouchValue(flag);
  Touch(node, sizeof *node);
  TouchValue(static_cast<const char*>(node->pcHostname));
}
void HandleCustom(uint16_t id, const uint8_t* data, uint16_t length, void*, const tRelay* relay, void*) {
  TouchValue(id);
  Touch(data, length);
  TouchValue(relay);
}
void HandleRanging(Native::tRangingData* d, void*, void*) { Touch(d, sizeof *d); }
void HandleSnifferUWB(tTVLResultFlag flag, const uint8_t* data, uint32_t length, Native::tSnifferDataUWB* d, void*,
                      void*) {
  TouchValue(flag);
  Touch(data, length);
  Touch(d, sizeof *d);
  if (d->pubIEEEFrame != nullptr) Touch(d->pubIEEEFrame, d->uwIEEEFrameLength);
  if (d->pubAdditionalData != nullptr) Touch(d->pubAdditionalData, d->udwAdditionalDataLength);
}
void HandleSnifferBB(tTVLResultFlag flag, const uint8_t* data, uint32_t length, void*, void*) {
  TouchValue(flag);
  Touch(data, length);
}
void HandlePortClosed(void*, void*) {}
// A layer that reads a block's ranging events itself: every payload it is
// handed is read to its end.
uint32_t HandleRangingBlock(const uint8_t* data, uint32_t length, void* pRTLS, void*) {
  return static_cast<CPort*>(pRTLS)->RxWholeFramesWith(data, length, [](const uint8_t* p, uint32_t n) { Touch(p, n); });
}

void InstallEveryHandler(CPort& port) {
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) port.SetResultHandler##Slot(&Handle##Slot);
#include "ulmara/commands.def"
  port.SetResultHandlerGetNetworkInformationBC(&HandleFoundNode);
  port.SetResultHandlerCustomCommand(&HandleCustom);
  port.SetEventHandlerRangingData(&HandleRanging);
  port.SetEventHandlerSnifferDataUWB(&HandleSnifferUWB);
  port.SetEventHandlerSnifferDataBB(&HandleSnifferBB);
  port.SetEventHandlerPortClosed(&HandlePortClosed);
}

// Every id the dispatcher routes, then one that only the custom path takes.
constexpr uint16_t kIds[] = {
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) static_cast<uint16_t>(RespId),
#include "ulmara/commands.def"
    0x8064, 0xD000, 0xD100, 0xD101, 0x8012,
};

// The reassembler's clock stands still: frames are never cut by the gap rule.
uint32_t StillTick() { return 0; }

int g_allocationsLeft = -1;  // < 0: none fail
bool g_failAll = false;
bool FailChosen(size_t) {
  if (g_failAll) return true;
  return g_allocationsLeft >= 0 && g_allocationsLeft-- == 0;
}

std::vector<uint8_t> Frame(const uint8_t* data, size_t size, bool relay) {
  const uint8_t id = data[0], flag = data[1];
  data += 2;
  size -= 2;
  const size_t header = relay ? 27 : 3;
  const size_t room = 65535 - header - 2 - 1 - 4;  // id, flag, CRC
  if (size > room) size = room;
  const uint16_t rsp = kIds[id % (sizeof kIds / sizeof kIds[0])];
  const size_t length = header + 2 + 1 + size + 4;
  std::vector<uint8_t> f;
  f.reserve(length);
  f.push_back(relay ? 0x13 : 0x03);
  for (int i = 0; relay && i < 24; ++i) f.push_back(static_cast<uint8_t>(0xA0 + i));
  f.push_back(static_cast<uint8_t>(length));
  f.push_back(static_cast<uint8_t>(length >> 8));
  f.push_back(static_cast<uint8_t>(rsp));
  f.push_back(static_cast<uint8_t>(rsp >> 8));
  f.push_back(flag);
  f.insert(f.end(), data, data + size);
  const uint32_t crc = Crc32Mpeg2(f.data(), f.size());
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(crc >> shift));
  return f;
}

// Makes every frame of a raw stream pass the frame check: length fields that
// fit what follows (the last frame takes the rest), checksums that match.
// Flags stay as they are. A tail too short for a frame is left alone.
void RepairFrames(uint8_t* stream, size_t size) {
  size_t at = 0;
  while (at < size) {
    uint8_t* f = stream + at;
    const size_t rest = size - at;
    const unsigned type = f[0] & 0x03;
    const size_t header = (f[0] & 0x10) ? 27 : 3;  // through the length field
    const size_t check = type == 3 ? 4 : type;
    const size_t smallest = header + 2 + check;  // id, checksum
    if (rest < smallest) return;
    size_t length = f[header - 2] | (f[header - 1] << 8);
    const size_t most = rest < 65535 ? rest : 65535;
    if (length < smallest || length > most) length = most;
    f[header - 2] = static_cast<uint8_t>(length);
    f[header - 1] = static_cast<uint8_t>(length >> 8);
    if (type == 3) {
      const uint32_t crc = Crc32Mpeg2(f, length - 4);
      for (int i = 0; i < 4; ++i) f[length - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    } else if (check != 0) {
      std::memset(f + length - check, 0, check);
    }
    at += length;
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  // Framed inputs (bit 0 of the control byte) are wrapped by the target itself.
  if (size >= 2 && (data[0] & 0x01) == 0 && seed % 8 != 0) RepairFrames(data + 1, size - 1);
  return size;
}

namespace {

/// One input through one port.
void Run(CMemoryPort* port, const uint8_t* data, size_t size) {
  port->Reassembler().Clear();  // each input starts a fresh stream

  const uint8_t control = data[0];
  ++data;
  --size;
  g_failAll = (control & 0x04) && (control >> 4) == 0x0F;
  g_allocationsLeft = (control & 0x04) && !g_failAll ? (control >> 4) : -1;
  Native::SetAllocFailHook(&FailChosen);

  if (control & 0x01) {
    if (size >= 2) {
      const std::vector<uint8_t> f = Frame(data, size, control & 0x02);
      port->Feed(f);
      // Exactly as many bytes as the frame holds, so nothing past it is readable.
      auto exact = std::make_unique<uint8_t[]>(f.size());
      std::memcpy(exact.get(), f.data(), f.size());
      port->RxFrame(exact.get(), static_cast<uint32_t>(f.size()));
    }
  } else if (control & 0x08) {
    // Chunks whose sizes are the stream's own bytes, so splits land anywhere.
    size_t i = 0;
    while (i < size) {
      const size_t chunk = 1 + data[i] % 64;
      const size_t n = chunk < size - i ? chunk : size - i;
      port->Feed(data + i, static_cast<uint32_t>(n));
      i += n;
    }
  } else {
    port->Feed(data, static_cast<uint32_t>(size));
  }

  Native::SetAllocFailHook(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static CMemoryPort* perEvent = [] {
    auto* p = new CMemoryPort(nullptr, &StillTick);
    InstallEveryHandler(*p);
    return p;
  }();
  // The same with a block handler, which takes the frames that lie whole in a block.
  static CMemoryPort* block = [] {
    auto* p = new CMemoryPort(nullptr, &StillTick);
    InstallEveryHandler(*p);
    p->SetEventHandlerRangingBlock(&HandleRangingBlock);
    return p;
  }();
  for (CMemoryPort* port : {perEvent, block}) Run(port, data, size);
  return 0;
}
