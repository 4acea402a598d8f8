// DecodeSnifferDataUWB: event 0xD100, one sniffed IEEE 802.15.4 frame with
// its tail (48-bit date/time, signal power, additional data). Runs on the
// port's receive thread inside the dispatcher; keeps no state, takes no lock.
//
// Event payload: result flag (1), frame length N (2), the frame (N, frame
// check sequence included), date/time (6), signal power (2), additional data.
// A frame length that claims more bytes than arrived makes the frame absent:
// nothing of it is decoded and the record carries no pointer into it.
#include <cstddef>
#include <cstring>

#include "events/event_decoders.hpp"
#include "events/field_rules.hpp"

namespace Ulmara::Native {
namespace {

using fields::At;
using fields::Try;

constexpr uint32_t kHeadLength = 3;       // result flag and frame length
constexpr uint32_t kDateTimeLength = 6;   // 48-bit stamp
constexpr uint32_t kSignalPowerLength = 2;

// ---- Blink body: every field is tried in turn and skipped when it does not
// fit; an acceleration value needs 3 bytes left, not 2.
using tBlinkBody = fields::Sequence<Try<&tBlink::uwBatteryIdleVoltageTag>, Try<&tBlink::uwBatteryLoadVoltageTag>,
                                    Try<&tBlink::ubBatteryCapacityTag>, Try<&tBlink::udwFirmwareVersionTag>,
                                    Try<&tBlink::ubBuildnumberLOW>, Try<&tBlink::udwLocalisationCounter>,
                                    Try<&tBlink::swAccelerationSensorX, 3>, Try<&tBlink::swAccelerationSensorY, 3>,
                                    Try<&tBlink::swAccelerationSensorZ, 3>>;

// ---- Data message bodies (offsets behind the function byte).
using tRangeInitBody =
    fields::List<At<&tTAVORIN_SimpleRangingInitiation::uwPollDelay, 0>,
                 At<&tTAVORIN_SimpleRangingInitiation::ubBlinkRepetitions, 2>,
                 At<&tTAVORIN_SimpleRangingInitiation::ubRangeRepetitions, 3>>;
using tSimpleResponseBody = fields::List<At<&tTAVORIN_SimpleResponse::ubActivityID, 0>,
                                         At<&tTAVORIN_SimpleResponse::uwActivityParameter, 1>>;
using tPollBody = fields::List<At<&tTAVORIN_PollWithDataChannelMode::ubChannelModeIndex, 0>>;
using tStartDataLinkBody = fields::List<At<&tTAVORIN_StartDataLink::ubChannelModeIndex, 0>>;

// Final messages: a fixed head, the anchor count K at 12, K timestamps of
// 4 bytes from 13, and (update-channel form only) one channel byte behind them.
constexpr uint32_t kAnchorCountOffset = 12;
constexpr uint32_t kAnchorTimestampsOffset = 13;
constexpr uint32_t kAnchorTimestampLength = 4;
template <class Final>
using tFinalHead = fields::List<At<&Final::udwLocalisationCounter, 0>, At<&Final::udwPollTxTimestamp, 4>,
                                At<&Final::udwFinalTxTimestamp, 8>, At<&Final::ubAnchorCount, kAnchorCountOffset>>;

// Called only once the body is known to hold all K timestamps (K <= 10) and
// the trailing channel byte.
template <class Final>
void ReadFinal(Final& message, const uint8_t* body, uint32_t length) {
  tFinalHead<Final>::Read(message, body, length);
  const uint32_t udwAnchors = message.ubAnchorCount;
  for (uint32_t i = 0; i < udwAnchors; ++i)
    message.rgudwResponseRxAnchorTimestamp[i] =
        fields::LoadLE<uint32_t>(body + kAnchorTimestampsOffset + kAnchorTimestampLength * i);
  if constexpr (requires { message.ubChannelModeIndex; })
    message.ubChannelModeIndex = body[kAnchorTimestampsOffset + kAnchorTimestampLength * udwAnchors];
}

// One row per data function whose body is decoded. For the final messages the
// minimum is checked twice: the fixed part first, then 4 more bytes per anchor.
// Each row writes the union through the member of its own message.
struct tBodyRule {
  uint8_t ubFunction;
  uint8_t ubMinimumLength;
  bool bAnchorTimestamps;
  void (*pRead)(tSnifferMessage& message, const uint8_t* body, uint32_t length);
};
constexpr tBodyRule kBodyRules[] = {
    {TAVORIN_SimpleRangingInitiation, 4, false,
     [](tSnifferMessage& m, const uint8_t* b, uint32_t n) {
       tRangeInitBody::Read(m.stRangeInit.stTAVORIN_SimpleRangingInitiation, b, n);
     }},
    {TAVORIN_SimpleResponse, 3, false,
     [](tSnifferMessage& m, const uint8_t* b, uint32_t n) {
       tSimpleResponseBody::Read(m.stResponse.stTAVORIN_SimpleResponse, b, n);
     }},
    {TAVORIN_SimpleFinalUpdateChannel, 14, true,
     [](tSnifferMessage& m, const uint8_t* b, uint32_t n) { ReadFinal(m.stFinal.stTAVORIN_SimpleFinalUpdateChannel, b, n); }},
    {TAVORIN_PollWithDataChannelMode, 1, false,
     [](tSnifferMessage& m, const uint8_t* b, uint32_t n) {
       tPollBody::Read(m.stPoll.stTAVORIN_PollWithDataChannelMode, b, n);
     }},
    {TAVORIN_StartDataLink, 1, false,
     [](tSnifferMessage& m, const uint8_t* b, uint32_t n) {
       tStartDataLinkBody::Read(m.stResponse.stTAVORIN_StartDataLink, b, n);
     }},
    {TAVORIN_SimpleFinal, 13, true,
     [](tSnifferMessage& m, const uint8_t* b, uint32_t n) { ReadFinal(m.stFinal.stTAVORIN_SimpleFinal, b, n); }},
};

const tBodyRule* FindBodyRule(uint8_t ubFunction) {
  for (const tBodyRule& rule : kBodyRules)
    if (rule.ubFunction == ubFunction) return &rule;
  return nullptr;
}

/// False when the body is too short for its message (or, for a final message,
/// names more anchors than the record holds); the union is then left alone.
bool DecodeDataBody(uint8_t ubFunction, const uint8_t* body, uint32_t length, tSnifferMessage& message) {
  const tBodyRule* rule = FindBodyRule(ubFunction);
  if (rule == nullptr) return true;  // recorded in enDataFunction, body not decoded
  if (length < rule->ubMinimumLength) return false;
  if (rule->bAnchorTimestamps) {
    const uint32_t udwAnchors = body[kAnchorCountOffset];
    if (udwAnchors > kMaxFinalAnchors) return false;
    if (length < rule->ubMinimumLength + kAnchorTimestampLength * udwAnchors) return false;
  }
  rule->pRead(message, body, length);
  return true;
}

/// A short (2-byte) or extended (8-byte) address, lowest frame position least
/// significant; the header parser places no other address length.
uint64_t LoadAddress(const uint8_t* p, uint16_t uwLength) {
  return uwLength == 8 ? fields::LoadLE<uint64_t>(p) : fields::LoadLE<uint16_t>(p);
}

bool Present(const tMACFieldPosition& field) { return field.ubOffset != 0 && field.uwLength != 0; }

/// The frame lies wholly inside the payload. Returns false when a data body
/// was too short (the flag then becomes TVLRF_NonSpecific).
bool DecodeFrame(const uint8_t* frame, uint16_t uwLength, tSnifferDataUWB& record) {
  tMACHeaderLayout layout;
  if (ParseMACHeader(frame, &layout, uwLength) != MHP_Ok) return true;

  if (layout.stSequenceNumber.ubOffset != 0) record.ubSequenceNumber = frame[layout.stSequenceNumber.ubOffset];
  if (layout.stDestinationPanID.ubOffset != 0)
    record.uwDestinationPanID = fields::LoadLE<uint16_t>(frame + layout.stDestinationPanID.ubOffset);
  if (Present(layout.stDestinationAddress))
    record.ulwDestinationAddress =
        LoadAddress(frame + layout.stDestinationAddress.ubOffset, layout.stDestinationAddress.uwLength);
  if (layout.stSourcePanID.ubOffset != 0)
    record.uwSourcePanID = fields::LoadLE<uint16_t>(frame + layout.stSourcePanID.ubOffset);
  if (Present(layout.stSourceAddress))
    record.ulwSourceAddress = LoadAddress(frame + layout.stSourceAddress.ubOffset, layout.stSourceAddress.uwLength);
  record.enFrameId = static_cast<tFrameId>(frame[0] & 7);

  const bool bPayload = Present(layout.stMACPayload);
  const uint8_t* payload = frame + layout.stMACPayload.ubOffset;
  const uint16_t uwPayloadLength = layout.stMACPayload.uwLength;
  switch (record.enFrameId) {
    case BLINK_FRAME:
      record.unMessage.stBlink.ubRepetitionCounter = record.ubSequenceNumber;
      if (bPayload) tBlinkBody::Read(record.unMessage.stBlink, payload, uwPayloadLength);
      return true;
    case IEEE_DATA_FRAME:
      if (!bPayload) return true;
      record.enDataFunction = payload[0];
      return DecodeDataBody(payload[0], payload + 1, uwPayloadLength - 1u, record.unMessage);
    default:
      return true;
  }
}

void DecodeTail(const uint8_t* data, uint32_t length, uint32_t udwFrameLength, tSnifferDataUWB& record) {
  const uint32_t udwDateTimeAt = kHeadLength + udwFrameLength;
  const uint32_t udwSignalPowerAt = udwDateTimeAt + kDateTimeLength;
  const uint32_t udwAdditionalAt = udwSignalPowerAt + kSignalPowerLength;
  if (length >= udwSignalPowerAt)
    record.ulwDateTime = fields::LoadLE<uint32_t>(data + udwDateTimeAt) |
                         (uint64_t{fields::LoadLE<uint16_t>(data + udwDateTimeAt + 4)} << 32);
  if (length >= udwAdditionalAt) record.swReceiveSignalPower = fields::LoadLE<int16_t>(data + udwSignalPowerAt);
  if (length > udwAdditionalAt) {
    record.pubAdditionalData = data + udwAdditionalAt;
    record.udwAdditionalDataLength = length - udwAdditionalAt;
  }
}

/// Zeroes every byte, the whole union included, not only its first member.
/// Cleared in two parts: one clear of the whole record becomes a `rep stos`
/// under g++, which alone costs more than the rest of a blink decode.
void ClearRecord(tSnifferDataUWB& record) {
  std::memset(&record, 0, offsetof(tSnifferDataUWB, unMessage));
  std::memset(&record.unMessage, 0, sizeof(record.unMessage));
}

}  // namespace

void DecodeSnifferDataUWB(const uint8_t* data, uint32_t length, tEventHandlerSnifferDataUWB handler, void* pRTLS,
                          void* pTag) {
  if (handler == nullptr) return;
  tSnifferDataUWB record;
  ClearRecord(record);

  if (data == nullptr || length < kHeadLength) {
    handler(TVLRF_NonSpecific, data, length, &record, pRTLS, pTag);
    return;
  }
  auto flag = static_cast<tTVLResultFlag>(data[0]);
  const uint16_t uwFrameLength = fields::LoadLE<uint16_t>(data + 1);

  if (uwFrameLength != 0 && uwFrameLength <= length - kHeadLength) {
    record.uwIEEEFrameLength = uwFrameLength;
    record.pubIEEEFrame = data + kHeadLength;
    if (!DecodeFrame(record.pubIEEEFrame, uwFrameLength, record)) flag = TVLRF_NonSpecific;
  }
  // A frame longer than the payload leaves no room for a tail either.
  DecodeTail(data, length, uwFrameLength, record);
  handler(flag, data, length, &record, pRTLS, pTag);
}

}  // namespace Ulmara::Native
