// The four event adapters and their setters.
//
// The ranging, UWB sniffer and backbone sniffer adapters run on the port's
// receive thread; the port-closed adapter on the thread that closes the port,
// with the transport's open/close lock held. None takes a lock: each counts
// itself in _csSlots while it loads and runs its callback (the receive
// thread's adapters once per burst, until the port pauses). Setters run on
// application threads.
#include <algorithm>
#include <cstring>

#include "facade/ranging_block.hpp"
#include "facade/ranging_record.hpp"
#include "facade/state.hpp"

namespace Ulmara {

using tState = Ulmarion::tState;

namespace {

std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) {
  return p != nullptr && n != 0 ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>(n);
}

/// Reads the message bytes as the record T, whichever member was written.
template <class T>
T Overlay(const Native::tSnifferMessage& message) {
  static_assert(sizeof(T) <= sizeof(Native::tSnifferMessage));
  T t;
  std::memcpy(&t, &message, sizeof t);
  return t;
}

/// Both final records carry up to kMaxFinalAnchors timestamps; a count byte
/// above that (another message read as a final) is cut to what the record holds.
template <class Native, class Public>
void CopyFinalCommon(const Native& n, Public& p) {
  p.udwLocalisationCounter = n.udwLocalisationCounter;
  p.udwPollTxTimestamp = n.udwPollTxTimestamp;
  p.udwFinalTxTimestamp = n.udwFinalTxTimestamp;
  p.ubAnchorCount = n.ubAnchorCount;
  const size_t count = std::min<size_t>(n.ubAnchorCount, Ulmara::Native::kMaxFinalAnchors);
  p.rgudwResponseRxAnchorTimestamp.assign(n.rgudwResponseRxAnchorTimestamp, n.rgudwResponseRxAnchorTimestamp + count);
}

void FillMessage(const Native::tSnifferMessage& m, tSnifferDataUWB& r) {
  const auto init = Overlay<Native::tTAVORIN_SimpleRangingInitiation>(m);
  r.stRangeInit.stTAVORIN_SimpleRangingInitiation = {init.uwPollDelay, init.ubBlinkRepetitions,
                                                     init.ubRangeRepetitions};
  r.stPoll.stTAVORIN_PollWithDataChannelMode.ubChannelModeIndex =
      Overlay<Native::tTAVORIN_PollWithDataChannelMode>(m).ubChannelModeIndex;
  const auto response = Overlay<Native::tTAVORIN_SimpleResponse>(m);
  r.stResponse.stTAVORIN_SimpleResponse = {response.ubActivityID, response.uwActivityParameter};
  r.stResponse.stTAVORIN_StartDataLink.ubChannelModeIndex =
      Overlay<Native::tTAVORIN_StartDataLink>(m).ubChannelModeIndex;

  const auto update = Overlay<Native::tFinalMessageEmbeddedNodesChannelModeIndex>(m);
  CopyFinalCommon(update, r.stFinal.stTAVORIN_SimpleFinalUpdateChannel);
  r.stFinal.stTAVORIN_SimpleFinalUpdateChannel.ubChannelModeIndex = update.ubChannelModeIndex;
  CopyFinalCommon(Overlay<Native::tFinalMessageEmbeddedNodes>(m), r.stFinal.stTAVORIN_SimpleFinal);

  const auto b = Overlay<Native::tBlink>(m);
  r.stBlink = {b.ubRepetitionCounter,    b.uwBatteryIdleVoltageTag, b.uwBatteryLoadVoltageTag,
               b.ubBatteryCapacityTag,   b.udwFirmwareVersionTag,   b.ubBuildnumberLOW,
               b.udwLocalisationCounter, b.swAccelerationSensorX,   b.swAccelerationSensorY,
               b.swAccelerationSensorZ};
}

}  // namespace

void facade::EventHandlerPortClosedNative(void* /*pRTLS*/, void* pTag) {
  tState& s = *static_cast<tState*>(pTag);
  try {
    tSlotReadGuard reading(s._csSlots);
    if (const auto* callback = s._pEventHandlerPortClosed.Load()) (*callback)(s._pSelf);
  } catch (...) {
    // Nothing may leave an adapter into the transport.
  }
}

namespace {

/// An 8-byte id into a kept array: sized once, then a fixed 8-byte copy (no
/// allocation, no library call).
void CopyId(std::vector<uint8_t>& v, const uint8_t (&id)[8]) {
  v.resize(8);
  std::memcpy(v.data(), id, 8);
}

void FillRanging(const Native::tRangingData& n, tRangingData& r) {
  r.udwMessageFormat = n.udwMessageFormat;
  CopyId(r.rgubAnchorID, n.rgubAnchorID);
  CopyId(r.rgubTagID, n.rgubTagID);
  r.udwTimeOfFlight = n.udwTimeOfFlight;
  r.udwRangingID = n.udwRangingID;
  r.udwDateTime = n.udwDateTime;
  r.uwBatteryVoltage = n.uwBatteryVoltage;
  r.udwFirmwareVersion = n.udwFirmwareVersion;
  CopyId(r.rgubSynchronisedAnchorID, n.rgubSynchronisedAnchorID);
  r.ulwTimeOfArrival = n.ulwTimeOfArrival;
  r.swReceiveSignalPower = n.swReceiveSignalPower;
  r.swDW1000ADirectPathQIRatio = n.swDW1000ADirectPathQIRatio;
  r.sbDW1000ASHRPhase = n.sbDW1000ASHRPhase;
  r.swDW1000BDirectPathQIRatio = n.swDW1000BDirectPathQIRatio;
  r.sbDW1000BSHRPhase = n.sbDW1000BSHRPhase;
  r.uwDW1000ADW1000BDistance = n.uwDW1000ADW1000BDistance;
  r.ubAntennaType = n.ubAntennaType;
}

/// Refills a kept array in place (its capacity stays): the bytes, or zeros
/// when the pointer is missing; empty (absent) when the length is 0.
void AssignBytes(std::vector<uint8_t>& v, const uint8_t* p, size_t n) {
  if (p != nullptr)
    v.assign(p, p + n);
  else
    v.assign(n, 0);
}

/// Every field is written, so a record kept from the last event reads exactly
/// as a new one would.
void FillSniffer(const Native::tSnifferDataUWB& n, tSnifferDataUWB& r) {
  AssignBytes(r.rgubIEEEFrame, n.pubIEEEFrame, n.uwIEEEFrameLength);
  r.enFrameId = n.enFrameId;
  r.ubSequenceNumber = n.ubSequenceNumber;
  r.uwSourcePanID = n.uwSourcePanID;
  r.uwDestinationPanID = n.uwDestinationPanID;
  r.ulwDateTime = n.ulwDateTime;
  r.swReceiveSignalPower = n.swReceiveSignalPower;
  r.ulwDestinationAddress = n.ulwDestinationAddress;
  r.ulwSourceAddress = n.ulwSourceAddress;
  r.enDataFunction = static_cast<tDataFunction>(n.enDataFunction);
  FillMessage(n.unMessage, r);
  AssignBytes(r.rgubAdditionalData, n.pubAdditionalData, n.udwAdditionalDataLength);
}

/// Runs `deliver` with the object's kept record, or with a fresh one when the
/// kept one is in use further up this thread's stack.
template <class Record, class Deliver>
[[gnu::noinline]] void WithFreshRecord(Deliver& deliver) {
  Record fresh;
  deliver(fresh);
}
template <class Record, class Deliver>
void WithRecord(Record& kept, bool& busy, Deliver&& deliver) {
  // The fresh record is rare: its construction and destruction stay out of
  // the adapter's own code, which then keeps a small frame.
  if (busy) {
    WithFreshRecord<Record>(deliver);
    return;
  }
  busy = true;
  struct Release {
    bool& b;
    ~Release() { b = false; }
  } release{busy};
  deliver(kept);
}

}  // namespace

void facade::EventHandlerRangingDataNative(Native::tRangingData* n, void* pRTLS, void* pTag) {
  tState& s = *static_cast<tState*>(pTag);
  if (n == nullptr) return;
  try {
    tReceiveReadGuard reading(s._csSlots, pRTLS);
    if (auto* sink = s._pRangingSink) {
      WithRecord(s._stEventRecords.stRangingData, s._stEventRecords.bRangingBusy, [&](tRangingData& r) {
        FillRanging(*n, r);
        sink(s._pOwner, r);
      });
      return;
    }
    const auto* callback = s._pEventHandlerRangingData.Load();
    if (callback == nullptr) return;
    WithRecord(s._stEventRecords.stRangingData, s._stEventRecords.bRangingBusy, [&](tRangingData& r) {
      FillRanging(*n, r);
      (*callback)(s._pSelf, r);
    });
  } catch (...) {
  }
}

namespace {

/// Where a ranging record goes: the owning Device's sink, or else the
/// application's callback, loaded per event as a delivery alone would load it.
struct RangingTarget {
  void (*sink)(void*, const tRangingData&);
  const tDelegateEventHandlerRangingData* callback;

  explicit RangingTarget(tState& s)
      : sink(s._pRangingSink), callback(sink == nullptr ? s._pEventHandlerRangingData.Load() : nullptr) {}
  bool None() const { return sink == nullptr && callback == nullptr; }
  /// The payload read into `r`, handed on; nothing for a payload that is no ranging message.
  void Deliver(tState& s, const uint8_t* d, uint32_t n, tRangingData& r) const {
    if (!facade::DecodeRangingRecord(d, n, r)) return;
    if (sink != nullptr) {
      sink(s._pOwner, r);
    } else {
      (*callback)(s._pSelf, r);
    }
  }
};

/// A ranging event while the kept record is in use further up this thread's
/// stack: rare, so out of the adapter's own code.
[[gnu::noinline]] void RangingIntoFreshRecord(tState& s, const uint8_t* d, uint32_t n) {
  const RangingTarget target(s);
  if (target.None()) return;
  tRangingData fresh;
  target.Deliver(s, d, n, fresh);
}

}  // namespace

void facade::EventHandlerRangingBytesNative(const uint8_t* d, uint32_t n, void* pRTLS, void* pTag) {
  tState& s = *static_cast<tState*>(pTag);
  try {
    tReceiveReadGuard reading(s._csSlots, pRTLS);
    const RangingTarget target(s);
    if (target.None()) return;
    tEventRecords& records = s._stEventRecords;
    if (records.bRangingBusy) {
      RangingIntoFreshRecord(s, d, n);
      return;
    }
    records.bRangingBusy = true;
    struct Release {
      bool& b;
      ~Release() { b = false; }
    } release{records.bRangingBusy};
    target.Deliver(s, d, n, records.stRangingData);
  } catch (...) {
  }
}

uint32_t facade::EventHandlerRangingBlockNative(const uint8_t* data, uint32_t length, void* pRTLS, void* pTag) {
  tState& s = *static_cast<tState*>(pTag);
  return RangingBlockWith(s, *static_cast<CPort*>(pRTLS), data, length, [&](const uint8_t* d, uint32_t n, tRangingData& r) {
    // Each event loads its slot, as one delivered alone would: a callback
    // set during the block takes the events behind it.
    const RangingTarget target(s);
    if (!target.None()) target.Deliver(s, d, n, r);
  });
}

void facade::EventHandlerSnifferDataUWBNative(tTVLResultFlag enTVLResultFlag, const uint8_t* pubSnifferDataUWB,
                                              uint32_t udwDataLength, Native::tSnifferDataUWB* n, void* pRTLS,
                                              void* pTag) {
  tState& s = *static_cast<tState*>(pTag);
  try {
    tReceiveReadGuard reading(s._csSlots, pRTLS);
    const auto* callback = s._pEventHandlerSnifferDataUWB.Load();
    if (callback == nullptr) return;
    // The raw array is the callback's own (it takes it by value): new each time.
    std::vector<uint8_t> raw = Bytes(pubSnifferDataUWB, udwDataLength);
    if (n == nullptr) {
      (*callback)(s._pSelf, enTVLResultFlag, std::move(raw), tSnifferDataUWB{});
      return;
    }
    WithRecord(s._stEventRecords.stSnifferDataUWB, s._stEventRecords.bSnifferBusy, [&](tSnifferDataUWB& r) {
      FillSniffer(*n, r);
      (*callback)(s._pSelf, enTVLResultFlag, std::move(raw), r);
    });
  } catch (...) {
  }
}

void facade::EventHandlerSnifferDataBBNative(tTVLResultFlag enTVLResultFlag, const uint8_t* pubSnifferDataBB,
                                             uint32_t udwDataLength, void* pRTLS, void* pTag) {
  tState& s = *static_cast<tState*>(pTag);
  try {
    tReceiveReadGuard reading(s._csSlots, pRTLS);
    if (const auto* callback = s._pEventHandlerSnifferDataBB.Load())
      (*callback)(s._pSelf, enTVLResultFlag, Bytes(pubSnifferDataBB, udwDataLength));
  } catch (...) {
  }
}

void facade::ReceivePauseNative(void* pRTLS, void* pTag) {
  tReceiveReadGuard::Release(static_cast<tState*>(pTag)->_csSlots, static_cast<CPort*>(pRTLS)->ReceiveThreadMark());
}

void facade::RegisterEventAdapters(CPort& port) {
  port.SetPauseHandler(&facade::ReceivePauseNative);
  port.SetEventHandlerPortClosed(&facade::EventHandlerPortClosedNative);
  port.SetEventHandlerRangingData(&facade::EventHandlerRangingDataNative);
  port.SetEventHandlerRangingBytes(&facade::EventHandlerRangingBytesNative);
  // The owner's reading of a block is fixed before the first port is made.
  const auto* s = static_cast<const tState*>(port.Tag());
  port.SetEventHandlerRangingBlock(s->_pRangingBlock != nullptr ? s->_pRangingBlock
                                                               : &facade::EventHandlerRangingBlockNative);
  port.SetEventHandlerSnifferDataUWB(&facade::EventHandlerSnifferDataUWBNative);
  port.SetEventHandlerSnifferDataBB(&facade::EventHandlerSnifferDataBBNative);
}

void Ulmarion::SetEventHandlerPortClosed(tDelegateEventHandlerPortClosed pEventHandlerPortClosed) {
  _pState->_pEventHandlerPortClosed.Store(_pState->_csSlots, std::move(pEventHandlerPortClosed));
}
void Ulmarion::SetEventHandlerRangingData(tDelegateEventHandlerRangingData pEventHandlerRangingData) {
  _pState->_pEventHandlerRangingData.Store(_pState->_csSlots, std::move(pEventHandlerRangingData));
}
void Ulmarion::SetEventHandlerSnifferDataUWB(tDelegateEventHandlerSnifferDataUWB pEventHandlerSnifferDataUWB) {
  _pState->_pEventHandlerSnifferDataUWB.Store(_pState->_csSlots, std::move(pEventHandlerSnifferDataUWB));
}
void Ulmarion::SetEventHandlerSnifferDataBB(tDelegateEventHandlerSnifferDataBB pEventHandlerSnifferDataBB) {
  _pState->_pEventHandlerSnifferDataBB.Store(_pState->_csSlots, std::move(pEventHandlerSnifferDataBB));
}

}  // namespace Ulmara
