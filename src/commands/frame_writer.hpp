// Builds one checksum-free frame from typed fields and sends it whole.
#pragma once

#include <cstdint>
#include <new>

#include "commands/wire_kinds.hpp"
#include "port/frame.hpp"

namespace Ulmara::wire {

/// How an encoder ended: the frame went out whole; an argument was refused;
/// the frame would exceed 65535 bytes; no buffer could be had; the transport
/// did not take the frame. Only Sent wrote anything.
enum class tSendResult : uint8_t { Sent, Refused, TooLong, NoMemory, NotSent };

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
/// sink(data, length), which answers 0 when it took the frame; the sink is not
/// called when a field is refused, the frame would exceed 65535 bytes or no
/// buffer can be had.
template <class Sink, class... K>
inline tSendResult BuildFrame(Sink&& sink, uint16_t id, const tRelay* relay, const Field<K>&... f) {
  bool ok = false;
  const size_t payload = PayloadSize(ok, f...);
  if (!ok) return tSendResult::Refused;
  const size_t size = frame::FrameSize(payload, relay != nullptr);
  if (size > frame::kMaxFrame) return tSendResult::TooLong;
  // Small frames are built on the stack; the rest on the heap, freed at once.
  uint8_t local[512];
  uint8_t* buf = size <= sizeof local ? local : new (std::nothrow) uint8_t[size];
  if (buf == nullptr) return tSendResult::NoMemory;
  uint8_t* p = frame::PutHeader(buf, size, id, relay);
  ((p = Wire<K>::Put(p, f.v)), ...);
  (void)p;
  const uint8_t written = sink(buf, static_cast<uint32_t>(size));
  if (buf != local) delete[] buf;
  return written == 0 ? tSendResult::Sent : tSendResult::NotSent;
}

}  // namespace Ulmara::wire
