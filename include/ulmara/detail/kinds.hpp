// Field kinds of the command table and the public C++ types each kind takes
// as a command argument (Arg) and hands to a result callback (Pub). The wire
// encoding of each kind lives with the native layer; only the public shapes
// are here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ulmara/types.hpp"

namespace Ulmara::kinds {

template <class T>
struct Scalar {
  using Arg = T;
  using Pub = T;
};
struct U8 : Scalar<uint8_t> {};
struct U16 : Scalar<uint16_t> {};
struct U32 : Scalar<uint32_t> {};
struct I8 : Scalar<int8_t> {};
struct I16 : Scalar<int16_t> {};

/// A yes/no byte: sent as 0xFF when non-zero, else 0x00; received the same way.
struct YesNo : Scalar<uint8_t> {};

/// An enumeration that travels as one byte; its default in an answer is 0xFF.
template <class E>
struct Enum8 {
  using Enum = E;
  using Arg = E;
  using Pub = E;
};
using RangingRole = Enum8<tRangingRole>;
using BackboneRole = Enum8<tBackboneRole>;
using DW1000Number = Enum8<tDW1000Number>;
using LEDOutputFunction = Enum8<tLEDOutputFunction>;
using VoltageLevel = Enum8<tVoltageLevel>;
using TemperatureSensor = Enum8<tTemperatureSensor>;
/// 32-bit in the public API, its low 8 bits on the wire.
struct ChannelMode {
  using Arg = tChannelMode;
  using Pub = tChannelMode;
};

/// Fixed-size byte arrays (IPv4 addresses, Ethernet and radio MACs).
template <unsigned N>
struct Bytes {
  static constexpr unsigned kSize = N;
  using Arg = std::span<const uint8_t>;
  using Pub = std::vector<uint8_t>;
};
using Bytes4 = Bytes<4>;
using Bytes6 = Bytes<6>;
using Bytes8 = Bytes<8>;

/// Zero-terminated 8-bit text.
struct Text {
  using Arg = std::optional<std::string_view>;
  using Pub = std::string;
};

/// Variable-length data sent with a 16-bit count (at most 65535 bytes).
struct Data16 {
  static constexpr size_t kMax = 65535;
  using Arg = std::span<const uint8_t>;
  using Pub = std::vector<uint8_t>;
};
/// Variable-length data of any length (bounded only by the frame).
struct Data32 {
  using Arg = std::span<const uint8_t>;
  using Pub = std::vector<uint8_t>;
};
/// Variable-length data received (pointer into the frame and its length).
struct Data {
  using Pub = std::vector<uint8_t>;
};
/// 16-bit words received (RFID memory).
struct Words {
  using Pub = std::vector<uint16_t>;
};
/// One optional 64-bit address passed in (must be present).
struct Mac64 {
  using Arg = const tMAC64*;
};
/// A table of 64-bit addresses: at most 255 entries.
struct Mac64Table {
  static constexpr size_t kMax = 255;
  using Arg = std::span<const tMAC64>;
  using Pub = std::vector<tMAC64>;
};
/// The node-state list of a backbone gateway.
struct NodeList {
  using Pub = std::vector<tBackboneNodes>;
};
/// The transponder address pair of a data-channel report, as a relay triple.
struct Transponder {
  using Pub = std::optional<tRelay>;
};

}  // namespace Ulmara::kinds
