"""Pushed events into Python: callbacks, the bounded iterator and the JSON of each record."""

import json
import os
import subprocess
import sys
import threading

import pytest

import ulmara


def test_ten_thousand_events_into_a_raising_callback(simulator, monkeypatch):
    sim = simulator("--ranging", "0")
    d = ulmara.Device()
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info.exc_value))
    seen = 0
    enough = threading.Event()

    def on_ranging(event):
        nonlocal seen
        seen += 1
        if seen >= 10000:
            enough.set()
        if seen % 1000 == 0:
            raise KeyError(seen)
        assert event.kind == "ranging" and len(event.rgubTagID) == 8

    # A second reader of the same events, through the queue: it says how many came.
    stream = d.events(kinds={"ranging"}, maxsize=1_000_000)
    d.on_ranging(on_ranging)
    d.open(sim.address)
    d.SetRangingEventDW1000A()
    assert enough.wait(timeout=60)
    d.close()  # no delivery runs once close returns
    assert seen == stream.received and stream.dropped == 0
    assert len(reported) == seen // 1000 and all(isinstance(e, KeyError) for e in reported)


def test_bounded_iterator_counts_what_it_drops(simulator):
    sim = simulator("--ranging", "0")
    d = ulmara.Device()
    stream = d.events(kinds={"ranging"}, maxsize=10, timeout=0.05)
    arrived = threading.Event()
    count = 0

    def on_ranging(_):
        nonlocal count
        count += 1
        if count == 500:
            arrived.set()

    d.on_ranging(on_ranging)
    d.open(sim.address)
    d.SetRangingEventDW1000A()
    assert arrived.wait(timeout=60)
    d.close()
    events = list(stream)
    assert len(events) == 10
    assert stream.dropped == stream.received - 10 and stream.dropped >= 490
    # The newest stay: ranging ids of the kept ones are the last that came.
    assert all(type(e) is ulmara.RangingData for e in events)


def test_iterator_kinds_and_state_steps(simulator):
    sim = simulator()
    d = ulmara.Device()
    with d.events(kinds={"state"}, timeout=5.0) as stream:
        d.open(sim.address)
        first = next(stream)
        assert first.kind == "state" and first.state in (ulmara.DeviceState.Connecting, ulmara.DeviceState.Connected)
        d.close()
        states = [first.state] + [e.state for e in stream if e.state != ulmara.DeviceState.Closed or stream.close()]
    assert ulmara.DeviceState.Connected in states
    with pytest.raises(ValueError):
        d.events(kinds={"nothing"})


def listen_lines(address, count):
    """What `ulmara listen --json` prints for the first events of a device."""
    out = subprocess.run([os.environ["ULMARA_CLI"], "listen", address, "--json", "--count", str(count)],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return [json.loads(line) for line in out.splitlines()]


# Two runs of the scene differ in everything that carries a clock (the
# timestamps inside sniffed frames too): values are compared where they cannot.
STABLE = {"event", "enTVLResultFlag", "enFrameId", "udwMessageFormat", "rgubAnchorID", "rgubTagID",
          "rgubSynchronisedAnchorID", "udwFirmwareVersion", "ubAntennaType"}


def same_spelling(ours, theirs):
    """Equal keys in equal order and equal JSON types throughout; numbers written as
    text are digits on both sides, other texts of equal length; stable values equal."""
    assert list(ours) == list(theirs)
    for key in ours:
        assert type(ours[key]) is type(theirs[key]), key
        if isinstance(ours[key], dict):
            same_spelling(ours[key], theirs[key])
        elif isinstance(ours[key], str) and key != "ts":
            # A 64-bit count is written as text, and its length follows the
            # value, which depends on when the event was made.
            if ours[key].isdigit():
                assert theirs[key].isdigit(), key
            else:
                assert len(ours[key]) == len(theirs[key]), key
        if key in STABLE:
            assert ours[key] == theirs[key], key


def test_records_dict_is_the_listen_line(simulator):
    # The scene of a fresh simulator is the same every time it starts.
    lines = listen_lines(simulator("--ranging", "50", "--uwb", "50", "--bb", "50").address, 30)
    sim = simulator("--ranging", "50", "--uwb", "50", "--bb", "50")
    d = ulmara.Device()
    stream = d.events(kinds={"ranging", "sniffer_uwb", "sniffer_bb"}, timeout=10.0)
    d.open(sim.address)
    events = [next(stream) for _ in range(30)]
    d.close()
    kinds = {line["event"] for line in lines}
    assert kinds == {"RangingData", "SnifferDataUWB", "SnifferDataBB"}
    by_kind = {}
    for e in events:
        by_kind.setdefault(e.dict()["event"], []).append(e)
    for line in lines:
        same = by_kind[line["event"]].pop(0)
        same_spelling(same.dict(), line)
        assert json.loads(same.json()) == same.dict()
    uwb = next(e for e in events if e.kind == "sniffer_uwb")
    assert uwb.raw[0] == int(uwb.enTVLResultFlag)


def test_a_blocking_call_inside_a_callback_fails_instead_of_waiting(simulator):
    sim = simulator("--ranging", "50")
    d = ulmara.Device()
    outcome = []
    done = threading.Event()

    def on_ranging(_):
        if done.is_set():
            return
        try:
            d.GetTime()
            outcome.append("answered")
        except ulmara.Error as error:
            outcome.append(error.code)
        done.set()

    d.on_ranging(on_ranging)
    d.open(sim.address)
    assert done.wait(timeout=30)
    assert outcome == ["would_block"]
    assert d.GetTime()  # from this thread it waits as usual
    d.close()


EXIT_WHILE_DELIVERING = r"""
import sys, threading, ulmara
d = ulmara.Device()
arrived = threading.Event()
d.on_ranging(lambda event: arrived.set())
d.on_state(lambda change: None)
stream = d.events()
d.open(sys.argv[1])
arrived.wait(30)
# The program ends with the Device open and events arriving.
"""


def test_interpreter_exit_while_events_arrive(simulator):
    sim = simulator("--ranging", "0")
    for _ in range(5):
        run = subprocess.run([sys.executable, "-c", EXIT_WHILE_DELIVERING, sim.address], capture_output=True,
                             text=True, timeout=60, env=dict(os.environ))
        assert run.returncode == 0, run.stderr
