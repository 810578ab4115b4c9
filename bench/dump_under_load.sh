#!/usr/bin/env bash
# `tavrin-store dump` of a large store while Tavrin serves a PUT load: the
# load's rate and longest call with dumps running beside it, against the
# same load without them, the two taking turns.
#
#   bench/dump_under_load.sh
#
# A store of KEYS keys (bench/store_fill: 16-byte keys, 64-byte values,
# written once) in a scratch tree under the system temp directory; Tavrin
# (Release, LRU, CACHE_SIZE 1000, 2 queues x 4 workers, standard output to
# /dev/null) on a free loopback port; h2load puts one key at 16 connections x
# 8 calls in flight for DURATION seconds. In the "dump" runs, dumps of the
# whole store run back to back beside the load (to /dev/null), each checked
# to exit 0. Each row: the median rate of REPEAT runs and the longest call
# of any of them. The server is stopped by its PID, also on error or
# interrupt; the scratch tree is removed.
#
# Settings (environment):
#   BUILD_DIR=<repo>/build-release  build directory (with KV_BUILD_BENCH)
#   KEYS=1000000 DURATION=10 REPEAT=3
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-release}"
keys="${KEYS:-1000000}"
duration="${DURATION:-10}"
repeat="${REPEAT:-3}"

# shellcheck source=lib.sh
source "$repo/bench/lib.sh"
install_package nghttp2-client || { echo "h2load (package nghttp2-client) is needed" >&2; exit 1; }
build_bench "$build" 6 Tavrin tavrin-store store_fill grpcbody

root="$(mktemp -d)"
dumper=""
cleanup() {
  if [[ -n "$dumper" ]]; then kill "$dumper" 2>/dev/null || true; wait "$dumper" 2>/dev/null || true; fi
  stop_server
  rm -rf "$root"
}
trap cleanup EXIT

data="$root/a/b"
mkdir -p "$data"
echo "== filling $keys keys" >&2
"$build/bench/store_fill" "$data" "$keys" 1 --none-deleted >/dev/null
port="$(free_port)"
start_tavrin "$build/Tavrin" "$data" "$port" 1000 2 4 LRU
wait_listening "$port" "$server_pid" 600 || { echo "Tavrin did not start" >&2; exit 1; }
body="$root/put.body"
"$build/bench/load/grpcbody" zelvor-put bench-key bench-value-0123 >"$body"

# Dumps back to back until killed; a failed one is counted in $root/failed.
dump_loop() {
  while :; do
    if ! "$build/tavrin-store" dump "$data" >/dev/null 2>"$root/dump.err"; then echo x >>"$root/failed"; fi
    echo x >>"$root/dumps"
  done
}

# One h2load run; appends "KIND rate max_ms" to $root/rows.
run_load() {
  local kind="$1" out="$root/h2load.out"
  h2load -c 16 -m 8 -t 4 -D "$duration" --warm-up-time=1 -H 'content-type: application/grpc' -H 'te: trailers' \
    -d "$body" "http://127.0.0.1:$port/zelvor.Zelvor/PutValues" >"$out" 2>&1
  grep -Eq '^requests: .* succeeded, 0 failed, 0 errored, 0 timeout' "$out" || { cat "$out" >&2; exit 1; }
  local rate max
  rate="$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($i == "req/s,") { print int($(i - 1)); exit } }' "$out")"
  # "time for request:  min  max  mean  sd  +/- sd", each with its unit
  max="$(awk '/^time for request:/ { v = $5; if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' "$out")"
  echo "$kind $rate $max" >>"$root/rows"
}

for ((r = 0; r < repeat; r++)); do
  run_load plain
  dump_loop &
  dumper=$!
  run_load dump
  kill "$dumper"; wait "$dumper" 2>/dev/null || true; dumper=""
done
stop_server

dumps=$(grep -c . "$root/dumps" 2>/dev/null || echo 0)
failed=$(grep -c . "$root/failed" 2>/dev/null || echo 0)
printf '%-6s %12s %14s\n' load "PUT calls/s" "longest ms"
for kind in plain dump; do
  rate="$(grep "^$kind " "$root/rows" | awk '{ print $2 }' | median_number)"
  longest="$(grep "^$kind " "$root/rows" | awk '{ print $3 }' | sort -g | tail -1)"
  printf '%-6s %12s %14s\n' "$kind" "$rate" "$longest"
done
echo "$dumps dumps of $keys keys beside the load, $failed of them failed"
