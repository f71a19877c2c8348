#!/usr/bin/env bash
# Starts nimbra-messenger.exe under Wine with a window manager on the current X display (run
# inside xvfb-run), waits for its window, keeps a screenshot once the first frame is drawn, then
# asks the window to close as its close button does and checks that the program ends with 0.
# Usage: wine_smoke.sh WINE64 WINEPREFIX NIMBRA_MESSENGER_EXE SCREENSHOT.png [WINDOW_READY_EXE]
#
# WINDOW_READY_EXE (tests/windows/window_ready.c) makes and destroys one window first, so that
# Wine's desktop process has finished its first set-up in a new prefix before the program starts.
set -euo pipefail
wine64="$1"
export WINEPREFIX="$2"
exe="$3"
shot="$4"
ready="${5:-}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
scratch="$(mktemp -d)"

# Wine ships none of the Windows font files the program loads; Debian's fonts stand in for them
# at the same paths in this private prefix (the program skips any that are missing).
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
while read -r name source; do
  [ -f "$fonts/$name" ] || [ ! -f "$source" ] || cp "$source" "$fonts/$name"
done <<'EOF_FONTS'
segoeui.ttf /usr/share/fonts/truetype/noto/NotoSans-Regular.ttf
segoeuib.ttf /usr/share/fonts/truetype/noto/NotoSans-Bold.ttf
consola.ttf /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
ebrima.ttf /usr/share/fonts/truetype/noto/NotoSansTifinagh-Regular.ttf
seguisym.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
seguiemj.ttf /usr/share/fonts/truetype/noto/NotoColorEmoji.ttf
EOF_FONTS
fail() { echo "wine_smoke: $*" >&2; cat "$scratch/out.log" >&2 2>/dev/null || true; exit 1; }

openbox --sm-disable >"$scratch/wm.log" 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; rm -rf "$scratch"' EXIT
for _ in $(seq 1 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done

# A desktop process started for a program without this display (the prefix's own start, the
# console test programs) stays up for a few seconds after its last program has ended. A window
# program started meanwhile joins that desktop, which has no display driver, and its first window
# is refused. Wait until each such desktop of this prefix is gone; the next one starts here.
foreign_desktops() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -q 'explorer\.exe /desktop' || continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "DISPLAY=$DISPLAY" && continue
    echo "${p#/proc/}"
  done
}
waited=0
while [ -n "$(foreign_desktops)" ] && [ "$waited" -lt 300 ]; do sleep 0.1; waited=$((waited + 1)); done
[ "$waited" -eq 0 ] || echo "wine_smoke: waited $((waited / 10)).$((waited % 10)) s for a desktop without this display to end"
[ -z "$(foreign_desktops)" ] ||
  fail "a desktop of this prefix without this display is still up after 30 s: $(foreign_desktops)"

if [ -n "$ready" ]; then
  timeout 120 "$wine64" "$ready" >"$scratch/ready.log" 2>&1 ||
    { cat "$scratch/ready.log" >&2; fail "the prefix made no window before the program started"; }
  cat "$scratch/ready.log"
fi

# start_program: starts the program and waits for its window (in $wid). Fails with status 1 when
# the program ended before any window appeared, 2 when it is still running without one.
pid=""
wid=""
start_program() {
  "$wine64" "$exe" >"$scratch/out.log" 2>&1 &
  pid=$!
  local _
  for _ in $(seq 1 1200); do
    wid="$(xdotool search --onlyvisible --name '^Nimbra Messenger$' 2>/dev/null | head -n 1)" || true
    [ -n "$wid" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 2
}
# Wine may still turn away a program's first start in a new prefix before it made any window; only
# that is tried once more. A program that shows no window while it runs, or fails twice, fails.
started=0
start_program || started=$?
if [ "$started" -eq 1 ]; then
  rc=0
  wait "$pid" || rc=$?
  echo "wine_smoke: the first start ended with status $rc before any window appeared; starting once more:"
  sed 's/^/  /' "$scratch/out.log"
  started=0
  start_program || started=$?
fi
[ "$started" -ne 1 ] || fail "the program ended before any window appeared, twice"
[ -n "$wid" ] || { kill "$pid" 2>/dev/null || true; fail "no window named Nimbra Messenger"; }

# The window is shown after its first frame; wait until the picture holds more than a few colours.
for _ in $(seq 1 200); do
  import -window "$wid" "$shot" 2>/dev/null || true
  [ -f "$shot" ] && [ "$(convert "$shot" -format '%k' info:)" -gt 8 ] && break
  sleep 0.1
done
[ "$(convert "$shot" -format '%k' info:)" -gt 8 ] || fail "the window drew nothing"

# The close button's request: Wine turns it into WM_CLOSE and the program ends by itself with 0.
wmctrl -i -c "$wid"
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then kill "$pid"; fail "still running after the window was closed"; fi
wait "$pid" && rc=0 || rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc"
echo "wine_smoke: ok ($shot)"
