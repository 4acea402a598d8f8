"""Discovery and blink between two network namespaces: this host in one, a simulated device in the other."""

import json
import os
import queue
import shutil
import subprocess
import sys
import threading

import pytest

import ulmara

CLIENT = r"""
import json, sys, ulmara
seen = []
nodes = ulmara.discover(1.5, callback=lambda node: seen.append(node.address))
print(json.dumps({"nodes": [n.dict() for n in nodes], "seen": seen}), flush=True)
mine = [n for n in nodes if n.address == "10.8.0.11"]
device = ulmara.Device()
device.open(mine[0], connect_timeout=5.0, reconnect=False)  # the node itself
device.GetTime()
device.close()
print(json.dumps({"opened": mine[0].target}), flush=True)
ulmara.blink(mine[0].rgubMACAddress, count=3)
ulmara.blink(mine[0].rgubMACAddress.hex(":"), count=0)
try:
    ulmara.blink(b"12345")
except ulmara.WrongParametersError as e:
    print(json.dumps({"refused": e.code}), flush=True)
"""


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True).returncode == 0


@pytest.fixture
def namespaces():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("needs root and ip to make network namespaces")
    host, dev = "ulmara-py-h%d" % os.getpid(), "ulmara-py-d%d" % os.getpid()
    if not ip("netns", "add", host):
        pytest.skip("ip netns is not available")
    ip("netns", "add", dev)
    steps = [
        ("-n", host, "link", "add", "veth0", "type", "veth", "peer", "name", "eth0", "netns", dev),
        ("-n", host, "addr", "add", "10.8.0.1/24", "dev", "veth0"),
        ("-n", dev, "addr", "add", "10.8.0.11/24", "dev", "eth0"),
        ("-n", host, "link", "set", "veth0", "up"),
        ("-n", dev, "link", "set", "eth0", "up"),
        ("-n", host, "link", "set", "lo", "up"),
        ("-n", dev, "link", "set", "lo", "up"),
    ]
    try:
        for step in steps:
            assert ip(*step), step
        yield host, dev
    finally:
        ip("netns", "del", host)
        ip("netns", "del", dev)


class Lines:
    """A child's output lines as they come, read on a thread of their own."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        threading.Thread(target=lambda: [self.queue.put(line) for line in stream], daemon=True).start()

    def next(self, timeout=20.0):
        return self.queue.get(timeout=timeout)


def test_discover_and_blink_across_namespaces(namespaces):
    host, dev = namespaces
    sim = subprocess.Popen(["ip", "netns", "exec", dev, os.environ["ULMARA_SIM"], "--tcp", "10.8.0.11:4010",
                            "--discovery", "0.0.0.0"], stdout=subprocess.PIPE, text=True)
    lines = Lines(sim.stdout)
    try:
        while not lines.next().startswith("discovery"):
            pass
        client = subprocess.run(["ip", "netns", "exec", host, sys.executable, "-c", CLIENT],
                                capture_output=True, text=True, timeout=60, env=dict(os.environ))
        assert client.returncode == 0, client.stderr
        found, opened, refused = [json.loads(line) for line in client.stdout.splitlines()]
        # The found node's target is what open takes: the device answered on it.
        assert opened == {"opened": "10.8.0.11:4010"}
        mine = [n for n in found["nodes"] if n["rgubIPAddress"] == "0a08000b"]
        assert len(mine) == 1 and mine[0]["event"] == "FoundNode"
        assert mine[0]["enConnectable"] == "C_Yes"
        assert "uwPort" not in mine[0]
        assert "10.8.0.11" in found["seen"]
        assert refused == {"refused": "TVLEC_WrongParameters"}
        mac = ":".join(mine[0]["rgubMACAddress"][i:i + 2] for i in range(0, 12, 2))
        blinks = []
        while len(blinks) < 2:
            line = lines.next()
            if line.startswith("blink"):
                blinks.append(line.split())
        assert blinks == [["blink", mac, "count", "3"], ["blink", mac, "count", "0"]]
    finally:
        sim.terminate()
        sim.wait()
