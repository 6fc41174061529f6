#!/bin/sh
# make demo-resident as a user meets it: in the session's shell, once top has ended, tambres2 -r
# removes the copy and tambres2 installs it again, as the session's own hint says.
set -u
outer="demo-resident-test-$$"
inner=
cleanup() {
  [ -n "$inner" ] && tmux -L "$inner" kill-server 2>/dev/null
  tmux -L "$outer" kill-server 2>/dev/null
}
trap cleanup EXIT

# The demo's pane as text, for the conditions below.
screen() { tmux -L "$outer" capture-pane -p -t demo-test 2>/dev/null; }
# Waits up to 30 s for the pane to show TEXT.
wait_for() {
  i=0
  while ! screen | grep -qF -- "$1"; do
    i=$((i + 1))
    [ "$i" -gt 300 ] && { echo "FAIL: the demo never showed '$1'"; screen; return 1; }
    sleep 0.1
  done
}

# Waits up to 30 s for a line that begins with PREFIX and a digit: the status a command echoed,
# not the command line typed, which holds PREFIX too.
wait_status() {
  i=0
  while ! screen | grep -q -- "^$1[0-9]"; do
    i=$((i + 1))
    [ "$i" -gt 300 ] && { echo "FAIL: the demo never showed '$1' and a status"; screen; return 1; }
    sleep 0.1
  done
}

tmux -L "$outer" -f /dev/null new-session -d -s demo-test -x 200 -y 60 \
  "cd '$TAMBURO_SOURCE' && exec tools/demo-resident.sh '$TAMBURO_BIN'" || exit 1
inner="tambres-demo-$(tmux -L "$outer" display-message -p -t demo-test '#{pane_pid}')"
wait_for "Alt+1 opens the door terminal" || exit 1
wait_for "then tambres2 -r removes the resident copy" || exit 1
# top runs in the session's pane, which has the keys; q ends it and leaves the session's shell.
wait_for "load average" || exit 1
tmux -L "$outer" send-keys -t demo-test q
wait_for 'session$' || exit 1
tmux -L "$outer" send-keys -t demo-test 'clear; tambres2 -r; echo "removed=$?"' Enter
wait_status "removed=" || exit 1
screen | grep -qF "Programmet avinstallerat" && screen | grep -qF "removed=0" ||
  { echo "FAIL: tambres2 -r in the demo's session"; screen; exit 1; }
tmux -L "$outer" send-keys -t demo-test 'clear; tambres2; echo "installed=$?"' Enter
wait_status "installed=" || exit 1
screen | grep -qF "Programmet installerat minnesresident" && screen | grep -qF "installed=0" ||
  { echo "FAIL: tambres2 again in the demo's session"; screen; exit 1; }
