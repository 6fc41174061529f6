#!/bin/sh
# make deps for a user who is neither root nor has sudo: it names the missing packages, prints
# the one apt-get command to run as root, and stops with an error instead of failing on sudo.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamburo-deps.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
unset MAKEFLAGS MFLAGS MAKELEVEL
# A PATH with what the recipe needs and no sudo.
mkdir "$scratch/bin"
for tool in make sh dpkg-query grep id nproc; do
  ln -s "$(command -v "$tool")" "$scratch/bin/$tool" || exit 1
done
# The other user may not be able to enter the checkout (a private home or scratch directory):
# the recipe needs only the Makefile, so it runs on a copy.
mkdir "$scratch/src"
cp "$TAMBURO_SOURCE/Makefile" "$scratch/src/Makefile" || exit 1
chmod 755 "$scratch" "$scratch/bin" "$scratch/src"
chmod 644 "$scratch/src/Makefile"
missing=tamburo-test-no-such-package
run="env PATH=$scratch/bin make -s -C $scratch/src deps DEB_PACKAGES=$missing"
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null || { echo "setpriv is missing: cannot run as another user"; exit 77; }
  run="setpriv --reuid=65534 --regid=65534 --clear-groups $run"
fi
$run >"$scratch/out" 2>&1
status=$?
failures=0
[ "$status" != 0 ] || { echo "FAIL: make deps succeeded without installing"; failures=1; }
grep -qx "  apt-get update && apt-get install -y $missing" "$scratch/out" || { echo "FAIL: no apt-get command to run as root"; failures=1; }
grep -q "needs root" "$scratch/out" || { echo "FAIL: does not say why it stopped"; failures=1; }
! grep -q "sudo: not found" "$scratch/out" || { echo "FAIL: tried sudo"; failures=1; }
[ "$failures" = 0 ] || cat "$scratch/out"
[ "$failures" = 0 ]
