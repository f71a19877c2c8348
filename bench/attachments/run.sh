#!/usr/bin/env bash
# Sends and downloads one file (50 MiB of random bytes unless SIZE_MIB says otherwise) through a
# real nimbra-server on loopback, and seals the same bytes alone, each step as its own process
# under /usr/bin/time -v. Prints wall time and peak memory of each step and the ratios:
# send and download time to the bare sealing time, and peak memory to the file size.
#
#   bench/attachments/run.sh [BUILD_DIR]      (default: build; KEEP=1 keeps the work folder)
#
# wall/seal compares whole-process wall times; cpu_s is the step's own user and system time,
# without the server's work while the client waits.
set -euo pipefail

build="${1:-build}"
size_mib="${SIZE_MIB:-50}"
bench="$build/bench/attachments/attachments_bench"
server_bin="$build/src/server/nimbra-server"
for f in "$bench" "$server_bin"; do
  [[ -x "$f" ]] || { echo "missing $f (build the attachments_bench and nimbra-server targets)" >&2; exit 1; }
done

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n "${KEEP:-}" ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

file="$work/film.mp4"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"
mkdir -p "$work/data" "$work/states"
invite1="$("$server_bin" invite --data "$work/data" | tail -n 1)"
invite2="$("$server_bin" invite --data "$work/data" | tail -n 1)"

"$server_bin" --listen 127.0.0.1:0 --data "$work/data" --attachment-limit "$((size_mib + 1))M" \
  2> "$work/server.log" &
server_pid=$!
url=""
for _ in $(seq 100); do
  url="$(sed -n 's/^nimbra-server: serving on \([^ ]*\) .*/\1/p' "$work/server.log")"
  [[ -n "$url" ]] && break
  sleep 0.1
done
[[ -n "$url" ]] || { cat "$work/server.log" >&2; exit 1; }

"$bench" setup "$url" "$invite1" "$invite2" "$work/states" > /dev/null

# step name, then the command; leaves "<wall s> <cpu s> <peak KiB>" in $work/<step>.fig
measure() {
  local step="$1"; shift
  /usr/bin/time -v -o "$work/$step.time" "$@" > "$work/$step.out"
  local wall cpu peak
  wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/$step.time" |
          awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')"
  cpu="$(awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$work/$step.time")"
  peak="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$step.time")"
  echo "$wall $cpu $peak" > "$work/$step.fig"
}

measure seal "$bench" seal "$file"
measure send "$bench" send "$url" "$work/states" "$file"
measure download "$bench" download "$url" "$work/states" "$file"

file_kib=$((size_mib * 1024))
read -r seal_wall seal_cpu _ < "$work/seal.fig"
printf '%-9s %8s %8s %10s %10s %9s %10s  %s\n' step wall_s cpu_s peak_MiB wall/seal cpu/seal peak/file own_work
for step in seal send download; do
  read -r wall cpu peak < "$work/$step.fig"
  awk -v s="$step" -v w="$wall" -v c="$cpu" -v p="$peak" -v sw="$seal_wall" -v sc="$seal_cpu" -v f="$file_kib" \
    -v own="$(cat "$work/$step.out")" \
    'BEGIN { printf "%-9s %8.2f %8.2f %10.1f %10.2f %9.2f %10.2f  %s\n", s, w, c, p / 1024, w / sw, c / sc, p / f, own }'
done
