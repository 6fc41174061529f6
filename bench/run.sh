#!/usr/bin/env bash
# Runs the benchmarks against the built programs in the directory given (build/bin).
set -euo pipefail
bin=${1:-build/bin}
status=0
"$bin/tamburo_bench" "${SAMPLES:-2000}" "${IDLE_SECONDS:-10}" || status=1
if [ -x "$bin/popup_bench" ]; then
  echo
  "$bin/popup_bench" "${SAMPLES:-2000}" "${IDLE_SECONDS:-10}" || status=1
fi
exit $status
