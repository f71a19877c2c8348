#!/usr/bin/env bash
# Starts the real nimbra-messenger under Xvfb with throw-away home and data folders, waits for
# its window, saves a screenshot, and checks the window's title, class, inner size, the minimum
# size (a resize below it is refused), and that closing the window ends the program with 0.
# A window manager (openbox) runs beside it: the minimum size and the polite close request
# are window-manager business on X11.
# Usage: window_smoke.sh NIMBRA_MESSENGER SCREENSHOT.png   (run inside xvfb-run)
set -euo pipefail
bin="$1"
shot="$2"
scratch="$(mktemp -d)"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/nimbra-bus"
unset APPDATA
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
cd "$scratch"

fail() { echo "window_smoke: $*" >&2; exit 1; }

openbox --sm-disable >"$scratch/wm.log" 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; rm -rf "$scratch"' EXIT
for _ in $(seq 1 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done

"$bin" >"$scratch/out.log" 2>&1 &
pid=$!
# xdotool --sync waits until the window is mapped.
wid="$(timeout 60 xdotool search --sync --onlyvisible --classname morvek-win | head -n 1)" || true
[ -n "$wid" ] || { cat "$scratch/out.log" >&2; fail "no window with class morvek-win"; }

class="$(xprop -id "$wid" WM_CLASS)"
[ "$class" = 'WM_CLASS(STRING) = "morvek-win", "morvek-win"' ] || fail "class: $class"
title="$(xprop -id "$wid" _NET_WM_NAME)"
[ "$title" = '_NET_WM_NAME(UTF8_STRING) = "Nimbra Messenger"' ] || fail "title: $title"
geometry() { xwininfo -id "$wid" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}'; }
[ "$(geometry)" = "1180x780" ] || fail "inner size $(geometry)"
hints="$(xprop -id "$wid" WM_NORMAL_HINTS)"
grep -q "program specified minimum size: 940 by 620" <<<"$hints" || fail "minimum size hint: $hints"

# Let it draw its first frames, then keep a picture of them.
xdotool mousemove --window "$wid" 600 400
xdotool sync 2>/dev/null || true
# The window is shown after its first frame; wait until the picture holds more than one colour.
for _ in $(seq 1 100); do
  xdotool mousemove --window "$wid" 601 401 mousemove --window "$wid" 600 400
  import -window "$wid" "$shot"
  [ "$(convert "$shot" -format '%k' info:)" -gt 8 ] && break
  sleep 0.1
done
[ "$(convert "$shot" -format '%k' info:)" -gt 8 ] || fail "the window drew nothing"

# Below the minimum the window manager keeps the minimum; above it the request is applied.
xdotool windowsize --sync "$wid" 600 400 2>/dev/null || xdotool windowsize "$wid" 600 400
for _ in $(seq 1 50); do [ "$(geometry)" != "1180x780" ] && break; sleep 0.1; done
[ "$(geometry)" = "940x620" ] || fail "resize to 600x400 gave $(geometry)"
xdotool windowsize --sync "$wid" 1000 700 2>/dev/null || xdotool windowsize "$wid" 1000 700
for _ in $(seq 1 50); do [ "$(geometry)" = "1000x700" ] && break; sleep 0.1; done
[ "$(geometry)" = "1000x700" ] || fail "resize to 1000x700 gave $(geometry)"

# The close button's request (WM_DELETE_WINDOW): the program ends by itself with 0.
wmctrl -i -c "$wid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then kill "$pid"; fail "still running after the window was closed"; fi
wait "$pid" && rc=0 || rc=$?
[ "$rc" -eq 0 ] || { cat "$scratch/out.log" >&2; fail "exit status $rc"; }
echo "window_smoke: ok ($shot)"
