#!/usr/bin/env bash
# Runs a command on a private D-Bus session with an unlocked gnome-keyring, so that code using
# the Secret Service can be tested on a headless machine. Falls back to running it plainly.
set -euo pipefail
if [ -n "${NIMBRA_IN_KEYRING:-}" ] || ! command -v dbus-run-session >/dev/null \
   || ! command -v gnome-keyring-daemon >/dev/null; then
  exec "$@"
fi
export NIMBRA_IN_KEYRING=1
exec dbus-run-session -- bash -c '
  export HOME="${HOME:-/root}"
  printf "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  exec "$@"' bash "$@"
