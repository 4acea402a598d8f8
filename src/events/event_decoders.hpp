// Decoders of the unsolicited event frames. Each is called by the dispatcher
// on the port's receive thread with the bytes behind the 2-byte event id, and
// calls its handler at most once; none keeps state or takes a lock, and the
// handler runs with no lock held by the decoder. ParseMACHeader is pure and
// may run on any thread. Device bytes are untrusted: nothing is read past
// data + length, whatever a length field inside the payload claims.
#pragma once

#include <cstdint>

#include "port/native_records.hpp"

namespace Ulmara::Native {

/// Where the fields of an IEEE 802.15.4 frame lie: offset from the first frame
/// byte (0 = the frame has no such field) and length.
struct tMACFieldPosition {
  uint8_t ubOffset;
  uint16_t uwLength;
};
struct tMACHeaderLayout {
  tMACFieldPosition stSequenceNumber;
  tMACFieldPosition stDestinationPanID;
  tMACFieldPosition stDestinationAddress;
  tMACFieldPosition stSourcePanID;
  tMACFieldPosition stSourceAddress;
  tMACFieldPosition stMACPayload;
};
enum tMACHeaderParseResult : uint8_t { MHP_Ok = 0, MHP_Invalid = 1, MHP_TooShort = 20 };

/// Locates the MAC header fields of one frame (frame check sequence included in length).
uint8_t ParseMACHeader(const uint8_t* pubFrame, tMACHeaderLayout* pstLayout, uint16_t uwLength);

/// Event 0xD000: decodes one of the three ranging message formats.
void DecodeRangingData(const uint8_t* data, uint32_t length, tEventHandlerRangingData handler, void* pRTLS,
                       void* pTag);

/// Event 0xD100: decodes a sniffed UWB frame and its tail.
void DecodeSnifferDataUWB(const uint8_t* data, uint32_t length, tEventHandlerSnifferDataUWB handler, void* pRTLS,
                          void* pTag);

}  // namespace Ulmara::Native
