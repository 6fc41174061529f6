#!/usr/bin/env bash
# Runs the benchmarks against the built programs in the directory given (build/bin).
set -euo pipefail
bin=${1:-build/bin}
"$bin/tamburo_bench" "${SAMPLES:-2000}" "${IDLE_SECONDS:-10}"
