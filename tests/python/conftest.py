"""Fixtures of the Python module's tests: simulated devices on free loopback ports."""

import os
import subprocess

import pytest

import ulmara


class Simulator:
    """One ulmara-sim process; address is where its first device listens."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            [os.environ["ULMARA_SIM"], "--tcp", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The simulator prints where it listens once it does: wait for that line.
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "tcp":
            self.stop()
            raise RuntimeError("ulmara-sim did not start: " + self.process.stderr.read())
        self.address = "tcp://" + line[1]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


@pytest.fixture
def simulator():
    """simulator(*options) starts a simulated device; all are stopped after the test."""
    started = []

    def start(*args):
        sim = Simulator(*args)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def device(simulator):
    """A Device open on a plain simulated device."""
    sim = simulator()
    d = ulmara.Device()
    d.open(sim.address, connect_timeout=5.0, call_timeout=5.0)
    yield d
    d.close()
