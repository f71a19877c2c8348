#!/usr/bin/env bash
# Runs a command on a private D-Bus session with an unlocked gnome-keyring, so that code using
# the Secret Service can be tested on a headless machine. Falls back to running it plainly.
#
# The keyring lives in a throw-away folder (never the user's own keyrings) and is created and
# unlocked with a throw-away password: gnome-keyring refuses to create its "login" collection
# from an empty password without asking a prompter, and a headless machine has none.
# NIMBRA_KEYRING_DIR names a folder to keep the keyring in instead, so that a program started
# again in a new session finds the keys it stored before (the end-to-end run restarts windows).
set -euo pipefail
if [ -n "${NIMBRA_IN_KEYRING:-}" ] || ! command -v dbus-run-session >/dev/null \
   || ! command -v gnome-keyring-daemon >/dev/null; then
  exec "$@"
fi
export NIMBRA_IN_KEYRING=1
exec dbus-run-session -- bash -c '
  export HOME="${HOME:-/root}"
  # A runtime folder of its own: gnome-keyring-daemon --start looks for a running daemon
  # through its control socket there, and would otherwise join another session'"'"'s daemon
  # (parallel test runs, the end-to-end windows), leaving this bus without a Secret Service.
  XDG_RUNTIME_DIR="$(mktemp -d)"
  export XDG_RUNTIME_DIR
  if [ -n "${NIMBRA_KEYRING_DIR:-}" ]; then
    keyrings="$NIMBRA_KEYRING_DIR"
    mkdir -p "$keyrings"
    trap "rm -rf \"\$XDG_RUNTIME_DIR\"" EXIT
  else
    keyrings="$(mktemp -d)"
    trap "rm -rf \"\$keyrings\" \"\$XDG_RUNTIME_DIR\"" EXIT
  fi
  printf "%s" "nimbra-test-keyring" \
    | XDG_DATA_HOME="$keyrings" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  XDG_DATA_HOME="$keyrings" gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
  # The daemon creates and unlocks its collection asynchronously; a client that comes too early
  # is sent to a prompter, which a headless machine lacks, and hangs. Wait until a store and a
  # lookup go through; if they never do, run without the service (its tests then skip).
  ready=""
  for _ in $(seq 1 40); do
    if printf "probe" | timeout 3 secret-tool store --label=nimbra-probe nimbra-probe 1 >/dev/null 2>&1 \
       && [ "$(timeout 3 secret-tool lookup nimbra-probe 1 2>/dev/null)" = "probe" ]; then
      timeout 3 secret-tool clear nimbra-probe 1 >/dev/null 2>&1 || true
      ready=1
      break
    fi
    sleep 0.5
  done
  if [ -z "$ready" ]; then
    echo "with-keyring: no working Secret Service; keyring tests will skip" >&2
    unset NIMBRA_IN_KEYRING
  fi
  rc=0
  "$@" || rc=$?
  exit "$rc"' bash "$@"
