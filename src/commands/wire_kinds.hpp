// Wire encoding of each field kind of the command table.
//   Arg   native parameter type of an encoder; Size(v) bytes it takes on the
//         wire; Put(p, v) writes them; Valid(v) false refuses the frame.
//   Value storage while a common-rule answer is decoded; Default() the value
//         kept when nothing is decoded; kSize its wire size; Get(cursor).
//   Out   what the native result handler receives; Pass(value).
// Kinds received only by hand-written decoders have just Out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "commands/cursor.hpp"
#include "port/native_records.hpp"
#include "ulmara/detail/kinds.hpp"

namespace Ulmara::wire {

// Translates between native values and wire bytes, with one specialization for each field kind.
// The primary template stays undefined, so a kind without a specialization fails at compile time.
// When sending, the frame writer checks Valid on the fields, adds up Size to get the buffer, then
// chains Put, each call returning where the next field starts; Size must therefore equal the
// distance Put advances. When receiving, Get draws a Value from the cursor and Pass turns it into
// what the handler takes.
template <class K>
struct Wire;

// T must be an integer of 1, 2 or 4 bytes, because Get reads four bytes for anything wider than
// two.
template <class T>
struct ScalarWire {
  using Arg = T;
  using Value = T;
  using Out = T;
  static constexpr size_t kSize = sizeof(T);
  static constexpr bool Valid(Arg) { return true; }
  static constexpr size_t Size(Arg) { return kSize; }
  static uint8_t* Put(uint8_t* p, Arg v) {
    // Going through the unsigned type keeps the bit pattern: an int16_t of -2 becomes 0xFFFE and
    // is written as FE, FF.
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < kSize; ++i) *p++ = static_cast<uint8_t>(u >> (8 * i));
    return p;
  }
  static constexpr Value Default() { return T{}; }
  static Value Get(Cursor& c) {
    // The cast brings the sign back, so byte 0xFF read as int8_t gives -1. Past the end of the
    // data the cursor yields 0.
    if constexpr (kSize == 1) return static_cast<T>(c.U8());
    else if constexpr (kSize == 2) return static_cast<T>(c.U16());
    else return static_cast<T>(c.U32());
  }
  static Out Pass(const Value& v) { return v; }
};

template <> struct Wire<kinds::U8> : ScalarWire<uint8_t> {};
template <> struct Wire<kinds::U16> : ScalarWire<uint16_t> {};
template <> struct Wire<kinds::U32> : ScalarWire<uint32_t> {};
template <> struct Wire<kinds::I8> : ScalarWire<int8_t> {};
template <> struct Wire<kinds::I16> : ScalarWire<int16_t> {};

// Put and Get hide those of the base, while size, validity and the default of 0 are inherited. Any
// nonzero value is normalized to 0xFF in both directions, so an argument of 1 is sent as 0xFF.
template <>
struct Wire<kinds::YesNo> : ScalarWire<uint8_t> {
  static uint8_t* Put(uint8_t* p, Arg v) {
    *p = v != 0 ? 0xFF : 0x00;
    return p + 1;
  }
  static Value Get(Cursor& c) { return c.U8() != 0 ? 0xFF : 0x00; }
};

/// One-byte enumerations: their default in an answer is 0xFF.
template <class E, class Native = E>
struct Enum8Wire {
  using Arg = Native;
  using Value = Native;
  using Out = Native;
  static constexpr size_t kSize = 1;
  static constexpr bool Valid(Arg) { return true; }
  static constexpr size_t Size(Arg) { return 1; }
  static uint8_t* Put(uint8_t* p, Arg v) {
    *p = static_cast<uint8_t>(v);
    return p + 1;
  }
  static constexpr Value Default() { return static_cast<Native>(0xFF); }
  // A cursor that has run out gives 0 here, not the 0xFF of Default(), so the two cases differ.
  static Value Get(Cursor& c) { return static_cast<Native>(c.U8()); }
  static Out Pass(const Value& v) { return v; }
};
template <class E>
struct Wire<kinds::Enum8<E>> : Enum8Wire<E> {};
/// The native channel mode is 8 bits wide.
template <>
struct Wire<kinds::ChannelMode> : Enum8Wire<tChannelMode, uint8_t> {};

template <unsigned N>
struct Wire<kinds::Bytes<N>> {
  using Arg = const uint8_t*;
  using Value = std::array<uint8_t, N>;
  using Out = const uint8_t*;
  static constexpr size_t kSize = N;
  // Put copies N bytes unconditionally, so null is refused here; the caller must supply at least N
  // readable bytes.
  static constexpr bool Valid(Arg v) { return v != nullptr; }
  static constexpr size_t Size(Arg) { return N; }
  static uint8_t* Put(uint8_t* p, Arg v) {
    std::memcpy(p, v, N);
    return p + N;
  }
  static constexpr Value Default() { return Value{}; }
  static Value Get(Cursor& c) {
    // Zeroed first because CopyTo leaves its target untouched when fewer than N bytes remain.
    Value v{};
    c.CopyTo(v.data(), N);
    return v;
  }
  // The pointer leads into v itself, so the Value must outlive the handler call that uses it.
  static Out Pass(const Value& v) { return v.data(); }
};

template <>
struct Wire<kinds::Text> {
  using Arg = const char*;
  using Out = const char*;
  static constexpr bool Valid(Arg v) { return v != nullptr; }
  // The terminating zero is counted and sent: "abc" takes 4 bytes and an empty string 1. Null must
  // have been refused by Valid before this runs.
  static size_t Size(Arg v) { return std::strlen(v) + 1; }
  static uint8_t* Put(uint8_t* p, Arg v) {
    size_t n = std::strlen(v) + 1;
    std::memcpy(p, v, n);
    return p + n;
  }
};

// Raw bytes with no length in front.
struct DataWire {
  using Arg = std::span<const uint8_t>;
  static constexpr bool Valid(Arg) { return true; }
  static size_t Size(Arg v) { return v.size(); }
  static uint8_t* Put(uint8_t* p, Arg v) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return p + v.size();
  }
};
template <> struct Wire<kinds::Data16> : DataWire {
  static constexpr bool Valid(Arg v) { return v.size() <= kinds::Data16::kMax; }
};
// No limit of its own; BuildFrame still refuses a frame larger than kMaxFrame.
template <> struct Wire<kinds::Data32> : DataWire {};

template <> struct Wire<kinds::Data> {
  using Out = std::span<const uint8_t>;
};
template <> struct Wire<kinds::Words> {
  using Out = std::span<const uint16_t>;
};
template <> struct Wire<kinds::NodeList> {
  using Out = Native::stBackboneNodes*;
};

template <>
struct Wire<kinds::Mac64> {
  using Arg = const tMAC64*;
  // Put dereferences the pointer, so null has to be stopped here.
  static constexpr bool Valid(Arg v) { return v != nullptr; }
  static constexpr size_t Size(Arg) { return 8; }
  static uint8_t* Put(uint8_t* p, Arg v) {
    std::memcpy(p, v->rgubMAC64().data(), 8);
    return p + 8;
  }
};

template <>
struct Wire<kinds::Mac64Table> {
  using Arg = std::span<const tMAC64>;
  using Out = std::span<const tMAC64>;
  static constexpr bool Valid(Arg v) { return v.size() <= kinds::Mac64Table::kMax; }
  // No entry count is written, so three addresses take exactly 24 bytes and an empty table takes
  // none.
  static size_t Size(Arg v) { return 8 * v.size(); }
  static uint8_t* Put(uint8_t* p, Arg v) {
    for (const tMAC64& m : v) {
      std::memcpy(p, m.rgubMAC64().data(), 8);
      p += 8;
    }
    return p;
  }
};

/// The data-channel report: two addresses, destination then relay, source zero.
template <>
struct Wire<kinds::Transponder> {
  using Value = tRelay;
  using Out = const tRelay*;
  // Two addresses of 8 bytes each, matching the two copies in Get.
  static constexpr size_t kSize = 16;
  static Value Default() { return tRelay{}; }
  static Value Get(Cursor& c) {
    tRelay r;
    c.CopyTo(r.stDestinationAddress.rgubMAC64().data(), 8);
    c.CopyTo(r.stRelayAddress.rgubMAC64().data(), 8);
    return r;
  }
  // Points at the caller's Value, which must stay alive until the handler returns.
  static Out Pass(const Value& v) { return &v; }
};

}  // namespace Ulmara::wire
