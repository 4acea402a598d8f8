#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a fresh Debian machine.
# Installs only what is missing; needs root (or sudo) for apt-get.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
          googletest libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev nlohmann-json3-dev libisal-dev libeigen3-dev iproute2 tshark python3 doxygen man-db
          dpkg-dev lintian systemd
          mosquitto mosquitto-clients libmosquitto-dev chromium prometheus
          pybind11-dev python3-dev python3-pytest python3-build python3-setuptools python3-wheel python3-venv python3-mypy
          mingw-w64 g++-mingw-w64-x86-64-posix wine wine64)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; the answer does not matter here.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections || true
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
