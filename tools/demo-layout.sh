# Sourced by the demo scripts: fitting a main program and a side program into the terminal
# beside a one-row tmux status line.
#
#   demo_terminal_size          sets term_cols and term_lines from the terminal (0 when unknown)
#   demo_layout MW MH SW SH     "side" (main left, side right), "stacked" (side above main), or
#                               nothing when neither fits; MW x MH and SW x SH are the least each
#                               program needs, and tmux takes a column or a row between the panes
#   demo_needs MW MH SW SH      what to tell a user whose terminal is too small
#   demo_hint TEXT...           the first TEXT that fits the width whole, else the last cut to it

demo_terminal_size() {
  term_cols=0 term_lines=0
  size=$(stty size </dev/tty 2>/dev/null) || size=""
  if [ -n "$size" ]; then
    term_lines=${size% *} term_cols=${size#* }
  fi
}

demo_layout() {
  if [ "$term_cols" -ge $(($1 + 1 + $3)) ] && [ "$term_lines" -ge $(($2 + 1)) ] && [ "$term_lines" -ge $(($4 + 1)) ]; then
    echo side
  elif [ "$term_cols" -ge "$1" ] && [ "$term_cols" -ge "$3" ] && [ "$term_lines" -ge $(($2 + 1 + $4 + 1)) ]; then
    echo stacked
  fi
}

demo_needs() {
  side_h=$(($2 > $4 ? $2 : $4))
  stacked_w=$(($1 > $3 ? $1 : $3))
  echo "$(($1 + 1 + $3))x$((side_h + 1)) (side by side) or ${stacked_w}x$(($2 + $4 + 2)) (stacked)"
}

demo_hint() {
  for text in "$@"; do
    if [ "${#text}" -le "$term_cols" ]; then
      echo "$text"
      return
    fi
  done
  printf '%.*s\n' "$term_cols" "$text"
}

# The run of a demo, in the order a demo script calls it:
#
#   demo_fit MW MH SW SH TARGET ARG   sets layout for the terminal; when it is too small, says what
#                               the demo needs and exits 1 (TARGET: the make target to run again);
#                               with ARG --check, exits 0 there
#   demo_prepare NAME ARG PROGRAM...  bin (ARG, else build/bin) holding every PROGRAM, tmux, a terminal;
#                               then a scratch directory and a private tmux server named after NAME,
#                               both removed when the script ends
#   demo_setup_file [F10]       the sample setup.dat in the scratch directory, with the F10 command
#                               line only when one is given
#   demo_run PROGRAM DOOR HINT  the tmux session: PROGRAM's pane gets its MW x MH, DOOR's pane the
#                               rest, beside it or above it; attaches, and returns when it ends

demo_fit() {
  main_w=$1 main_h=$2 door_w=$3 door_h=$4
  demo_terminal_size
  layout=$(demo_layout "$main_w" "$main_h" "$door_w" "$door_h")
  if [ -z "$layout" ]; then
    if [ "$term_cols" = 0 ]; then
      echo "demo: run it from a terminal" >&2
    else
      echo "demo: the terminal is ${term_cols}x${term_lines}, too small for the demo." >&2
      echo "demo: it needs $(demo_needs "$main_w" "$main_h" "$door_w" "$door_h")." >&2
      echo "demo: enlarge the window, then run make $5 again." >&2
    fi
    exit 1
  fi
  [ "${6:-}" = --check ] && exit 0
  return 0
}

demo_prepare() {
  demo_name=$1
  bin=$(cd "${2:-build/bin}" && pwd)
  shift 2
  for program in "$@"; do
    [ -x "$bin/$program" ] || { echo "demo: $bin/$program is missing; run make first" >&2; exit 1; }
  done
  command -v tmux >/dev/null || { echo "demo: tmux is missing; make deps installs it" >&2; exit 1; }
  [ -t 0 ] && [ -t 1 ] || { echo "demo: run it from a terminal" >&2; exit 1; }

  scratch=$(mktemp -d "${TMPDIR:-/tmp}/$demo_name-demo.XXXXXX")
  socket="$demo_name-demo-$$"
  # Closing the panes hangs up what runs in them; a session of tambres2 then ends in order and
  # removes its objects.
  trap demo_cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

demo_cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$scratch"
}

# The setup file is code page 437, as the programs read it: \x84 ä, \x86 å, \x94 ö.
demo_setup_file() {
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
    [ $# = 0 ] || printf '%s\n' "$1"                      # F10
    printf '0\n'
  } > "$scratch/setup.dat"
}

demo_run() {
  cols=$term_cols lines=$term_lines
  program_pane=$(tmux -L "$socket" -f /dev/null new-session -d -P -F '#{pane_id}' -s demo -x "$cols" -y "$((lines - 1))" "$1")
  tmux -L "$socket" set -g mouse on \; set -g escape-time 10 \; set -g status-style 'bg=colour24,fg=white' \
    \; set -g status-left-length 200 \; set -g status-left "$3" \; set -g status-right '' \
    \; set -g window-status-format '' \; set -g window-status-current-format '' \
    \; set -g default-terminal screen-256color >/dev/null
  # The program gets its MW x MH, the door the rest: beside it, or above it.
  if [ "$layout" = side ]; then
    tmux -L "$socket" split-window -h -l $((cols - main_w - 1)) -t demo "$2"
  else
    tmux -L "$socket" split-window -v -b -l $((lines - 1 - main_h - 1)) -t demo "$2"
  fi
  tmux -L "$socket" select-pane -t "$program_pane"
  TMUX= tmux -L "$socket" attach -t demo
}
