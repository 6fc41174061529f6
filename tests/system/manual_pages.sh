#!/bin/sh
# Every manual page renders without a single warning from groff, and says what it is for.
set -u
failures=0
for page in tamburo2.1 tambres2.1 doorsim.1 setup.dat.5; do
  file="$TAMBURO_SOURCE/man/$page"
  warnings=$(groff -ww -man -Tutf8 "$file" 2>&1 >/dev/null)
  text=$(groff -man -Tutf8 -P-cbou "$file" 2>/dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL: $page:"; echo "$warnings"; failures=$((failures + 1))
  fi
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    [ "$page" = setup.dat.5 ] && [ "$section" = SYNOPSIS ] && continue
    printf '%s\n' "$text" | grep -q "^$section" || { echo "FAIL: $page has no $section"; failures=$((failures + 1)); }
  done
done
# The setup file's page explains each fault message of the reader in English.
text=$(groff -man -Tutf8 -P-cbou "$TAMBURO_SOURCE/man/setup.dat.5")
for message in "Hittar ej filen SETUP.DAT" "Fel i versionsmarkering" "Fel i definition av port" \
               "Fel i definition av baud" "funktionstangeterna" "rensadisplay-flagga"; do
  printf '%s\n' "$text" | grep -qF "$message" || { echo "FAIL: setup.dat.5 lacks '$message'"; failures=$((failures + 1)); }
done
# tamburo2's page names every message a run ends with, beside its exit status (each paragraph
# on one line, so no phrase is broken).
text=$(groff -man -Tutf8 -P-cbou -rLL=1000n "$TAMBURO_SOURCE/man/tamburo2.1")
for message in "Fel på internt tangentbord" "Fel på externt tangentbord" "Programmet avbrutet med ESC"; do
  printf '%s\n' "$text" | grep -qF "$message" || { echo "FAIL: tamburo2.1 lacks '$message'"; failures=$((failures + 1)); }
done
[ "$failures" = 0 ]
