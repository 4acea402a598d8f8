// Text forms of the values the tool reads and writes: integers in decimal or
// 0x-hex, byte arrays as hex pairs, IPv4 addresses dotted, yes/no flags as
// words, 64-bit addresses as tMAC64::ToString prints them (byte 0 first).
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <cstdio>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ulmara/types.hpp"

namespace ulmara_cli {

/// Decimal ("-12", "4010") or hex ("0x1F"); the whole text must be the number
/// and the number must fit T.
template <std::integral T>
std::optional<T> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if constexpr (std::is_signed_v<T>) {
      const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
      if (magnitude > limit) return std::nullopt;
      return static_cast<T>(-static_cast<int64_t>(magnitude));
    } else {
      return magnitude == 0 ? std::optional<T>(0) : std::nullopt;
    }
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(magnitude);
}

/// Hex pairs, optionally separated by ':' or '-' ("0011aa", "00:11:AA", "00-11-aa").
inline std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < text.size()) {
    if (!bytes.empty() && (text[i] == ':' || text[i] == '-')) {
      if (++i == text.size()) return std::nullopt;  // a separator must be followed by a byte
    }
    const int high = digit(text[i]);
    const int low = i + 1 < text.size() ? digit(text[i + 1]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    i += 2;
  }
  return bytes;
}

/// Lower-case hex without separators.
inline std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

inline std::string ToHex(const Ulmara::tMAC64& mac) { return ToHex(std::span<const uint8_t>(mac.rgubMAC64())); }

/// Exactly 8 bytes in the byte-array form (16 hex digits, colons allowed).
inline std::optional<Ulmara::tMAC64> ParseMac64(std::string_view text) {
  auto bytes = ParseHexBytes(text);
  if (!bytes || bytes->size() != Ulmara::tMAC64::MAC64LENGTH) return std::nullopt;
  return Ulmara::tMAC64(std::span<const uint8_t>(*bytes));
}

/// The one spelling of a 64-bit address: 16 upper-case hex digits, byte 0 first.
inline std::string Address64(const Ulmara::tMAC64& mac) { return mac.ToString(); }
inline std::string Address64(std::span<const uint8_t> bytes) {
  if (bytes.size() != Ulmara::tMAC64::MAC64LENGTH) return ToHex(bytes);
  return Ulmara::tMAC64(bytes).ToString();
}
/// A sniffed address the decoder made into a number, the byte at the lowest
/// frame position least significant: byte i of the address is bits 8i..8i+7,
/// so the 64-bit address reads as it does in the ranging data.
inline std::string Address64(uint64_t value) {
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return Address64(std::span<const uint8_t>(bytes));
}
/// Short addresses and PAN ids: 0x0050.
inline std::string Hex16(uint64_t value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "0x0000";
  for (int i = 0; i < 4; ++i) text[5 - static_cast<size_t>(i)] = kHex[(value >> (4 * i)) & 0xF];
  return text;
}

/// Six bytes as aa:bb:cc:dd:ee:ff (Ethernet MACs).
inline std::string ColonHex(std::span<const uint8_t> bytes) {
  const std::string hex = ToHex(bytes);
  std::string text;
  for (size_t i = 0; i < hex.size(); i += 2) text += (i ? ":" : "") + hex.substr(i, 2);
  return text;
}

/// Four bytes as 192.168.1.50.
inline std::string Dotted(std::span<const uint8_t> bytes) {
  std::string text;
  for (uint8_t octet : bytes) text += (text.empty() ? "" : ".") + std::to_string(octet);
  return text;
}

/// 192.168.1.50: four decimal octets 0 to 255, nothing else.
inline std::optional<std::vector<uint8_t>> ParseDotted(std::string_view text) {
  std::vector<uint8_t> bytes;
  bool last = false;
  while (!last) {
    const size_t dot = text.find('.');
    last = dot == std::string_view::npos;
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(value));
    if (bytes.size() > 4) return std::nullopt;
    if (!last) text.remove_prefix(dot + 1);
  }
  if (bytes.size() != 4) return std::nullopt;
  return bytes;
}

/// yes/no/on/off/true/false (any case) as the yes-no byte: 0xFF or 0x00.
inline std::optional<uint8_t> ParseYesNoWord(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "yes" || lower == "on" || lower == "true") return uint8_t{0xFF};
  if (lower == "no" || lower == "off" || lower == "false") return uint8_t{0x00};
  return std::nullopt;
}

/// A firmware version's high/low/sub numbers: 0x00020301 is 2.3.1.
inline std::string DottedVersion(uint32_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%u.%u.%u", (value >> 16) & 0xFFFF, (value >> 8) & 0xFF, value & 0xFF);
  return text;
}
/// The same with the number itself: 2.3.1 (0x00020301).
inline std::string FirmwareVersionText(uint32_t value) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", value);
  return DottedVersion(value) + " (" + number + ")";
}
/// 2.3.1 as 0x00020301 (the dotted input form of a firmware version).
inline std::optional<uint32_t> ParseFirmwareVersion(std::string_view text) {
  uint32_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = ParseInteger<uint16_t>(text.substr(0, dot));
    if (!value || (i > 0 && *value > 255)) return std::nullopt;
    parts[i] = *value;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return parts[0] << 16 | parts[1] << 8 | parts[2];
}

/// A number with a fixed count of decimals.
inline std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

/// The code point of the well-formed UTF-8 sequence at text[i] and its
/// length; nullopt when no such sequence starts there (a stray continuation
/// byte, an overlong form, a surrogate, a sequence cut short or beyond U+10FFFF).
struct Utf8Char {
  char32_t code;
  size_t length;
};
inline std::optional<Utf8Char> Utf8At(std::string_view text, size_t i) {
  const auto byte = static_cast<uint8_t>(text[i]);
  if (byte < 0x80) return Utf8Char{byte, 1};
  const size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 && byte < 0xF0 ? 3 : byte >= 0xC2 && byte < 0xE0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  char32_t code = byte & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<uint8_t>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = code << 6 | (next & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::nullopt;
  return Utf8Char{code, length};
}

/// U+0080..U+009F as Windows-1252 reads 0x80..0x9F; 0 where it has no character.
inline constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

/// Single-byte text read as Windows-1252 (the code page of Western Windows
/// hosts, and Latin-1 apart from 0x80..0x9F), as UTF-8. The five bytes that
/// code page leaves undefined stay as they are: not UTF-8, EscapeControls
/// shows them as \xNN.
inline std::string Windows1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    const char16_t code = byte < 0x80 ? byte : byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte;
    if (byte < 0x80 || code == 0) {
      out += c;
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

/// The inverse: UTF-8 text as Windows-1252 bytes. A byte that starts no
/// UTF-8 sequence passes as it is, so what Windows1252ToUtf8 left alone comes
/// back unchanged; nullopt when a character has no byte in the code page.
inline std::optional<std::string> Utf8ToWindows1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto at = Utf8At(text, i);
    if (!at) {
      out += text[i++];
      continue;
    }
    i += at->length;
    if (at->code < 0x80 || (at->code >= 0xA0 && at->code <= 0xFF)) {
      out += static_cast<char>(at->code);
      continue;
    }
    const char16_t* const high = std::find(std::begin(kWindows1252High), std::end(kWindows1252High), at->code);
    if (at->code > 0xFFFF || high == std::end(kWindows1252High)) return std::nullopt;
    out += static_cast<char>(0x80 + (high - std::begin(kWindows1252High)));
  }
  return out;
}

/// A text a device sent, as the tool shows it. The devices' texts are
/// single-byte: on Windows, whose console the tool switches to UTF-8, they are
/// read in Windows-1252; elsewhere their bytes pass as they are (UTF-8 passes,
/// other bytes are escaped or replaced where the line or JSON is made).
inline std::string DeviceText(std::string_view text) {
#if defined(_WIN32)
  return Windows1252ToUtf8(text);
#else
  return std::string(text);
#endif
}

/// The other way: a text the tool was given (UTF-8 on Windows, whose
/// arguments the tool takes as UTF-8) as the bytes a device keeps; nullopt
/// when a character has none. Elsewhere the bytes pass as they are.
inline std::optional<std::string> DeviceBytes(std::string_view text) {
#if defined(_WIN32)
  return Utf8ToWindows1252(text);
#else
  return std::string(text);
#endif
}

/// Device texts may carry terminal controls: control characters, DEL, C1
/// controls and bytes that are not UTF-8 become \xNN so that a device can
/// neither move the cursor nor forge a line of output.
inline std::string EscapeControls(std::string_view text, bool keepNewlines = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<uint8_t>(text[i]);
    const auto at = Utf8At(text, i);
    const bool control = (byte < 0x20 && !(keepNewlines && byte == '\n')) || byte == 0x7F;
    if (control || !at || (at->code >= 0x80 && at->code < 0xA0)) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      ++i;
      continue;
    }
    out.append(text.substr(i, at->length));
    i += at->length;
  }
  return out;
}

}  // namespace ulmara_cli
