// JSON forms of the event and discovery records; field names are the API's.
#pragma once

#include "fields.hpp"
#include "ulmara/records.hpp"

namespace ulmara_cli {

Json RangingDataJson(const Ulmara::tRangingData& record);
/// The record's fields, after "event", the flag and the raw payload.
Json SnifferDataUWBJson(Ulmara::tTVLResultFlag flag, const std::vector<uint8_t>& raw,
                        const Ulmara::tSnifferDataUWB& record);
Json SnifferDataBBJson(Ulmara::tTVLResultFlag flag, const std::vector<uint8_t>& raw);
Json FoundNodeJson(const Ulmara::tFoundNode& node);

}  // namespace ulmara_cli
