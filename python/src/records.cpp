#include "records.hpp"

#include <pybind11/stl.h>


#include "convert.hpp"
#include "text/fields.hpp"
#include "text/records_json.hpp"

namespace ulmara_py {

using namespace Ulmara;
using Json = nlohmann::ordered_json;

// Recurses through objects and arrays, so {"a":[1,true]} becomes {'a': [1, True]}. ordered_json
// iterates in insertion order and a Python dict keeps it, so the key order survives. It creates
// Python objects, so the caller must hold the GIL.
py::object JsonToPy(const Json& json) {
  switch (json.type()) {
    case Json::value_t::object: {
      py::dict d;
      for (const auto& [key, value] : json.items()) d[py::str(key)] = JsonToPy(value);
      return d;
    }
    case Json::value_t::array: {
      // The list is created at its final size with empty slots, which the loop must fill before
      // Python sees the list; an empty array gives an empty list.
      py::list list(json.size());
      for (size_t i = 0; i < json.size(); ++i) list[i] = JsonToPy(json[i]);
      return list;
    }
    case Json::value_t::string: return py::str(json.get_ref<const std::string&>());
    case Json::value_t::boolean: return py::bool_(json.get<bool>());
    case Json::value_t::number_integer: return py::int_(json.get<int64_t>());
    // Kept apart from the signed case because values above 2^63-1 do not fit int64_t: 2^64-1 would
    // come out as -1 there.
    case Json::value_t::number_unsigned: return py::int_(json.get<uint64_t>());
    case Json::value_t::number_float: return py::float_(json.get<double>());
    // Null lands here, and so would a binary or discarded value.
    default: return py::none();
  }
}

namespace {

// Converts the clock's ticks to fractional seconds, so 1500 ms after the epoch gives 1.5. For
// present-day times a double resolves about a quarter of a microsecond, so finer ticks are
// rounded.
double EpochSeconds(SystemClock::time_point at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

/// The listen line: "ts" first, then the tool's fields.
Json Stamped(SystemClock::time_point at, const Json& fields) {
  // The double braces make an object with one key, not an array. ordered_json keeps "ts" in front
  // when update appends the rest; a "ts" among the fields would replace the value but not move it.
  Json line = {{"ts", ulmara_cli::Rfc3339(at)}};
  line.update(fields);
  return line;
}

// listen prints only the nested record a sniffed frame fills; the tool's
// function takes that choice as an argument where it offers the full form.
template <class Event>
Json SnifferJson(const Event& e) {
  // The test has to depend on a template parameter. In a plain function the call form that does
  // not exist would be a compile error; here the branch not taken is never instantiated.
  if constexpr (requires { ulmara_cli::SnifferDataUWBJson(e.flag, e.raw, e.data, false); })
    return ulmara_cli::SnifferDataUWBJson(e.flag, e.raw, e.data, false);
  else
    return ulmara_cli::SnifferDataUWBJson(e.flag, e.raw, e.data);
}

Json EventJson(const RangingEvent& e) { return Stamped(e.at, ulmara_cli::RangingDataJson(e.data)); }
Json EventJson(const SnifferUWBEvent& e) { return Stamped(e.at, SnifferJson(e)); }
Json EventJson(const SnifferBBEvent& e) { return Stamped(e.at, ulmara_cli::SnifferDataBBJson(e.flag, e.raw)); }
Json EventJson(const StateEvent& e) {
  Json fields = {{"event", "State"}, {"state", to_string(e.state)}};
  fields["reason"] = e.why ? Json(e.why.message()) : Json(nullptr);
  return Stamped(e.at, fields);
}
Json EventJson(const TransponderEvent& e) {
  return Stamped(e.at, {{"event", "TransponderReport"},
                        {"enTVLResultFlag", ulmara_cli::NameOf(e.flag)},
                        {"transponder", ulmara_cli::RelayJson(e.transponder)},
                        {"relay", ulmara_cli::RelayJson(e.relay)}});
}

/// kind, ts, dict(), json() and repr of an event class.
template <class Event>
void EventMethods(py::class_<Event>& cls, const char* kind) {
  // A static property, readable on the class without an instance. The lambda keeps just the
  // pointer, so kind must be a string literal or otherwise outlive the module.
  cls.def_property_readonly_static("kind", [kind](py::object) { return kind; });
  cls.def_property_readonly("ts", [](const Event& e) { return EpochSeconds(e.at); },
                            "the host's time of arrival, seconds since the epoch");
  cls.def("dict", [](const Event& e) { return JsonToPy(EventJson(e)); },
          "dict(self) -> dict\n\nThe event as `ulmara listen --json` prints it, as a dict.");
  cls.def("json", [](const Event& e) { return EventJson(e).dump(); },
          "json(self) -> str\n\nThe line `ulmara listen --json` prints for this event.");
  // The name after "ulmara." is the "event" value of the JSON, not the Python class name: a
  // StateEvent starts with <ulmara.State and is followed by its JSON line. Without that key the
  // name would be empty.
  cls.def("__repr__", [](const Event& e) { return "<ulmara." + EventJson(e).value("event", std::string()) + " " + EventJson(e).dump() + ">"; });
}

// access is pasted between owner and field: with .data. and ubSequenceNumber the getter reads
// owner.data.ubSequenceNumber and the attribute is called ubSequenceNumber. The semicolon is part
// of the macro, so uses carry none. It must stay a single statement, because FinalFields puts it
// behind an if constexpr without braces and a second statement would escape the condition.
#define ULMARA_PY_FIELD(cls, Owner, access, field)                                                 \
  cls.def_property_readonly(#field, [](const Owner& owner) { return ToPy(owner access field); });
// def_readonly hands out a reference into the owner and keeps the owner alive as long as Python
// holds the nested object, so no copy is made.
#define ULMARA_PY_NESTED(cls, Owner, field) cls.def_readonly(#field, &Owner::field);

// Shared by the two final-message records. The requires test looks for ubChannelModeIndex at
// compile time; a record without it gets no such attribute, so reading it raises AttributeError
// instead of giving None.
template <class Final>
void FinalFields(py::class_<Final>& cls) {
  ULMARA_PY_FIELD(cls, Final, ., udwLocalisationCounter)
  ULMARA_PY_FIELD(cls, Final, ., udwPollTxTimestamp)
  ULMARA_PY_FIELD(cls, Final, ., udwFinalTxTimestamp)
  ULMARA_PY_FIELD(cls, Final, ., ubAnchorCount)
  ULMARA_PY_FIELD(cls, Final, ., rgudwResponseRxAnchorTimestamp)
  if constexpr (requires(Final f) { f.ubChannelModeIndex; }) ULMARA_PY_FIELD(cls, Final, ., ubChannelModeIndex)
}

// The inner records come before those that hold them. pybind11 looks a returned type up when the
// attribute is read, so a nested type left out here would still compile and import, but reading it
// would raise TypeError.
void AddSnifferRecords(py::module_& m) {
  using S = tSnifferDataUWB;
  // Nested records, in the order of the public record.
  py::class_<S::tTAVORIN_SimpleRangingInitiation> sri(m, "tTAVORIN_SimpleRangingInitiation");
  ULMARA_PY_FIELD(sri, S::tTAVORIN_SimpleRangingInitiation, ., uwPollDelay)
  ULMARA_PY_FIELD(sri, S::tTAVORIN_SimpleRangingInitiation, ., ubBlinkRepetitions)
  ULMARA_PY_FIELD(sri, S::tTAVORIN_SimpleRangingInitiation, ., ubRangeRepetitions)
  py::class_<S::tRangeInit> rangeInit(m, "tRangeInit");
  ULMARA_PY_NESTED(rangeInit, S::tRangeInit, stTAVORIN_SimpleRangingInitiation)
  py::class_<S::tTAVORIN_PollWithDataChannelMode> pwd(m, "tTAVORIN_PollWithDataChannelMode");
  ULMARA_PY_FIELD(pwd, S::tTAVORIN_PollWithDataChannelMode, ., ubChannelModeIndex)
  py::class_<S::tPoll> poll(m, "tPoll");
  ULMARA_PY_NESTED(poll, S::tPoll, stTAVORIN_PollWithDataChannelMode)
  py::class_<S::tTAVORIN_SimpleResponse> sr(m, "tTAVORIN_SimpleResponse");
  ULMARA_PY_FIELD(sr, S::tTAVORIN_SimpleResponse, ., ubActivityID)
  ULMARA_PY_FIELD(sr, S::tTAVORIN_SimpleResponse, ., uwActivityParameter)
  py::class_<S::tTAVORIN_StartDataLink> sdl(m, "tTAVORIN_StartDataLink");
  ULMARA_PY_FIELD(sdl, S::tTAVORIN_StartDataLink, ., ubChannelModeIndex)
  py::class_<S::tResponse> response(m, "tResponse");
  ULMARA_PY_NESTED(response, S::tResponse, stTAVORIN_SimpleResponse)
  ULMARA_PY_NESTED(response, S::tResponse, stTAVORIN_StartDataLink)
  py::class_<S::tFinalMessageEmbeddedNodesChannelModeIndex> fc(m, "tFinalMessageEmbeddedNodesChannelModeIndex");
  FinalFields(fc);
  py::class_<S::tFinalMessageEmbeddedNodes> fn(m, "tFinalMessageEmbeddedNodes");
  FinalFields(fn);
  py::class_<S::tISOTagCapabilitiesResponse> caps(m, "tISOTagCapabilitiesResponse");
  ULMARA_PY_FIELD(caps, S::tISOTagCapabilitiesResponse, ., udwTagCapabilities)
  py::class_<S::tISORangingTagFinalResponseWithEmbeddedTxTime> iso(m, "tISORangingTagFinalResponseWithEmbeddedTxTime");
  ULMARA_PY_FIELD(iso, S::tISORangingTagFinalResponseWithEmbeddedTxTime, ., udwPollTxTimestamp)
  ULMARA_PY_FIELD(iso, S::tISORangingTagFinalResponseWithEmbeddedTxTime, ., udwResponseRxTimestamp)
  ULMARA_PY_FIELD(iso, S::tISORangingTagFinalResponseWithEmbeddedTxTime, ., udwFinalTxTimestamp)
  py::class_<S::tFinal> final(m, "tFinal");
  ULMARA_PY_NESTED(final, S::tFinal, stTAVORIN_SimpleFinalUpdateChannel)
  ULMARA_PY_NESTED(final, S::tFinal, stTAVORIN_SimpleFinal)
  ULMARA_PY_NESTED(final, S::tFinal, stISOTagCapabilitiesResponse)
  ULMARA_PY_NESTED(final, S::tFinal, stISORangingTagFinalResponseWithEmbeddedTxTime)
  py::class_<S::tSetRangeConfiguration> src(m, "tSetRangeConfiguration");
  ULMARA_PY_FIELD(src, S::tSetRangeConfiguration, ., rgubRangeConfiguration)
  py::class_<S::tConfig> config(m, "tConfig");
  ULMARA_PY_NESTED(config, S::tConfig, stSetRangeConfiguration)
  py::class_<S::tISOSetTagConfigurationResponse> stc(m, "tISOSetTagConfigurationResponse");
  ULMARA_PY_FIELD(stc, S::tISOSetTagConfigurationResponse, ., rgubTagConfiguration)
  py::class_<S::tISORangingTagTxTimestampReportOfFinalResponseMessage> rep(
      m, "tISORangingTagTxTimestampReportOfFinalResponseMessage");
  ULMARA_PY_FIELD(rep, S::tISORangingTagTxTimestampReportOfFinalResponseMessage, ., udwFinalTxTime)
  py::class_<S::tSoftwareUpdate> update(m, "tSoftwareUpdate");
  ULMARA_PY_NESTED(update, S::tSoftwareUpdate, stISOSetTagConfigurationResponse)
  ULMARA_PY_NESTED(update, S::tSoftwareUpdate, stISORangingTagTxTimestampReportOfFinalResponseMessage)
  py::class_<S::tBlink> blink(m, "tBlink");
  ULMARA_PY_FIELD(blink, S::tBlink, ., ubRepetitionCounter)
  ULMARA_PY_FIELD(blink, S::tBlink, ., uwBatteryIdleVoltageTag)
  ULMARA_PY_FIELD(blink, S::tBlink, ., uwBatteryLoadVoltageTag)
  ULMARA_PY_FIELD(blink, S::tBlink, ., ubBatteryCapacityTag)
  ULMARA_PY_FIELD(blink, S::tBlink, ., udwFirmwareVersionTag)
  ULMARA_PY_FIELD(blink, S::tBlink, ., ubBuildnumberLOW)
  ULMARA_PY_FIELD(blink, S::tBlink, ., udwLocalisationCounter)
  ULMARA_PY_FIELD(blink, S::tBlink, ., swAccelerationSensorX)
  ULMARA_PY_FIELD(blink, S::tBlink, ., swAccelerationSensorY)
  ULMARA_PY_FIELD(blink, S::tBlink, ., swAccelerationSensorZ)

  py::class_<SnifferUWBEvent> uwb(m, "SnifferDataUWB", "A sniffed UWB frame (the record's fields, enTVLResultFlag and raw).");
  // The nested records of the event itself, stRangeInit to stBlink, are returned by value further
  // down, so Python gets a copy that does not depend on the event. Records deeper inside are
  // references into that copy.
  EventMethods(uwb, "sniffer_uwb");
  // Written out because the field macro names an attribute after its C++ member, which would make
  // this one "flag".
  uwb.def_property_readonly("enTVLResultFlag", [](const SnifferUWBEvent& e) { return ToPy(e.flag); });
  uwb.def_property_readonly("raw", [](const SnifferUWBEvent& e) { return ToPy(e.raw); });
  // The .data. access flattens the record: Python reads event.rgubIEEEFrame, with no data
  // attribute in between.
  ULMARA_PY_FIELD(uwb, SnifferUWBEvent, .data., rgubIEEEFrame)
  ULMARA_PY_FIELD(uwb, SnifferUWBEvent, .data., enFrameId)
  ULMARA_PY_FIELD(uwb, SnifferUWBEvent, .data., ubSequenceNumber)
  ULMARA_PY_FIELD(uwb, SnifferUWBEvent, .data., uwSourcePanID)
  ULMARA_PY_FIELD(uwb, SnifferUWBEvent, .data., uwDestinationPanID)
  ULMARA_PY_FIELD(uwb, SnifferUWBEvent, .data., ulwDateTime)
  ULMARA_PY_FIELD(uwb, SnifferUWBEvent, .data., swReceiveSignalPower)
  ULMARA_PY_FIELD(uwb, SnifferUWBEvent, .data., ulwDestinationAddress)
  ULMARA_PY_FIELD(uwb, SnifferUWBEvent, .data., ulwSourceAddress)
  ULMARA_PY_FIELD(uwb, SnifferUWBEvent, .data., enDataFunction)
  ULMARA_PY_FIELD(uwb, SnifferUWBEvent, .data., rgubAdditionalData)
#define ULMARA_PY_EVENT_NESTED(field) \
  uwb.def_property_readonly(#field, [](const SnifferUWBEvent& e) { return e.data.field; }, py::return_value_policy::copy);
  ULMARA_PY_EVENT_NESTED(stRangeInit)
  ULMARA_PY_EVENT_NESTED(stPoll)
  ULMARA_PY_EVENT_NESTED(stResponse)
  ULMARA_PY_EVENT_NESTED(stFinal)
  ULMARA_PY_EVENT_NESTED(stConfig)
  ULMARA_PY_EVENT_NESTED(stSoftwareUpdate)
  ULMARA_PY_EVENT_NESTED(stBlink)
#undef ULMARA_PY_EVENT_NESTED
}

void AddRangingRecord(py::module_& m) {
  py::class_<RangingEvent> cls(m, "RangingData", "One ranging measurement (the fields of tRangingData).");
  EventMethods(cls, "ranging");
// Fixes the class and the .data. path for the list below, so adding a field of tRangingData takes
// one line.
#define ULMARA_PY_RANGING(field) ULMARA_PY_FIELD(cls, RangingEvent, .data., field)
  ULMARA_PY_RANGING(udwMessageFormat)
  ULMARA_PY_RANGING(rgubAnchorID)
  ULMARA_PY_RANGING(rgubTagID)
  ULMARA_PY_RANGING(udwTimeOfFlight)
  ULMARA_PY_RANGING(udwRangingID)
  ULMARA_PY_RANGING(udwDateTime)
  ULMARA_PY_RANGING(uwBatteryVoltage)
  ULMARA_PY_RANGING(udwFirmwareVersion)
  ULMARA_PY_RANGING(rgubSynchronisedAnchorID)
  ULMARA_PY_RANGING(ulwTimeOfArrival)
  ULMARA_PY_RANGING(swReceiveSignalPower)
  ULMARA_PY_RANGING(swDW1000ADirectPathQIRatio)
  ULMARA_PY_RANGING(sbDW1000ASHRPhase)
  ULMARA_PY_RANGING(swDW1000BDirectPathQIRatio)
  ULMARA_PY_RANGING(sbDW1000BSHRPhase)
  ULMARA_PY_RANGING(uwDW1000ADW1000BDistance)
  ULMARA_PY_RANGING(ubAntennaType)
#undef ULMARA_PY_RANGING
  // The addresses as MAC64, for the tag and anchor of a live table.
  cls.def_property_readonly("anchor", [](const RangingEvent& e) { return MacOf(e.data.rgubAnchorID); });
  // A new MAC64 is built on each read. Equal addresses hash alike, so a dict keyed by tag or
  // anchor gathers the events of one device.
  cls.def_property_readonly("tag", [](const RangingEvent& e) { return MacOf(e.data.rgubTagID); });
}

}  // namespace

// Copies byte by byte from index 0, so the two bytes 12 34 give an address of 12 34 followed by
// six zero bytes, and an empty vector gives the all-zero address.
tMAC64 MacOf(const std::vector<uint8_t>& bytes) {
  tMAC64 mac;
  // Both bounds are needed: the first stops a short id from being read past its end, the second
  // drops bytes beyond the eighth instead of writing outside the address.
  for (size_t i = 0; i < bytes.size() && i < tMAC64::MAC64LENGTH; ++i) mac.rgubMAC64()[i] = bytes[i];
  return mac;
}

void AddRecords(py::module_& m) {
  py::class_<tMAC64> mac(m, "MAC64", "A 64-bit device address, byte 0 first (the spelling of tMAC64::ToString).");
  mac.def(py::init<>(), "MAC64() -> MAC64\n\nEight zero bytes.");
  mac.def(py::init([](py::object value) { return Mac64Arg(value, "MAC64"); }), py::arg("address"),
          "MAC64(address: str | bytes | MAC64) -> MAC64\n\n16 hex digits (':' or '-' may separate the pairs), "
          "8 bytes or another MAC64.");
  mac.def("ToString", [](const tMAC64& a, std::optional<std::string> delimiter) { return a.ToString(delimiter); },
          py::arg("sDelimiter") = py::none(),
          "ToString(self, sDelimiter: str | None = None) -> str\n\nThe 8 bytes as upper-case hex pairs, first to last.");
  mac.def("__str__", [](const tMAC64& a) { return a.ToString(); });
  mac.def("__repr__", [](const tMAC64& a) { return "MAC64('" + a.ToString() + "')"; });
  mac.def("__bytes__", [](const tMAC64& a) { return py::bytes(reinterpret_cast<const char*>(a.rgubMAC64().data()), 8); });
  mac.def_property_readonly("rgubMAC64", [](const tMAC64& a) {
    return py::bytes(reinterpret_cast<const char*>(a.rgubMAC64().data()), 8);
  });
  mac.def("Equals", [](const tMAC64& a, py::object other) {
    return py::isinstance<tMAC64>(other) && a.Equals(other.cast<const tMAC64&>());
  });
  mac.def("__eq__", [](const tMAC64& a, py::object other) -> py::object {
    if (!py::isinstance<tMAC64>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(a == other.cast<const tMAC64&>());
  });
  mac.def("__hash__", [](const tMAC64& a) {
    return py::hash(py::bytes(reinterpret_cast<const char*>(a.rgubMAC64().data()), 8));
  });
  mac.attr("MAC64LENGTH") = tMAC64::MAC64LENGTH;

  py::class_<tRelay> relay(m, "Relay", "The routing triple of a relayed command or answer: source, relay, destination.");
  relay.def(py::init([](py::object src, py::object via, py::object dst) {
              tRelay r;
              if (!src.is_none()) r.stSourceAddress = Mac64Arg(src, "stSourceAddress");
              if (!via.is_none()) r.stRelayAddress = Mac64Arg(via, "stRelayAddress");
              if (!dst.is_none()) r.stDestinationAddress = Mac64Arg(dst, "stDestinationAddress");
              return r;
            }),
            py::arg("stSourceAddress") = py::none(), py::arg("stRelayAddress") = py::none(),
            py::arg("stDestinationAddress") = py::none(),
            "Relay(stSourceAddress=None, stRelayAddress=None, stDestinationAddress=None) -> Relay\n\n"
            "Each address a MAC64 or its text; an absent one is the all-zero address.");
#define ULMARA_PY_RELAY_FIELD(field)                                                                  \
  relay.def_property(                                                                                \
      #field, [](const tRelay& r) { return r.field; },                                               \
      [](tRelay& r, py::object value) { r.field = Mac64Arg(value, #field); });
  ULMARA_PY_RELAY_FIELD(stSourceAddress)
  ULMARA_PY_RELAY_FIELD(stRelayAddress)
  ULMARA_PY_RELAY_FIELD(stDestinationAddress)
#undef ULMARA_PY_RELAY_FIELD
  relay.def("__eq__", [](const tRelay& a, py::object other) -> py::object {
    if (!py::isinstance<tRelay>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(a == other.cast<const tRelay&>());
  });
  relay.attr("__hash__") = py::none();
  relay.def("__repr__", [](const tRelay& r) {
    return "Relay('" + r.stSourceAddress.ToString() + "', '" + r.stRelayAddress.ToString() + "', '" +
           r.stDestinationAddress.ToString() + "')";
  });
  relay.def("dict", [](const tRelay& r) { return JsonToPy(ulmara_cli::RelayJson(r)); },
            "dict(self) -> dict\n\nThe triple as the tool's JSON spells it.");

  py::class_<tBackboneNodes> node(m, "BackboneNode", "One entry of a backbone node state list.");
  ULMARA_PY_FIELD(node, tBackboneNodes, ., stMAC64)
  ULMARA_PY_FIELD(node, tBackboneNodes, ., enBackboneNodeState)
  node.def("__repr__", [](const tBackboneNodes& n) {
    return "BackboneNode('" + n.stMAC64.ToString() + "', " + to_string(n.enBackboneNodeState) + ")";
  });

  py::class_<tFoundNode> found(m, "FoundNode", "A device that answered the discovery broadcast.");
  ULMARA_PY_FIELD(found, tFoundNode, ., rgubIPAddress)
  ULMARA_PY_FIELD(found, tFoundNode, ., rgubSubnetMask)
  ULMARA_PY_FIELD(found, tFoundNode, ., rgubGateway)
  ULMARA_PY_FIELD(found, tFoundNode, ., rgubMACAddress)
  ULMARA_PY_FIELD(found, tFoundNode, ., pcHostname)
  found.def_property_readonly("bDHCP", [](const tFoundNode& n) { return n.bDHCP != 0; });
  ULMARA_PY_FIELD(found, tFoundNode, ., udwFirmwareVersionHighLowSub)
  ULMARA_PY_FIELD(found, tFoundNode, ., udwFirmwareVersionBuild)
  ULMARA_PY_FIELD(found, tFoundNode, ., enConnectable)
  found.def_property_readonly("address", [](const tFoundNode& n) {
    std::string text;
    for (uint8_t b : n.rgubIPAddress) text += (text.empty() ? "" : ".") + std::to_string(b);
    return text;
  }, "the IPv4 address as dotted text");
  found.def_property_readonly("target", &tFoundNode::Target,
                              "What Device.open takes to reach the device ('10.0.0.7:4010'); '' without an address.");
  found.def("dict", [](const tFoundNode& n) { return JsonToPy(ulmara_cli::FoundNodeJson(n)); },
            "dict(self) -> dict\n\nThe device as `ulmara discover --json` prints it.");
  found.def("json", [](const tFoundNode& n) { return ulmara_cli::FoundNodeJson(n).dump(); });
  found.def("__repr__", [](const tFoundNode& n) { return "<ulmara.FoundNode " + ulmara_cli::FoundNodeJson(n).dump() + ">"; });

  AddRangingRecord(m);
  AddSnifferRecords(m);

  py::class_<SnifferBBEvent> bb(m, "SnifferDataBB", "A sniffed backbone frame: enTVLResultFlag and raw.");
  EventMethods(bb, "sniffer_bb");
  bb.def_property_readonly("enTVLResultFlag", [](const SnifferBBEvent& e) { return ToPy(e.flag); });
  bb.def_property_readonly("raw", [](const SnifferBBEvent& e) { return ToPy(e.raw); });

  py::class_<StateEvent> state(m, "StateChange", "A step of the connection: state and, when there is one, the reason.");
  EventMethods(state, "state");
  state.def_property_readonly("state", [](const StateEvent& e) { return ToPy(e.state); });
  state.def_property_readonly("reason", [](const StateEvent& e) -> py::object {
    return e.why ? py::object(py::str(e.why.message())) : py::none();
  });

  py::class_<TransponderEvent> transponder(
      m, "TransponderReport",
      "The report that follows OpenTransponderDataChannel: enTVLResultFlag, the transponder and the relay it came over.");
  EventMethods(transponder, "transponder");
  transponder.def_property_readonly("enTVLResultFlag", [](const TransponderEvent& e) { return ToPy(e.flag); });
  transponder.def_property_readonly("transponder", [](const TransponderEvent& e) { return ToPy(e.transponder); });
  transponder.def_property_readonly("relay", [](const TransponderEvent& e) { return ToPy(e.relay); });
}

#undef ULMARA_PY_FIELD
#undef ULMARA_PY_NESTED

}  // namespace ulmara_py
