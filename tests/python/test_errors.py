"""Every failure as Python's own exception tree: the built-in bases, and a message that says where and why."""

import errno
import socket

import pytest

import ulmara


def closed_port():
    """A loopback port nothing listens on (bound, then let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused(simulator):
    port = closed_port()
    ulmara.Device().open("tcp://127.0.0.1:%d" % port, connect_timeout=5.0)


def lost(simulator):
    sim = simulator("--quiet", "--fault", "close:1")  # the connection closes instead of the second answer
    d = ulmara.Device()
    d.open(sim.address, reconnect=False, call_timeout=5.0)
    d.GetTime()
    d.GetTime()


def not_connected(simulator):
    ulmara.Device().GetTime()


def timeout(simulator):
    sim = simulator("--fault", "deaf:0")
    d = ulmara.Device()
    d.open(sim.address)
    d.GetTime(timeout=0.1)


def device_flag(simulator):
    sim = simulator("--fault", "error:GetTime:TVLRF_Busy")
    d = ulmara.Device()
    d.open(sim.address)
    d.GetTime()


@pytest.mark.parametrize("fail, builtin, code, message", [
    (refused, ConnectionRefusedError, "system:%d" % errno.ECONNREFUSED, "Connection refused: 'tcp://127.0.0.1:"),
    (lost, ConnectionError, ("connection_lost", "not_connected"), ""),
    (not_connected, ConnectionError, ("not_connected", "closed"), ""),
    (timeout, TimeoutError, "timeout", ""),
    (device_flag, Exception, "TVLRF_Busy", "GetTime: device answered TVLRF_Busy"),
], ids=lambda case: getattr(case, "__name__", None))
def test_failures_raise_the_built_in_classes(simulator, fail, builtin, code, message):
    with pytest.raises(builtin) as raised:
        fail(simulator)
    error = raised.value
    assert isinstance(error, ulmara.Error)
    assert error.code in (code if isinstance(code, tuple) else (code,))
    assert message in str(error)
    if fail is refused:
        assert error.errno == errno.ECONNREFUSED and isinstance(error, ulmara.ConnectError)
    if fail is device_flag:
        assert error.flag is ulmara.tTVLResultFlag.TVLRF_Busy and isinstance(error, ulmara.DeviceError)
