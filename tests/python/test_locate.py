"""The location engine from Python: a site file, a Locator fed with ranging events, fixes near the truth."""

import json
import math

import pytest

import ulmara

SITE = {"anchors": [
    {"id": "1000A0004D4C5500", "x": 0, "y": 0, "z": 2.5, "bearing": 45},
    {"id": "1000A0004D4C5501", "x": 20, "y": 0, "z": 2.5, "bearing": 135, "rangeBias": 0.25},
    {"id": "1000A0004D4C5502", "x": 20, "y": 20, "z": 2.5, "bearing": -135},
    {"id": "1000A0004D4C5503", "x": 0, "y": 20, "z": 2.5, "bearing": -45}],
    "tagHeight": 1.0}


def test_fixes_from_the_simulator_stay_near_the_truth(simulator, tmp_path):
    site_path = tmp_path / "site.json"
    site_path.write_text(json.dumps(SITE))
    truth_path = tmp_path / "truth.jsonl"
    sim = simulator("--site", str(site_path), "--truth", str(truth_path), "--seed", "3", "--noise", "0.1",
                    "--formats", "0", "--ranging", "20")
    site = ulmara.Site.load(str(site_path))
    assert [str(a.id) for a in site.anchors][1] == "1000A0004D4C5501" and site.tagHeight == 1.0
    locator = ulmara.Locator(site)
    d = ulmara.Device()
    fixes = []
    with d.events(kinds={"ranging"}, timeout=10.0) as stream:
        d.open(sim.address)
        for event in stream:
            fixes += [f for f in locator.feed(event) if f.ok]
            if len(fixes) >= 20:
                break
    d.close()
    truth = {}
    for line in truth_path.read_text().splitlines():
        t = json.loads(line)
        truth[(t["tag"], t["rangingId"])] = (t["x"], t["y"])
    for fix in fixes:
        x, y = truth[(str(fix.tag), fix.rangingId)]
        assert math.hypot(fix.x - x, fix.y - y) < 1.0, fix
        assert fix.z == 1.0 and fix.method == "twr" and len(fix.anchors) >= 3
        assert fix.sigma[0] > 0 and fix.sigma[1] > 0 and fix.gdop > 0 and fix.residual >= 0  # z is the site's height
        assert all(type(a) is ulmara.MAC64 for a in fix.anchors)
        assert fix.dict()["tag"] == str(fix.tag)


@pytest.mark.parametrize("text,field", [
    ('{"anchors":[{"id":"1000A0004D4C5500","x":"0","y":0,"z":2.5}]}', "anchors[0].x"),
    ('{"anchors":[{"id":"nope","x":0,"y":0,"z":2.5}]}', "anchors[0].id"),
    ('{"anchors":[]', ""),
])
def test_malformed_site_names_the_field(text, field):
    with pytest.raises(ValueError) as raised:
        ulmara.Site.parse(text)
    assert field in str(raised.value)


def test_missing_site_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        ulmara.Site.load(str(tmp_path / "absent.json"))
