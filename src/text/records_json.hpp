// JSON and readable forms of the event and discovery records; field names are
// the API's. Addresses are spelled once: 64-bit ones as tMAC64::ToString
// prints them, short addresses and PAN ids as 0x0050. No 64-bit quantity is
// a JSON number: those print as strings.
#pragma once

#include <chrono>
#include <string>

#include "text/fields.hpp"
#include "ulmara/records.hpp"

namespace ulmara_cli {

/// The host's time of an event as listen stamps it ("ts"): 2026-12-24T13:45:01.123456Z.
std::string Rfc3339(std::chrono::system_clock::time_point at);

Json RangingDataJson(const Ulmara::tRangingData& record);
/// The members of Dump(RangingDataJson(record)), byte for byte, without its
/// braces, appended to `out`: the bridge's form, with no allocation once
/// `out` has grown.
void AppendRangingDataMembers(std::string& out, const Ulmara::tRangingData& record);
/// Rfc3339 into `text` (at least 32 bytes); its length.
size_t Rfc3339Into(char* text, std::chrono::system_clock::time_point at);
std::string RangingDataText(const Ulmara::tRangingData& record);
/// Metres of a format-0 measurement (its time of flight), else nothing.
std::optional<double> RangingDistance(const Ulmara::tRangingData& record);

/// The record's fields, after "event", the flag and the raw payload. Only
/// the nested record that the frame's type and function fill, unless full.
Json SnifferDataUWBJson(Ulmara::tTVLResultFlag flag, const std::vector<uint8_t>& raw,
                        const Ulmara::tSnifferDataUWB& record, bool full);
std::string SnifferDataUWBText(Ulmara::tTVLResultFlag flag, const Ulmara::tSnifferDataUWB& record);
Json SnifferDataBBJson(Ulmara::tTVLResultFlag flag, const std::vector<uint8_t>& raw);
std::string SnifferDataBBText(Ulmara::tTVLResultFlag flag, const std::vector<uint8_t>& raw);
Json FoundNodeJson(const Ulmara::tFoundNode& node);
std::string FoundNodeText(const Ulmara::tFoundNode& node);

/// A sniffed address as the frame carried it: 64-bit, 0x0050 for a short
/// one, or empty when the frame has none.
std::string SniffedAddress(const Ulmara::tSnifferDataUWB& record, bool source);

}  // namespace ulmara_cli
