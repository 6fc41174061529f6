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
