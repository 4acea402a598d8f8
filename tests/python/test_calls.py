"""Calls through ulmara.Device against the simulator: answers, relays, argument
kinds both ways, and every way a call can fail."""

import enum
import os
import sys
import time

import pytest

import ulmara

ANCHOR = "1000A0004D4C5502"


def test_direct_and_relayed_call(device):
    direct = device.GetTime()
    assert isinstance(direct, ulmara.answers.GetTime)
    assert direct.flag is ulmara.tTVLResultFlag.TVLRF_NoError
    assert direct.relay is None
    assert isinstance(direct.udwTime, int)

    relay = ulmara.Relay("0000000000000001", ulmara.MAC64("0000000000000002"), "92007A004D4C5599")
    relayed = device.GetSerialNumber(relay=relay)
    assert relayed.relay == relay
    assert isinstance(relayed.sSerialNumber, str)
    # A relayed device keeps settings of its own.
    device.SetSerialNumber("behind-relay", relay=relay)
    assert device.GetSerialNumber(relay=relay).sSerialNumber == "behind-relay"
    assert device.GetSerialNumber().sSerialNumber != "behind-relay"


def sample(arg_type, size):
    """A value of the Python type a command's argument takes."""
    head = arg_type.split(" ")[0]
    if head == "int":
        return 1
    if head == "bool":
        return True
    if head.startswith("t"):
        return list(getattr(ulmara, head))[-1]
    if head == "bytes":
        return bytes(range(1, (size or 5) + 1))
    if head == "str":
        return "text"
    if head == "MAC64":
        return ulmara.MAC64(ANCHOR)
    if head.startswith("list[MAC64"):
        return [ulmara.MAC64(ANCHOR), "0011223344556677"]
    raise AssertionError("no sample for " + arg_type)


@pytest.mark.parametrize("command", ulmara.commands(), ids=lambda c: c["name"])
def test_every_command_takes_its_typed_arguments(device, command):
    args = {name: sample(arg_type, size) for name, arg_type, size in command["args"]}
    answer_class = getattr(ulmara.answers, command["answer"])
    method = getattr(device, command["name"])
    try:
        answer = method(**args)
    except ulmara.DeviceError as error:  # the simulated device may refuse (a firmware step out of order)
        answer = error.answer
    assert type(answer) is answer_class
    assert answer.dict()["command"] == command["answer"]
    assert method.__doc__.startswith(command["name"] + "(")


ROUND_TRIPS = [
    # setter, its arguments, getter, its arguments, expected attributes of the getter's answer
    ("SetColor", (2, 255, 128, 0), "GetColor", (2,), {"ubColorR": 255, "ubColorG": 128, "ubColorB": 0}),
    ("SetRangingRoleDW1000A", ("RR_Listener",), "GetRangingRoleDW1000A", (),
     {"enRangingRole": ulmara.tRangingRole.RR_Listener}),
    ("SetRangingRoleDW1000B", (ulmara.tRangingRole.RR_Tag,), "GetRangingRoleDW1000B", (),
     {"enRangingRole": ulmara.tRangingRole.RR_Tag}),
    ("SetSerialNumber", ("SN-ü-1",), "GetSerialNumber", (), {"sSerialNumber": "SN-ü-1"}),
    ("SetSNTPServer", (bytearray([10, 0, 0, 1]),), "GetSNTPServer", (), {"rgubSNTPServer": b"\x0a\x00\x00\x01"}),
    ("SetMACDW1000A", (bytes.fromhex(ANCHOR),), "GetDW1000AMAC", (), {"rgubMAC": bytes.fromhex(ANCHOR)}),
    ("UWBSetPhaseCorrection", (-5,), "UWBGetPhaseCorrection", (), {"sbPhaseCorrection": -5}),
    ("SetTime", (0xFFFFFFFF,), "GetTime", (), {"udwTime": 0xFFFFFFFF}),
    ("SetBackboneConfiguration", (True, 11, 500), "GetBackboneConfiguration", (),
     {"bEnabled": True, "uwChannelNumber": 11, "uwTimeoutToPoll": 500}),
    ("SetBackboneNodeTable", ([ulmara.MAC64(ANCHOR), "00:11:22:33:44:55:66:77"],), "GetBackboneNodeTable", (),
     {"rgstMAC64": [ulmara.MAC64(ANCHOR), ulmara.MAC64("0011223344556677")]}),
    ("SetVoltageLevel", (ulmara.tVoltageLevel.VL_Full, 4200), "GetVoltageLevel", (ulmara.tVoltageLevel.VL_Full,),
     {"uwVoltageLevelValue": 4200}),
]


@pytest.mark.parametrize("setter,args,getter,get_args,expected", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_values_round_trip(device, setter, args, getter, get_args, expected):
    getattr(device, setter)(*args)
    answer = getattr(device, getter)(*get_args)
    for name, value in expected.items():
        got = getattr(answer, name)
        assert got == value
        assert type(got) is type(value)  # IntEnum members stay members, bytes stay bytes


def test_keyword_arguments_and_the_answer_forms(device):
    answer = device.SetColor(ubColorIndex=3, ubColorR=1, ubColorG=2, ubColorB=3, timeout=2.0)
    assert answer.ubColorIndex == 3
    got = device.GetColor(ubColorIndex=3)
    assert got.dict() == {"command": "GetColor", "relay": None, "enTVLResultFlag": "TVLRF_NoError",
                          "ubColorIndex": 3, "ubColorR": 1, "ubColorG": 2, "ubColorB": 3}
    assert "GetColor" in repr(got)


@pytest.mark.parametrize("call,error", [
    (lambda d: d.SetTime(-1), ValueError),
    (lambda d: d.SetTime(1 << 32), ValueError),
    (lambda d: d.SetTime("5"), TypeError),
    (lambda d: d.SetColor(256, 0, 0, 0), ValueError),
    (lambda d: d.UWBSetPhaseCorrection(128), ValueError),
    (lambda d: d.SetRangingRoleDW1000A("RR_Nobody"), ValueError),
    (lambda d: d.SetMACEthernet("001122334455"), TypeError),
    (lambda d: d.GetTime(relay="1000A0004D4C5502"), TypeError),
    (lambda d: d.GetTime(timeout=-1), ValueError),
    (lambda d: d.OpenTransponderDataChannel(0, "12345"), ValueError),
    (lambda d: d.GetTime(1), TypeError),
])
def test_arguments_refused_before_sending(device, call, error):
    with pytest.raises(error):
        call(device)
    assert device.GetTime()  # the connection is as good as before


@pytest.mark.parametrize("call", [
    lambda d: d.SetMACEthernet(bytes(8)),
    lambda d: d.SetMACDW1000A(bytes(6)),
    lambda d: d.SetSerialNumber(None),
    lambda d: d.SetBackboneNodeTable(["0011223344556677"] * 256),
])
def test_library_checks_raise_wrong_parameters(device, call):
    with pytest.raises(ulmara.WrongParametersError) as raised:
        call(device)
    assert raised.value.code == "wrong_parameters"
    assert isinstance(raised.value, ulmara.Error)


def test_device_flag_raises_device_error(simulator):
    sim = simulator("--fault", "error:GetTime:2")
    with ulmara.Device() as d:
        d.open(sim.address)
        with pytest.raises(ulmara.DeviceError) as raised:
            d.GetTime()
        assert raised.value.flag is ulmara.tTVLResultFlag.TVLRF_Busy
        assert raised.value.code == "TVLRF_Busy"
        assert type(raised.value.answer) is ulmara.answers.GetTime
        assert "TVLRF_Busy" in str(raised.value)
        assert d.GetInfo()  # other commands answer as usual


def test_deaf_device_times_out_within_the_bound(simulator):
    sim = simulator("--fault", "deaf:0")
    d = ulmara.Device()
    d.open(sim.address, call_timeout=0.2)
    start = time.monotonic()
    with pytest.raises(ulmara.TimeoutError) as raised:
        d.GetTime()
    # Not a speed figure: the call must end, and long before a stuck wait would.
    assert time.monotonic() - start < 5.0
    assert isinstance(raised.value, TimeoutError)  # the built-in one too
    assert raised.value.code == "timeout"
    with pytest.raises(TimeoutError):
        d.GetInfo(timeout=0.05)
    d.close()


def test_calls_on_a_closed_device():
    d = ulmara.Device()
    with pytest.raises(ulmara.NotConnectedError):
        d.GetTime()
    with pytest.raises(ulmara.Error) as raised:
        d.open("nonsense://x", connect_timeout=1.0)
    assert raised.value.code == "bad_address"


def target_rows():
    """The rows of the target table the library, the tool and the bridge also read."""
    path = os.path.join(os.path.dirname(__file__), "..", "device", "targets.tsv")
    with open(path, encoding="utf-8") as table:
        for line in table:
            line = line.rstrip("\n")
            if line and not line.startswith("#") and "\t" in line:
                target, what = line.split("\t", 1)
                yield ("" if target == '""' else target), what


def test_open_takes_every_spelling_and_refuses_with_the_reason(simulator):
    refused = [(t, w[len("refused: "):]) for t, w in target_rows() if w.startswith("refused: ")]
    d = ulmara.Device()
    for target, reason in refused[:4]:
        with pytest.raises(ulmara.Error) as raised:
            d.open(target, connect_timeout=1.0, reconnect=False)
        assert raised.value.code == "bad_address"
        assert str(raised.value) == 'bad target "%s": %s' % (target, reason)
    port = simulator().address.rsplit(":", 1)[1]
    for target in ("127.0.0.1:" + port, "tcp://127.0.0.1:" + port):
        d.open(target, connect_timeout=5.0, call_timeout=5.0)
        d.GetTime()
        d.close()


def test_dropped_connection_recovers(simulator):
    import threading
    sim = simulator("--fault", "close:2")
    d = ulmara.Device()
    connected = threading.Semaphore(0)
    states = []

    def on_state(change):
        states.append(change.state)
        if change.state == ulmara.DeviceState.Connected:
            connected.release()

    d.on_state(on_state)
    d.open(sim.address, call_timeout=2.0, reconnect=True, reconnect_min=0.01, reconnect_max=0.05)
    assert connected.acquire(timeout=10)
    d.GetTime()
    d.GetTime()
    # The simulator closes instead of sending its third frame.
    with pytest.raises((ulmara.ConnectionLostError, ulmara.NotConnectedError)):
        d.GetTime()
    assert connected.acquire(timeout=10), states
    assert d.GetTime().flag == ulmara.tTVLResultFlag.TVLRF_NoError
    assert ulmara.DeviceState.Disconnected in states
    assert d.statistics()["reconnects"] >= 1
    d.close()


def test_help_says_what_a_command_sends_and_answers():
    text = ulmara.Device.GetTime.__doc__
    assert text.startswith("GetTime(*, relay: Relay | None = None, timeout: float | None = None)")
    assert "Reads the device's clock." in text
    assert "0x0006" in text and "0x8006" in text and "udwTime" in text
    assert "the caller's ubCommandId" in ulmara.Device.CustomCommand.__doc__
    assert ulmara.Device.GetTimeAsync.__doc__.startswith("GetTimeAsync(")


def test_addresses():
    mac = ulmara.MAC64("10:00:a0:00:4d:4c:55:02")
    assert str(mac) == ANCHOR and mac.ToString(":") == "10:00:A0:00:4D:4C:55:02"
    assert mac == ulmara.MAC64(bytes.fromhex(ANCHOR)) and hash(mac) == hash(ulmara.MAC64(ANCHOR))
    assert bytes(mac) == bytes.fromhex(ANCHOR)
    for bad in ["1000A0004D4C55", "1000A0004D4C5502FF", "zz00A0004D4C5502", b"1234567"]:
        with pytest.raises(ValueError):
            ulmara.MAC64(bad)
    relay = ulmara.Relay(mac, None, "0000000000000003")
    assert relay.stRelayAddress == ulmara.MAC64()
    assert relay.dict() == {"stSourceAddress": ANCHOR, "stRelayAddress": "0" * 16,
                            "stDestinationAddress": "0000000000000003"}


def test_enumerations_are_int_enums():
    assert issubclass(ulmara.tTVLResultFlag, enum.IntEnum)
    assert ulmara.tChannelMode.CM_ChannelMode5 == 4
    assert ulmara.tDataFunction.DECAWAVE2_Final == 0x69
    assert ulmara.library_version() == tuple(int(n) for n in ulmara.__version__.split("."))


def test_typing_stub_declares_every_command_and_answer():
    import ast
    import pathlib
    stub = pathlib.Path(ulmara.__file__).with_name("__init__.pyi").read_text()
    tree = ast.parse(stub)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    methods = {f.name: f for f in classes["Device"].body if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef))}
    answers = {c.name for c in classes["answers"].body if isinstance(c, ast.ClassDef)}
    for command in ulmara.commands():
        name = command["name"]
        assert isinstance(methods[name], ast.FunctionDef) and isinstance(methods[name + "Async"], ast.AsyncFunctionDef)
        assert ast.get_docstring(methods[name]).startswith(command["doc"])
        assert [a.arg for a in methods[name].args.args[1:]] == [a[0] for a in command["args"]]
        assert command["answer"] in answers
    assert {c for c in dir(ulmara.answers) if not c.startswith("_")} == answers


def test_a_waiting_call_lets_other_threads_run(simulator):
    import threading
    sim = simulator("--fault", "deaf:0")
    d = ulmara.Device()
    d.open(sim.address, call_timeout=0.3)
    ticks = 0
    stop = threading.Event()

    def spin():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    # Long switch intervals: the spinner runs only while this thread waits without the GIL.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    try:
        before = ticks
        with pytest.raises(ulmara.TimeoutError):
            d.GetTime()
        during = ticks - before
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        spinner.join()
    d.close()
    # A call that held the GIL while it waits would leave the spinner no turn at all.
    assert during > 1000
