#!/usr/bin/env bash
# The demo: tamburo2 and doorsim side by side in tmux, on a sample setup, in a scratch directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/demo-layout.sh"

# What each program needs: tamburo2's screen is 80x25; doorsim draws its picture in 18 rows, and
# 39 columns keep everything but a long last command whole.
demo_fit 80 25 39 18 demo "${1:-}"
demo_prepare tamburo "${1:-}" tamburo2 doorsim
demo_setup_file "date; ls -l setup.dat; printf 'Enter: tillbaka '; read x"

# The simulator's line: 9600 bit/s and a 32-byte buffer, so a long redraw shows XOFF and XON.
door_cmd="'$bin/doorsim' --link '$scratch/door' --baud 9600 --buffer 32"
program_cmd="cd '$scratch' && while [ ! -e door ]; do sleep 0.1; done && TAMBURO_COM1='$scratch/door' '$bin/tamburo2';
  echo; echo 'tamburo2 has ended. Enter closes this pane.'; read x"

hint=$(demo_hint ' click a pane or Ctrl-b o to move | tamburo2: F1-F10, ESC quits | door: letters, Ctrl-C quits ' \
                 ' Ctrl-b o: other pane | tamburo2: F1-F10, ESC quits | door: letters, ^C quits ' \
                 ' Ctrl-b o: other pane | tamburo2: ESC quits | door: ^C quits ')
demo_run "$program_cmd" "$door_cmd" "$hint"
