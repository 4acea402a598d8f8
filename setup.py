"""Builds the package ulmara with the project's CMake build (see pyproject.toml).

The extension is the CMake target ulmara_python, which links the library in
statically, so the wheel needs nothing beside it. Settings from the environment:
  ULMARA_CMAKE_BUILD_DIR  an existing or new CMake build tree to use (default: one under setuptools' build directory)
  ULMARA_SETUP_BUILD_BASE where setuptools itself writes (default: build/setuptools)
  CMAKE_BUILD_PARALLEL_LEVEL  parallel jobs of the CMake build (default 4)
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
BUILD_BASE = os.environ.get("ULMARA_SETUP_BUILD_BASE", str(Path("build") / "setuptools"))
os.makedirs(BUILD_BASE, exist_ok=True)  # egg_info writes there before anything makes it


def version():
    """The library's version, from the one text CMakeLists.txt reads it from."""
    text = (ROOT / "CMakeLists.txt").read_text()
    m = re.search(r'"VER_HVER:(\d+) VER_LVER:(\d+) VER_SVER:(\d+) VER_BUILD:(\d+)"', text)
    if not m:
        raise RuntimeError("CMakeLists.txt: ULMARA_VERSION_TEXT not found")
    return ".".join(str(int(n)) for n in m.groups())


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = Path(os.environ.get("ULMARA_CMAKE_BUILD_DIR") or Path(self.build_temp, "cmake")).resolve()
        if not (tree / "CMakeCache.txt").exists():
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), *generator, "-DCMAKE_BUILD_TYPE=Release",
                            "-DULMARA_BUILD_TESTS=OFF", "-DULMARA_BUILD_BENCH=OFF", "-DULMARA_BUILD_EXAMPLES=OFF",
                            f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", str(tree), "--target", "ulmara_python_package", "--parallel", jobs],
                       check=True)
        built = tree / "python" / "ulmara"
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        module = built / target.name
        if not module.exists():
            found = ", ".join(p.name for p in built.glob("_ulmara*")) or "nothing"
            raise RuntimeError(f"{tree} holds {found}, not {target.name}: it was made for another Python")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(module, target)
        shutil.copy2(built / "__init__.pyi", target.parent / "__init__.pyi")


setup(
    version=version(),
    ext_modules=[CMakeExtension("ulmara._ulmara")],
    cmdclass={"build_ext": CMakeBuild},
    package_data={"ulmara": ["py.typed"]},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
    zip_safe=False,
)
