#!/usr/bin/env bash
# Without a display the window cannot be made: "Error: " and the error's text on standard
# error, nothing on standard output, exit status 1.
# Usage: no_display.sh NIMBRA_MESSENGER
set -uo pipefail
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
unset APPDATA
cd "$scratch"
env -u DISPLAY -u WAYLAND_DISPLAY "$1" >"$scratch/out" 2>"$scratch/err"
rc=$?
[ "$rc" -eq 1 ] || { echo "no_display: exit status $rc" >&2; exit 1; }
[ ! -s "$scratch/out" ] || { echo "no_display: wrote to standard output" >&2; exit 1; }
first="$(head -c 7 "$scratch/err")"
[ "$first" = "Error: " ] || { echo "no_display: stderr: $(cat "$scratch/err")" >&2; exit 1; }
[ "$(wc -l <"$scratch/err")" -eq 1 ] && [ "$(wc -c <"$scratch/err")" -gt 8 ] ||
  { echo "no_display: stderr is not one error line: $(cat "$scratch/err")" >&2; exit 1; }
echo "no_display: ok: $(cat "$scratch/err")"
