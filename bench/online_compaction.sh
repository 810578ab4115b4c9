#!/usr/bin/env bash
# The server's own compaction under load: a store of KEYS keys x VERSIONS
# versions (every tenth key deleted at the end), Tavrin serving a mixed load
# of gets and puts at CxD, a compaction started on SIGUSR1 in the middle of
# the run. Reports the compaction's time, its holds of the cache mutex (the
# histogram from its end line), the bytes before and after, and the load's
# calls/s per second: before, during and after the compaction, with the
# ratio of during to without. Beside it, the load tool's own rate on the echo
# server with the same load.
#
#   bench/online_compaction.sh
#
# Settings (environment, with defaults):
#   BUILD_DIR=<repo>/build-bench   build directory (Release)
#   KEYS=1000000 VERSIONS=10       the store, written by bench/store_fill
#   LOAD=16x8                      client channels x calls in flight per channel
#   MIX=80/20/0                    kvload --mix: get/put/del percentages
#   QUEUES=2 THREADS=4             COMPLETION_QUEUE and THREAD_POOL_SIZE
#   CACHE_SIZE=1000                Tavrin's cache
#   BEFORE=8 AFTER=8               seconds of load before the signal and after the end
#   KEEP_SCRATCH=0                 1: keep the scratch tree (its path is printed)
#
# Runs everything in a scratch tree under the system temp directory, the
# server's log beside the configuration (not in the data directory, which
# the compaction swaps whole). Every process it starts is stopped by its PID,
# also on error or interrupt. Only loopback addresses are used.
set -euo pipefail

case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "usage: $0" >&2; exit 2 ;;
esac

repo="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"
KEYS="${KEYS:-1000000}"
VERSIONS="${VERSIONS:-10}"
LOAD="${LOAD:-16x8}"
MIX="${MIX:-80/20/0}"
QUEUES="${QUEUES:-2}"
THREADS="${THREADS:-4}"
CACHE_SIZE="${CACHE_SIZE:-1000}"
BEFORE="${BEFORE:-8}"
AFTER="${AFTER:-8}"
KEEP_SCRATCH="${KEEP_SCRATCH:-0}"

echo "== build ($BUILD_DIR)" >&2
# shellcheck source=lib.sh
source "$repo/bench/lib.sh"
build_bench "$BUILD_DIR" 6 Tavrin kvload kvecho store_fill
TAVRIN="$BUILD_DIR/Tavrin"
KVLOAD="$BUILD_DIR/bench/load/kvload"
KVECHO="$BUILD_DIR/bench/load/kvecho"
STORE_FILL="$BUILD_DIR/bench/store_fill"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kvcompact.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [[ "$KEEP_SCRATCH" == 1 ]]; then echo "scratch kept: $scratch" >&2; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
load_args=(--channels="${LOAD%x*}" --depth="${LOAD#*x}" --keys="$KEYS" --key-prefix=key --key-len=16
           --value-size=64 --mix="$MIX")

echo "== echo server, $LOAD" >&2
port="$(free_port)"
"$KVECHO" --port="$port" --queues="$QUEUES" --threads="$THREADS" 2>"$scratch/echo.err" &
echo_pid=$!
pids+=("$echo_pid")
wait_listening "$port" "$echo_pid" 30
"$KVLOAD" --target="127.0.0.1:$port" "${load_args[@]}" --check=echo --duration=5 --progress=off >"$scratch/echo.out"
echo_rate="$(awk '/^RESULT / { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "tput") print kv[2] } }' \
  "$scratch/echo.out")"
kill "$echo_pid"; wait "$echo_pid" 2>/dev/null || true

echo "== store of $KEYS keys x $VERSIONS versions" >&2
data="$scratch/store/data"
mkdir -p "$data"
"$STORE_FILL" "$data" "$KEYS" "$VERSIONS" >/dev/null
port="$(free_port)"
printf 'LISTENING_PORT %s\nCACHE_SIZE %s\nCOMPLETION_QUEUE %s\nTHREAD_POOL_SIZE %s\nCACHE_REPLACEMENT_TYPE LRU\nCOMPACT_PERCENT 0\n' \
  "$port" "$CACHE_SIZE" "$QUEUES" "$THREADS" >"$scratch/Tavrin.conf"
log="$scratch/tavrin.log"
(cd "$data" && exec "$TAVRIN" >"$log") &
server_pid=$!
pids+=("$server_pid")
started="$(now)"
wait_listening "$port" "$server_pid" 30
echo "   listening after $(echo "$(now) - $started" | bc) s" >&2

echo "== $LOAD load, mix $MIX; SIGUSR1 after $BEFORE s" >&2
duration_guess=$(( BEFORE + 120 ))
load_start="$(now)"
"$KVLOAD" --target="127.0.0.1:$port" "${load_args[@]}" --check=off --duration="$duration_guess" --progress=on \
  >"$scratch/load.out" 2>"$scratch/load.err" &
load_pid=$!
pids+=("$load_pid")
sleep "$BEFORE"
signal_at="$(now)"
kill -USR1 "$server_pid"
until grep -q '| Compaction | compaction \(done\|failed\)' "$log"; do
  kill -0 "$server_pid" 2>/dev/null || { echo "Tavrin ended" >&2; exit 1; }
  sleep 0.05
done
done_at="$(now)"
sleep "$AFTER"
kill -INT "$load_pid" 2>/dev/null || true
kill "$load_pid" 2>/dev/null || true
wait "$load_pid" 2>/dev/null || true

grep '| Compaction |' "$log" | sed 's/\x1b\[[0-9;]*m//g; s/^thread:[0-9]* | //'
# Per-second rates; second i of the load covers [load_start + i - 1, load_start + i).
awk -v s0="$load_start" -v a="$signal_at" -v b="$done_at" -v echo_rate="$echo_rate" '
  /^kvload .*calls\/s/ {
    sec = $3 + 0; rate = $6 + 0
    from = s0 + sec - 1; to = s0 + sec
    if (sec <= 2) next  # connecting and warming up
    if (to <= a) { nb++; sb += rate }
    else if (from >= a && to <= b) { nd++; sd += rate }
    else if (from >= b + 1) { na++; sa += rate }
  }
  END {
    without = (nb + na) > 0 ? (sb + sa) / (nb + na) : 0
    printf "compaction took %.2f s from the signal\n", b - a
    printf "calls/s before: %.0f (%d s), during: %.0f (%d s), after: %.0f (%d s)\n",
           nb ? sb / nb : 0, nb, nd ? sd / nd : 0, nd, na ? sa / na : 0, na
    if (without > 0 && nd > 0) printf "during / without: %.2f\n", (sd / nd) / without
    printf "load tool on the echo server, same load: %s calls/s\n", echo_rate
  }' "$scratch/load.err"
