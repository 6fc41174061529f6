#!/bin/sh
# make -jN test on a fresh machine: the missing packages are installed before cmake configures
# (it needs libvterm's pkg-config file), the build's make joins make's job server of N instead
# of forcing its own -j, and ctest runs N tests; without -j both use JOBS. cmake, ctest and the
# package tools are stand-ins that log what they were asked; make is the real one.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamburo-jobs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
unset MAKEFLAGS MFLAGS MAKELEVEL
mkdir "$scratch/bin" "$scratch/src"
cp "$TAMBURO_SOURCE/Makefile" "$scratch/src/Makefile" || exit 1
log="$scratch/log"

stand_in() {
  printf '#!/bin/sh\n%s\n' "$2" >"$scratch/bin/$1"
  chmod +x "$scratch/bin/$1"
}
# Nothing is installed until apt-get install has run; installing takes a moment, as it does.
stand_in dpkg-query "[ -f '$scratch/installed' ] && echo 'install ok installed'; exit 0"
stand_in apt-get "case \"\$*\" in *install*) sleep 1; touch '$scratch/installed'; echo installed >>'$log';; esac"
stand_in id "echo 0"
# cmake configures only with the packages there, as the real one fails without libvterm; its
# --build runs the build's make as the real one does, with the -j it was given.
stand_in cmake "
case \"\$1\" in
-S)
  [ -f '$scratch/installed' ] || { echo \"Package 'vterm', required by 'virtual:world', not found\" >&2; exit 1; }
  echo configured >>'$log'
  mkdir -p '$scratch/build' && touch '$scratch/build/CMakeCache.txt' ;;
--build)
  shift 2
  jobs=
  [ \"\${1:-}\" = -j ] && jobs=\"-j\$2\"
  exec make -s -f '$scratch/build.mk' \$jobs ;;
esac"
stand_in ctest "echo \"ctest \$*\" >>'$log'"
cat >"$scratch/build.mk" <<EOF
all: one two
one two:
	@echo "compile MAKEFLAGS=\$\$MAKEFLAGS" >>'$log'
EOF

failures=0
run() {
  rm -f "$scratch/installed" "$log" "$scratch/build/CMakeCache.txt"
  env PATH="$scratch/bin:$PATH" make -C "$scratch/src" --no-print-directory "$@" BUILD="$scratch/build" JOBS=5 \
    >"$scratch/out" 2>&1
  status=$?
  [ "$status" = 0 ] || { echo "FAIL: make $*: status $status"; failures=$((failures + 1)); }
  ! grep -q "forced in submake\|jobserver unavailable" "$scratch/out" ||
    { echo "FAIL: make $*: the job server was not shared"; failures=$((failures + 1)); }
  [ "$(grep -m1 -x 'installed\|configured' "$log")" = installed ] ||
    { echo "FAIL: make $*: configured before the packages were installed"; failures=$((failures + 1)); }
}
expect() {
  grep -q -- "$1" "$log" || { echo "FAIL: make $2: no \"$1\" in the log"; failures=$((failures + 1)); }
}
refuse() {
  ! grep -q -- "$1" "$log" || { echo "FAIL: make $2: \"$1\" in the log"; failures=$((failures + 1)); }
}

run -j8 test
expect "ctest .*-j 8" "-j8 test"
expect "compile MAKEFLAGS=.*-j8 .*--jobserver" "-j8 test"
refuse "compile MAKEFLAGS=.*-j5" "-j8 test"
[ "$failures" = 0 ] || { cat "$scratch/out" "$log"; }

run -j3
expect "compile MAKEFLAGS=.*-j3 .*--jobserver" "-j3"
refuse "ctest" "-j3"

run test
expect "ctest .*-j 5" "test"
expect "compile MAKEFLAGS=.*-j5" "test"

[ "$failures" = 0 ] || { cat "$scratch/out" "$log"; }
[ "$failures" = 0 ]
