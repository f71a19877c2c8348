#!/usr/bin/env bash
# Runs a command on a private D-Bus session with an unlocked gnome-keyring, so that code using
# the Secret Service can be tested on a headless machine. Falls back to running it plainly.
#
# The keyring lives in a throw-away folder (never the user's own keyrings) and is created and
# unlocked with a throw-away password: gnome-keyring refuses to create its "login" collection
# from an empty password without asking a prompter, and a headless machine has none.
set -euo pipefail
if [ -n "${NIMBRA_IN_KEYRING:-}" ] || ! command -v dbus-run-session >/dev/null \
   || ! command -v gnome-keyring-daemon >/dev/null; then
  exec "$@"
fi
export NIMBRA_IN_KEYRING=1
exec dbus-run-session -- bash -c '
  export HOME="${HOME:-/root}"
  keyrings="$(mktemp -d)"
  trap "rm -rf \"\$keyrings\"" EXIT
  printf "%s" "nimbra-test-keyring" \
    | XDG_DATA_HOME="$keyrings" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  XDG_DATA_HOME="$keyrings" gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
  rc=0
  "$@" || rc=$?
  exit "$rc"' bash "$@"
