#!/usr/bin/env bash
# Set-up, build, then the live demo: a simulated device in the same process,
# and the live table of its ranging data per tag and anchor.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target ulmara_cli
exec build/tools/ulmara/ulmara demo "$@"
