// Member names of the public enumerations, as data: one table per type.
// The library's to_string and the command-line tool read the same tables.
#pragma once

#include <string_view>

#include "ulmara/types.hpp"

namespace Ulmara::detail {

// Pairs an enumerator with its own spelling, and the tables below are arrays of these pairs, so
// converting a value to text, or text to a value, is a search through a table. A reader names the
// enumeration as E, reaches its array through EnumNames<E>::kTable and compares entries.
// Everything is constexpr data built from literals, so the tables need no set-up call, allocation
// or lock.
template <class E>
struct Named {
  // Stored explicitly because a position in the table says nothing about the number: enumerations
  // may have gaps or start above zero, so match on this field and never index by the value. The
  // name beside it views a string literal, so it stays valid for the whole program.
  E value;
  std::string_view name;
};

// Has no body, so asking for the table of an enumeration without a specialisation stops the build
// instead of yielding an empty table.
template <class E>
struct EnumNames;  // one specialisation per enumeration, with a kTable

// One token gives both halves, so value and text cannot drift apart: ULMARA_NAMED(CT_Serial)
// becomes {::Ulmara::CT_Serial, "CT_Serial"}. The enumerator must be reachable directly in
// namespace Ulmara, and renaming it also changes the text that users see.
#define ULMARA_NAMED(member) {::Ulmara::member, #member}
// The array takes its length from the list, so a new member needs no count, but the list must hold
// at least one entry. Use it once per type, since a second specialisation would be a redefinition.
// As a static constexpr member, kTable is implicitly inline, so several source files can include
// this header.
#define ULMARA_ENUM_NAMES(Type, ...)                                   \
  template <>                                                          \
  struct EnumNames<::Ulmara::Type> {                                   \
    static constexpr Named<::Ulmara::Type> kTable[] = {__VA_ARGS__};   \
  };

// Nothing checks these lists against the enumerations: a member added to the enumeration but not
// here still compiles, and its value then matches no entry. Change both together.
ULMARA_ENUM_NAMES(tTVLErrorCode, ULMARA_NAMED(TVLEC_NoError), ULMARA_NAMED(TVLEC_NotInitialized),
                  ULMARA_NAMED(TVLEC_NoValidHandle), ULMARA_NAMED(TVLEC_CommunicationError),
                  ULMARA_NAMED(TVLEC_NoMemory), ULMARA_NAMED(TVLEC_WrongParameters), ULMARA_NAMED(TVLEC_CommandError))
ULMARA_ENUM_NAMES(tTVLResultFlag, ULMARA_NAMED(TVLRF_NoError), ULMARA_NAMED(TVLRF_NoData), ULMARA_NAMED(TVLRF_Busy),
                  ULMARA_NAMED(TVLRF_WrongCommandFunctionMode), ULMARA_NAMED(TVLRF_ParameterError),
                  ULMARA_NAMED(TVLRF_SequenceError), ULMARA_NAMED(TVLRF_NonSpecific),
                  ULMARA_NAMED(TVLRF_WrongFirmwareImage), ULMARA_NAMED(TVLRF_RebootNeededFirst),
                  ULMARA_NAMED(TVLRF_WrongConnectionInfo), ULMARA_NAMED(TVLRF_OutOfMemory), ULMARA_NAMED(TVLRF_RxError),
                  ULMARA_NAMED(TVLRF_SpiError))
ULMARA_ENUM_NAMES(tChannelMode, ULMARA_NAMED(CM_ChannelMode1), ULMARA_NAMED(CM_ChannelMode2),
                  ULMARA_NAMED(CM_ChannelMode3), ULMARA_NAMED(CM_ChannelMode4), ULMARA_NAMED(CM_ChannelMode5),
                  ULMARA_NAMED(CM_ChannelMode6), ULMARA_NAMED(CM_ChannelMode7), ULMARA_NAMED(CM_ChannelMode8))
ULMARA_ENUM_NAMES(tTemperatureSensor, ULMARA_NAMED(TS_DW1000A), ULMARA_NAMED(TS_DW1000B), ULMARA_NAMED(TS_CONTROLLER),
                  ULMARA_NAMED(TS_NFC), ULMARA_NAMED(TS_UHF), ULMARA_NAMED(TS_ACC))
ULMARA_ENUM_NAMES(tConnectable, ULMARA_NAMED(C_Unknown), ULMARA_NAMED(C_Yes), ULMARA_NAMED(C_No))
ULMARA_ENUM_NAMES(tConnectionType, ULMARA_NAMED(CT_Ethernet), ULMARA_NAMED(CT_Serial))
ULMARA_ENUM_NAMES(tDataFunction, ULMARA_NAMED(TAVORIN_SimpleRangingInitiation), ULMARA_NAMED(TAVORIN_SimplePoll),
                  ULMARA_NAMED(TAVORIN_SimpleResponse), ULMARA_NAMED(TAVORIN_SimpleFinalUpdateChannel),
                  ULMARA_NAMED(TAVORIN_NodeTimeSynchronization), ULMARA_NAMED(DF_TVLProtocol),
                  ULMARA_NAMED(TAVORIN_PollWithDataChannelMode), ULMARA_NAMED(TAVORIN_StartDataLink),
                  ULMARA_NAMED(TAVORIN_SimpleFinal), ULMARA_NAMED(DF_RangingData), ULMARA_NAMED(ISO_ActivityControl),
                  ULMARA_NAMED(ISO_ReadTagCapabilities), ULMARA_NAMED(ISO_ReadTagCapabilitiesResponse),
                  ULMARA_NAMED(ISO_ReadTagConfiguration), ULMARA_NAMED(ISO_ReadTagConfigurationResponse),
                  ULMARA_NAMED(ISO_SetTagConfiguration), ULMARA_NAMED(ISO_SetTagConfigurationResponse),
                  ULMARA_NAMED(ISO_SetTagConfigurationError), ULMARA_NAMED(ISO_RangingInitiation),
                  ULMARA_NAMED(ISO_RangingPoll), ULMARA_NAMED(ISO_RangingFinalwithTxTimestamp),
                  ULMARA_NAMED(ISO_RangingFinalnoTxTimestamp), ULMARA_NAMED(ISO_FinalTxTimestampReport),
                  ULMARA_NAMED(DECAWAVE1_Final), ULMARA_NAMED(DECAWAVE2_Response), ULMARA_NAMED(DECAWAVE2_Poll),
                  ULMARA_NAMED(DECAWAVE2_Final))
ULMARA_ENUM_NAMES(tFrameId, ULMARA_NAMED(IEEE_BEACON_FRAME), ULMARA_NAMED(IEEE_DATA_FRAME),
                  ULMARA_NAMED(IEEE_ACK_FRAME), ULMARA_NAMED(IEEE_MACCOMMAND_FRAME), ULMARA_NAMED(IEEE_RESERVED1),
                  ULMARA_NAMED(BLINK_FRAME), ULMARA_NAMED(IEEE_RESERVED2), ULMARA_NAMED(IEEE_RESERVED3))
ULMARA_ENUM_NAMES(tDW1000Number, ULMARA_NAMED(DWN_DW1000A), ULMARA_NAMED(DWN_DW1000B))
ULMARA_ENUM_NAMES(tRangingRole, ULMARA_NAMED(RR_Anchor), ULMARA_NAMED(RR_Tag), ULMARA_NAMED(RR_Listener),
                  ULMARA_NAMED(RR_DirectMode))
ULMARA_ENUM_NAMES(tBackboneRole, ULMARA_NAMED(BR_Gateway), ULMARA_NAMED(BR_Node), ULMARA_NAMED(BR_Listener),
                  ULMARA_NAMED(BR_DirectMode))
ULMARA_ENUM_NAMES(tLEDOutputFunction, ULMARA_NAMED(LEDOF_Off), ULMARA_NAMED(LEDOF_On), ULMARA_NAMED(LEDOF_Auto))
ULMARA_ENUM_NAMES(tBackboneNodeState, ULMARA_NAMED(BNS_UnassociatedUnreachable), ULMARA_NAMED(BNS_AssociatedReachable),
                  ULMARA_NAMED(BNS_AssociatedChecking), ULMARA_NAMED(BNS_AssociatedUnreachable))
ULMARA_ENUM_NAMES(tVoltageLevel, ULMARA_NAMED(VL_Empty), ULMARA_NAMED(VL_Warning), ULMARA_NAMED(VL_Full))

#undef ULMARA_ENUM_NAMES
#undef ULMARA_NAMED

}  // namespace Ulmara::detail
