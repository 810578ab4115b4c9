#!/usr/bin/env bash
# Start-up time and resident memory of Tavrin over a metadata file of N keys.
#   bench/startup.sh [N...]        (default: 100000 1000000)
# Builds a Release tree of its own, makes a scratch directory tree under the
# system temp dir per size, starts the server on a free loopback port, times
# it until its listening line, reads its resident memory, stops it by PID.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-release}"
"$repo/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF >/dev/null

sizes=("$@")
((${#sizes[@]})) || sizes=(100000 1000000)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

printf '%-10s %12s %12s %14s %14s\n' keys "lines" "start_ms" "rss_MiB" "rss_B_per_key"
for n in "${sizes[@]}"; do
  root="$(mktemp -d)"
  server=""
  cleanup() {
    if [[ -n "$server" ]] && kill -0 "$server" 2>/dev/null; then kill "$server"; wait "$server" 2>/dev/null || true; fi
    rm -rf "$root"
  }
  trap cleanup EXIT
  mkdir -p "$root/a/b"
  cat >"$root/Tavrin.conf" <<CONF
LISTENING_PORT $(free_port)
CACHE_SIZE 1000
COMPLETION_QUEUE 1
THREAD_POOL_SIZE 1
CACHE_REPLACEMENT_TYPE LRU
CONF
  # Keys of 12 bytes with 16-byte values, one line each.
  awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "key%09d:16:%d:0\n", i, i * 28 + 12 }' >"$root/a/b/metadata.txt"

  # An empty metadata file gives the baseline memory of a server with no keys.
  start=$(date +%s%N)
  (cd "$root/a/b" && exec "$build/Tavrin" >"$root/server.log" 2>&1) &
  server=$!
  until grep -q " Server listening on " "$root/server.log" 2>/dev/null; do
    kill -0 "$server" 2>/dev/null || { cat "$root/server.log" >&2; exit 1; }
    sleep 0.01
  done
  end=$(date +%s%N)
  rss_kib=$(awk '/^VmRSS/ { print $2 }' "/proc/$server/status")
  printf '%-10s %12s %12d %14.1f %14.0f\n' "$n" "$(wc -l <"$root/a/b/metadata.txt")" \
    $(((end - start) / 1000000)) "$(echo "$rss_kib / 1024" | bc -l)" "$(echo "$rss_kib * 1024 / $n" | bc -l)"
  cleanup
  trap - EXIT
done
