#!/usr/bin/env bash
# Set-up, build, then the live demo: a simulated site in the same process,
# the live table of its ranges and positions per tag and anchor, and with
# --http ADDRESS (scripts/demo.sh --http 127.0.0.1:8080) its live map.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target ulmara_cli
exec build/tools/ulmara/ulmara demo "$@"
