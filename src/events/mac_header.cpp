// ParseMACHeader: locates the header fields of one IEEE 802.15.4 frame.
// Runs on the port's receive thread (inside the UWB sniffer decoder) or on
// any caller's thread; keeps no state and takes no lock.
#include <cstring>

#include "events/event_decoders.hpp"

namespace Ulmara::Native {
namespace {

// How the frame control of a frame type is laid out. Types 0-3 carry the
// two-byte control with PAN ids and a security bit; the multipurpose type 5
// (the system's blink) carries the one-byte short control with neither.
struct tFrameControlForm {
  uint8_t ubControlLength;   // 0: the frame type is refused
  uint8_t ubModeByte;        // the control byte that holds the addressing modes
  uint8_t ubDestinationModeShift;
  uint8_t ubSourceModeShift;
  bool bPanIDsAndSecurity;
};
constexpr tFrameControlForm kTwoByteControl{2, 1, 2, 6, true};
constexpr tFrameControlForm kShortControl{1, 0, 4, 6, false};
constexpr tFrameControlForm kRefused{0, 0, 0, 0, false};

// Indexed by the frame type, bits 0-2 of the first frame byte.
constexpr tFrameControlForm kFrameControlForms[8] = {
    kTwoByteControl,  // 0 beacon
    kTwoByteControl,  // 1 data
    kTwoByteControl,  // 2 acknowledgement
    kTwoByteControl,  // 3 MAC command
    kRefused,         // 4 reserved
    kShortControl,    // 5 multipurpose (blink)
    kRefused,         // 6 reserved
    kRefused,         // 7 reserved
};

// Address length per addressing mode: none, reserved (none), short, extended.
constexpr uint8_t kAddressLength[4] = {0, 0, 2, 8};
constexpr uint8_t kPanIDLength = 2;
constexpr uint8_t kSequenceNumberLength = 1;
constexpr uint8_t kFrameCheckLength = 2;
constexpr uint8_t kSecurityEnabledBit = 0x08;
constexpr uint8_t kPanIDCompressionBit = 0x40;

// Places fields one after another. A field that does not fit is not placed
// and marks the frame too short; the cursor stays put, so offset + remaining
// always equals the frame length and every placed field lies inside it.
struct tPlacer {
  uint8_t ubNext;
  uint16_t uwRemaining;
  uint8_t ubResult;

  void Place(tMACFieldPosition& field, uint16_t uwFieldLength) {
    if (uwFieldLength > uwRemaining) {
      ubResult = MHP_TooShort;
      return;
    }
    field = {ubNext, uwFieldLength};
    ubNext = static_cast<uint8_t>(ubNext + uwFieldLength);  // at most 23: the header has no more
    uwRemaining = static_cast<uint16_t>(uwRemaining - uwFieldLength);
  }
};

}  // namespace

uint8_t ParseMACHeader(const uint8_t* pubFrame, tMACHeaderLayout* pstLayout, uint16_t uwLength) {
  if (pubFrame == nullptr || pstLayout == nullptr || uwLength == 0) return MHP_Invalid;
  std::memset(pstLayout, 0, sizeof(*pstLayout));

  const tFrameControlForm& form = kFrameControlForms[pubFrame[0] & 7];
  if (form.ubControlLength == 0) return MHP_Invalid;
  // The mode byte is read only once the frame is known to hold it.
  if (uwLength < form.ubControlLength + kSequenceNumberLength) return MHP_TooShort;

  tPlacer placer{form.ubControlLength, static_cast<uint16_t>(uwLength - form.ubControlLength), MHP_Ok};
  placer.Place(pstLayout->stSequenceNumber, kSequenceNumberLength);

  const uint8_t ubModes = pubFrame[form.ubModeByte];
  const uint8_t ubDestinationLength = kAddressLength[(ubModes >> form.ubDestinationModeShift) & 3];
  const uint8_t ubSourceLength = kAddressLength[(ubModes >> form.ubSourceModeShift) & 3];

  if (ubDestinationLength != 0) {
    if (form.bPanIDsAndSecurity) placer.Place(pstLayout->stDestinationPanID, kPanIDLength);
    placer.Place(pstLayout->stDestinationAddress, ubDestinationLength);
  }
  if (ubSourceLength != 0) {
    if (form.bPanIDsAndSecurity && (pubFrame[0] & kPanIDCompressionBit) == 0)
      placer.Place(pstLayout->stSourcePanID, kPanIDLength);
    placer.Place(pstLayout->stSourceAddress, ubSourceLength);
  }

  // Secured frames carry an auxiliary header that is not decoded here.
  if (form.bPanIDsAndSecurity && (pubFrame[0] & kSecurityEnabledBit) != 0) {
    std::memset(pstLayout, 0, sizeof(*pstLayout));
    return MHP_Invalid;
  }

  if (placer.uwRemaining < kFrameCheckLength) return MHP_TooShort;
  pstLayout->stMACPayload = {placer.ubNext, static_cast<uint16_t>(placer.uwRemaining - kFrameCheckLength)};
  return placer.ubResult;
}

}  // namespace Ulmara::Native
