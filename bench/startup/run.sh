#!/usr/bin/env bash
# Runs bench_startup under a virtual X display of the window's test size.
# Usage: run.sh BENCH_STARTUP NIMBRA_MESSENGER EMPTY_WINDOW [RUNS]
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1400x900x24" "$@"
