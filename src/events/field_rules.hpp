// Field lists for the event decoders: a message layout is written as a list
// of (record member, byte offset) pairs and read by one generic routine, so
// that each layout is data rather than code. The member's type gives the
// field's width; integers are little-endian, byte arrays are copied as they
// stand. Used on the port's receive thread only; no state, no lock.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Ulmara::Native::fields {

/// One field: the record member it fills and its offset in the message.
template <auto Member, uint32_t Offset>
struct At {};

template <class P>
struct MemberTypeOf;
template <class R, class T>
struct MemberTypeOf<T R::*> {
  using type = T;
};
template <auto Member>
using MemberType = typename MemberTypeOf<decltype(Member)>::type;

template <class T>
inline constexpr uint32_t kWidth = sizeof(T);

/// Reads an integer of sizeof(T) bytes, least significant byte first. On a
/// little-endian host this is one unaligned load.
template <class T>
inline T LoadLE(const uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof(v));
  } else {
    for (unsigned i = 0; i < sizeof(T); ++i) v = static_cast<U>(v | static_cast<U>(static_cast<U>(p[i]) << (8 * i)));
  }
  return static_cast<T>(v);
}

template <auto Member, class R>
inline void Load(R& record, const uint8_t* p) {
  using T = MemberType<Member>;
  if constexpr (std::is_array_v<T>)
    std::memcpy(record.*Member, p, sizeof(T));
  else
    record.*Member = LoadLE<T>(p);
}

/// Fills every listed field that the data holds completely; a field that
/// ends beyond `length` keeps its value.
template <class... Fields>
struct List;
template <auto... Members, uint32_t... Offsets>
struct List<At<Members, Offsets>...> {
  template <class R>
  static void Read(R& record, const uint8_t* data, uint32_t length) {
    (
        [&] {
          if (length >= Offsets && length - Offsets >= kWidth<MemberType<Members>>) Load<Members>(record, data + Offsets);
        }(),
        ...);
  }
};

/// One field of a packed body read front to back: taken when at least
/// `Needed` bytes are still unread (then it consumes its width), otherwise
/// skipped without consuming anything.
template <auto Member, uint32_t Needed = kWidth<MemberType<Member>>>
struct Try {};

template <class... Fields>
struct Sequence;
template <auto... Members, uint32_t... Needed>
struct Sequence<Try<Members, Needed>...> {
  template <class R>
  static void Read(R& record, const uint8_t* data, uint32_t length) {
    uint32_t udwPosition = 0;
    (
        [&] {
          static_assert(Needed >= kWidth<MemberType<Members>>, "a field needs at least its own bytes");
          if (length - udwPosition >= Needed) {
            Load<Members>(record, data + udwPosition);
            udwPosition += kWidth<MemberType<Members>>;
          }
        }(),
        ...);
  }
};

}  // namespace Ulmara::Native::fields
