#!/usr/bin/env bash
# Start-up time and memory of Tavrin over metadata files of several shapes.
#
#   bench/startup.sh [SHAPE...]     (default: 1000 1000000 10000000/1000)
#
# A SHAPE is KEYS (one line per key) or LINES/KEYS (LINES lines over KEYS
# distinct keys, line j naming key j modulo KEYS: a long history of few
# keys). Builds a Release tree of its own, writes each metadata file once into
# a scratch tree under the system temp dir, starts the server on a free
# loopback port, times it until its listening line, reads its resident memory
# while serving (VmRSS) and at its peak (VmHWM), and stops it by its PID.
#
# Settings (environment):
#   BUILD_DIR=<repo>/build-release  build directory of this tree's Tavrin
#   OTHER=<path of a Tavrin binary>  also run that binary on every shape,
#                                    taking turns with this tree's (a build
#                                    of an earlier commit, say)
#   REPEAT=3                        runs per binary and shape; the row shows
#                                   the fastest start and the median memory
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-release}"
repeat="${REPEAT:-3}"
SETUP_TARGETS=Tavrin "$repo/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF >/dev/null

shapes=("$@")
((${#shapes[@]})) || shapes=(1000 1000000 10000000/1000)
binaries=("this=$build/Tavrin")
[[ -n "${OTHER:-}" ]] && binaries+=("other=$OTHER")

# shellcheck source=timed_start.sh
source "$repo/bench/timed_start.sh"

root="$(mktemp -d)"
cleanup() {
  stop_server
  rm -rf "$root"
}
trap cleanup EXIT

# One start of binary $2 in data directory $3: prints "$1 start_ms rss_kib
# peak_kib". Runs in this shell (never in a command substitution), so that
# the trap above knows the server's PID.
run_once() {
  timed_start "$2" "$3"
  echo "$1 $start_ms $rss_kib $peak_kib"
}

# The median of field $2 of binary $1's rows in the results file $3.
median() { grep "^$1 " "$3" | awk -v f="$2" '{ print $f }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-6s %-16s %10s %10s %12s %12s\n' binary shape lines start_ms rss_MiB peak_MiB
for shape in "${shapes[@]}"; do
  if [[ "$shape" == */* ]]; then lines="${shape%/*}" keys="${shape#*/}"; else lines="$shape" keys="$shape"; fi
  # The data directory sits two levels below the configuration, as the
  # server expects. Keys of 12 bytes with values of 16 bytes.
  data="$root/$lines-$keys/a/b"
  mkdir -p "$data"
  awk -v n="$lines" -v k="$keys" \
    'BEGIN { for (i = 0; i < n; i++) printf "key%09d:16:%d:0\n", i % k, i * 28 + 12 }' >"$data/metadata.txt"
  for ((r = 0; r < repeat; r++)); do
    for entry in "${binaries[@]}"; do
      name="${entry%%=*}" binary="${entry#*=}"
      run_once "$name" "$binary" "$data" >>"$root/results-$lines-$keys"
    done
  done
  for entry in "${binaries[@]}"; do
    name="${entry%%=*}"
    results="$root/results-$lines-$keys"
    fastest=$(grep "^$name " "$results" | awk '{ print $2 }' | sort -n | head -1)
    printf '%-6s %-16s %10d %10d %12.1f %12.1f\n' "$name" "$shape" "$lines" "$fastest" \
      "$(echo "$(median "$name" 3 "$results") / 1024" | bc -l)" "$(echo "$(median "$name" 4 "$results") / 1024" | bc -l)"
  done
  rm -rf "$root/$lines-$keys"
done
