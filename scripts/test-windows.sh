#!/usr/bin/env bash
# The Windows build (mingw-w64 cross compiler) and its test suite under Wine,
# in a throw-away Wine prefix. Extra arguments go to the cmake configure step.
# Release, as the zip is shipped: without debugging sections the build tree
# takes a fraction of the disk. With --build-only first, only the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-windows}
jobs=${JOBS:-$(nproc)}
build_only=0
[ "${1:-}" = --build-only ] && { build_only=1; shift; }
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DULMARA_PYTHON=OFF -DULMARA_BUILD_EXAMPLES=OFF "$@"
cmake --build "$build" -j"$jobs"
[ "$build_only" -eq 0 ] || exit 0
# Absolute from here on: the zip and the consumer are reached from other directories.
build=$(cd "$build" && pwd)
WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all
# One Wine server for the whole run (otherwise each test that follows another
# would wait seconds for a new one), and the prefix made once, before the tests
# start many Wine processes at once. Both are started here, away from CTest's
# output: the services Wine keeps running hold the output of whoever started them.
wineserver -p </dev/null >/dev/null 2>&1
wineboot --init </dev/null >/dev/null 2>&1 || true
rc=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" || rc=$?
# ulmara.exe against ulmara-sim.exe over loopback TCP: the Windows tool and
# simulator as a user runs them. Their output ends its lines with CR LF.
if [ "$rc" -eq 0 ]; then
  out=$(mktemp)
  wine "$build/tools/ulmara-sim/ulmara-sim.exe" --tcp 127.0.0.1:0 --quiet >"$out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 300); do grep -q '^tcp ' "$out" && break; sleep 0.1; done
  port=$(tr -d '\r' <"$out" | sed -n 's/^tcp 127\.0\.0\.1:\([0-9]*\).*/\1/p' | head -n 1)
  answer=$(wine "$build/tools/ulmara/ulmara.exe" call "tcp://127.0.0.1:$port" GetTime | tr -d '\r') || rc=$?
  kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
  rm -f "$out"
  echo "ulmara.exe call GetTime against ulmara-sim.exe: $answer"
  case $answer in "GetTime TVLRF_NoError udwTime="*) ;; *) echo "ulmara.exe: unexpected answer"; rc=1 ;; esac
fi
# The demo: the simulator inside ulmara.exe, its live table of ranging data.
if [ "$rc" -eq 0 ]; then
  table=$(wine "$build/tools/ulmara/ulmara.exe" demo --seconds 3 2>&1) || rc=$?
  echo "ulmara.exe demo --seconds 3, its last table:"
  last=$(printf '%s\n' "$table" | awk '/^-- /{n=NR} {line[NR]=$0} END{for(i=n;i<=NR;i++) print line[i]}')
  printf '%s\n' "$last"
  if ! printf '%s\n' "$last" | grep -Eq '^[0-9A-F]{16}  [0-9A-F]{16} +[1-9][0-9]* '; then
    echo "ulmara.exe demo: no table of ranging data"; rc=1
  fi
fi

# The zip as a Windows user gets it: find_package(Ulmara) from a project of
# their own, linked against the DLL and run beside it.
if [ "$rc" -eq 0 ]; then
  (cd "$build" && cpack -G ZIP >/dev/null)
  unpacked=$(mktemp -d)
  zip=$(echo "$build"/ulmara-*-windows-x86_64.zip)
  (cd "$unpacked" && cmake -E tar xf "$zip")
  package=$(echo "$unpacked"/ulmara-*-windows-x86_64)
  cmake -S tests/consumer -B "$build/consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DUlmara_DIR="$package/lib/cmake/Ulmara" >/dev/null
  cmake --build "$build/consumer" >/dev/null
  WINEPATH=$(winepath -w "$package/bin") wine "$build/consumer/consumer.exe" || rc=$?
  rm -rf "$unpacked"
fi
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
exit "$rc"
