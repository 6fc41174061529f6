#!/usr/bin/env bash
# The demo: tamburo2 and doorsim side by side in tmux, on a sample setup, in a scratch directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/demo-layout.sh"

# What each program needs: tamburo2's screen is 80x25; doorsim draws its picture in 18 rows, and
# 39 columns keep everything but a long last command whole.
main_w=80 main_h=25 door_w=39 door_h=18
demo_terminal_size
layout=$(demo_layout $main_w $main_h $door_w $door_h)
if [ -z "$layout" ]; then
  if [ "$term_cols" = 0 ]; then
    echo "demo: run it from a terminal" >&2
  else
    echo "demo: the terminal is ${term_cols}x${term_lines}, too small for the demo." >&2
    echo "demo: it needs $(demo_needs $main_w $main_h $door_w $door_h)." >&2
    echo "demo: enlarge the window, then run make demo again." >&2
  fi
  exit 1
fi
[ "${1:-}" = --check ] && exit 0

bin=$(cd "${1:-build/bin}" && pwd)
for program in tamburo2 doorsim; do
  [ -x "$bin/$program" ] || { echo "demo: $bin/$program is missing; run make first" >&2; exit 1; }
done
command -v tmux >/dev/null || { echo "demo: tmux is missing; make deps installs it" >&2; exit 1; }
[ -t 0 ] && [ -t 1 ] || { echo "demo: run it from a terminal" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamburo-demo.XXXXXX")
socket="tamburo-demo-$$"
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The setup file is code page 437, as the program reads it: \x84 ä, \x86 å, \x94 ö.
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
  printf "date; ls -l setup.dat; printf 'Enter: tillbaka '; read x\n"  # F10
  printf '0\n'
} > "$scratch/setup.dat"

# The simulator's line: 9600 bit/s and a 32-byte buffer, so a long redraw shows XOFF and XON.
door_cmd="'$bin/doorsim' --link '$scratch/door' --baud 9600 --buffer 32"
program_cmd="cd '$scratch' && while [ ! -e door ]; do sleep 0.1; done && TAMBURO_COM1='$scratch/door' '$bin/tamburo2';
  echo; echo 'tamburo2 has ended. Enter closes this pane.'; read x"

cols=$term_cols lines=$term_lines
hint=$(demo_hint ' click a pane or Ctrl-b o to move | tamburo2: F1-F10, ESC quits | door: letters, Ctrl-C quits ' \
                 ' Ctrl-b o: other pane | tamburo2: F1-F10, ESC quits | door: letters, ^C quits ' \
                 ' Ctrl-b o: other pane | tamburo2: ESC quits | door: ^C quits ')

program_pane=$(tmux -L "$socket" -f /dev/null new-session -d -P -F '#{pane_id}' -s demo -x "$cols" -y "$((lines - 1))" "$program_cmd")
tmux -L "$socket" set -g mouse on \; set -g escape-time 10 \; set -g status-style 'bg=colour24,fg=white' \
  \; set -g status-left-length 200 \; set -g status-left "$hint" \; set -g status-right '' \
  \; set -g window-status-format '' \; set -g window-status-current-format '' \
  \; set -g default-terminal screen-256color >/dev/null
# tamburo2 gets its 80x25, the door the rest: beside it, or above it.
if [ "$layout" = side ]; then
  tmux -L "$socket" split-window -h -l $((cols - main_w - 1)) -t demo "$door_cmd"
else
  tmux -L "$socket" split-window -v -b -l $((lines - 1 - main_h - 1)) -t demo "$door_cmd"
fi
tmux -L "$socket" select-pane -t "$program_pane"
TMUX= tmux -L "$socket" attach -t demo
