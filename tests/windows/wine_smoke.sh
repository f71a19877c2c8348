#!/usr/bin/env bash
# Starts nimbra-messenger.exe under Wine with a window manager on the current X display (run
# inside xvfb-run), waits for its window, keeps a screenshot once the first frame is drawn, then
# asks the window to close as its close button does and checks that the program ends with 0.
# Usage: wine_smoke.sh WINE64 WINEPREFIX NIMBRA_MESSENGER_EXE SCREENSHOT.png
set -euo pipefail
wine64="$1"
export WINEPREFIX="$2"
exe="$3"
shot="$4"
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

"$wine64" "$exe" >"$scratch/out.log" 2>&1 &
pid=$!
# xdotool --sync waits until the window is mapped; Wine's first start in a prefix takes longest.
wid="$(timeout 120 xdotool search --sync --onlyvisible --name '^Nimbra Messenger$' | head -n 1)" || true
[ -n "$wid" ] || fail "no window named Nimbra Messenger"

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
