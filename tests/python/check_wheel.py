"""The package as a Python user installs it: the wheel is built offline from
the source tree (reusing the CMake build tree given), installed into a fresh
virtual environment with nothing else, imported there and used against
ulmara-sim on a free loopback port.

    check_wheel.py SOURCE_DIR CMAKE_BUILD_DIR ULMARA_SIM
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

USE = """
import sys, ulmara
assert ulmara.__file__.startswith(sys.prefix), ulmara.__file__
d = ulmara.Device()
d.open(sys.argv[1], connect_timeout=5.0, call_timeout=5.0)
assert d.GetTime().flag == ulmara.tTVLResultFlag.TVLRF_NoError
d.close()
print("ok", ulmara.__version__)
"""


def main(source, tree, sim):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        # Nothing of the build tree's own package may be found by the venv.
        clean = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
        build_env = dict(clean, ULMARA_CMAKE_BUILD_DIR=tree, ULMARA_SETUP_BUILD_BASE=str(tmp / "setup"))
        subprocess.run([sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", str(tmp / "dist")],
                       cwd=source, env=build_env, check=True, stdout=subprocess.DEVNULL)
        wheels = list((tmp / "dist").glob("ulmara-*.whl"))
        assert len(wheels) == 1, wheels
        subprocess.run([sys.executable, "-m", "venv", str(tmp / "venv")], env=clean, check=True)
        python = tmp / "venv" / "bin" / "python"
        subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-deps", "-q", str(wheels[0])],
                       env=clean, check=True)
        simulator = subprocess.Popen([sim, "--tcp", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
        try:
            line = simulator.stdout.readline().split()
            assert len(line) == 2 and line[0] == "tcp", line
            out = subprocess.run([str(python), "-c", USE, "tcp://" + line[1]], cwd=str(tmp), env=clean,
                                 check=True, capture_output=True, text=True, timeout=120)
            print(out.stdout.strip())
        finally:
            simulator.terminate()
            simulator.wait()


if __name__ == "__main__":
    main(*sys.argv[1:4])
