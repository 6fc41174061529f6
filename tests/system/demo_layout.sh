#!/bin/sh
# The demo's layout for terminal sizes around its limits: tamburo2's 80x25 and the door's 39x18
# side by side, stacked, or not at all, and a hint line that is never cut where one fits.
set -u
. "$TAMBURO_SOURCE/tools/demo-layout.sh"
failures=0
# columns lines layout
while read -r cols lines want; do
  term_cols=$cols term_lines=$lines
  got=$(demo_layout 80 25 39 18)
  [ "$got" = "${want#-}" ] || { echo "FAIL: ${cols}x$lines gives '$got', want '${want#-}'"; failures=$((failures + 1)); }
done <<'CASES'
120 26 side
200 60 side
119 26 -
120 25 -
80 45 stacked
119 45 stacked
79 45 -
80 44 -
60 20 -
0 0 -
CASES
term_cols=0 term_lines=0
[ "$(demo_needs 80 25 39 18)" = "120x26 (side by side) or 80x45 (stacked)" ] || { echo "FAIL: demo_needs"; failures=$((failures + 1)); }
term_cols=80
long=$(printf '%90s' x) short=$(printf '%78s' y)
[ "$(demo_hint "$long" "$short")" = "$short" ] || { echo "FAIL: hint at 80 columns is not the one that fits"; failures=$((failures + 1)); }
term_cols=10
[ "$(demo_hint "$long" "$short")" = "$(printf '%10s' '')" ] || { echo "FAIL: hint cut to 10 columns"; failures=$((failures + 1)); }
[ "$failures" = 0 ]
