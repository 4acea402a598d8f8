// DecodeRangingData: event 0xD000, one ranging measurement in one of three
// message formats. Runs on the port's receive thread inside the dispatcher;
// keeps no state and takes no lock.
#include <iterator>

#include "events/event_decoders.hpp"
#include "events/field_rules.hpp"

namespace Ulmara::Native {
namespace {

using fields::At;
using R = tRangingData;

// Head shared by every format: format number, anchor id, tag id.
template <class... Measurement>
using tWithHead = fields::List<At<&R::udwMessageFormat, 0>, At<&R::rgubAnchorID, 4>, At<&R::rgubTagID, 12>,
                               Measurement...>;

// Fields lying beyond a format's minimum length are its optional tail: they
// are taken only when the payload holds them (the list reader's rule).
// Format 0 keeps its firmware version at 34, right behind the battery voltage;
// formats 1 and 2 keep it at 38.
using tFormat0 = tWithHead<At<&R::udwTimeOfFlight, 20>, At<&R::udwRangingID, 24>,
                              At<&R::udwDateTime, 28>, At<&R::uwBatteryVoltage, 32>, At<&R::udwFirmwareVersion, 34>>;
using tFormat1 = tWithHead<At<&R::ulwTimeOfArrival, 20>, At<&R::udwRangingID, 28>,
                              At<&R::udwDateTime, 32>, At<&R::uwBatteryVoltage, 36>, At<&R::udwFirmwareVersion, 38>,
                              At<&R::rgubSynchronisedAnchorID, 42>, At<&R::swReceiveSignalPower, 50>>;
using tFormat2 =
    tWithHead<At<&R::swDW1000ADirectPathQIRatio, 20>, At<&R::sbDW1000ASHRPhase, 22>,
                 At<&R::swDW1000BDirectPathQIRatio, 23>, At<&R::sbDW1000BSHRPhase, 25>,
                 At<&R::uwDW1000ADW1000BDistance, 26>, At<&R::udwRangingID, 28>, At<&R::udwDateTime, 32>,
                 At<&R::uwBatteryVoltage, 36>, At<&R::udwFirmwareVersion, 38>, At<&R::swReceiveSignalPower, 42>,
                 At<&R::ubAntennaType, 44>>;

struct tFormatRule {
  uint32_t udwMinimumLength;
  void (*pRead)(R& record, const uint8_t* data, uint32_t length);
};
// Indexed by the message format; any other value is not a ranging message.
constexpr tFormatRule kFormats[] = {
    {32, &tFormat0::Read<R>},
    {50, &tFormat1::Read<R>},
    {44, &tFormat2::Read<R>},
};
constexpr uint32_t kFormatFieldLength = 4;

}  // namespace

void DecodeRangingData(const uint8_t* data, uint32_t length, tEventHandlerRangingData handler, void* pRTLS,
                       void* pTag) {
  if (handler == nullptr || data == nullptr || length < kFormatFieldLength) return;
  const uint32_t udwFormat = fields::LoadLE<uint32_t>(data);
  if (udwFormat >= std::size(kFormats)) return;
  const tFormatRule& rule = kFormats[udwFormat];
  if (length < rule.udwMinimumLength) return;

  tRangingData record{};  // fields a format does not carry read 0
  rule.pRead(record, data, length);
  handler(&record, pRTLS, pTag);
}

}  // namespace Ulmara::Native
