#!/usr/bin/env bash
# Tavrin's resident memory around its own compaction: what it holds after a
# fresh start, at its peak during a compaction, after it, and after
# back-to-back compactions, against a fresh start on the compacted store.
#
#   bench/memory_compaction.sh
#
# A store of KEYS keys x VERSIONS versions, every tenth key deleted at the
# end (13-byte keys, 16-byte values, written by bench/store_fill), is copied
# for each binary; each one is started on its copy (LRU, CACHE_SIZE 1000, 2
# queues x 4 workers, a free loopback port, no load, no compaction but on
# SIGUSR1) and measured:
#   fresh_MiB    VmRSS once its workers are spawned
#   peak_MiB     the largest VmRSS sampled (every 20 ms) during the first
#                compaction (started by SIGUSR1)
#   after1_MiB   VmRSS once the first compaction has logged its end
#   afterN_MiB   VmRSS after BACK_TO_BACK more compactions, each started as
#                the one before it ended
#   restart_MiB  VmRSS of a fresh start on the store as compacted
#   ratio        after1 / restart and afterN / restart
# With OTHER set, that binary is measured too, taking turns with this
# tree's, ROUNDS times each; the medians are printed.
#
# Settings (environment):
#   BUILD_DIR=<repo>/build-bench  build directory (Release) of this tree
#   KEYS=1000000 VERSIONS=3       the store
#   BACK_TO_BACK=4                compactions after the first
#   ROUNDS=3                      measurements of each binary
#   OTHER=<path of a Tavrin>      another build to measure beside this one
#
# Every server is stopped by its PID, also on error or interrupt; the
# scratch tree under the system temp directory is removed at the end.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
source "$repo/bench/lib.sh"
bench_arguments "$0" "$@"
build="${BUILD_DIR:-$repo/build-bench}"
keys="${KEYS:-1000000}"
versions="${VERSIONS:-3}"
back_to_back="${BACK_TO_BACK:-4}"
rounds="${ROUNDS:-3}"

echo "== build ($build)" >&2
build_bench "$build" 6 Tavrin store_fill
binaries=("this=$build/Tavrin")
[[ -n "${OTHER:-}" ]] && binaries+=("other=$OTHER")

root="$(mktemp -d "${TMPDIR:-/tmp}/kvmemcompact.XXXXXX")"
cleanup() {
  stop_server
  rm -rf "$root"
}
trap cleanup EXIT

rss_of() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
mib() { echo "scale=1; $1 / 1024" | bc -l; }

# Starts binary $1 on data directory $2, its log in $3, compacting on
# SIGUSR1 only (COMPACT_PERCENT 0: the store is compacted when the run says);
# waits until its workers run.
start_on() {
  local binary data="$2" conf="$2/../../Tavrin.conf"
  binary="$(readlink -f "$1")"
  write_tavrin_config "$conf" "$(free_port)" 1000 2 4 LRU
  echo "COMPACT_PERCENT 0" >>"$conf"
  (cd "$data" && exec "$binary" >>"$3" 2>>"$data/../../stderr.log") &
  server_pid=$!
  if ! wait_for_line "$3" " working async threads spawned" 600; then
    cat "$3" >&2
    exit 1
  fi
}

# Sends SIGUSR1 and waits for the compaction's end line number $2 in log $1,
# sampling VmRSS meanwhile; sets peak_kib to the largest sample.
compact_and_sample() {
  local log="$1" nth="$2" rss tries
  peak_kib=0
  kill -USR1 "$server_pid"
  for ((tries = 0; tries < 30000; tries++)); do
    (($(grep -c "compaction done\|compaction failed" "$log") >= nth)) && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
    rss="$(rss_of "$server_pid")"
    ((rss > peak_kib)) && peak_kib=$rss
    sleep 0.02
  done
  if grep -q "compaction failed" "$log"; then
    grep "compaction failed" "$log" >&2
    exit 1
  fi
}

# One measurement of binary $1 ("name=path"): appends
# "name fresh peak after1 afterN restart" (KiB) to $root/results.
measure() {
  local name="${1%%=*}" binary="${1#*=}" data="$root/run/a/b" log="$root/run.log"
  local fresh peak after1 after_n restart i
  rm -rf "$root/run" "$log"
  mkdir -p "$root/run/a"
  cp -a "$root/store/a/b" "$data"
  start_on "$binary" "$data" "$log"
  fresh="$(rss_of "$server_pid")"
  compact_and_sample "$log" 1
  peak=$peak_kib
  after1="$(rss_of "$server_pid")"
  for ((i = 2; i <= back_to_back + 1; i++)); do
    compact_and_sample "$log" "$i"
    ((peak_kib > peak)) && peak=$peak_kib
  done
  after_n="$(rss_of "$server_pid")"
  stop_server
  : >"$log"
  start_on "$binary" "$data" "$log"
  restart="$(rss_of "$server_pid")"
  stop_server
  echo "$name $fresh $peak $after1 $after_n $restart" >>"$root/results"
}

# The median of field $2 of binary $1's rows.
median_of() { grep "^$1 " "$root/results" | awk -v f="$2" '{ print $f }' | median_number; }

mkdir -p "$root/store/a/b"
"$build/bench/store_fill" "$root/store/a/b" "$keys" "$versions" --key-bytes 13 --value-bytes 16 >/dev/null
: >"$root/results"
for ((r = 0; r < rounds; r++)); do
  for entry in "${binaries[@]}"; do measure "$entry"; done
done

echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$keys keys x $versions versions, every tenth deleted; $((back_to_back + 1)) compactions; medians of $rounds"
echo
printf '%-8s %10s %10s %11s %11s %12s %14s %14s\n' server fresh_MiB peak_MiB after1_MiB afterN_MiB restart_MiB \
  after1/restart afterN/restart
for entry in "${binaries[@]}"; do
  name="${entry%%=*}"
  fresh="$(median_of "$name" 2)" peak="$(median_of "$name" 3)" after1="$(median_of "$name" 4)"
  after_n="$(median_of "$name" 5)" restart="$(median_of "$name" 6)"
  printf '%-8s %10s %10s %11s %11s %12s %14.2f %14.2f\n' "$name" "$(mib "$fresh")" "$(mib "$peak")" \
    "$(mib "$after1")" "$(mib "$after_n")" "$(mib "$restart")" "$(echo "$after1 / $restart" | bc -l)" \
    "$(echo "$after_n / $restart" | bc -l)"
done
