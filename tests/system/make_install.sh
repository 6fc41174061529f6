#!/bin/sh
# make install with PREFIX and DESTDIR puts the programs and the manual pages in place, the
# installed tamburo2 runs, and make uninstall with the same two takes every file away again.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamburo-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Run as a newcomer would, not as part of the make that may have started this test, and with
# no package check: a test installs nothing on the machine.
unset MAKEFLAGS MFLAGS MAKELEVEL
root="$scratch/root"
make -s -C "$TAMBURO_SOURCE" BUILD="$TAMBURO_BUILD" DEB_PACKAGES= PREFIX=/opt/door DESTDIR="$root" install >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; echo "FAIL: make install"; exit 1; }
failures=0
for file in bin/tamburo2 bin/tambres2 bin/doorsim libexec/tambres2-guardian share/man/man1/tamburo2.1 share/man/man1/tambres2.1 \
            share/man/man1/doorsim.1 share/man/man5/setup.dat.5 share/doc/tamburo/examples/setup.dat \
            share/doc/tamburo/copyright share/doc/tamburo/changelog; do
  [ -f "$root/opt/door/$file" ] || { echo "FAIL: $file not installed"; failures=$((failures + 1)); }
done
"$root/opt/door/bin/tamburo2" --version | grep -q "Version 2.0" || { echo "FAIL: installed tamburo2 --version"; failures=$((failures + 1)); }
if command -v man >/dev/null; then
  MANPATH="$root/opt/door/share/man" man -P cat setup.dat 2>/dev/null | grep -q "TAMBURO_COM" ||
    { echo "FAIL: man finds no setup.dat(5) under the prefix"; failures=$((failures + 1)); }
fi
make -s -C "$TAMBURO_SOURCE" BUILD="$TAMBURO_BUILD" PREFIX=/opt/door DESTDIR="$root" uninstall >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; echo "FAIL: make uninstall"; exit 1; }
left=$(find "$root" -type f)
[ -z "$left" ] || { echo "FAIL: left after uninstall:"; echo "$left"; failures=$((failures + 1)); }
[ "$failures" = 0 ]
