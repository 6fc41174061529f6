#!/usr/bin/env bash
# Runs the benchmarks against the built programs in the directory given (build/bin).
set -euo pipefail
bin=${1:-build/bin}

status=0
"$bin/tamburo_bench" "${SAMPLES:-2000}" "${IDLE_SECONDS:-10}" || status=1
if [ -x "$bin/peer_bench" ]; then
  echo
  "$bin/peer_bench" "$bin" "${PEER_SAMPLES:-1000}" "${PEER_IDLE_SECONDS:-30}" "${PEER_GAP_MS:-10}" || status=1
fi
if [ -x "$bin/network_bench" ] && command -v ser2net >/dev/null; then
  echo
  "$bin/network_bench" "${NETWORK_SAMPLES:-1000}" || status=1
fi
if [ -x "$bin/popup_bench" ]; then
  echo
  "$bin/popup_bench" "${SAMPLES:-2000}" "${IDLE_SECONDS:-10}" || status=1
fi
echo
"$bin/screen_bench" "${SCREEN_MB:-50}" "${SCREEN_ROUNDS:-3}" || status=1
if [ -x "$bin/host_bench" ]; then
  echo
  "$bin/host_bench" "${SAMPLES:-2000}" "${IDLE_SECONDS:-10}" || status=1
fi
if [ -x "$bin/relay_bench" ]; then
  echo
  "$bin/relay_bench" "${RELAY_MB:-10}" "${RELAY_ROUNDS:-7}" "${RELAY_PAIRS:-3}" || status=1
fi
exit $status
