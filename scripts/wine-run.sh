#!/usr/bin/env bash
# Runs a Windows test program under Wine for CTest. On a loaded machine Wine now and then fails
# to start a program at all: it ends at once, before the test framework printed a line. Such a
# start is tried again (at most three times); a program that ran keeps its own output and status.
# Usage: scripts/wine-run.sh WINE64 PROGRAM [ARGS...] (WINEPREFIX etc. from the environment)
set -uo pipefail
wine64="$1"
shift
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
status=0
for attempt in 1 2 3; do
  "$wine64" "$@" >"$out" 2>&1
  status=$?
  # GoogleTest's first line, or any output at all from a program that is not a test program.
  if [ "$status" -eq 0 ] || [ -s "$out" ]; then break; fi
  echo "wine-run: $1 ended with status $status before printing anything (attempt $attempt)" >&2
  sleep 1
done
cat "$out"
exit "$status"
