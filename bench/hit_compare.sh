#!/usr/bin/env bash
# Get-hit throughput of both cache policies at 1,000, 100,000 and 1,000,000
# entries over uniformly chosen keys (cache_bench's get_hit_uniform), for this
# tree and for an earlier revision, side by side: the two programs take turns,
# ROUNDS times, the first to go changing from round to round. The earlier
# revision is built with this tree's benchmark sources, so both measure the
# same thing over their own caches. Prints the load average before every turn
# (the machine is shared: a busy turn shows there), then the median of each
# benchmark for both, and LFU against LRU.
#
#   bench/hit_compare.sh [REV]     REV: the earlier revision (default main)
#
# Settings (environment, with defaults):
#   BUILD_DIR=<repo>/build-bench   build directory of this tree
#   ROUNDS=3                       turns of each program
#   FILTER=get_hit_uniform         benchmarks to run (a cache_bench filter)
#   MIN_TIME=0.5                   seconds per benchmark and turn
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
rev="${1:-main}"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"
ROUNDS="${ROUNDS:-3}"
FILTER="${FILTER:-get_hit_uniform}"
MIN_TIME="${MIN_TIME:-0.5}"

work="$(mktemp -d -t kv-hit-compare-XXXXXX)"
trap 'rm -rf "$work"' EXIT

echo "== building cache_bench of this tree and of $rev"
SETUP_TARGETS=cache_bench "$repo/scripts/setup.sh" "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
  -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF >"$work/build-now.log" 2>&1 ||
  { tail -n 40 "$work/build-now.log"; exit 1; }
mkdir -p "$work/before"
git -C "$repo" archive "$rev" | tar -x -C "$work/before"
cp "$here"/*.h "$here/cache_bench.cpp" "$work/before/bench/"
SETUP_TARGETS=cache_bench "$work/before/scripts/setup.sh" "$work/before/build" -DCMAKE_BUILD_TYPE=Release \
  -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF >"$work/build-before.log" 2>&1 ||
  { tail -n 40 "$work/build-before.log"; exit 1; }

declare -A program=([before]="$work/before/build/bench/cache_bench" [now]="$BUILD_DIR/bench/cache_bench")
for round in $(seq 1 "$ROUNDS"); do
  order="before now"
  ((round % 2 == 0)) && order="now before"
  for which in $order; do
    echo "round $round, $which: load average $(cut -d' ' -f1-3 /proc/loadavg)"
    "${program[$which]}" --benchmark_filter="$FILTER" --benchmark_min_time="$MIN_TIME" \
      --benchmark_format=csv 2>/dev/null | grep '^"' | grep -v '^"name"' |
      awk -F, -v which="$which" '{ gsub(/"/, "", $1); sub(/\/real_time$/, "", $1); print which, $1, $7 }' \
      >>"$work/results"
  done
done

# Median items per second of each benchmark and program.
echo
printf '%-48s %14s %14s %7s\n' "benchmark (gets/s, median of $ROUNDS)" "$rev" "this tree" "ratio"
awk '{ print $2 }' "$work/results" | awk '!seen[$0]++' | while read -r name; do
  b="$(awk -v n="$name" '$1 == "before" && $2 == n { print $3 }' "$work/results" | sort -g |
       awk '{ l[NR] = $1 } END { if (NR) print l[int((NR + 1) / 2)]; else print 0 }')"
  a="$(awk -v n="$name" '$1 == "now" && $2 == n { print $3 }' "$work/results" | sort -g |
       awk '{ l[NR] = $1 } END { if (NR) print l[int((NR + 1) / 2)]; else print 0 }')"
  printf '%s %s %s\n' "$name" "$b" "$a"
done >"$work/medians"
awk '{ r = ($2 > 0) ? $3 / $2 : 0; printf "%-48s %14.0f %14.0f %7.2f\n", $1, $2, $3, r }' "$work/medians"

echo
echo "LFU against LRU at the same size and log (gets/s ratio, LFU / LRU)"
printf '%-40s %10s %10s\n' "" "$rev" "this tree"
awk '$1 ~ /^LRUCache\// { k = $1; sub(/^LRUCache\//, "", k); lru_b[k] = $2; lru_a[k] = $3 }
     $1 ~ /^LFUCache\// { k = $1; sub(/^LFUCache\//, "", k); lfu_b[k] = $2; lfu_a[k] = $3; keys[++n] = k }
     END { for (i = 1; i <= n; i++) { k = keys[i]
             if (lru_b[k] > 0 && lru_a[k] > 0)
               printf "%-40s %10.3f %10.3f\n", k, lfu_b[k] / lru_b[k], lfu_a[k] / lru_a[k] } }' "$work/medians"
