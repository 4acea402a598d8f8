#!/usr/bin/env python3
"""A live table of tag-anchor distances from the device's ranging data (format 0, time of flight).

    python3 live_distances.py tcp://10.0.0.7 [seconds]
"""

import sys
import time

import ulmara

TIME_UNIT = 1.0 / (128 * 499.2e6)  # seconds per unit of udwTimeOfFlight
SPEED_OF_LIGHT = 299702547.0       # m/s in air


def main(address: str, seconds: float) -> None:
    d = ulmara.Device()
    d.on_state(lambda change: print("connection:", change.state.name, change.reason or "", file=sys.stderr))
    d.open(address, reconnect=True)
    d.SetRangingEventDW1000A()
    table: dict[tuple[str, str], float] = {}
    shown = time.monotonic()
    end = shown + seconds
    # The iterator ends when no event came for two seconds.
    for event in d.events(kinds={"ranging"}, timeout=2.0):
        if isinstance(event, ulmara.RangingData) and event.udwMessageFormat == 0:
            table[(str(event.tag), str(event.anchor))] = event.udwTimeOfFlight * TIME_UNIT * SPEED_OF_LIGHT
        now = time.monotonic()
        if now - shown >= 1.0 or now >= end:
            shown = now
            print("\x1b[H\x1b[J%-18s %-18s %8s" % ("tag", "anchor", "metres"))
            for (tag, anchor), metres in sorted(table.items()):
                print("%-18s %-18s %8.3f" % (tag, anchor, metres))
        if now >= end:
            break
    d.close()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tcp://127.0.0.1:4010",
         float(sys.argv[2]) if len(sys.argv) > 2 else 10.0)
