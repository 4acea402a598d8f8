// How the simulated device reads each field kind of a request and writes each
// field kind of an answer. A field is kept as its wire bytes: a setter stores
// what it read, the matching getter writes it back.
//   Read(cursor, out)  takes the field from the request; false when the
//                      request is too short or the value is out of range
//                      (the device answers TVLRF_ParameterError).
//   Write(out, value)  appends the field to answer data.
//   Initial()          the value a field has before anything was stored.
// Everything a client sends is untrusted: reads never pass the payload, and
// variable fields are bounded so that an answer always fits one frame.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "commands/cursor.hpp"
#include "ulmara/detail/kinds.hpp"

namespace Ulmara::sim {

using Bytes = std::vector<uint8_t>;

/// Longest text (with its zero byte) the device keeps: host name, serial and type numbers.
inline constexpr size_t kMaxText = 64;

template <class K>
struct SimKind;

template <size_t N>
struct FixedKind {
  static constexpr size_t kSize = N;
  static bool Read(wire::Cursor& c, Bytes& out) {
    const uint8_t* p = c.Take(N);
    if (p == nullptr) return false;
    out.assign(p, p + N);
    return true;
  }
  static void Write(Bytes& out, const Bytes& v) {
    const size_t k = std::min(v.size(), N);
    out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k));
    out.insert(out.end(), N - k, 0);
  }
  static Bytes Initial() { return Bytes(N, 0); }
};

template <> struct SimKind<kinds::U8> : FixedKind<1> {};
template <> struct SimKind<kinds::U16> : FixedKind<2> {};
template <> struct SimKind<kinds::U32> : FixedKind<4> {};
template <> struct SimKind<kinds::I8> : FixedKind<1> {};
template <> struct SimKind<kinds::I16> : FixedKind<2> {};
template <unsigned N> struct SimKind<kinds::Bytes<N>> : FixedKind<N> {};
template <> struct SimKind<kinds::Mac64> : FixedKind<8> {};
template <> struct SimKind<kinds::Transponder> : FixedKind<16> {};

template <>
struct SimKind<kinds::YesNo> : FixedKind<1> {
  static bool Read(wire::Cursor& c, Bytes& out) {
    if (!FixedKind<1>::Read(c, out)) return false;
    out[0] = out[0] != 0 ? 0xFF : 0x00;
    return true;
  }
  static void Write(Bytes& out, const Bytes& v) { out.push_back(!v.empty() && v[0] != 0 ? 0xFF : 0x00); }
};

/// Number of members of each one-byte enumeration: larger values are refused.
template <class E> inline constexpr uint8_t kEnumCount = 0;
template <> inline constexpr uint8_t kEnumCount<tRangingRole> = 4;
template <> inline constexpr uint8_t kEnumCount<tBackboneRole> = 4;
template <> inline constexpr uint8_t kEnumCount<tDW1000Number> = 2;
template <> inline constexpr uint8_t kEnumCount<tLEDOutputFunction> = 3;
template <> inline constexpr uint8_t kEnumCount<tVoltageLevel> = 3;
template <> inline constexpr uint8_t kEnumCount<tTemperatureSensor> = 6;
template <> inline constexpr uint8_t kEnumCount<tChannelMode> = 8;

template <class E>
struct EnumKind : FixedKind<1> {
  static_assert(kEnumCount<E> > 0, "every enumeration needs its member count");
  static bool Read(wire::Cursor& c, Bytes& out) { return FixedKind<1>::Read(c, out) && out[0] < kEnumCount<E>; }
};
template <class E> struct SimKind<kinds::Enum8<E>> : EnumKind<E> {};
template <> struct SimKind<kinds::ChannelMode> : EnumKind<tChannelMode> {};

/// Zero-terminated text, kept with its zero byte.
template <>
struct SimKind<kinds::Text> {
  static bool Read(wire::Cursor& c, Bytes& out) {
    const uint8_t* p = c.here();
    const size_t limit = std::min(c.remaining(), kMaxText);
    const void* zero = std::memchr(p, 0, limit);
    if (zero == nullptr) return false;
    const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) + 1;
    out.assign(p, p + n);
    c.Take(n);
    return true;
  }
  static void Write(Bytes& out, const Bytes& v) {
    out.insert(out.end(), v.begin(), v.end());
    if (v.empty() || v.back() != 0) out.push_back(0);
  }
  static Bytes Initial() { return Bytes{0}; }
};

/// Variable data: the rest of the request.
struct RestKind {
  static bool Read(wire::Cursor& c, Bytes& out) {
    const size_t n = c.remaining();
    const uint8_t* p = c.Take(n);
    out.assign(p, p + n);
    return true;
  }
  static void Write(Bytes& out, const Bytes& v) { out.insert(out.end(), v.begin(), v.end()); }
  static Bytes Initial() { return {}; }
};
template <> struct SimKind<kinds::Data16> : RestKind {};
template <> struct SimKind<kinds::Data32> : RestKind {};
template <> struct SimKind<kinds::Data> : RestKind {};
template <> struct SimKind<kinds::Words> : RestKind {};
template <> struct SimKind<kinds::NodeList> : RestKind {};

/// A node table: the rest of the request, whole 8-byte entries, at most 255.
template <>
struct SimKind<kinds::Mac64Table> : RestKind {
  static bool Read(wire::Cursor& c, Bytes& out) {
    const size_t n = c.remaining();
    if (n % 8 != 0 || n / 8 > kinds::Mac64Table::kMax) return false;
    return RestKind::Read(c, out);
  }
};

// ---- The command table as data -------------------------------------------------

struct RequestField {
  const char* name;
  bool (*read)(wire::Cursor&, Bytes&);
};
struct AnswerField {
  const char* name;
  void (*write)(Bytes&, const Bytes&);
  Bytes (*initial)();
};
/// One command the device answers: its request id, the fields it reads and
/// the fields of its answer (id | 0x8000).
struct CommandRow {
  const char* name;
  uint16_t id;
  const RequestField* request;
  size_t requestCount;
  const AnswerField* answer;
  size_t answerCount;
};

/// Every command of the table that has its own answer, in table order.
const std::vector<CommandRow>& Commands();
/// The command sent with `id`, or null (DW1000StartTxBlink shares DW1000StartTx's id).
const CommandRow* FindCommand(uint16_t id);
/// The command of that name, or null.
const CommandRow* FindCommand(std::string_view name);

}  // namespace Ulmara::sim
