#!/usr/bin/env bash
# What calls that never finish make Tavrin hold: for each shape of stalled
# call, a fresh server is filled by kvstall with more connections than it
# takes, each with its calls, answering pings, and its resident memory is
# reported (now, growth, peak) beside what it holds, and again SETTLE seconds
# after the calls have ended.
#
#   bench/load/stalled_memory.sh
#
# Builds Tavrin and kvstall (Release) into $BUILD_DIR, runs each server in a
# scratch tree under the system temp directory on a free loopback port,
# stops it by its PID (also on error or interrupt) and removes the tree.
#
# Settings (environment, with defaults):
#   BUILD_DIR=<repo>/build-bench   build directory
#   JOBS=<cores>                   parallel compile jobs
#   OTHER=                         another Tavrin binary, run beside this one, taking turns
#   CONNECTIONS=700                connections kvstall tries (it stops at the first not taken)
#   CALLS=16                       calls per connection
#   HOLD=30                        seconds the calls are held (pings come every 20 s)
#   SETTLE=12                      seconds after the calls end when the resident
#                                  memory is taken again ("after the end")
#   ORDER=ramp                     ramp: each connection's calls as it is taken;
#                                  together: every connection first, then all the calls at once
#   SHAPES="small worst body-64k body-1m"
#                                  small:   no extra headers, 999 of 1,000 body bytes
#                                  worst:   3,496 bytes of extra headers, 4,091 of 4,196 body bytes
#                                           (the largest headers and first window the server takes)
#                                  body-64k: extra headers, 65,000 of 100,000 body bytes
#                                  body-1m:  extra headers, 1,000,000 of 4,000,000 body bytes
#                                  msg-1m:   extra headers, 1,048,000 of 1,048,576 body bytes
#                                           (a message of 1 MiB, the window gRPC opens at a time)
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "usage: $0" >&2; exit 2 ;;
esac
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"
OTHER="${OTHER:-}"
JOBS="${JOBS:-$(nproc)}"
CONNECTIONS="${CONNECTIONS:-700}"
CALLS="${CALLS:-16}"
HOLD="${HOLD:-30}"
ORDER="${ORDER:-ramp}"
SHAPES="${SHAPES:-small worst body-64k body-1m}"
SETTLE="${SETTLE:-12}"

shape_args() {
  case "$1" in
    small) echo "0 1000 999" ;;
    worst) echo "3496 4196 4091" ;;
    body-64k) echo "3496 100000 65000" ;;
    body-1m) echo "3496 4000000 1000000" ;;
    msg-1m) echo "3496 1048576 1048000" ;;
    *) echo "unknown shape $1" >&2; exit 2 ;;
  esac
}

echo "== build ($BUILD_DIR)" >&2
# shellcheck source=../lib.sh
source "$repo/bench/lib.sh"
build_bench "$BUILD_DIR" "$JOBS" Tavrin kvstall
KVSTALL="$BUILD_DIR/bench/load/kvstall"
servers=("$BUILD_DIR/Tavrin")
[[ -n "$OTHER" ]] && servers+=("$OTHER")

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kvstalled.XXXXXX")"
cleanup() {
  stop_server
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for shape in $SHAPES; do
  read -r padding announced sent <<<"$(shape_args "$shape")"
  for binary in "${servers[@]}"; do
    rm -rf "$scratch/tree"
    : >"$scratch/log"  # the line waited for below is this server's, not the last one's
    mkdir -p "$scratch/tree/a/w"
    port="$(free_port)"
    start_tavrin "$binary" "$scratch/tree/a/w" "$port" 1000 2 4 LRU "$scratch/log"
    if ! wait_for_line "$scratch/log" " working async threads spawned"; then
      cat "$scratch/log" "$scratch/tree/stderr.log" >&2 2>/dev/null
      exit 1
    fi
    result="$("$KVSTALL" "$port" "$server_pid" "$CONNECTIONS" "$CALLS" "$padding" "$announced" "$sent" "$HOLD" "$ORDER" | tail -n 1)"
    # The server looks at its connections every 10 s: by then it has seen
    # the burst end and given back what it held for them.
    sleep "$SETTLE"
    after_mib="$(awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$server_pid/status")"
    echo "$shape | $binary | $result | ${SETTLE} s after the end: $after_mib MiB"
    stop_server
  done
done
