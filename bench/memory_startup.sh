#!/usr/bin/env bash
# Tavrin's memory and start-up by live keys, with Redis beside it holding
# the same pairs.
#
#   bench/memory_startup.sh [KEYS...]     (default: 1000000 10000000)
#
# For each KEYS: a store of KEYS keys written once (13-byte keys, 16-byte
# values, none deleted) straight in the store's format (bench/store_fill),
# started REPEAT times with LRU, CACHE_SIZE 1000, 2 queues x 4 workers on a
# free loopback port: start-up to the listening line (median), resident
# memory once the workers are spawned (VmRSS, median) and its peak (VmHWM).
# Then Redis (Debian's redis-server, no snapshots, no append-only file, on
# 127.0.0.1 and a free port) loaded with the same pairs through
# redis-cli --pipe: its VmRSS and VmHWM after the load.
#
# Then the history case: HISTORY_KEYS keys stored 10 times each, every tenth
# deleted at the end, against a store of the same live keys written once;
# Tavrin's memory in both and the ratio.
#
# Every server is stopped by its PID, also on error or interrupt; the
# scratch tree under the system temp directory is removed at the end.
#
# Settings (environment):
#   BUILD_DIR=<repo>/build-release  build directory of this tree's Tavrin
#   JOBS=6                          build jobs
#   REPEAT=5                        Tavrin starts per store
#   HISTORY_KEYS=1000000            keys of the history case; 0 leaves it out
#   OTHER=<path of a Tavrin binary> also start that binary on every store,
#                                   taking turns with this tree's
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-release}"
jobs="${JOBS:-6}"
repeat="${REPEAT:-5}"
history_keys="${HISTORY_KEYS:-1000000}"
sizes=("$@")
((${#sizes[@]})) || sizes=(1000000 10000000)
export QUEUES=2 THREADS=4

if ! command -v redis-server >/dev/null || ! command -v redis-cli >/dev/null; then
  echo "== installing redis-server" >&2
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo -n)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    redis-server redis-tools >/dev/null
fi

# The build's own packages are scripts/setup.sh's business.
echo "== build ($build)" >&2
# shellcheck source=lib.sh
source "$repo/bench/lib.sh"
build_bench "$build" "$jobs" Tavrin store_fill
fill="$build/bench/store_fill"
binaries=("this=$build/Tavrin")
[[ -n "${OTHER:-}" ]] && binaries+=("other=$OTHER")

# shellcheck source=timed_start.sh
source "$repo/bench/timed_start.sh"

root="$(mktemp -d)"
redis=""
stop() {
  local pid="$1"
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
}
cleanup() {
  stop_server
  stop "$redis"
  rm -rf "$root"
}
trap cleanup EXIT

mib() { echo "scale=1; $1 / 1024" | bc -l; }
# The median of field $2 of binary $1's rows in the results file $3.
median() { grep "^$1 " "$3" | awk -v f="$2" '{ print $f }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Starts every binary REPEAT times on data directory $1, taking turns;
# the rows "name start_ms rss_kib peak_kib" go to file $2.
start_all() {
  local data="$1" results="$2" r entry
  : >"$results"
  for ((r = 0; r < repeat; r++)); do
    for entry in "${binaries[@]}"; do
      timed_start "${entry#*=}" "$data"
      echo "${entry%%=*} $start_ms $rss_kib $peak_kib" >>"$results"
    done
  done
}

# Redis with the pairs of file $1 (RESP commands): sets redis_rss_kib,
# redis_peak_kib and redis_keys.
redis_with() {
  local pairs="$1" port dir tries
  port="$(free_port)"
  dir="$root/redis"
  mkdir -p "$dir"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$dir" --save "" --appendonly no --daemonize no \
    >"$dir/redis.log" 2>&1 &
  redis=$!
  for ((tries = 0; tries < 1000; tries++)); do
    redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG && break
    kill -0 "$redis" 2>/dev/null || { cat "$dir/redis.log" >&2; exit 1; }
    sleep 0.01
  done
  redis-cli -h 127.0.0.1 -p "$port" --pipe <"$pairs" >"$dir/pipe.log"
  redis_keys=$(redis-cli -h 127.0.0.1 -p "$port" dbsize)
  redis_rss_kib=$(awk '/^VmRSS/ { print $2 }' "/proc/$redis/status")
  redis_peak_kib=$(awk '/^VmHWM/ { print $2 }' "/proc/$redis/status")
  stop "$redis"
  redis=""
  rm -rf "$dir"
}

echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(free -g | awk '/^Mem/ { print $2 }') GiB," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg); Redis $(redis-server --version | awk '{ print $3 }')"
echo "Keys of 13 bytes, values of 16; Tavrin LRU, CACHE_SIZE 1000, 2 queues x 4 workers; $repeat starts each"
echo
printf '%-10s %-8s %12s %10s %10s %12s %12s\n' keys server on_disk_MB start_ms rss_MiB peak_MiB rss_vs_redis
for keys in "${sizes[@]}"; do
  data="$root/store-$keys/a/b"
  mkdir -p "$data"
  "$fill" "$data" "$keys" 1 --none-deleted --key-bytes 13 --value-bytes 16 --pairs "$root/pairs-$keys.resp"
  disk_mb=$(du -sm "$data" | awk '{ print $1 }')
  start_all "$data" "$root/results-$keys"
  redis_with "$root/pairs-$keys.resp"
  rm -f "$root/pairs-$keys.resp"
  [[ "$redis_keys" == "$keys" ]] || { echo "Redis holds $redis_keys keys, not $keys" >&2; exit 1; }
  for entry in "${binaries[@]}"; do
    name="${entry%%=*}"
    rss=$(median "$name" 3 "$root/results-$keys")
    printf '%-10s %-8s %12s %10s %10s %12s %12.2f\n' "$keys" "tavrin-$name" "$disk_mb" \
      "$(median "$name" 2 "$root/results-$keys")" "$(mib "$rss")" "$(mib "$(median "$name" 4 "$root/results-$keys")")" \
      "$(echo "$rss / $redis_rss_kib" | bc -l)"
  done
  printf '%-10s %-8s %12s %10s %10s %12s %12s\n' "$keys" redis - - "$(mib "$redis_rss_kib")" "$(mib "$redis_peak_kib")" 1.00
  rm -rf "$root/store-$keys"
done

if ((history_keys > 0)); then
  echo
  echo "History: $history_keys keys x 10 versions, every tenth deleted, against the same live keys written once"
  printf '%-24s %-8s %12s %10s %10s %12s %12s\n' store server on_disk_MB start_ms rss_MiB peak_MiB rss_vs_once
  for shape in once history; do
    data="$root/$shape/a/b"
    mkdir -p "$data"
    if [[ "$shape" == once ]]; then
      "$fill" "$data" "$history_keys" 10 --live-only --key-bytes 13 --value-bytes 16
    else
      "$fill" "$data" "$history_keys" 10 --key-bytes 13 --value-bytes 16
    fi
    du -sm "$data" | awk '{ print $1 }' >"$root/disk-$shape"
    start_all "$data" "$root/results-$shape"
    rm -rf "$root/$shape"
  done
  for entry in "${binaries[@]}"; do
    name="${entry%%=*}"
    once_rss=$(median "$name" 3 "$root/results-once")
    for shape in once history; do
      rss=$(median "$name" 3 "$root/results-$shape")
      printf '%-24s %-8s %12s %10s %10s %12s %12.2f\n' "$shape" "tavrin-$name" "$(cat "$root/disk-$shape")" \
        "$(median "$name" 2 "$root/results-$shape")" "$(mib "$rss")" "$(mib "$(median "$name" 4 "$root/results-$shape")")" \
        "$(echo "$rss / $once_rss" | bc -l)"
    done
  done
fi
