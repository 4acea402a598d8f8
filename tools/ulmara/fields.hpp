// One parser and one printer per field kind of the command table. A command's
// arguments are read from NAME=VALUE text through Field<K>::Parse and handed
// to the API through Field<K>::Pass; its answer's values become JSON through
// Field<K>::Json.
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "names.hpp"
#include "ulmara/detail/kinds.hpp"
#include "values.hpp"

namespace ulmara_cli {

using Json = nlohmann::ordered_json;

/// A mistake on the command line (exit code 1); the message names it.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Marked noreturn so that a Parse can end in this call without a return statement. A bad uint16_t
// value x for a field n reads: bad value for n: "x" (expected u16 in decimal or 0x-hex).
[[noreturn]] inline void BadValue(std::string_view name, std::string_view text, std::string_view expected) {
  throw UsageError("bad value for " + std::string(name) + ": \"" + std::string(text) + "\" (expected " +
                   std::string(expected) + ")");
}

Json RelayJson(const std::optional<Ulmara::tRelay>& relay);

// Left without a body so that a kind lacking a specialisation stops the build instead of getting a
// default. The specialisations for arguments carry Store, Parse and Pass; those for answers carry
// ToJson.
template <class K>
struct Field;  // specialised per kind below

// Covers the kinds derived from Scalar of their own Arg type. A kind without an Arg simply fails
// the constraint, and a full specialisation such as the one for YesNo is preferred over this one.
template <class K>
  requires std::derived_from<K, Ulmara::kinds::Scalar<typename K::Arg>>
struct Field<K> {
  using T = typename K::Arg;
  using Store = T;
  static constexpr bool kOptional = false;
  static std::string Label() {
    // sizeof counts bytes: a uint32_t gives u32, an int16_t gives i16.
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(8 * sizeof(T));
  }
  static Store Parse(std::string_view name, std::string_view text) {
    // This tests whether the optional holds something, not the number itself, so 0 is accepted.
    if (auto value = ParseInteger<T>(text)) return *value;
    BadValue(name, text, Label() + " in decimal or 0x-hex");
  }
  static T Pass(const Store& value) { return value; }
  static Json ToJson(T value) { return value; }
};

// Only the label is replaced; the rest is inherited from U8, so the value is stored, passed and
// printed as a number.
template <>
struct Field<Ulmara::kinds::YesNo> : Field<Ulmara::kinds::U8> {
  static std::string Label() { return "yes/no byte (0 = no)"; }
};

// Shared base of two specialisations, because ChannelMode is a kind of its own and would not match
// the one for Enum8.
template <class E>
struct EnumField {
  using Store = E;
  static constexpr bool kOptional = false;
  static std::string Label() { return MemberList<E>() + " or a number"; }
  static Store Parse(std::string_view name, std::string_view text) {
    if (auto value = ParseEnum<E>(text)) return *value;
    BadValue(name, text, Label());
  }
  static E Pass(const Store& value) { return value; }
  static Json ToJson(E value) { return NameOf(value); }
};
template <class E>
struct Field<Ulmara::kinds::Enum8<E>> : EnumField<E> {};
template <>
struct Field<Ulmara::kinds::ChannelMode> : EnumField<Ulmara::tChannelMode> {};

template <unsigned N>
struct Field<Ulmara::kinds::Bytes<N>> {
  using Store = std::vector<uint8_t>;
  static constexpr bool kOptional = false;
  static std::string Label() { return std::to_string(N) + " bytes in hex"; }
  static Store Parse(std::string_view name, std::string_view text) {
    auto bytes = ParseHexBytes(text);
    // The empty test must come first, as the size is read through the optional. For N = 8, seven
    // and nine bytes are refused alike.
    if (!bytes || bytes->size() != N) BadValue(name, text, Label());
    return *bytes;
  }
  // The span points into the Store, which must stay alive and unchanged for as long as the span is
  // used.
  static std::span<const uint8_t> Pass(const Store& value) { return value; }
  static Json ToJson(const std::vector<uint8_t>& value) { return ToHex(value); }
};

template <>
struct Field<Ulmara::kinds::Text> {
  using Store = std::string;
  static constexpr bool kOptional = false;
  static std::string Label() { return "text"; }
  static Store Parse(std::string_view, std::string_view text) { return std::string(text); }
  // The optional is always filled, so empty text is passed as empty and not as absent. The view
  // borrows from the Store.
  static std::optional<std::string_view> Pass(const Store& value) { return std::string_view(value); }
  static Json ToJson(const std::string& value) { return value; }
};

/// Variable data: may be left out (sent as no data); its upper bound is the library's to check.
struct DataField {
  using Store = std::vector<uint8_t>;
  static constexpr bool kOptional = true;
  static std::string Label() { return "bytes in hex (may be empty)"; }
  static Store Parse(std::string_view name, std::string_view text) {
    auto bytes = ParseHexBytes(text);
    if (!bytes) BadValue(name, text, Label());
    return *bytes;
  }
  static std::span<const uint8_t> Pass(const Store& value) { return value; }
  static Json ToJson(const std::vector<uint8_t>& value) { return ToHex(value); }
};
template <>
struct Field<Ulmara::kinds::Data16> : DataField {};
template <>
struct Field<Ulmara::kinds::Data32> : DataField {};
template <>
struct Field<Ulmara::kinds::Data> : DataField {};

// No Store, Parse or Pass: this kind can be printed but not read as an argument. NodeList and
// Transponder below are the same.
template <>
struct Field<Ulmara::kinds::Words> {
  static std::string Label() { return "16-bit words"; }
  static Json ToJson(const std::vector<uint16_t>& value) { return value; }
};

template <>
struct Field<Ulmara::kinds::Mac64> {
  using Store = Ulmara::tMAC64;
  static constexpr bool kOptional = false;
  static std::string Label() { return "64-bit address, 16 hex digits"; }
  static Store Parse(std::string_view name, std::string_view text) {
    if (auto mac = ParseMac64(text)) return *mac;
    BadValue(name, text, Label());
  }
  // Hands out the address of the Store itself, so a temporary passed here would leave the pointer
  // dangling.
  static const Ulmara::tMAC64* Pass(const Store& value) { return &value; }
};

template <>
struct Field<Ulmara::kinds::Mac64Table> {
  using Store = std::vector<Ulmara::tMAC64>;
  static constexpr bool kOptional = true;
  static std::string Label() { return "64-bit addresses, comma-separated (may be empty)"; }
  // Takes one address per turn. Empty text skips the loop and gives an empty table; for two
  // addresses the first turn cuts the text just past the comma, and the second finds no comma and
  // stops.
  static Store Parse(std::string_view name, std::string_view text) {
    Store table;
    while (!text.empty()) {
      const size_t comma = text.find(',');
      const std::string_view item = text.substr(0, comma);
      auto mac = ParseMac64(item);
      if (!mac) BadValue(name, item, "16 hex digits per address");
      table.push_back(*mac);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
      // Without this check the loop would simply end here, and a list with a trailing comma would
      // be accepted.
      if (text.empty()) BadValue(name, "", "an address after the comma");
    }
    return table;
  }
  static std::span<const Ulmara::tMAC64> Pass(const Store& value) { return value; }
  static Json ToJson(const std::vector<Ulmara::tMAC64>& value) {
    // Starts as an array so that an empty table prints as [] and not as null.
    Json list = Json::array();
    for (const auto& mac : value) list.push_back(ToHex(mac));
    return list;
  }
};

template <>
struct Field<Ulmara::kinds::NodeList> {
  static std::string Label() { return "node states"; }
  static Json ToJson(const std::vector<Ulmara::tBackboneNodes>& value) {
    Json list = Json::array();
    for (const auto& node : value)
      list.push_back({{"stMAC64", ToHex(node.stMAC64)}, {"enBackboneNodeState", NameOf(node.enBackboneNodeState)}});
    return list;
  }
};

template <>
struct Field<Ulmara::kinds::Transponder> {
  static std::string Label() { return "address triple"; }
  static Json ToJson(const std::optional<Ulmara::tRelay>& value) { return RelayJson(value); }
};

}  // namespace ulmara_cli
