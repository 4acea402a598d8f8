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


@pytest.fixture
def site_sim(simulator, tmp_path):
    """The site file, the truth file and a simulator of that site writing it."""
    site_path = tmp_path / "site.json"
    site_path.write_text(json.dumps(SITE))
    truth_path = tmp_path / "truth.jsonl"
    sim = simulator("--site", str(site_path), "--truth", str(truth_path), "--seed", "3", "--noise", "0.1",
                    "--formats", "0", "--ranging", "20")
    return site_path, truth_path, sim


def assert_near_the_truth(fixes, truth_path):
    """Each fix within a metre of where the simulator put its tag in that round."""
    truth = {}
    for line in truth_path.read_text().splitlines():
        t = json.loads(line)
        truth[(t["tag"], t["rangingId"])] = (t["x"], t["y"])
    for f in fixes:
        x, y = truth[(str(f.tag), f.rangingId)]
        assert math.hypot(f.x - x, f.y - y) < 1.0, f


def test_fixes_from_the_simulator_stay_near_the_truth(site_sim):
    site_path, truth_path, sim = site_sim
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
    assert_near_the_truth(fixes, truth_path)
    for fix in fixes:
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


def test_the_raw_measurement_filter_smoothed_reports_each_round_late_with_its_own_time(site_sim):
    site_path, truth_path, sim = site_sim
    site = ulmara.Site.load(str(site_path))
    locator = ulmara.Locator(site, kalman=True, filter="measurements", smooth_rounds=1)
    first_seen = {}  # (tag, rangingId): the time its first measurement was fed
    fixes = []
    d = ulmara.Device()
    with d.events(kinds={"ranging"}, timeout=10.0) as stream:
        d.open(sim.address)
        for n, event in enumerate(stream):
            t = 1000.0 + n * 0.01  # times of our own: each fix must carry its round's
            key = (str(ulmara.MAC64(event.rgubTagID)), event.udwRangingID)
            first_seen.setdefault(key, t)
            for f in locator.feed(event, t):
                # Reported a round late: a later round of the tag was already fed.
                assert any(tag == str(f.tag) and r > f.rangingId for tag, r in first_seen), f
                fixes.append(f)
            if len(fixes) >= 20:
                break
    d.close()
    assert all(f.filtered for f in fixes)
    for f in fixes:
        assert f.t == first_seen[(str(f.tag), f.rangingId)], f
    assert_near_the_truth(fixes, truth_path)


@pytest.mark.parametrize("options,words", [
    ({"filter": "raw"}, ["filter", "fixes", "measurements"]),
    ({"filter": "measurements"}, ["kalman=True"]),
    ({"kalman": True, "smooth_rounds": 1}, ["smooth_rounds", "measurements"]),
    ({"kalman": True, "filter": "measurements", "smooth_rounds": 9}, ["smooth_rounds", "0 to 8"]),
])
def test_a_filter_that_would_not_run_as_asked_is_refused(options, words):
    site = ulmara.Site.parse(json.dumps(SITE))
    with pytest.raises(ValueError) as raised:
        ulmara.Locator(site, **options)
    for word in words:
        assert word in str(raised.value)
