// One parser and one printer per field kind of the command table. A command's
// arguments are read from NAME=VALUE text through Field<K>::Parse and handed
// to the API through Field<K>::Pass; its answer's values become JSON through
// Field<K>::ToJson (the raw value under the API's name, plus readable
// companions from Field<K>::Companions) and readable text through
// Field<K>::ToText. Every kind accepts what it prints; Field<K>::Written
// gives a parsed argument in the readable form call prints (without units),
// which Parse reads back: the form dump writes.
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/kinds.hpp"
#include "text/names.hpp"
#include "text/units.hpp"
#include "ulmara/detail/kinds.hpp"
#include "text/values.hpp"

namespace ulmara_cli {

using Json = nlohmann::ordered_json;

/// A mistake on the command line (exit code 1); the message names it.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// What an error message echoes of the input: the text, or its first 64
/// bytes (never half a UTF-8 character) and "…" when it is longer. A 10 MB
/// value comes back as a line, not as itself.
inline std::string Excerpt(std::string_view text) {
  constexpr size_t kLimit = 64;
  if (text.size() <= kLimit) return std::string(text);
  size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

[[noreturn]] inline void BadValue(std::string_view name, std::string_view text, std::string_view expected,
                                  std::string_view suggestion = {}) {
  throw UsageError("bad value for " + Excerpt(name) + ": \"" + Excerpt(text) + "\"" + std::string(suggestion) +
                   " (expected " + std::string(expected) + ")");
}

Json RelayJson(const std::optional<Ulmara::tRelay>& relay);
std::string RelayText(const Ulmara::tRelay& relay);

/// Flags by the naming rule: a "b" prefix before a capital marks an 8-bit flag.
inline bool IsFlagName(std::string_view name) { return name.size() > 1 && name[0] == 'b' && name[1] >= 'A' && name[1] <= 'Z'; }
inline bool IsFirmwareVersionName(std::string_view name) {
  return name.find("FirmwareVersion") != std::string_view::npos && name.find("Build") == std::string_view::npos;
}

/// Readable form of an integer value by what its name says it is.
template <class T>
std::string IntegerText(std::string_view name, T value) {
  if (IsFlagName(name)) return value ? "yes" : "no";
  if constexpr (std::is_same_v<T, uint32_t>)
    if (IsFirmwareVersionName(name)) return FirmwareVersionText(value);
  if (auto text = WithUnit(name, static_cast<double>(value))) return *text;
  return std::to_string(value);
}
/// The readable companion of an integer value: "..._text" of a firmware version.
template <class T>
void IntegerCompanions(Json& j, std::string_view name, T value) {
  if constexpr (std::is_same_v<T, uint32_t>)
    if (IsFirmwareVersionName(name)) j[std::string(name) + "_text"] = FirmwareVersionText(value);
}

template <class K>
struct Field;  // specialised per kind below

template <class K>
  requires std::derived_from<K, Ulmara::kinds::Scalar<typename K::Arg>>
struct Field<K> {
  using T = typename K::Arg;
  using Store = T;
  static constexpr bool kOptional = false;
  static std::string Label() { return std::string(KindText<K>::label); }
  static Store Parse(std::string_view name, std::string_view text) {
    if (auto value = ParseInteger<T>(text)) return *value;
    if constexpr (std::is_same_v<T, uint8_t>)
      if (IsFlagName(name))
        if (auto flag = ParseYesNoWord(text)) return *flag;
    if constexpr (std::is_same_v<T, uint32_t>)
      if (IsFirmwareVersionName(name))
        if (auto version = ParseFirmwareVersion(text)) return *version;
    BadValue(name, text, Label() + " in decimal or 0x-hex" + (IsFlagName(name) ? ", or yes/no/on/off" : ""));
  }
  static std::string Written(std::string_view name, T value) {
    if constexpr (std::is_same_v<T, uint8_t>)
      if (IsFlagName(name)) return value ? "yes" : "no";
    if constexpr (std::is_same_v<T, uint32_t>)
      if (IsFirmwareVersionName(name)) return DottedVersion(value);
    return std::to_string(value);
  }
  static T Pass(const Store& value) { return value; }
  static Json ToJson(T value) { return value; }
  static void Companions(Json& j, std::string_view name, T value) { IntegerCompanions(j, name, value); }
  static std::string ToText(std::string_view name, T value) { return IntegerText(name, value); }
};

template <>
struct Field<Ulmara::kinds::YesNo> : Field<Ulmara::kinds::U8> {
  static std::string Label() { return std::string(KindText<Ulmara::kinds::YesNo>::label); }
  static Store Parse(std::string_view name, std::string_view text) {
    if (auto flag = ParseYesNoWord(text)) return *flag;
    if (auto value = ParseInteger<uint8_t>(text)) return *value ? 0xFF : 0x00;
    BadValue(name, text, Label());
  }
  static std::string Written(std::string_view, uint8_t value) { return value ? "yes" : "no"; }
  static std::string ToText(std::string_view, uint8_t value) { return value ? "yes" : "no"; }
};

/// The list gives an enumeration no label: its members are its label.
template <class K, class E>
struct EnumField {
  static_assert(KindText<K>::label.empty(), "kinds.def: an enumeration's label is its members");
  using Store = E;
  static constexpr bool kOptional = false;
  static std::string Label() { return MemberList<E>() + " or a number"; }
  static Store Parse(std::string_view name, std::string_view text) {
    if (auto value = ParseEnum<E>(text)) return *value;
    BadValue(name, text, Label(), SuggestMember<E>(text));
  }
  static std::string Written(std::string_view, E value) { return NameOf(value); }
  static E Pass(const Store& value) { return value; }
  static Json ToJson(E value) { return NameOf(value); }
  static void Companions(Json&, std::string_view, E) {}
  static std::string ToText(std::string_view, E value) { return NameOf(value); }
  static std::vector<std::string_view> Choices() {
    std::vector<std::string_view> names;
    for (const auto& entry : EnumNames<E>::kTable) names.push_back(entry.name);
    return names;
  }
};
template <class E>
struct Field<Ulmara::kinds::Enum8<E>> : EnumField<Ulmara::kinds::Enum8<E>, E> {};
template <>
struct Field<Ulmara::kinds::ChannelMode> : EnumField<Ulmara::kinds::ChannelMode, Ulmara::tChannelMode> {};

/// Four bytes are an IPv4 address, six an Ethernet MAC, eight a 64-bit device address.
template <unsigned N>
struct Field<Ulmara::kinds::Bytes<N>> {
  using Store = std::vector<uint8_t>;
  static constexpr bool kOptional = false;
  static std::string Label() { return std::string(KindText<Ulmara::kinds::Bytes<N>>::label); }
  static Store Parse(std::string_view name, std::string_view text) {
    if constexpr (N == 4)
      if (auto dotted = ParseDotted(text)) return *dotted;
    auto bytes = ParseHexBytes(text);
    if (!bytes || bytes->size() != N) BadValue(name, text, Label());
    return *bytes;
  }
  static std::string Written(std::string_view name, const Store& value) { return ToText(name, value); }
  static std::span<const uint8_t> Pass(const Store& value) { return value; }
  static Json ToJson(const std::vector<uint8_t>& value) {
    if constexpr (N == 8) return Address64(value);
    return ToHex(value);
  }
  static void Companions(Json& j, std::string_view name, const std::vector<uint8_t>& value) {
    if constexpr (N == 4) j[std::string(name) + "_text"] = Dotted(value);
  }
  static std::string ToText(std::string_view, const std::vector<uint8_t>& value) {
    if constexpr (N == 4) return value.size() == 4 ? Dotted(value) : ToHex(value);
    if constexpr (N == 6) return ColonHex(value);
    if constexpr (N == 8) return Address64(value);
    return ToHex(value);
  }
};

template <>
struct Field<Ulmara::kinds::Text> {
  using Store = std::string;
  static constexpr bool kOptional = false;
  static std::string Label() { return std::string(KindText<Ulmara::kinds::Text>::label); }
  /// A given text as the device keeps it (DeviceBytes).
  static Store Parse(std::string_view name, std::string_view text) {
    if (auto bytes = DeviceBytes(text)) return *bytes;
    BadValue(name, text, "text of Windows-1252 characters");
  }
  /// As it was given: the device's bytes read back as the console reads them.
  static std::string Written(std::string_view, const Store& value) { return DeviceText(value); }
  static std::optional<std::string_view> Pass(const Store& value) { return std::string_view(value); }
  static Json ToJson(const std::string& value) { return value; }
  static void Companions(Json&, std::string_view, const std::string&) {}
  /// An answer's text as the console shows it (DeviceText).
  static std::string FromDevice(const std::string& value) { return DeviceText(value); }
  /// Control characters, line breaks included, escaped: the text comes from a device.
  static std::string ToText(std::string_view, const std::string& value) { return EscapeControls(value); }
};

/// Variable data: may be left out (sent as no data); its upper bound is the library's to check.
template <class K>
struct DataField {
  using Store = std::vector<uint8_t>;
  static constexpr bool kOptional = true;
  static std::string Label() { return std::string(KindText<K>::label); }
  static Store Parse(std::string_view name, std::string_view text) {
    auto bytes = ParseHexBytes(text);
    if (!bytes) BadValue(name, text, Label());
    return *bytes;
  }
  static std::string Written(std::string_view, const Store& value) { return ToHex(value); }
  static std::span<const uint8_t> Pass(const Store& value) { return value; }
  static Json ToJson(const std::vector<uint8_t>& value) { return ToHex(value); }
  static void Companions(Json&, std::string_view, const std::vector<uint8_t>&) {}
  static std::string ToText(std::string_view, const std::vector<uint8_t>& value) {
    return value.empty() ? "-" : ToHex(value);
  }
};
template <>
struct Field<Ulmara::kinds::Data16> : DataField<Ulmara::kinds::Data16> {};
template <>
struct Field<Ulmara::kinds::Data32> : DataField<Ulmara::kinds::Data32> {};
template <>
struct Field<Ulmara::kinds::Data> : DataField<Ulmara::kinds::Data> {};

template <>
struct Field<Ulmara::kinds::Words> {
  static std::string Label() { return std::string(KindText<Ulmara::kinds::Words>::label); }
  static Json ToJson(const std::vector<uint16_t>& value) { return value; }
  static void Companions(Json&, std::string_view, const std::vector<uint16_t>&) {}
  static std::string ToText(std::string_view, const std::vector<uint16_t>& value) {
    std::string text;
    for (uint16_t word : value) text += (text.empty() ? "" : ",") + Hex16(word);
    return text.empty() ? "-" : text;
  }
};

template <>
struct Field<Ulmara::kinds::Mac64> {
  using Store = Ulmara::tMAC64;
  static constexpr bool kOptional = false;
  static std::string Label() { return std::string(KindText<Ulmara::kinds::Mac64>::label); }
  static Store Parse(std::string_view name, std::string_view text) {
    if (auto mac = ParseMac64(text)) return *mac;
    BadValue(name, text, Label());
  }
  static std::string Written(std::string_view, const Store& value) { return Address64(value); }
  static const Ulmara::tMAC64* Pass(const Store& value) { return &value; }
};

template <>
struct Field<Ulmara::kinds::Mac64Table> {
  using Store = std::vector<Ulmara::tMAC64>;
  static constexpr bool kOptional = true;
  static std::string Label() { return std::string(KindText<Ulmara::kinds::Mac64Table>::label); }
  static std::string Join(const std::vector<Ulmara::tMAC64>& value) {
    std::string text;
    for (const auto& mac : value) text += (text.empty() ? "" : ",") + Address64(mac);
    return text;
  }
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
      if (text.empty()) BadValue(name, "", "an address after the comma");
    }
    return table;
  }
  static std::string Written(std::string_view, const Store& value) { return Join(value); }
  static std::span<const Ulmara::tMAC64> Pass(const Store& value) { return value; }
  static Json ToJson(const std::vector<Ulmara::tMAC64>& value) {
    Json list = Json::array();
    for (const auto& mac : value) list.push_back(Address64(mac));
    return list;
  }
  static void Companions(Json&, std::string_view, const std::vector<Ulmara::tMAC64>&) {}
  static std::string ToText(std::string_view, const std::vector<Ulmara::tMAC64>& value) {
    return value.empty() ? "-" : Join(value);
  }
};

template <>
struct Field<Ulmara::kinds::NodeList> {
  static std::string Label() { return std::string(KindText<Ulmara::kinds::NodeList>::label); }
  static Json ToJson(const std::vector<Ulmara::tBackboneNodes>& value) {
    Json list = Json::array();
    for (const auto& node : value)
      list.push_back({{"stMAC64", Address64(node.stMAC64)}, {"enBackboneNodeState", NameOf(node.enBackboneNodeState)}});
    return list;
  }
  static void Companions(Json&, std::string_view, const std::vector<Ulmara::tBackboneNodes>&) {}
  static std::string ToText(std::string_view, const std::vector<Ulmara::tBackboneNodes>& value) {
    std::string text;
    for (const auto& node : value)
      text += (text.empty() ? "" : ",") + Address64(node.stMAC64) + ":" + NameOf(node.enBackboneNodeState);
    return text.empty() ? "-" : text;
  }
};

template <>
struct Field<Ulmara::kinds::Transponder> {
  static std::string Label() { return std::string(KindText<Ulmara::kinds::Transponder>::label); }
  static Json ToJson(const std::optional<Ulmara::tRelay>& value) { return RelayJson(value); }
  static void Companions(Json&, std::string_view, const std::optional<Ulmara::tRelay>&) {}
  static std::string ToText(std::string_view, const std::optional<Ulmara::tRelay>& value) {
    return value ? RelayText(*value) : "-";
  }
};

}  // namespace ulmara_cli
