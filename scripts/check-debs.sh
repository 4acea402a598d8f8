#!/usr/bin/env bash
# The Debian packages of a built tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr: cpack -G DEB, lintian on each package (errors
# fail, warnings are shown), the packages together hold what `cmake --install`
# installs, and from a root they are unpacked into (dpkg-deb -x), without
# installing anything on this machine: ulmara --version, a user's project with
# find_package(Ulmara), import ulmara.
#   scripts/check-debs.sh BUILD_DIR    (the packages are left in BUILD_DIR/debs)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/check-debs.sh BUILD_DIR" >&2; exit 2; }
build=$(realpath "$1")
cd "$(dirname "$0")/.."
grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt" ||
  { echo "$build: Debian packages install under /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$build/debs"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/debs" >cpack.log 2>&1) ||
  { cat "$work/cpack.log"; exit 1; }
rm -rf "$build/debs/_CPack_Packages"
mapfile -t debs < <(ls "$build"/debs/*.deb)

field() { dpkg-deb -f "$1" "$2"; }
declare -A deb_of
for deb in "${debs[@]}"; do
  deb_of[$(field "$deb" Package)]=$deb
  printf '%s\n  Depends: %s\n' "$(basename "$deb")" "$(field "$deb" Depends)"
done
version=$(field "${debs[0]}" Version)
soname_package=$(cd "$build/src" && ls libulmara.so.* | sed -n 's/^libulmara\.so\.\([0-9]*\)$/libulmara\1/p')
expected=("$soname_package" libulmara-dev ulmara)
[ -d "$build/python/ulmara" ] && expected+=(python3-ulmara)
for package in "${expected[@]}"; do
  [ -n "${deb_of[$package]:-}" ] || { echo "no package $package among: ${!deb_of[*]}"; exit 1; }
done
[ ${#debs[@]} -eq ${#expected[@]} ] || { echo "packages beyond ${expected[*]}: ${!deb_of[*]}"; exit 1; }

# Dependencies: computed ones on the system's libraries, the development
# files on exactly this library.
depends_on() {
  field "${deb_of[$1]}" Depends | tr ',' '\n' | grep -qE "^ *$2( |$)" ||
    { echo "$1 does not depend on $2: $(field "${deb_of[$1]}" Depends)"; exit 1; }
}
depends_on "$soname_package" libc6
depends_on "$soname_package" libstdc\\+\\+6
depends_on libulmara-dev "$soname_package \\(= ${version//./\\.}\\)"
depends_on ulmara libc6
if [ -n "${deb_of[python3-ulmara]:-}" ]; then depends_on python3-ulmara python3; fi
# The library's shlibs file, and ldconfig run by dpkg's trigger.
controls=$(dpkg-deb --ctrl-tarfile "${deb_of[$soname_package]}" | tar -t)
grep -qx "./shlibs" <<<"$controls" && grep -qx "./triggers" <<<"$controls" ||
  { echo "$soname_package lacks its shlibs or ldconfig triggers file: $controls"; exit 1; }

# lintian: errors fail; warnings stay visible.
lintian --fail-on error --tag-display-limit 0 "${debs[@]}"

# The packages together hold every file `cmake --install` installs, and only
# their own share/doc/PACKAGE besides.
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
DESTDIR=$work/install cmake --install "$build" >/dev/null
(cd "$work/install" && find . ! -type d | sort) >"$work/installed"
(cd "$root" && find . ! -type d | grep -vE '^\./usr/share/doc/[^/]+/(copyright|changelog\.Debian\.gz)$' | sort) \
  >"$work/packaged"
if ! diff "$work/installed" "$work/packaged"; then
  echo "the packages (>) and cmake --install (<) differ"; exit 1
fi
for package in "${expected[@]}"; do
  [ -f "$root/usr/share/doc/$package/copyright" ] || { echo "$package has no copyright file"; exit 1; }
done

# Run from the unpacked root.
"$root/usr/bin/ulmara" --version
"$root/usr/bin/ulmara-sim" --help >/dev/null
config=$(find "$root/usr/lib" -name UlmaraConfig.cmake)
libdir=$(dirname "$(find "$root/usr/lib" -name "libulmara.so.*.*")")
cmake -S tests/consumer -B "$work/consumer" -G Ninja -DUlmara_DIR="$(dirname "$config")" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH=$libdir ldd "$work/consumer/consumer" | grep -q "libulmara\.so\.[0-9]* => $libdir/" ||
  { echo "the consumer does not take the library from the unpacked root:"; LD_LIBRARY_PATH=$libdir ldd "$work/consumer/consumer"; exit 1; }
LD_LIBRARY_PATH=$libdir "$work/consumer/consumer"
if [ -n "${deb_of[python3-ulmara]:-}" ]; then
  (cd / && PYTHONPATH=$root/usr/lib/python3/dist-packages python3 -c '
import sys, ulmara
assert ulmara.__file__.startswith(sys.argv[1]), ulmara.__file__
ulmara.Device()
print("import ulmara", ulmara.__version__, "from", ulmara.__file__)' "$root/")
fi
echo "Debian packages: ${expected[*]}, clean"
