/*
 * Builds eight-byte addresses from raw bytes or from another address, prints them as upper-case
 * hex, and fills a relay record from three optional addresses.
 */
#include <cstdio>
#include <stdexcept>

#include "ulmara/types.hpp"

namespace Ulmara {

tMAC64::tMAC64(std::span<const uint8_t> rgubMAC64) {
  if (rgubMAC64.size() != MAC64LENGTH) throw std::invalid_argument("rgubMAC64 must be 8 bytes");
  for (size_t i = 0; i < MAC64LENGTH; ++i) _rgubMAC64[i] = rgubMAC64[i];
}

tMAC64::tMAC64(const tMAC64* other) {
  if (other == nullptr) throw std::invalid_argument("rgubMAC64 must be 8 bytes");
  _rgubMAC64 = other->_rgubMAC64;
}

std::string tMAC64::ToString(std::optional<std::string_view> sDelimiter) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string_view delimiter = sDelimiter.value_or(std::string_view{});
  std::string s;
  // Two digits for each of eight bytes and a delimiter between neighbours: with ":" that is 16 + 7
  // = 23 characters.
  s.reserve(16 + 7 * delimiter.size());
  for (size_t i = 0; i < MAC64LENGTH; ++i) {
    if (i > 0) s += delimiter;
    s += kHex[_rgubMAC64[i] >> 4];
    s += kHex[_rgubMAC64[i] & 0x0F];
  }
  return s;
}

// A null pointer leaves its member as default initialisation made it, whereas the tMAC64
// constructor throws on null.
tRelay::tRelay(const tMAC64* pstSourceAddress, const tMAC64* pstRelayAddress, const tMAC64* pstDestinationAddress) {
  if (pstSourceAddress != nullptr) stSourceAddress = *pstSourceAddress;
  if (pstRelayAddress != nullptr) stRelayAddress = *pstRelayAddress;
  if (pstDestinationAddress != nullptr) stDestinationAddress = *pstDestinationAddress;
}

}  // namespace Ulmara
