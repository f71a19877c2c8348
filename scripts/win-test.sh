#!/usr/bin/env bash
# The Windows build: cross-builds the libraries (scripts/win-deps.sh, cached), configures with
# cmake/mingw-w64.cmake, builds the Windows test programs and runs them with CTest under wine64
# in a private Wine prefix inside the build folder.
#
# Usage: scripts/win-test.sh [BUILD_DIR]   (default build-win)
# Environment: NIMBRA_JOBS (default nproc).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-win}"
jobs="${NIMBRA_JOBS:-$(nproc)}"

# The test folders whose programs build and run on Windows (tests/windows: the program itself
# under Wine on Xvfb). The window's headless view tests need the Linux font files.
test_dirs=(tests/cipher tests/crypto tests/json tests/platform tests/client tests/app tests/windows)

wine64="$(command -v wine64 || echo /usr/lib/wine/wine64)"
[ -x "$wine64" ] || { echo "win-test: wine64 is not installed" >&2; exit 1; }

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
# One Wine server for the whole run; it is ended on the way out.
trap '"$(dirname "$wine64")/wineserver" -k 2>/dev/null || true' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DNIMBRA_WIN_PREFIXES="$prefixes" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_BENCH=OFF \
  -DNIMBRA_UI=ON -DNIMBRA_WINE64="$wine64" -DNIMBRA_WINEPREFIX="$WINEPREFIX" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="env;WINEPREFIX=$WINEPREFIX;WINEDEBUG=-all;WINEDLLOVERRIDES=$WINEDLLOVERRIDES;$wine64" \
  >/dev/null

# Each test folder's programs: the Ninja generator's "<folder>/all" targets.
targets=(nimbra-messenger)
for d in "${test_dirs[@]}"; do targets+=("$d/all"); done
started=$SECONDS
cmake --build "$build" -j"$jobs" --target "${targets[@]}"
echo "win-test: libraries ready in ${deps_seconds} s, build in $((SECONDS - started)) s"

for d in "${test_dirs[@]}"; do
  ctest --test-dir "$build/$d" --output-on-failure -j"$jobs"
done
