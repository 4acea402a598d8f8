#!/usr/bin/env bash
# The API reference of the installed headers: Doxygen with every warning an
# error, every command of the table listed as a member of Ulmarion, and as
# the three members of Device (Name, and NameAsync with a future and with a
# callback) with its answer in Ulmara::answers.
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
device="$out/xml/classUlmara_1_1Device.xml"
answers="$out/xml/namespaceUlmara_1_1answers.xml"
missing=0
listed=0
while read -r name; do
  if grep -q "<name>$name</name>" "$xml"; then
    listed=$((listed + 1))
  else
    echo "Doxygen does not list Ulmarion::$name"
    missing=1
  fi
  blocking=$(grep -c "<definition>.* Ulmara::Device::$name</definition>" "$device" || true)
  async=$(grep -c "<definition>.* Ulmara::Device::${name}Async</definition>" "$device" || true)
  if [ "$blocking" -ne 1 ] || [ "$async" -ne 2 ]; then
    echo "Doxygen lists Device::$name $blocking time(s) and Device::${name}Async $async time(s), not 1 and 2"
    missing=1
  fi
  if ! grep -q "<innerclass[^>]*>Ulmara::answers::$name</innerclass>" "$answers" &&
    ! grep -q "<name>$name</name>" "$answers"; then
    echo "Doxygen does not list Ulmara::answers::$name"
    missing=1
  fi
done < <("$build/tools/gen-api/ulmara-gen-api" --commands)
echo "Doxygen lists $listed commands of Ulmarion and of Device (three forms each), without a warning"
[ "$missing" -eq 0 ]
