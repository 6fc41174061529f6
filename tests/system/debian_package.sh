#!/bin/sh
# The Debian package holds the programs and the manual pages (compressed) under /usr, the
# example setup.dat, the copyright file and the changelog in its doc directory, declares the
# shared libraries it needs, passes lintian without an error, and the tamburo2 in it runs from a
# scratch root.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamburo-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$TAMBURO_BUILD" || exit 1
cpack -G DEB -B "$scratch/out" >"$scratch/log" 2>&1 || { cat "$scratch/log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
failures=0
dpkg-deb -f "$deb" Depends | grep -q "libc6" || { echo "FAIL: no Depends on libc6"; dpkg-deb -I "$deb"; failures=$((failures + 1)); }
dpkg -x "$deb" "$scratch/root"
doc=usr/share/doc/tamburo
for file in usr/bin/tamburo2 usr/bin/tambres2 usr/bin/doorsim usr/libexec/tambres2-guardian usr/share/man/man1/tamburo2.1.gz \
            usr/share/man/man1/tambres2.1.gz usr/share/man/man1/doorsim.1.gz usr/share/man/man5/setup.dat.5.gz \
            $doc/copyright $doc/changelog.gz $doc/examples/setup.dat; do
  [ -f "$scratch/root/$file" ] || { echo "FAIL: $file not in the package"; failures=$((failures + 1)); }
done
cmp -s "$scratch/root/$doc/examples/setup.dat" "$TAMBURO_SOURCE/examples/setup.dat" ||
  { echo "FAIL: the example is not examples/setup.dat"; failures=$((failures + 1)); }
gzip -dc "$scratch/root/usr/share/man/man5/setup.dat.5.gz" | grep -q "$doc/examples/setup.dat" ||
  { echo "FAIL: setup.dat(5) does not say where the example is"; failures=$((failures + 1)); }
version=$("$scratch/root/usr/bin/tamburo2" --version) || failures=$((failures + 1))
echo "$version" | grep -q "^tamburo2 (TAMBURO2) Version 2.0" || { echo "FAIL: packaged tamburo2 --version: $version"; failures=$((failures + 1)); }
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$scratch/lintian" 2>&1
  ! grep -q "^E: " "$scratch/lintian" || { cat "$scratch/lintian"; echo "FAIL: lintian reports errors"; failures=$((failures + 1)); }
else
  echo "FAIL: lintian is missing (make deps installs it)"; failures=$((failures + 1))
fi
[ "$failures" = 0 ]
