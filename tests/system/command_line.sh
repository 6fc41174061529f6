#!/bin/sh
# tamburo2's command line: --help and --version on standard output with status 0, anything else
# the usage on standard error with status 2, and none of them touches the setup file or the port.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamburo-cli.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
# Both would block whoever opens them, so a run that reaches the setup file or the port hangs
# until the timeout instead of passing.
mkfifo setup.dat port
export TAMBURO_COM1="$scratch/port"
failures=0

# arguments | status | stream that must hold the text | text | the other stream must be empty
check() {
  args=$1 status=$2 stream=$3 text=$4
  # shellcheck disable=SC2086
  timeout 10 "$TAMBURO_BIN/tamburo2" $args >out 2>err </dev/null
  got=$?
  other=err
  [ "$stream" = err ] && other=out
  if [ "$got" != "$status" ] || ! grep -qF -- "$text" "$stream" || [ -s "$other" ]; then
    echo "FAIL: tamburo2 $args: status $got (want $status), '$text' wanted on std$stream"
    echo "--- stdout"; cat out; echo "--- stderr"; cat err
    failures=$((failures + 1))
  fi
}

check "--help" 0 out "Usage: tamburo2"
check "-h" 0 out "TAMBURO_COMn"
check "--version" 0 out "tamburo2 (TAMBURO2) Version 2.0 97-10-10"
check "-V" 0 out "Version 2.0"
check "--bogus" 2 err "unknown option '--bogus'"
check "-x" 2 err "Usage: tamburo2"
check "setup.dat" 2 err "takes no arguments"
check "-- --help" 2 err "takes no arguments"
check "--help=yes" 2 err "Usage: tamburo2"

# The usage says what the exit statuses and the setup file's message mean.
"$TAMBURO_BIN/tamburo2" --help >out
for text in "Exit status: 0" "Hittar ej filen SETUP.DAT !!!" "/dev/ttyS" "F10" "ESC"; do
  grep -qF -- "$text" out || { echo "FAIL: --help does not tell '$text'"; failures=$((failures + 1)); }
done
# It names what each port maps to now: the variable's device for COM1, the default for COM2.
for text in "COM1  $TAMBURO_COM1  (TAMBURO_COM1)" "COM2  /dev/ttyS1"; do
  grep -qxF -- "  $text" out || { echo "FAIL: --help does not map '$text'"; failures=$((failures + 1)); }
done
# It fits an 80-column terminal.
long=$(awk 'length > 79' out)
[ -z "$long" ] || { echo "FAIL: --help lines wider than 79 columns:"; echo "$long"; failures=$((failures + 1)); }

# doorsim tells its version and ends without opening anything.
out=$(timeout 10 "$TAMBURO_BIN/doorsim" --version </dev/null 2>&1)
status=$?
if [ "$status" != 0 ] || [ "$out" != "doorsim (tamburo) 2.0" ]; then
  echo "FAIL: doorsim --version: status $status, '$out'"; failures=$((failures + 1))
fi
[ "$failures" = 0 ]
