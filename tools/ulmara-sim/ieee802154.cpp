/*
 * Builds whole radio frames byte by byte. Each builder writes its own header and hands it to
 * Finish, which adds the body and then the check sequence. Nothing may be appended after Finish,
 * because a receiver takes the last two bytes as the check.
 */
#include "ieee802154.hpp"

#include "sim_frames.hpp"

namespace Ulmara::sim::ieee {

namespace {

void PutShort(std::vector<uint8_t>& f, const tMAC64& a) {
  f.push_back(a.rgubMAC64()[0]);
  f.push_back(a.rgubMAC64()[1]);
}
void PutU16(std::vector<uint8_t>& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v));
  f.push_back(static_cast<uint8_t>(v >> 8));
}
std::vector<uint8_t> Finish(std::vector<uint8_t> f, std::span<const uint8_t> tail) {
  f.insert(f.end(), tail.begin(), tail.end());
  // The sum is taken before PutU16 grows f, so it covers header and tail but not itself.
  PutU16(f, Fcs16(f.data(), f.size()));
  return f;
}

}  // namespace

std::vector<uint8_t> Blink(const tMAC64& source, uint8_t sequence, std::span<const uint8_t> body) {
  std::vector<uint8_t> f{0xC5, sequence};
  f.insert(f.end(), source.rgubMAC64().begin(), source.rgubMAC64().end());
  return Finish(std::move(f), body);
}

std::vector<uint8_t> Data(uint16_t pan, const tMAC64& destination, const tMAC64& source, uint8_t sequence,
                          std::span<const uint8_t> payload) {
  // Frame control 0x8841, low byte first. Both addresses share one PAN id, so 0xDECA goes out
  // once, as CA DE.
  std::vector<uint8_t> f{0x41, 0x88, sequence};
  PutU16(f, pan);
  PutShort(f, destination);
  PutShort(f, source);
  return Finish(std::move(f), payload);
}

std::vector<uint8_t> Beacon(uint16_t pan, const tMAC64& source, uint8_t sequence, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f{0x00, 0x80, sequence};
  PutU16(f, pan);
  PutShort(f, source);
  // Superframe: beacon order 15, superframe order 15 (non-beacon network), PAN coordinator.
  PutU16(f, 0xCFFF);
  f.push_back(0x00);  // no guaranteed time slots
  f.push_back(0x00);  // pending addresses
  return Finish(std::move(f), payload);
}

}  // namespace Ulmara::sim::ieee
