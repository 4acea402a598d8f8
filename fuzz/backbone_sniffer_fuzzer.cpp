// Backbone sniffer events (id 0xD101) through the frame check and the
// dispatcher, in every checksum type, with and without relay header, once in
// a buffer of the frame's exact size and once as a stream cut in two. The
// handler must run exactly once per frame whose body holds the flag byte, with
// that flag and a pointer to exactly the sniffed bytes, never past the frame.
//
// Input byte 0: bits 0-1 checksum type, bit 2 relay header, bits 3-7 with
// byte 1 where the stream is cut. The rest is the event payload: result flag,
// then the sniffed data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "port/crc32.hpp"
#include "commands/memory_port.hpp"

using namespace Ulmara;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Expected {
  const uint8_t* payload;  // flag, then the sniffed bytes
  size_t size;
  const uint8_t* frameBegin;  // the buffer the frame check sees, when known
  const uint8_t* frameEnd;
  int calls;
};
Expected g_expected;

void Handler(tTVLResultFlag flag, const uint8_t* data, uint32_t length, void* pRTLS, void* /*pTag*/) {
  ++g_expected.calls;
  Check(pRTLS != nullptr);
  Check(g_expected.size >= 1);
  Check(flag == static_cast<tTVLResultFlag>(g_expected.payload[0]));
  Check(length == g_expected.size - 1);
  if (g_expected.frameBegin != nullptr) {
    Check(data >= g_expected.frameBegin && data + length <= g_expected.frameEnd);
  }
  Check(length == 0 || std::memcmp(data, g_expected.payload + 1, length) == 0);
}

uint32_t StillTick() { return 0; }

std::vector<uint8_t> Build(unsigned type, bool relay, const uint8_t* payload, size_t size) {
  const size_t header = relay ? 27 : 3;
  const size_t check = type == 3 ? 4 : type;  // checksum bytes of types 0-3
  const size_t room = 65535 - header - 2 - check;
  if (size > room) size = room;
  const size_t length = header + 2 + size + check;
  std::vector<uint8_t> f;
  f.reserve(length);
  f.push_back(static_cast<uint8_t>(type | (relay ? 0x10 : 0x00)));
  for (int i = 0; relay && i < 24; ++i) f.push_back(static_cast<uint8_t>(i));
  f.push_back(static_cast<uint8_t>(length));
  f.push_back(static_cast<uint8_t>(length >> 8));
  f.push_back(0x01);
  f.push_back(0xD1);
  f.insert(f.end(), payload, payload + size);
  if (type == 3) {
    const uint32_t crc = Crc32Mpeg2(f.data(), f.size());
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(crc >> shift));
  } else {
    f.insert(f.end(), check, 0x00);
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static CMemoryPort* port = [] {
    auto* p = new CMemoryPort(nullptr, &StillTick);
    p->SetEventHandlerSnifferDataBB(&Handler);
    return p;
  }();
  const unsigned type = data[0] & 0x03;
  const bool relay = (data[0] & 0x04) != 0;
  const size_t cutSeed = (static_cast<size_t>(data[0] >> 3) << 8) | data[1];
  data += 2;
  size -= 2;

  const std::vector<uint8_t> frame = Build(type, relay, data, size);
  const size_t header = relay ? 27 : 3;
  const size_t payloadSize = frame.size() - header - 2 - (type == 3 ? 4 : type);
  const int wanted = payloadSize >= 1 ? 1 : 0;

  auto exact = std::make_unique<uint8_t[]>(frame.size());
  std::memcpy(exact.get(), frame.data(), frame.size());
  g_expected = {data, payloadSize, exact.get(), exact.get() + frame.size(), 0};
  port->RxFrame(exact.get(), static_cast<uint32_t>(frame.size()));
  Check(g_expected.calls == wanted);

  port->Reassembler().Clear();
  const size_t cut = cutSeed % (frame.size() + 1);
  g_expected = {data, payloadSize, nullptr, nullptr, 0};
  port->Feed(frame.data(), static_cast<uint32_t>(cut));
  Check(g_expected.calls == 0 || cut == frame.size());
  port->Feed(frame.data() + cut, static_cast<uint32_t>(frame.size() - cut));
  Check(g_expected.calls == wanted);
  return 0;
}
