"""The examples of examples/python run against a simulated device as a user runs them."""

import os
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python"


def run(*args):
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))


def test_read_identity_and_firmware_update(simulator, tmp_path):
    sim = simulator()
    identity = run(EXAMPLES / "read_identity.py", sim.address)
    assert identity.returncode == 0, identity.stderr
    assert "serial / type" in identity.stdout
    image = tmp_path / "image.bin"
    image.write_bytes(bytes(range(256)) * 40)
    update = run(EXAMPLES / "firmware_update.py", sim.address, image)
    assert update.returncode == 0, update.stderr
    assert "sent 10240 of 10240 bytes (100 %)" in update.stdout and "flashed" in update.stdout


def test_live_distances(simulator):
    table = run(EXAMPLES / "live_distances.py", simulator().address, 1.5)
    assert table.returncode == 0, table.stderr
    assert "metres" in table.stdout and "connection: Connected" in table.stderr
