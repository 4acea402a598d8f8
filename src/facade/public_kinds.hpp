// How each field kind of the command table crosses the facade:
//   In<K>:  Check(arg) is the argument check of a wrapper (false:
//           TVLEC_WrongParameters); Held is what the conversion keeps for the
//           duration of the call (making it may throw std::bad_alloc:
//           TVLEC_NoMemory); Native(held) is the encoder's argument.
//   Out<K>: ToPub(native value) builds the fresh public value a callback gets.
// Pure functions; run on whichever thread calls them, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/wire_kinds.hpp"
#include "port/native_records.hpp"
#include "ulmara/detail/kinds.hpp"

namespace Ulmara::facade {

template <class K>
struct In;

/// Values that pass unchanged (scalars, one-byte enumerations, variable data,
/// address tables: their public form is already the native one).
template <class K>
struct PassIn {
  using Arg = typename K::Arg;
  using Held = Arg;
  static bool Check(const Arg&) { return true; }
  static Held Hold(const Arg& a) { return a; }
  static typename wire::Wire<K>::Arg Native(const Held& h) { return h; }
};

template <> struct In<kinds::U8> : PassIn<kinds::U8> {};
template <> struct In<kinds::U16> : PassIn<kinds::U16> {};
template <> struct In<kinds::U32> : PassIn<kinds::U32> {};
template <> struct In<kinds::I8> : PassIn<kinds::I8> {};
template <> struct In<kinds::I16> : PassIn<kinds::I16> {};
template <> struct In<kinds::YesNo> : PassIn<kinds::YesNo> {};
template <class E>
struct In<kinds::Enum8<E>> : PassIn<kinds::Enum8<E>> {};
template <> struct In<kinds::Data32> : PassIn<kinds::Data32> {};

/// 32-bit in the public API; the device gets the low 8 bits.
template <>
struct In<kinds::ChannelMode> : PassIn<kinds::ChannelMode> {
  static uint8_t Native(const Held& h) { return static_cast<uint8_t>(static_cast<uint32_t>(h)); }
};

/// Present and exactly N bytes.
template <unsigned N>
struct In<kinds::Bytes<N>> : PassIn<kinds::Bytes<N>> {
  using Held = std::span<const uint8_t>;
  static bool Check(const Held& a) { return a.size() == N; }
  static const uint8_t* Native(const Held& h) { return h.data(); }
};

/// Present; handed over as zero-terminated 8-bit text (a copy for the call).
template <>
struct In<kinds::Text> {
  using Arg = kinds::Text::Arg;
  using Held = std::string;
  static bool Check(const Arg& a) { return a.has_value(); }
  static Held Hold(const Arg& a) { return std::string(*a); }
  static const char* Native(const Held& h) { return h.c_str(); }
};

/// At most 65535 bytes (its count is 16-bit on the wire).
template <>
struct In<kinds::Data16> : PassIn<kinds::Data16> {
  static bool Check(const Arg& a) { return a.size() <= kinds::Data16::kMax; }
};

/// Present; a tMAC64 is its own native 8-byte form.
template <>
struct In<kinds::Mac64> : PassIn<kinds::Mac64> {
  static bool Check(const Arg& a) { return a != nullptr; }
};

/// At most 255 entries (the count is 8-bit); the entries go out as they lie.
template <>
struct In<kinds::Mac64Table> : PassIn<kinds::Mac64Table> {
  static bool Check(const Arg& a) { return a.size() <= kinds::Mac64Table::kMax; }
};

/// The answer's relay triple, or the transponder report: a fresh copy.
inline std::optional<tRelay> ToPublicRelay(const tRelay* pstRelay) {
  if (pstRelay == nullptr) return std::nullopt;
  return *pstRelay;
}

template <class K>
struct Out {
  static typename K::Pub ToPub(typename wire::Wire<K>::Out v) { return static_cast<typename K::Pub>(v); }
};

/// A new array of N bytes, all zero when the native pointer is absent.
template <unsigned N>
struct Out<kinds::Bytes<N>> {
  static std::vector<uint8_t> ToPub(const uint8_t* p) {
    std::vector<uint8_t> v(N);
    if (p != nullptr) std::copy(p, p + N, v.begin());
    return v;
  }
};

template <>
struct Out<kinds::Text> {
  static std::string ToPub(const char* p) { return p != nullptr ? std::string(p) : std::string(); }
};

template <>
struct Out<kinds::Data> {
  static std::vector<uint8_t> ToPub(std::span<const uint8_t> d) {
    return d.data() != nullptr ? std::vector<uint8_t>(d.begin(), d.end()) : std::vector<uint8_t>();
  }
};

template <>
struct Out<kinds::Words> {
  static std::vector<uint16_t> ToPub(std::span<const uint16_t> d) {
    return d.data() != nullptr ? std::vector<uint16_t>(d.begin(), d.end()) : std::vector<uint16_t>();
  }
};

template <>
struct Out<kinds::Mac64Table> {
  static std::vector<tMAC64> ToPub(std::span<const tMAC64> d) {
    return d.data() != nullptr ? std::vector<tMAC64>(d.begin(), d.end()) : std::vector<tMAC64>();
  }
};

/// One entry per node, in list order; no list gives an empty array.
template <>
struct Out<kinds::NodeList> {
  static std::vector<tBackboneNodes> ToPub(const Native::stBackboneNodes* list) {
    size_t count = 0;
    for (const Native::stBackboneNodes* n = list; n != nullptr; n = n->pstNext) ++count;
    std::vector<tBackboneNodes> v;
    v.reserve(count);
    for (const Native::stBackboneNodes* n = list; n != nullptr; n = n->pstNext)
      v.push_back(tBackboneNodes{n->stMAC64, n->enBackboneNodeState});
    return v;
  }
};

template <>
struct Out<kinds::Transponder> {
  static std::optional<tRelay> ToPub(const tRelay* p) { return ToPublicRelay(p); }
};

}  // namespace Ulmara::facade
