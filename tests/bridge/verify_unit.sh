#!/bin/sh
# systemd-analyze verify on the bridge's unit, as configured for this build
# tree's tool: any complaint fails, also those it only warns of (a setting
# it ignores is a hardening option that is not there). The manual pages are
# not checked: a build tree has none installed.
set -u
unit=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not found: skipped"
  exit 77
fi
out=$(systemd-analyze verify --man=no "$unit" 2>&1)
rc=$?
if [ "$rc" -ne 0 ] || [ -n "$out" ]; then
  printf '%s\n' "$out"
  echo "systemd-analyze verify $unit: exit $rc" >&2
  exit 1
fi
echo "systemd-analyze verify: $unit is clean"
