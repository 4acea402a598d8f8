// A block of whole frames read with the ranging events taken out: the slots
// entered and the kept record taken once for the block. The facade's own
// block adapter and an owner's (a Device's) are both made of it.
#pragma once

#include <cstdint>

#include "facade/state.hpp"

namespace Ulmara::facade {

/// The whole frames of `data` (on `port`'s receive thread), every ranging
/// event's payload given to event(payload, length, record) with the kept
/// record; every other frame checked and dispatched as by RxFrame. Returns
/// the bytes taken. A block fed in from inside a callback (an in-memory
/// port) finds the kept record in use: it goes frame by frame, each event
/// into a fresh record, through the per-event adapters. Nothing event throws
/// leaves into the transport; the next frame goes on.
template <class Event>
uint32_t RangingBlockWith(Ulmarion::tState& s, CPort& port, const uint8_t* data, uint32_t length, Event&& event) {
  tEventRecords& records = s._stEventRecords;
  if (records.bRangingBusy) return port.RxWholeFramesEach(data, length);
  tReceiveReadGuard reading(s._csSlots, &port);
  // Held for the whole block: an event fed in meanwhile, from inside any
  // handler the block's frames reach, gets a fresh record.
  records.bRangingBusy = true;
  struct Release {
    bool& b;
    ~Release() { b = false; }
  } release{records.bRangingBusy};
  tRangingData& r = records.stRangingData;
  return port.RxWholeFramesWith(data, length, [&](const uint8_t* d, uint32_t n) {
    try {
      event(d, n, r);
    } catch (...) {
    }
  });
}

}  // namespace Ulmara::facade
