#!/usr/bin/env bash
# The API reference of the installed headers: Doxygen with every warning an
# error, and every command of the table listed as a member of Ulmarion.
#   scripts/check-api-doc.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d)
out=$(mktemp -d)
trap 'rm -rf "$prefix" "$out"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
ULMARA_DOXYGEN_INPUT="$prefix/include/ulmara" ULMARA_DOXYGEN_OUTPUT="$out" doxygen Doxyfile
xml="$out/xml/classUlmara_1_1Ulmarion.xml"
missing=0
listed=0
while read -r name; do
  if grep -q "<name>$name</name>" "$xml"; then
    listed=$((listed + 1))
  else
    echo "Doxygen does not list Ulmarion::$name"
    missing=1
  fi
done < <("$build/tools/gen-api/ulmara-gen-api" --commands)
echo "Doxygen lists $listed commands of Ulmarion, without a warning"
[ "$missing" -eq 0 ]
