// Text forms of the values the tool reads and writes: integers in decimal or
// 0x-hex, byte arrays as hex pairs, 64-bit addresses as 16 hex digits.
#pragma once

#include <charconv>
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

/// Exactly 8 bytes in the byte-array form.
inline std::optional<Ulmara::tMAC64> ParseMac64(std::string_view text) {
  auto bytes = ParseHexBytes(text);
  if (!bytes || bytes->size() != Ulmara::tMAC64::MAC64LENGTH) return std::nullopt;
  return Ulmara::tMAC64(std::span<const uint8_t>(*bytes));
}

}  // namespace ulmara_cli
