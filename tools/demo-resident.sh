#!/usr/bin/env bash
# The resident demo: tambres2 in a session whose shell runs top, doorsim beside it, in tmux, on a
# sample setup, in a scratch directory. Alt+1 opens the door terminal over top.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/demo-layout.sh"

# The pop-up is an 80x25 screen; doorsim draws its picture in 18 rows of 39 columns.
main_w=80 main_h=25 door_w=39 door_h=18
demo_terminal_size
layout=$(demo_layout $main_w $main_h $door_w $door_h)
if [ -z "$layout" ]; then
  if [ "$term_cols" = 0 ]; then
    echo "demo: run it from a terminal" >&2
  else
    echo "demo: the terminal is ${term_cols}x${term_lines}, too small for the demo." >&2
    echo "demo: it needs $(demo_needs $main_w $main_h $door_w $door_h)." >&2
    echo "demo: enlarge the window, then run make demo-resident again." >&2
  fi
  exit 1
fi
[ "${1:-}" = --check ] && exit 0

bin=$(cd "${1:-build/bin}" && pwd)
for program in tambres2 doorsim; do
  [ -x "$bin/$program" ] || { echo "demo: $bin/$program is missing; run make first" >&2; exit 1; }
done
command -v tmux >/dev/null || { echo "demo: tmux is missing; make deps installs it" >&2; exit 1; }
[ -t 0 ] && [ -t 1 ] || { echo "demo: run it from a terminal" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tambres-demo.XXXXXX")
socket="tambres-demo-$$"
cleanup() {
  # Closing the panes hangs up tambres2's session, which ends in order and removes its objects.
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Code page 437, as the program reads it: \x84 ä, \x86 å, \x94 ö. The resident program reads the
# texts of F1 to F8; it has no command for F10.
{
  printf '2\n1\n9600\n'
  printf 'V\x84lkommen! N\x86gon kommer strax.\n'     # F1, with the call signal
  printf 'Ett \x94gonblick, jag kommer\n'               # F2
  printf 'Kom in, d\x94rren \x84r \x94ppen\n'          # F3
  printf 'V\x84nta vid d\x94rren, tack\n'               # F4
  printf 'Leveranser: port 2 runt h\x94rnet\n'          # F5
  printf 'Lunch till 13.00, ring senare\n'             # F6
  printf 'Skriv ditt namn, tack\n'                      # F7
  printf 'Tack och hej d\x86!\n'                        # F8
  printf '0\n'
} > "$scratch/setup.dat"

# The session's shell shows something that moves, so the pop-up has a program to stand over:
# top, and the shell behind it when top ends (q).
cat > "$scratch/rc" <<'RC'
PS1='session$ '
echo 'Alt+1 opens the door terminal; top goes on under it. q ends top, exit ends the session.'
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
program_cmd="cd '$scratch' && while [ ! -e door ]; do sleep 0.1; done &&
  SHELL='$scratch/session-shell' TAMBURO_COM1='$scratch/door' '$bin/tambres2';
  echo; echo 'The session has ended. Enter closes this pane.'; read x"

cols=$term_cols lines=$term_lines
hint=$(demo_hint ' Alt+1 opens the door terminal over top | in it: F1-F9, ESC closes | door: letters | Ctrl-b o: other pane ' \
                 ' Alt+1: door terminal | F1-F9, ESC closes | door: letters | Ctrl-b o: other pane ' \
                 ' Alt+1: door terminal | ESC closes | Ctrl-b o: other pane ')

program_pane=$(tmux -L "$socket" -f /dev/null new-session -d -P -F '#{pane_id}' -s demo -x "$cols" -y "$((lines - 1))" "$program_cmd")
tmux -L "$socket" set -g mouse on \; set -g escape-time 10 \; set -g status-style 'bg=colour24,fg=white' \
  \; set -g status-left-length 200 \; set -g status-left "$hint" \; set -g status-right '' \
  \; set -g window-status-format '' \; set -g window-status-current-format '' \
  \; set -g default-terminal screen-256color >/dev/null
if [ "$layout" = side ]; then
  tmux -L "$socket" split-window -h -l $((cols - main_w - 1)) -t demo "$door_cmd"
else
  tmux -L "$socket" split-window -v -b -l $((lines - 1 - main_h - 1)) -t demo "$door_cmd"
fi
tmux -L "$socket" select-pane -t "$program_pane"
TMUX= tmux -L "$socket" attach -t demo
