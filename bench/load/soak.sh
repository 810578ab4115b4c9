#!/usr/bin/env bash
# Soak: a sustained mixed load on Tavrin for a few minutes, its resident
# memory sampled as it goes. Fails when a call failed or when memory kept
# growing after warm-up.
#
#   bench/load/soak.sh
# Settings (environment, with defaults):
#   BUILD_DIR=<repo>/build-bench  SOAK_SECONDS=180  SAMPLE_SECONDS=10
#   POLICY=LFU  CACHE_SIZE=1000  QUEUES=2  THREADS=4
#   LOAD="16x8"  MIX=70/25/5  KEYS=5000  VALUE_SIZE=64
#   GROWTH_PERCENT=10   allowed growth from the first sample after warm-up to the last
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"
SOAK_SECONDS="${SOAK_SECONDS:-180}"
SAMPLE_SECONDS="${SAMPLE_SECONDS:-10}"
POLICY="${POLICY:-LFU}"
CACHE_SIZE="${CACHE_SIZE:-1000}"
QUEUES="${QUEUES:-2}"
THREADS="${THREADS:-4}"
LOAD="${LOAD:-16x8}"
MIX="${MIX:-70/25/5}"
KEYS="${KEYS:-5000}"
VALUE_SIZE="${VALUE_SIZE:-64}"
GROWTH_PERCENT="${GROWTH_PERCENT:-10}"

"$repo/scripts/setup.sh" "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF >/dev/null

# shellcheck source=../lib.sh
source "$repo/bench/lib.sh"
root="$(mktemp -d)"
load=""
cleanup() {
  if [[ -n "$load" ]] && kill -0 "$load" 2>/dev/null; then kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; fi
  stop_server
  rm -rf "$root"
}
trap cleanup EXIT INT TERM

port="$(free_port)"
start_tavrin "$BUILD_DIR/Tavrin" "$root/a/b" "$port" "$CACHE_SIZE" "$QUEUES" "$THREADS" "$POLICY"
wait_listening "$port" || { cat "$root/stderr.log" >&2; exit 1; }

channels="${LOAD%x*}" depth="${LOAD#*x}"
"$BUILD_DIR/bench/load/kvload" --target="127.0.0.1:$port" --channels="$channels" --depth="$depth" \
  --mix="$MIX" --keys="$KEYS" --dist=zipf --value-size="$VALUE_SIZE" --duration="$SOAK_SECONDS" \
  >"$root/load.out" 2>"$root/load.err" &
load=$!

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$server_pid/status"; }
echo "Tavrin $POLICY, ${QUEUES}x$THREADS, load $LOAD mix $MIX over $KEYS keys, $SOAK_SECONDS s"
printf '%8s %12s\n' seconds rss_KiB
samples=()
elapsed=0
while kill -0 "$load" 2>/dev/null; do
  sleep "$SAMPLE_SECONDS"
  elapsed=$((elapsed + SAMPLE_SECONDS))
  kill -0 "$server_pid" 2>/dev/null || { echo "Tavrin died" >&2; cat "$root/stderr.log" >&2; exit 1; }
  kill -0 "$load" 2>/dev/null || break
  samples+=("$(rss)")
  printf '%8d %12d\n' "$elapsed" "${samples[-1]}"
done
status=0
wait "$load" || status=$?
load=""
grep -E '^RESULT' "$root/load.out" || true
if ((status != 0)); then
  echo "kvload reported errors (exit $status):" >&2
  tail -n 20 "$root/load.out" "$root/load.err" >&2
  exit 1
fi
# Warm-up: the first third of the samples.
n=${#samples[@]}
if ((n >= 3)); then
  first=${samples[$((n / 3))]} last=${samples[-1]}
  growth=$(( (last - first) * 100 / first ))
  echo "resident memory after warm-up: $first KiB -> $last KiB (${growth}%)"
  if ((growth > GROWTH_PERCENT)); then echo "memory kept growing" >&2; exit 1; fi
fi
echo "soak clean"
