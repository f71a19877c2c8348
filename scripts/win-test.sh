#!/usr/bin/env bash
# The Windows build: cross-builds the libraries (scripts/win-deps.sh, cached), configures with
# cmake/mingw-w64.cmake, builds the Windows test programs and runs them with CTest under wine64
# in a private Wine prefix inside the build folder.
#
# The client's end-to-end tests talk to real Linux nimbra-server processes on loopback ports,
# started for them by tests/windows/server_broker.py.
#
# Usage: scripts/win-test.sh [BUILD_DIR [NIMBRA_SERVER]]
#   (defaults: build-win, and the server of the Linux build in build/)
# Environment: NIMBRA_JOBS (default nproc).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-win}")"
server="$(realpath -m "${2:-$root/build/src/server/nimbra-server}")"
jobs="${NIMBRA_JOBS:-$(nproc)}"

# The test folders whose programs build and run on Windows (tests/windows: the program itself
# under Wine on Xvfb). The window's headless view tests need the Linux font files.
test_dirs=(tests/cipher tests/crypto tests/json tests/platform tests/client tests/app tests/windows)

wine64="$(command -v wine64 || echo /usr/lib/wine/wine64)"
[ -x "$wine64" ] || { echo "win-test: wine64 is not installed" >&2; exit 1; }
[ -x "$server" ] || { echo "win-test: no Linux nimbra-server at $server" >&2; exit 1; }

started=$SECONDS
prefixes="$(bash "$root/scripts/win-deps.sh")"
deps_seconds=$((SECONDS - started))

mkdir -p "$build"
export WINEPREFIX="$build/wine" WINEDEBUG=-all
# Wine's own dialogs (Mono, Gecko) have nothing to install from here and are never needed.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine64" wineboot -i >/dev/null 2>&1
fi
# One Wine server and one server broker for the whole run; both are ended on the way out. The
# Wine server stays up between the test programs (-p): one that is just shutting down can turn
# away the next program that starts. One program runs alone first: while the session's own
# services start, programs started side by side (the tests, and their listing during the
# build) can hang.
"$(dirname "$wine64")/wineserver" -p 2>/dev/null || true  # already running: that one serves
"$wine64" cmd /c exit >/dev/null
broker=""
cleanup() {
  [ -z "$broker" ] || { kill "$broker" 2>/dev/null; wait "$broker" 2>/dev/null; } || true
  "$(dirname "$wine64")/wineserver" -k 2>/dev/null || true
}
trap cleanup EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DNIMBRA_WIN_PREFIXES="$prefixes" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_BENCH=OFF \
  -DNIMBRA_UI=ON -DNIMBRA_WINE64="$wine64" -DNIMBRA_WINEPREFIX="$WINEPREFIX" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="env;WINEPREFIX=$WINEPREFIX;WINEDEBUG=-all;WINEDLLOVERRIDES=$WINEDLLOVERRIDES;$root/scripts/wine-run.sh;$wine64" \
  >/dev/null

# Each test folder's programs: the Ninja generator's "<folder>/all" targets.
targets=(nimbra-messenger)
for d in "${test_dirs[@]}"; do targets+=("$d/all"); done
started=$SECONDS
cmake --build "$build" -j"$jobs" --target "${targets[@]}"
echo "win-test: libraries ready in ${deps_seconds} s, build in $((SECONDS - started)) s"

rm -f "$build/broker.port"
python3 "$root/tests/windows/server_broker.py" "$server" "$build/broker.port" &
broker=$!
for _ in $(seq 1 100); do [ -s "$build/broker.port" ] && break; sleep 0.1; done
[ -s "$build/broker.port" ] || { echo "win-test: the server broker did not start" >&2; exit 1; }
export NIMBRA_TEST_BROKER="$(cat "$build/broker.port")"

# The tests against real servers (…EndToEnd) run one at a time after the others. The 50 MiB
# round trip stays on Linux: through Wine's sockets on a loaded machine its upload can outlast
# the client's 15 s bound on a request (it passes alone in 4 to 9 s here).
slow="AttachmentsEndToEnd.AFiftyMebibyteFileRoundTrips"
for d in "${test_dirs[@]}"; do
  ctest --test-dir "$build/$d" --output-on-failure -j"$jobs" -E EndToEnd
  if ctest --test-dir "$build/$d" -N -R EndToEnd -E "$slow" | grep -q 'Total Tests: [1-9]'; then
    ctest --test-dir "$build/$d" --output-on-failure -j1 -R EndToEnd -E "$slow"
  fi
done
