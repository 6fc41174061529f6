#!/bin/sh
# The Debian package holds the programs and the manual pages under /usr, declares the shared
# libraries it needs, and the tamburo2 in it runs from a scratch root.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamburo-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$TAMBURO_BUILD" || exit 1
cpack -G DEB -B "$scratch/out" >"$scratch/log" 2>&1 || { cat "$scratch/log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
failures=0
dpkg-deb -f "$deb" Depends | grep -q "libc6" || { echo "FAIL: no Depends on libc6"; dpkg-deb -I "$deb"; failures=$((failures + 1)); }
dpkg -x "$deb" "$scratch/root"
for file in usr/bin/tamburo2 usr/bin/tambres2 usr/bin/doorsim usr/share/man/man1/tamburo2.1 usr/share/man/man5/setup.dat.5; do
  [ -f "$scratch/root/$file" ] || { echo "FAIL: $file not in the package"; failures=$((failures + 1)); }
done
version=$("$scratch/root/usr/bin/tamburo2" --version) || failures=$((failures + 1))
echo "$version" | grep -q "^tamburo2 (TAMBURO2) Version 2.0" || { echo "FAIL: packaged tamburo2 --version: $version"; failures=$((failures + 1)); }
[ "$failures" = 0 ]
