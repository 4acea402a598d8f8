"""What introspection and argument errors tell a user about the methods."""

import inspect

import pytest

import ulmara


def test_methods_have_signatures_inspect_reads():
    d = ulmara.Device()
    cases = [
        (ulmara.Device.GetTime, ["self", "relay", "timeout"]),
        (d.GetTime, ["relay", "timeout"]),
        (d.SetColor, ["ubColorIndex", "ubColorR", "ubColorG", "ubColorB", "relay", "timeout"]),
        (d.open, ["address", "connect_timeout", "call_timeout", "reconnect", "reconnect_min", "reconnect_max",
                  "late_answer_grace"]),
        (d.events_async, ["kinds", "maxsize"]),
        (ulmara.discover, ["seconds", "callback"]),
    ]
    for method, names in cases:
        assert list(inspect.signature(method).parameters) == names, method
    assert inspect.signature(d.GetTime).parameters["timeout"].kind is inspect.Parameter.KEYWORD_ONLY
    assert inspect.signature(ulmara.discover).parameters["seconds"].default == 3.0
    assert d.GetTime.__doc__.startswith("GetTime(*, relay: Relay | None = None")  # help() keeps the types


@pytest.mark.parametrize("call, words", [
    (lambda d: d.SetColor(1, 2), ["SetColor", "ubColorG", "int"]),
    (lambda d: d.SetTime(), ["SetTime", "udwTime", "int"]),
    (lambda d: d.SetColor(1, 2, "3", 4), ["ubColorG", "int", "str"]),
    (lambda d: d.open(4010), ["address", "str or FoundNode", "int"]),
])
def test_a_missing_or_wrong_argument_names_the_parameter_and_its_type(call, words):
    with pytest.raises(TypeError) as raised:
        call(ulmara.Device())
    for word in words:
        assert word in str(raised.value)


def test_yes_no_fields_are_bool(device):
    assert type(device.GetNetworkInformation().bDHCP) is bool
    assert type(device.GetBackboneConfiguration().bEnabled) is bool
    device.SetBackboneConfiguration(True, 1, 2)
    assert device.GetBackboneConfiguration().bEnabled is True
