"""Ctrl-C during a blocking wait raises KeyboardInterrupt at once, and the
wait it ended leaves nothing behind for the next call."""

import os
import signal
import threading
import time

import pytest

import ulmara

# Only a hang fails these: each wait below would last this long without Ctrl-C.
LONG = 30.0


def interrupted(wait, after=0.2):
    """Runs wait() with SIGINT sent to this process from another thread once
    the wait has begun; returns how long it took to raise KeyboardInterrupt."""
    timer = threading.Timer(after, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            wait()
        return time.monotonic() - start
    finally:
        timer.cancel()


@pytest.mark.parametrize("options, wait", [
    (("--fault", "deaf:0"), lambda d: d.GetTime(timeout=LONG)),
    (("--quiet",), lambda d: next(iter(d.events(timeout=LONG)))),
], ids=["call", "events"])
def test_ctrl_c_ends_a_wait(simulator, options, wait):
    sim = simulator(*options)
    d = ulmara.Device()
    d.open(sim.address)
    assert interrupted(lambda: wait(d)) < LONG / 3
    d.close()


def test_the_call_ctrl_c_ended_hands_its_answer_to_no_other(simulator):
    # Every frame comes in two halves 450 ms apart (within the gap a frame may
    # take over TCP): the first answer arrives well after the interruption.
    sim = simulator("--quiet", "--fault", "stall:1:450")
    d = ulmara.Device()
    d.open(sim.address, call_timeout=LONG)
    interrupted(lambda: d.GetSerialNumber(), after=0.05)
    # The next calls get their own answers: a serial number is never taken for a time.
    assert type(d.GetTime()) is ulmara.answers.GetTime
    assert type(d.GetSerialNumber()) is ulmara.answers.GetSerialNumber
    d.close()


def test_ctrl_c_ends_an_open_that_is_not_answered():
    # A listening socket whose backlog is full: the kernel drops further SYNs, so the connect waits.
    import socket
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    port = server.getsockname()[1]
    fillers = []
    try:
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", port))
            fillers.append(c)
        d = ulmara.Device()
        # Without Ctrl-C this open would end in a TimeoutError after 5 s.
        interrupted(lambda: d.open("tcp://127.0.0.1:%d" % port, connect_timeout=5.0))
        assert d.state in (ulmara.DeviceState.Closed, ulmara.DeviceState.Connecting)
        # A new open waits for the abandoned one and is not closed by it.
        with pytest.raises(ulmara.Error):
            d.open("tcp://127.0.0.1:1", connect_timeout=LONG)
    finally:
        for c in fillers:
            c.close()
        server.close()
