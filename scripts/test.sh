#!/usr/bin/env bash
# Builds and runs every test: the suite in a normal build, again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then each libFuzzer target for a bounded time.
# Environment: NIMBRA_FUZZ_SECONDS (default 30) bounds each fuzz target; 0 skips fuzzing.
# NIMBRA_WINDOWS=0 skips the Windows build (mingw-w64, tests under Wine).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
fuzz_seconds="${NIMBRA_FUZZ_SECONDS:-30}"

# Tests that need a Secret Service get a private session bus with gnome-keyring on it.
passed=0
run_ctest() {
  local dir="$1" log
  log="$(mktemp)"
  "$root/scripts/with-keyring.sh" ctest --test-dir "$dir" --output-on-failure -j"$jobs" | tee "$log"
  local rc="${PIPESTATUS[0]}"
  local n
  n="$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)"
  rm -f "$log"
  [ "$rc" -eq 0 ] || exit "$rc"
  passed=$((passed + ${n:-0}))
}

echo "== normal build"
bash "$root/scripts/setup.sh" "$root/build"
run_ctest "$root/build"

if [ "${NIMBRA_WINDOWS:-1}" != "0" ]; then
  echo "== Windows build (mingw-w64, wine)"
  log="$(mktemp)"
  bash "$root/scripts/win-test.sh" "$root/build-win" | tee "$log"
  rc="${PIPESTATUS[0]}"
  n="$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | awk '{s += $1} END {print s + 0}')"
  rm -f "$log"
  [ "$rc" -eq 0 ] || exit "$rc"
  passed=$((passed + n))
fi

echo "== sanitizer build (ASan + UBSan)"
NIMBRA_BUILD_TYPE=Debug bash "$root/scripts/setup.sh" "$root/build-asan" \
  -DNIMBRA_SANITIZE=ON -DNIMBRA_BENCH=OFF -DNIMBRA_UI=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$root/build-asan"

if [ "$fuzz_seconds" != "0" ]; then
  echo "== fuzzing (${fuzz_seconds}s per target)"
  CC=clang CXX=clang++ NIMBRA_BUILD_TYPE=RelWithDebInfo bash "$root/scripts/setup.sh" \
    "$root/build-fuzz" -DNIMBRA_FUZZ=ON -DNIMBRA_UI=OFF
  mapfile -t targets < <(find "$root/build-fuzz/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
  pids=()
  for t in "${targets[@]}"; do
    name="$(basename "$t")"
    corpus="$root/build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds="$root/fuzz/seeds/$name"
    [ -d "$seeds" ] || seeds=""
    ( cd "$root/build-fuzz" && "$t" -max_total_time="$fuzz_seconds" -rss_limit_mb=4096 \
        -print_final_stats=0 "$corpus" $seeds >"$root/build-fuzz/$name.log" 2>&1 ) &
    pids+=("$!:$name")
  done
  failed=0
  for entry in "${pids[@]}"; do
    if wait "${entry%%:*}"; then echo "fuzz ${entry#*:}: no finding"; passed=$((passed + 1))
    else echo "fuzz ${entry#*:}: FINDING"; tail -40 "$root/build-fuzz/${entry#*:}.log"; failed=1; fi
  done
  [ "$failed" -eq 0 ] || exit 1
fi
echo "tests: $passed passed, 0 failed"
