#!/usr/bin/env bash
# What one put costs the server, for this tree and an earlier revision side
# by side: system calls per put (strace -c -f on the server under a fixed
# count of puts) and the cache mutex's hold (a -DKV_LOCK_STATS=ON build,
# which reports when it is ended), under the same h2load load of PUTs of one
# key (16-byte key and value), the two revisions taking turns.
#
#   bench/put_cost.sh [REV]       REV: the earlier revision (default main)
#
# Settings (environment, with defaults):
#   BUILD_DIR=<repo>/build-bench  this tree's builds go to $BUILD_DIR and
#                                 $BUILD_DIR-lockstats, REV's under $BUILD_DIR/put-cost-src
#   LOADS="16x1 16x8"             h2load connections x calls in flight
#   LOCK_PUTS=300000              puts per lock statistics run
#   STRACE_PUTS=20000             puts per strace run (strace slows every call)
#   QUEUES=2 THREADS=4            the server's queues and workers
#   ROUNDS=2                      lock statistics runs per binary and load; the
#                                 median hold per put is shown
# Everything runs on loopback, data on tmpfs when there is one; every server
# is stopped by its PID.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
rev="${1:-main}"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"
LOADS="${LOADS:-16x1 16x8}"
LOCK_PUTS="${LOCK_PUTS:-300000}"
STRACE_PUTS="${STRACE_PUTS:-20000}"
QUEUES="${QUEUES:-2}"
THREADS="${THREADS:-4}"
ROUNDS="${ROUNDS:-2}"

# shellcheck source=lib.sh
source "$here/lib.sh"
for pkg in nghttp2-client strace; do
  install_package "$pkg" || { echo "needs the Debian package $pkg" >&2; exit 1; }
done

shm=/dev/shm
[[ -d "$shm" && -w "$shm" ]] || shm="${TMPDIR:-/tmp}"
root="$(mktemp -d "$shm/kv-put-cost.XXXXXX")"
cleanup() {
  stop_server
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# build SOURCE BUILD [cmake args...]: Release builds of Tavrin (and grpcbody
# where the tree has it), at most 6 jobs.
build() {
  local src="$1" dir="$2"; shift 2
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j 6 --target Tavrin >/dev/null
}
echo "== builds: this tree and $rev, plain and with lock statistics" >&2
src_before="$BUILD_DIR/put-cost-src"
rm -rf "$src_before" && mkdir -p "$src_before"
git -C "$repo" archive "$rev" | tar -x -C "$src_before"
build "$repo" "$BUILD_DIR" -DKV_BUILD_BENCH=ON
cmake --build "$BUILD_DIR" -j 6 --target grpcbody >/dev/null
build "$repo" "$BUILD_DIR-lockstats" -DKV_LOCK_STATS=ON
build "$src_before" "$src_before/build"
build "$src_before" "$src_before/build-lockstats" -DKV_LOCK_STATS=ON
declare -A plain=([now]="$BUILD_DIR/Tavrin" [before]="$src_before/build/Tavrin")
declare -A locks=([now]="$BUILD_DIR-lockstats/Tavrin" [before]="$src_before/build-lockstats/Tavrin")

key=kkkkkkkkkkkkkkkk value=vvvvvvvvvvvvvvvv
"$BUILD_DIR/bench/load/grpcbody" zelvor-put "$key" "$value" >"$root/put.bin"
port=""

# h2load_puts COUNT CxD: COUNT puts of the key on the server at `port`.
h2load_puts() {
  local conns="${2%x*}" depth="${2#*x}" threads=4
  (( threads > conns )) && threads="$conns"
  h2load -n "$1" -c "$conns" -m "$depth" -t "$threads" -H 'content-type: application/grpc' -H 'te: trailers' \
    -d "$root/put.bin" "http://127.0.0.1:$port/zelvor.Zelvor/PutValues" >"$root/h2load.out" 2>&1
  grep -Eq '^requests: .* succeeded, 0 failed, 0 errored, 0 timeout' "$root/h2load.out" ||
    { echo "h2load saw failed calls:" >&2; grep -E '^(requests|status)' "$root/h2load.out" >&2; exit 1; }
}

# lock_run WHICH CxD: one lock statistics server under LOCK_PUTS puts; adds
# "WHICH holds hold_mean_us wait_mean_us hold_per_put_us" to lock-results.
lock_run() {
  local dir="$root/lock-$1-$2"
  port="$(free_port)"
  start_tavrin "${locks[$1]}" "$dir/a/b" "$port" 1000 "$QUEUES" "$THREADS" LRU
  wait_listening "$port" || { cat "$dir/stderr.log" >&2; exit 1; }
  h2load_puts "$LOCK_PUTS" "$2"
  stop_server  # SIGTERM: the figures go to standard error
  awk -v puts="$LOCK_PUTS" '$1 == "LOCKSTATS" && $3 == "op=put" {
      for (i = 4; i <= NF; i++) { split($i, kv, "="); f[$4 "_" kv[1]] = kv[2] }
    }
    END { holds = f["hold_count"]; printf "%s %d %.2f %.2f %.2f\n", which, holds, f["hold_mean_us"], f["wait_mean_us"],
          holds ? f["hold_mean_us"] * holds / puts : 0 }' which="$1" "$dir/stderr.log" >>"$root/lock-results"
  rm -rf "$dir"
}

# strace_run WHICH CxD: system calls of all the server's threads under
# STRACE_PUTS puts, per put, the most frequent first.
strace_run() {
  local dir="$root/strace-$1-$2" tavrin_pid
  port="$(free_port)"
  mkdir -p "$dir/a/b"
  write_tavrin_config "$dir/Tavrin.conf" "$port" 1000 "$QUEUES" "$THREADS" LRU
  (cd "$dir/a/b" && exec strace -f -c -o "$dir/strace.txt" "${plain[$1]}" >/dev/null 2>"$dir/stderr.log") &
  server_pid=$!
  wait_listening "$port" || { cat "$dir/stderr.log" >&2; exit 1; }
  h2load_puts "$STRACE_PUTS" "$2"
  # Tavrin is strace's child: ended by its own PID, strace then writes the counts and exits.
  tavrin_pid="$(cat "/proc/$server_pid/task/$server_pid/children" 2>/dev/null | awk '{ print $1 }')"
  [[ -n "$tavrin_pid" ]] && kill "$tavrin_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  # strace -c: "% time, seconds, usecs/call, calls, [errors,] syscall", then a total line.
  local total per_call
  total="$(awk '$NF == "total" { print $4 }' "$dir/strace.txt")"
  per_call="$(awk -v puts="$STRACE_PUTS" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" && $4 / puts >= 0.05 {
                printf "%s %.2f\n", $NF, $4 / puts }' "$dir/strace.txt" | sort -k2,2 -gr | tr '\n' ' ')"
  printf '%-7s %-5s %6.2f per put: %s\n' "$1" "$2" "$(awk -v t="$total" -v p="$STRACE_PUTS" 'BEGIN { print t / p }')" "$per_call"
  rm -rf "$dir"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "cache mutex per put (LRU, ${QUEUES}x${THREADS}, $LOCK_PUTS puts of one key; median of $ROUNDS):"
printf '%-7s %-5s %10s %12s %12s %12s %14s\n' build load holds puts/hold hold_us wait_us hold_per_put_us
for cd in $LOADS; do
  : >"$root/lock-results"
  for r in $(seq 1 "$ROUNDS"); do
    order="before now"
    (( r % 2 == 0 )) && order="now before"
    for which in $order; do lock_run "$which" "$cd"; done
  done
  for which in before now; do
    # The run of median hold per put.
    grep "^$which " "$root/lock-results" | sort -g -k5 | awk -v n="$ROUNDS" 'NR == int((n + 1) / 2)' |
      awk -v load="$cd" -v puts="$LOCK_PUTS" '{ printf "%-7s %-5s %10d %12.2f %12.2f %12.2f %14.2f\n",
           $1, load, $2, puts / $2, $3, $4, $5 }'
  done
done
echo
echo "system calls per put (all threads, strace -c -f, $STRACE_PUTS puts of one key; calls of 0.05 per put and more):"
for cd in $LOADS; do
  for which in before now; do strace_run "$which" "$cd"; done
done
echo "machine after: load average $(cut -d' ' -f1-3 /proc/loadavg)"
