#!/usr/bin/env bash
# The store tool on a large store, beside a plain baseline in the same run:
#   bench/store_tool.sh [LIVE_KEYS]        (default: 1000000)
# Makes a store of LIVE_KEYS live keys with 10 versions each and 10 % more
# keys deleted (16-byte keys, 64-byte values), then reports time and peak
# memory of check and compact beside a baseline that reads the old files once
# and writes the live bytes once (the I/O limit); the server's start-up time
# and resident memory before and after compaction and over a store written
# fresh with the same live keys; dump and load rates. Builds a Release tree of
# its own; everything else lives in a scratch directory that goes at the end.
# Run by hand on a quiet machine; it is no part of the test suite.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-release}"
"$repo/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON >/dev/null
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

live="${1:-1000000}"
keys=$((live * 10 / 9))  # every tenth key is deleted
root="$(mktemp -d "${TMPDIR:-/tmp}/store-bench-XXXXXX")"
cleanup() {
  stop_server
  rm -rf "$root"
}
trap cleanup EXIT
# shellcheck source=timed_start.sh
source "$repo/bench/timed_start.sh"
dir="$root/history/a/b"
fresh="$root/fresh/a/b"
mkdir -p "$dir" "$fresh" "$root/out" "$root/loaded/a"

# Figures go to descriptor 3, the script's own output, so that a measured
# command's output can be sent elsewhere.
exec 3>&1

# Runs a command under /usr/bin/time; prints label, seconds and peak MiB.
measure() {
  local label="$1"; shift
  /usr/bin/time -f "%e %M" -o "$root/time.txt" "$@"
  read -r seconds kib <"$root/time.txt"
  printf '%-34s %8.2f s %9.1f MiB\n' "$label" "$seconds" "$(echo "$kib / 1024" | bc -l)" >&3
  last_seconds="$seconds"
}

# Starts Tavrin in $2 (its configuration two levels up), prints label $1, start-up time
# and resident memory once it listens, stops it by PID.
startup() {
  timed_start "$build/Tavrin" "$2"
  printf '%-34s %8.2f s %9.1f MiB resident\n' "$1" "$(echo "$start_ms / 1000" | bc -l)" "$(echo "$rss_kib / 1024" | bc -l)"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
measure "fill: $keys keys x 10 versions" "$build/bench/store_fill" "$dir" "$keys" 10
measure "fill: the same live keys once" "$build/bench/store_fill" "$fresh" "$keys" 10 --live-only
echo "store: $(wc -l <"$dir/metadata.txt") metadata lines, $(du -sm "$dir" | cut -f1) MiB"

"$build/tavrin-store" check --json "$dir" >"$root/out/check.json"
reachable=$(python3 -c 'import json,sys; b=json.load(open(sys.argv[1]))["bytes"]; print(b["shards_reachable"] + b["metadata_reachable"])' "$root/out/check.json")

# The I/O limit: every old byte read once, every live byte written and flushed once.
baseline() {
  measure "baseline: read all, write live" bash -c \
    'cat "$1"/*.txt >/dev/null && head -c "$2" /dev/zero >"$3" && sync "$3"' _ "$dir" "$reachable" "$root/out/live.bin"
  rm -f "$root/out/live.bin"
}
baseline; base1="$last_seconds"
measure "check" "$build/tavrin-store" check "$dir" >/dev/null
startup "start-up before compaction" "$dir"
measure "compact" "$build/tavrin-store" compact "$dir" >"$root/out/compact.txt" 2>"$root/out/progress.txt"
compact_seconds="$last_seconds"
baseline; base2="$last_seconds"
sed 's/^/  /' "$root/out/compact.txt"
tail -n 1 "$root/out/progress.txt" | sed 's/^/  last progress line: /' 
if diff -rq "$dir" "$fresh" >/dev/null; then
  echo "compacted files: identical to the fresh store"
else
  echo "compacted files: DIFFER from the fresh store"
fi
echo "compact / baseline: $(echo "$compact_seconds / (($base1 + $base2) / 2)" | bc -l | cut -c1-5)"
startup "start-up after compaction" "$dir"
startup "start-up of the fresh store" "$fresh"

measure "dump" "$build/tavrin-store" dump "$dir" >"$root/out/dump.jsonl"
echo "  dump rate: $(echo "$live / $last_seconds" | bc) pairs/s"
measure "load into an empty directory" "$build/tavrin-store" load "$root/loaded/a/b" <"$root/out/dump.jsonl" >/dev/null
echo "  load rate: $(echo "$live / $last_seconds" | bc) pairs/s"
echo "machine after: load average $(cut -d' ' -f1-3 /proc/loadavg)"
