#!/usr/bin/env bash
# Builds everything, starts the message server on its embedded default (127.0.0.1:8080, data in
# ./nimbra-data) and opens the window. The server stops when the window closes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" "$root/build"
server="$root/build/src/server/nimbra-server"
window="$root/build/src/ui/nimbra-messenger"
data="${NIMBRA_DATA:-$root/nimbra-data}"

server_pid=""
if [ -x "$server" ]; then
  mkdir -p "$data"
  "$server" --data "$data" &
  server_pid=$!
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true' EXIT
  echo "nimbra-server runs on 127.0.0.1:8080 with its data in $data"
  echo "an invitation code for a new account: $server invite --data $data"
fi
if [ -x "$window" ]; then
  "$window"
elif [ -n "$server_pid" ]; then
  wait "$server_pid"
else
  echo "built; nothing to run yet"
fi
