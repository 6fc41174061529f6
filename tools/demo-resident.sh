#!/usr/bin/env bash
# The resident demo: tambres2 in a session whose shell runs top, doorsim beside it, in tmux, on a
# sample setup, in a scratch directory. Alt+1 opens the door terminal over top.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/demo-layout.sh"

# The pop-up is an 80x25 screen; doorsim draws its picture in 18 rows of 39 columns.
demo_fit 80 25 39 18 demo-resident "${1:-}"
demo_prepare tambres "${1:-}" tambres2 doorsim
# The resident program reads the texts of F1 to F8; it has no command for F10.
demo_setup_file

# The session's shell shows something that moves, so the pop-up has a program to stand over:
# top, and the shell behind it when top ends (q).
cat > "$scratch/rc" <<'RC'
PS1='session$ '
echo 'Alt+1 opens the door terminal; top goes on under it. q ends top;'
echo 'then tambres2 -r removes the resident copy, tambres2 installs it again, exit ends the session.'
top -d 1
RC
cat > "$scratch/session-shell" <<SH
#!/bin/sh
if command -v bash >/dev/null; then exec bash --rcfile '$scratch/rc' -i; fi
ENV='$scratch/rc' exec /bin/sh -i
SH
chmod +x "$scratch/session-shell"

# No receive buffer on the simulated line: this link has no flow control, and an XOFF from the
# door would be a visitor's byte like any other.
door_cmd="'$bin/doorsim' --link '$scratch/door' --baud 9600"
# The build's programs are on the session's PATH, so tambres2 -r (and tambres2 again) work there as
# the README shows them.
program_cmd="cd '$scratch' && while [ ! -e door ]; do sleep 0.1; done &&
  PATH='$bin':\"\$PATH\" SHELL='$scratch/session-shell' TAMBURO_COM1='$scratch/door' tambres2;
  echo; echo 'The session has ended. Enter closes this pane.'; read x"

hint=$(demo_hint ' Alt+1 opens the door terminal over top | in it: F1-F9, ESC closes | door: letters | Ctrl-b o: other pane ' \
                 ' Alt+1: door terminal | F1-F9, ESC closes | door: letters | Ctrl-b o: other pane ' \
                 ' Alt+1: door terminal | ESC closes | Ctrl-b o: other pane ')
demo_run "$program_cmd" "$door_cmd" "$hint"
