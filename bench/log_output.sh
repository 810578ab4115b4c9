#!/usr/bin/env bash
# Tavrin's calls per second by where its log goes, and with the lines of
# each call off (LOG_OPERATIONS 0), PUT and GET of one key through h2load;
# with OTHER, another Tavrin binary (an earlier build) taking turns with this
# tree's on each sink.
#
#   bench/log_output.sh
#
# Sinks: /dev/null; a file; a pipe read by cat; a pipe whose reader never
# reads (a sleeping process holds its read end), where a server that waits
# for its log stops after a page or so of lines: its rate is then ERR
# (h2load's calls time out), or the rate at which it drops them.
#
# Every server, and every reader of a pipe, is stopped by its PID, also on
# error or interrupt; the scratch tree under the system temp directory is
# removed at the end. Only 127.0.0.1 is used; every run is bounded in time.
#
# Settings (environment):
#   BUILD_DIR=<repo>/build-bench  build directory of this tree's Tavrin
#   OTHER=<path of a Tavrin binary> also measure that binary, taking turns
#   LOAD=16x8                     h2load connections x streams per connection
#   DURATION=3                    seconds per measurement (after 1 s of warm-up)
#   REPEAT=3                      rounds; the median is shown
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"
LOAD="${LOAD:-16x8}"
DURATION="${DURATION:-3}"
REPEAT="${REPEAT:-3}"
OTHER="${OTHER:-}"

install_package nghttp2-client || { echo "h2load (package nghttp2-client) is needed" >&2; exit 1; }
build_bench "$BUILD_DIR" 6 Tavrin grpcbody
tavrin="$BUILD_DIR/Tavrin"
grpcbody="$BUILD_DIR/bench/load/grpcbody"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/log-output-XXXXXX")"
reader_pid=""
stop_reader() {
  if [[ -n "$reader_pid" ]]; then
    kill "$reader_pid" 2>/dev/null || true
    wait "$reader_pid" 2>/dev/null || true
    reader_pid=""
  fi
}
cleanup() { stop_server; stop_reader; rm -rf "$scratch"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

"$grpcbody" zelvor-get kkkkkkkkkkkkk >"$scratch/get.bin"
"$grpcbody" zelvor-put kkkkkkkkkkkkk "$(printf '%*s' 100 '' | tr ' ' v)" >"$scratch/put.bin"

# rate BODY PATH PORT: h2load's calls/s, or ERR when a call failed.
rate() {
  local out="$scratch/h2load.out" conns="${LOAD%x*}" depth="${LOAD#*x}"
  local threads=$(( conns < 4 ? conns : 4 ))
  if ! timeout $(( DURATION + 30 )) h2load -c "$conns" -m "$depth" -t "$threads" -D "$DURATION" --warm-up-time=1 \
       -H 'content-type: application/grpc' -H 'te: trailers' -d "$1" "http://127.0.0.1:$3$2" >"$out" 2>&1 ||
     ! grep -Eq '^requests: .* succeeded, 0 failed, 0 errored, 0 timeout' "$out"; then
    echo ERR; return 0
  fi
  awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($i == "req/s,") { print int($(i - 1)); exit } }' "$out"
}

# measure NAME BINARY SINK SETTING ROUND: one server on one sink; appends
# "NAME SINK SETTING get|put rate" to $scratch/rows.
measure() {
  local name="$1" binary="$2" sink="$3" setting="$4" dir="$scratch/run-$1-$3-$4-$5/a/b" port
  port="$(free_port)"
  mkdir -p "$dir"
  write_tavrin_config "$dir/../../Tavrin.conf" "$port" 1000 2 4 LRU
  [[ "$setting" == off ]] && echo "LOG_OPERATIONS 0" >>"$dir/../../Tavrin.conf"
  binary="$(readlink -f "$binary")"
  case "$sink" in
    devnull) (cd "$dir" && exec "$binary" >/dev/null 2>>"$dir/stderr.log") & server_pid=$! ;;
    file) (cd "$dir" && exec "$binary" >"$dir/log.out" 2>>"$dir/stderr.log") & server_pid=$! ;;
    cat)
      mkfifo "$dir/log.fifo"
      (exec cat "$dir/log.fifo" >/dev/null) & reader_pid=$!
      (cd "$dir" && exec "$binary" >"$dir/log.fifo" 2>>"$dir/stderr.log") & server_pid=$! ;;
    stuck)
      mkfifo "$dir/log.fifo"
      (exec sleep 100000 <"$dir/log.fifo") & reader_pid=$!
      (cd "$dir" && exec "$binary" >"$dir/log.fifo" 2>>"$dir/stderr.log") & server_pid=$! ;;
  esac
  if ! wait_listening "$port" "$server_pid" 20; then
    printf '%s %s %s get ERR\n%s %s %s put ERR\n' "$name" "$sink" "$setting" "$name" "$sink" "$setting" >>"$scratch/rows"
  else
    printf '%s %s %s put %s\n' "$name" "$sink" "$setting" "$(rate "$scratch/put.bin" /zelvor.Zelvor/PutValues "$port")" >>"$scratch/rows"
    printf '%s %s %s get %s\n' "$name" "$sink" "$setting" "$(rate "$scratch/get.bin" /zelvor.Zelvor/GetValues "$port")" >>"$scratch/rows"
  fi
  kill -9 "$server_pid" 2>/dev/null || true  # a server stuck on its log may not take SIGTERM's way out
  stop_server
  stop_reader
  rm -rf "$scratch/run-$1-$3-$4-$5"
}

binaries=("this:$tavrin")
[[ -n "$OTHER" ]] && binaries+=("other:$OTHER")
: >"$scratch/rows"
for round in $(seq 1 "$REPEAT"); do
  for sink in devnull file cat stuck; do
    for setting in on off; do
      for entry in "${binaries[@]}"; do
        measure "${entry%%:*}" "${entry#*:}" "$sink" "$setting" "$round"
      done
    done
  done
done

echo "calls/s at $LOAD, median of $REPEAT (LOG_OPERATIONS: on = missing, off = 0)"
printf '%-6s %-8s %-4s %10s %10s\n' binary sink log put get
for entry in "${binaries[@]}"; do
  name="${entry%%:*}"
  for sink in devnull file cat stuck; do
    for setting in on off; do
      for op in put get; do
        values="$(awk -v n="$name" -v s="$sink" -v t="$setting" -v o="$op" '$1 == n && $2 == s && $3 == t && $4 == o { print $5 }' "$scratch/rows")"
        if grep -q ERR <<<"$values"; then
          declare "r_$op=ERR"
        else
          declare "r_$op=$(median_number <<<"$values")"
        fi
      done
      printf '%-6s %-8s %-4s %10s %10s\n' "$name" "$sink" "$setting" "$r_put" "$r_get"
    done
  done
done
