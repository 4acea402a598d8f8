// A sample value per field kind, with the bytes a device expects for it in a
// request and sends for it in an answer, written out independently of the
// library's encoders:
//   Value          the sample, made from a seed so that neighbours differ
//   Arg(v)         what the test passes to a command wrapper
//   PutRequest     the bytes the wrapper must put on the wire
//   PutAnswer      the bytes a device answers with
//   Expected(v)    what the application's callback must receive
#pragma once

#include <string>
#include <vector>

#include "peer.hpp"
#include "ulmara/detail/kinds.hpp"

namespace ulmara_test {

namespace k = Ulmara::kinds;

template <class K>
struct Sample;

template <class T>
struct IntSample {
  using Value = T;
  static Value Make(uint8_t seed) { return static_cast<T>(0x80402010u * seed + 0x04030201u); }
  static T Arg(const Value& v) { return v; }
  static void PutRequest(Bytes& b, const Value& v) {
    for (size_t i = 0; i < sizeof(T); ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  }
  static void PutAnswer(Bytes& b, const Value& v) { PutRequest(b, v); }
  static T Expected(const Value& v) { return v; }
};
template <> struct Sample<k::U8> : IntSample<uint8_t> {};
template <> struct Sample<k::U16> : IntSample<uint16_t> {};
template <> struct Sample<k::U32> : IntSample<uint32_t> {};
template <> struct Sample<k::I8> : IntSample<int8_t> {};
template <> struct Sample<k::I16> : IntSample<int16_t> {};

/// Any non-zero yes/no byte goes out and comes back as 0xFF.
template <>
struct Sample<k::YesNo> {
  using Value = uint8_t;
  static Value Make(uint8_t seed) { return static_cast<uint8_t>(seed | 1); }
  static uint8_t Arg(const Value& v) { return v; }
  static void PutRequest(Bytes& b, const Value&) { b.push_back(0xFF); }
  static void PutAnswer(Bytes& b, const Value& v) { b.push_back(v); }
  static uint8_t Expected(const Value&) { return 0xFF; }
};

template <class E>
struct Sample<k::Enum8<E>> {
  using Value = E;
  static Value Make(uint8_t seed) { return static_cast<E>(seed & 0x7F); }
  static E Arg(const Value& v) { return v; }
  static void PutRequest(Bytes& b, const Value& v) { b.push_back(static_cast<uint8_t>(v)); }
  static void PutAnswer(Bytes& b, const Value& v) { PutRequest(b, v); }
  static E Expected(const Value& v) { return v; }
};

/// 32-bit in the API: a value above 255 must reach the device as its low byte.
template <>
struct Sample<k::ChannelMode> {
  using Value = uint8_t;
  static Value Make(uint8_t seed) { return seed; }
  static Ulmara::tChannelMode Arg(const Value& v) { return static_cast<Ulmara::tChannelMode>(0x300 + v); }
  static void PutRequest(Bytes& b, const Value& v) { b.push_back(v); }
  static void PutAnswer(Bytes& b, const Value& v) { b.push_back(v); }
  static Ulmara::tChannelMode Expected(const Value& v) { return static_cast<Ulmara::tChannelMode>(v); }
};

inline Bytes Run(uint8_t seed, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 16 + i + 1);
  return b;
}

template <unsigned N>
struct Sample<k::Bytes<N>> {
  using Value = Bytes;
  static Value Make(uint8_t seed) { return Run(seed, N); }
  static std::span<const uint8_t> Arg(const Value& v) { return v; }
  static void PutRequest(Bytes& b, const Value& v) { b.insert(b.end(), v.begin(), v.end()); }
  static void PutAnswer(Bytes& b, const Value& v) { PutRequest(b, v); }
  static Value Expected(const Value& v) { return v; }
};

template <>
struct Sample<k::Text> {
  using Value = std::string;
  static Value Make(uint8_t seed) { return "text-" + std::to_string(seed); }
  static std::optional<std::string_view> Arg(const Value& v) { return std::string_view(v); }
  static void PutRequest(Bytes& b, const Value& v) {
    b.insert(b.end(), v.begin(), v.end());
    b.push_back(0);
  }
  static void PutAnswer(Bytes& b, const Value& v) { PutRequest(b, v); }
  static Value Expected(const Value& v) { return v; }
};

/// Variable data: all of the bytes, no count (the frame length carries it).
struct DataSample {
  using Value = Bytes;
  static Value Make(uint8_t seed) { return Run(seed, 3); }
  static std::span<const uint8_t> Arg(const Value& v) { return v; }
  static void PutRequest(Bytes& b, const Value& v) { b.insert(b.end(), v.begin(), v.end()); }
  static void PutAnswer(Bytes& b, const Value& v) { PutRequest(b, v); }
  static Value Expected(const Value& v) { return v; }
};
template <> struct Sample<k::Data16> : DataSample {};
template <> struct Sample<k::Data32> : DataSample {};
template <> struct Sample<k::Data> : DataSample {};

template <>
struct Sample<k::Words> {
  using Value = std::vector<uint16_t>;
  static Value Make(uint8_t seed) { return {static_cast<uint16_t>(0x1100 + seed), static_cast<uint16_t>(0xA0B0 + seed)}; }
  static void PutAnswer(Bytes& b, const Value& v) {
    for (uint16_t w : v) PutU16(b, w);
  }
  static Value Expected(const Value& v) { return v; }
};

template <>
struct Sample<k::Mac64Table> {
  using Value = std::vector<Ulmara::tMAC64>;
  static Value Make(uint8_t seed) { return {Mac(seed), Mac(static_cast<uint8_t>(seed + 0x40))}; }
  static std::span<const Ulmara::tMAC64> Arg(const Value& v) { return v; }
  static void PutRequest(Bytes& b, const Value& v) {
    for (const auto& m : v) b.insert(b.end(), m.rgubMAC64().begin(), m.rgubMAC64().end());
  }
  static void PutAnswer(Bytes& b, const Value& v) { PutRequest(b, v); }
  static Value Expected(const Value& v) { return v; }
};

/// Count, then the addresses, then the states.
template <>
struct Sample<k::NodeList> {
  using Value = std::vector<Ulmara::tBackboneNodes>;
  static Value Make(uint8_t seed) {
    return {{Mac(seed), Ulmara::BNS_AssociatedChecking}, {Mac(static_cast<uint8_t>(seed + 0x40)), Ulmara::BNS_AssociatedUnreachable}};
  }
  static void PutAnswer(Bytes& b, const Value& v) {
    b.push_back(static_cast<uint8_t>(v.size()));
    for (const auto& n : v) b.insert(b.end(), n.stMAC64.rgubMAC64().begin(), n.stMAC64.rgubMAC64().end());
    for (const auto& n : v) b.push_back(n.enBackboneNodeState);
  }
  static Value Expected(const Value& v) { return v; }
};

/// The data-channel report: the transponder, then the relay; no source.
template <>
struct Sample<k::Transponder> {
  using Value = Ulmara::tRelay;
  static Value Make(uint8_t seed) {
    const Ulmara::tMAC64 relay = Mac(seed), transponder = Mac(static_cast<uint8_t>(seed + 0x40));
    return Ulmara::tRelay(nullptr, &relay, &transponder);
  }
  static void PutAnswer(Bytes& b, const Value& v) {
    b.insert(b.end(), v.stDestinationAddress.rgubMAC64().begin(), v.stDestinationAddress.rgubMAC64().end());
    b.insert(b.end(), v.stRelayAddress.rgubMAC64().begin(), v.stRelayAddress.rgubMAC64().end());
  }
  static std::optional<Ulmara::tRelay> Expected(const Value& v) { return v; }
};

}  // namespace ulmara_test
