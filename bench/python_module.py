#!/usr/bin/env python3
"""Figures of the Python module, each beside the same work in C++ through the
same Device in the same run, against a local simulated device:

    PYTHONPATH=build/python python3 bench/python_module.py build/tools/ulmara-sim/ulmara-sim

Prints FIGURE lines as bench/run-all.sh reads them (figure, value, unit, baseline, value).
"""

import subprocess
import sys
import threading
import time

import ulmara

CALLS = 20000
EVENTS = 200000


def start(sim, *args):
    process = subprocess.Popen([sim, "--tcp", "127.0.0.1:0", *args], stdout=subprocess.PIPE, text=True)
    return process, "tcp://" + process.stdout.readline().split()[1]


def figure(name, value, unit, baseline, baseline_value):
    print("FIGURE\t%s\t%.0f\t%s\t%s\t%.0f" % (name, value, unit, baseline, baseline_value))
    print("# %s: %.0f %s, %.2f of %s (%.0f %s)" % (name, value, unit, value / baseline_value, baseline,
                                                     baseline_value, unit), file=sys.stderr)


def calls(sim):
    process, address = start(sim)
    d = ulmara.Device()
    d.open(address)
    for _ in range(2000):
        d.GetTime()
    begin = time.perf_counter()
    for _ in range(CALLS):
        d.GetTime()
    python = CALLS / (time.perf_counter() - begin)
    cpp = CALLS / ulmara._ulmara._bench_calls_cpp(d, CALLS)
    figure("blocking GetTime calls per second, Python", python, "calls/s", "the same loop in C++ through Device", cpp)
    d.close()
    process.terminate()
    process.wait()


def events(sim):
    # One simulated device pushing ranging data as fast as it can; each reader in turn.
    process, address = start(sim, "--ranging", "0")
    d = ulmara.Device()
    d.open(address)
    cpp = EVENTS / ulmara._ulmara._bench_events_cpp(d, EVENTS)

    done = threading.Event()
    seen = [0, 0.0, 0.0]

    def on_ranging(_):
        seen[0] += 1
        if seen[0] == 1:
            seen[1] = time.perf_counter()
        elif seen[0] == EVENTS:
            seen[2] = time.perf_counter()
            done.set()

    sub = d.on_ranging(on_ranging)
    done.wait(120)
    sub.cancel()
    figure("ranging events per second into a Python callback", EVENTS / (seen[2] - seen[1]), "events/s",
           "a C++ subscriber of the same Device", cpp)

    with d.events(kinds={"ranging"}, maxsize=EVENTS) as stream:
        next(stream)
        begin = time.perf_counter()
        for n, _ in enumerate(stream, 2):
            if n == EVENTS:
                break
        rate = (EVENTS - 1) / (time.perf_counter() - begin)
        dropped = stream.dropped
    figure("ranging events per second through the iterator", rate, "events/s", "a C++ subscriber of the same Device",
           cpp)
    print("# iterator dropped %d of %d" % (dropped, EVENTS), file=sys.stderr)
    d.close()
    process.terminate()
    process.wait()


if __name__ == "__main__":
    calls(sys.argv[1])
    events(sys.argv[1])
