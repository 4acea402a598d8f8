// Builds one checksum-free frame from typed fields and sends it whole.
#pragma once

#include <cstdint>
#include <new>

#include "commands/wire_kinds.hpp"
#include "port/frame.hpp"

namespace Ulmara::wire {

/// One encoder argument tagged with its field kind.
template <class K>
struct Field {
  typename Wire<K>::Arg v;
};

/// Total payload bytes of the fields, or 0 with ok = false when one is refused.
template <class... K>
inline size_t PayloadSize(bool& ok, const Field<K>&... f) {
  ok = (true && ... && Wire<K>::Valid(f.v));
  return ok ? (size_t{0} + ... + Wire<K>::Size(f.v)) : 0;
}

/// Builds the frame into a buffer of its exact size and passes it to
/// sink(data, length); 255 without calling the sink when a field is refused,
/// the frame would exceed 65535 bytes or no buffer can be had.
template <class Sink, class... K>
inline uint8_t BuildFrame(Sink&& sink, uint16_t id, const tRelay* relay, const Field<K>&... f) {
  bool ok = false;
  const size_t payload = PayloadSize(ok, f...);
  if (!ok) return 255;
  const size_t size = frame::FrameSize(payload, relay != nullptr);
  if (size > frame::kMaxFrame) return 255;
  // Small frames are built on the stack; the rest on the heap, freed at once.
  uint8_t local[512];
  uint8_t* buf = size <= sizeof local ? local : new (std::nothrow) uint8_t[size];
  if (buf == nullptr) return 255;
  uint8_t* p = frame::PutHeader(buf, size, id, relay);
  ((p = Wire<K>::Put(p, f.v)), ...);
  (void)p;
  const uint8_t result = sink(buf, static_cast<uint32_t>(size));
  if (buf != local) delete[] buf;
  return result;
}

}  // namespace Ulmara::wire
