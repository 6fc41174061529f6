#!/usr/bin/env bash
# The demo: tamburo2 and doorsim side by side in tmux, on a sample setup, in a scratch directory.
# With NET=1 in the environment the door is behind ser2net on the loopback, and tamburo2 reaches
# it as rfc2217://127.0.0.1:PORT.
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
line="$scratch/door"
server_start= server_stop=
if [ "${NET:-}" = 1 ]; then
  command -v ser2net >/dev/null || { echo "demo: ser2net is missing; make deps installs it" >&2; exit 1; }
  # A port nothing listens on yet, from the range the kernel leaves to servers.
  port=$(( 20000 + $$ % 10000 ))
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  cat > "$scratch/ser2net.yaml" <<YAML
connection: &door
  accepter: telnet(rfc2217),tcp,127.0.0.1,$port
  connector: serialdev,$scratch/door,9600n81,local
  options:
    kickolduser: true
YAML
  line="rfc2217://127.0.0.1:$port"
  # ser2net lives as long as tamburo2's pane; -u: a pty needs no UUCP lock file.
  server_start="ser2net -n -u -P '$scratch/ser2net.pid' -c '$scratch/ser2net.yaml' >'$scratch/ser2net.log' 2>&1 & server=\$!;
    trap 'kill \$server 2>/dev/null' EXIT; trap 'exit 129' HUP TERM;
    while ! grep -q ':$(printf %04X "$port") 00000000:0000 0A' /proc/net/tcp; do sleep 0.1; done;"
  server_stop="kill \$server;"
fi
program_cmd="cd '$scratch' || exit; while [ ! -e door ]; do sleep 0.1; done; $server_start TAMBURO_COM1='$line' '$bin/tamburo2';
  $server_stop echo; echo 'tamburo2 has ended. Enter closes this pane.'; read x"

hint=$(demo_hint ' click a pane or Ctrl-b o to move | tamburo2: F1-F10, ESC quits | door: letters, Ctrl-C quits ' \
                 ' Ctrl-b o: other pane | tamburo2: F1-F10, ESC quits | door: letters, ^C quits ' \
                 ' Ctrl-b o: other pane | tamburo2: ESC quits | door: ^C quits ')
demo_run "$program_cmd" "$door_cmd" "$hint"
