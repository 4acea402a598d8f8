#!/usr/bin/env bash
# Writes the dependency graph of the library's layers, as CMake sees the
# targets, to docs/layers.dot (and docs/layers.svg when Graphviz is there).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja >/dev/null
work=$(mktemp -d)
(cd "$build" && cmake --graphviz="$work/layers.dot" . >/dev/null)
cp "$work/layers.dot" docs/layers.dot
if command -v dot >/dev/null; then dot -Tsvg docs/layers.dot -o docs/layers.svg; fi
rm -rf "$work"
echo "docs/layers.dot written"
