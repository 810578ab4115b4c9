#!/usr/bin/env bash
# What the metrics endpoint costs the hot path: GET and PUT throughput of
# Tavrin with METRICS_PORT set (and scraped every second, as Prometheus
# would) beside the same server without it, and the echo server's rate
# beside both, all driven by h2load at the same load, the servers taking
# turns in every round. Beside the rates, the CPU time each server spent
# per call (its user and system time over the run, from /proc): on a busy
# machine the rates move with the neighbours' load far more than the CPU
# time a call takes does.
#
#   bench/metrics_overhead.sh
#
# Builds Tavrin and kvecho (Release) into $BUILD_DIR, runs each server in a
# scratch tree of its own under the system temp directory and removes it
# afterwards; every server is stopped by its PID, also on error or
# interrupt. Only loopback addresses are used.
#
# Settings (environment, with defaults):
#   BUILD_DIR=<repo>/build-bench   build directory
#   LOAD=16x8                      h2load clients x streams in flight per client
#   CLIENT_THREADS=4               h2load threads
#   DURATION=5 WARMUP=1            seconds measured, and before that not counted
#   REPEAT=5                       rounds; the median of each column is shown, and
#                                  the median of the rounds' own on / off ratios
#                                  (the two runs of a round are seconds apart; the
#                                  machine's load moves more from round to round)
#   QUEUES=2 THREADS=4             COMPLETION_QUEUE and THREAD_POOL_SIZE (and kvecho's)
#   CACHE_SIZE=1000                Tavrin's cache
#   SERVER_CPUS= CLIENT_CPUS=      CPU lists (taskset -c) for the servers and for
#                                  h2load, e.g. 0-3 and 4-7; empty: all
# Every GET reads one cached key and every PUT replaces its value (16 bytes);
# Tavrin uses the LRU policy with its log to /dev/null.
set -euo pipefail

case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "usage: $0" >&2; exit 2 ;;
esac

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"
LOAD="${LOAD:-16x8}"
CLIENT_THREADS="${CLIENT_THREADS:-4}"
DURATION="${DURATION:-5}"
WARMUP="${WARMUP:-1}"
REPEAT="${REPEAT:-5}"
QUEUES="${QUEUES:-2}"
THREADS="${THREADS:-4}"
CACHE_SIZE="${CACHE_SIZE:-1000}"
SERVER_CPUS="${SERVER_CPUS:-}"
CLIENT_CPUS="${CLIENT_CPUS:-}"
server_on=(); [[ -n $SERVER_CPUS ]] && server_on=(taskset -c "$SERVER_CPUS")
client_on=(); [[ -n $CLIENT_CPUS ]] && client_on=(taskset -c "$CLIENT_CPUS")
clients="${LOAD%x*}"
streams="${LOAD#*x}"

command -v h2load >/dev/null || { echo "h2load is missing (Debian: nghttp2-client)" >&2; exit 1; }
# shellcheck source=lib.sh
source "$repo/bench/lib.sh"
build_bench "$BUILD_DIR" 6 Tavrin kvecho

root="$(mktemp -d)"
declare -A ports spid  # by server name: its port, and its PID while it runs
stop_all() {
  for name in "${!spid[@]}"; do kill "${spid[$name]}" 2>/dev/null || true; done
  for name in "${!spid[@]}"; do wait "${spid[$name]}" 2>/dev/null || true; done
  rm -rf "$root"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A gRPC message frame around a Request {key, value, type}: flag 0, the
# length in four bytes, then the protobuf fields 1 and 2 (strings) and 3
# (varint). Keys and values here are shorter than 128 bytes.
grpc_request() {  # key value type
  local key="$1" value="$2" type="$3"
  local body_len=$((2 + ${#key} + 2 + ${#value} + 2))
  printf '\x00\x00\x00\x00'"$(printf '\\x%02x' "$body_len")"
  printf '\x0a'"$(printf '\\x%02x' "${#key}")"'%s' "$key"
  printf '\x12'"$(printf '\\x%02x' "${#value}")"'%s' "$value"
  printf '\x18'"$(printf '\\x%02x' "$type")"
}
grpc_request metricskey0000000 "" 1 >"$root/get.bin"
grpc_request metricskey0000000 value16bytes0000 2 >"$root/put.bin"

# Starts Tavrin in a fresh tree of its own; $2: the metrics port, or 0 for
# none. The key is stored before it returns.
start_tavrin() {  # name metrics_port
  local data="$root/$1/a/b" port
  port=$(free_port)
  rm -rf "${root:?}/$1"
  mkdir -p "$data"
  printf 'LISTENING_PORT %s\nCACHE_SIZE %s\nCOMPLETION_QUEUE %s\nTHREAD_POOL_SIZE %s\nCACHE_REPLACEMENT_TYPE LRU\nMETRICS_PORT %s\n' \
    "$port" "$CACHE_SIZE" "$QUEUES" "$THREADS" "$2" >"$root/$1/Tavrin.conf"
  (cd "$data" && exec "${server_on[@]}" "$BUILD_DIR/Tavrin" >/dev/null 2>"$root/$1.err") &
  spid[$1]=$!
  wait_listening "$port" "${spid[$1]}"
  ports[$1]=$port
  h2load_rate "$port" PutValues "$root/put.bin" 1 0 >/dev/null
}

stop_server() {  # name
  kill "${spid[$1]}"
  wait "${spid[$1]}" 2>/dev/null || true
  unset "spid[$1]"
}

start_echo() {
  local port
  port=$(free_port)
  "${server_on[@]}" "$BUILD_DIR/bench/load/kvecho" --port="$port" --queues="$QUEUES" --threads="$THREADS" >/dev/null 2>&1 &
  spid[echo]=$!
  wait_listening "$port" "${spid[echo]}"
  ports[echo]=$port
}

wait_listening() {  # port pid
  for _ in $(seq 200); do
    kill -0 "$2" 2>/dev/null || { echo "server on port $1 ended at start" >&2; exit 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server on port $1 did not listen" >&2
  exit 1
}

# One h2load run against a server; prints its requests per second and
# fails unless every request succeeded.
h2load_rate() {  # port method body [duration warmup]
  local out
  out=$("${client_on[@]}" h2load -c "$clients" -m "$streams" -t "$CLIENT_THREADS" -D "${4:-$DURATION}" --warm-up-time="${5:-$WARMUP}" \
    -d "$3" -H 'content-type: application/grpc' -H 'te: trailers' "http://127.0.0.1:$1/zelvor.Zelvor/$2")
  local failed
  failed=$(awk '/^requests:/ { print $10 + $12 }' <<<"$out")
  [[ "$failed" == 0 ]] || { echo "h2load: $failed requests failed" >&2; echo "$out" >&2; exit 1; }
  awk '/^finished in/ { gsub(",", "", $4); print $4 }' <<<"$out"
}

# Scrapes the endpoint once a second while the PID $2 runs; each scrape
# read to its end.
scrape_while() {  # metrics_port pid
  while kill -0 "$2" 2>/dev/null; do
    { exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3 >/dev/null; } 2>/dev/null || true
    sleep 1
  done
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

start_echo
declare -A rates ratios round_rate cpus cpu_ratios round_cpu
for round in $(seq "$REPEAT"); do
  # Both servers start afresh every round, so that neither keeps for the
  # whole run whatever placement its threads got.
  metrics_port=$(free_port)
  start_tavrin off 0
  start_tavrin on "$metrics_port"
  for method in GetValues PutValues; do
    body="$root/get.bin"; [[ $method == PutValues ]] && body="$root/put.bin"
    # Which Tavrin goes first alternates from round to round.
    order="echo off on"; ((round % 2 == 0)) && order="echo on off"
    for server in $order; do
      before=$(cpu_ticks "${spid[$server]}")
      if [[ $server == on ]]; then
        sleep "$((DURATION + WARMUP + 10))" & sleeper=$!
        scrape_while "$metrics_port" "$sleeper" & scraper=$!
        rate=$(h2load_rate "${ports[$server]}" "$method" "$body")
        kill "$sleeper" 2>/dev/null || true
        wait "$scraper" 2>/dev/null || true
      else
        rate=$(h2load_rate "${ports[$server]}" "$method" "$body")
      fi
      after=$(cpu_ticks "${spid[$server]}")
      # Calls over the warm-up and the measured time, at the measured rate.
      cpu=$(awk -v t="$((after - before))" -v hz="$ticks_per_second" -v r="$rate" -v d="$((DURATION + WARMUP))" \
        'BEGIN { print 1e6 * t / hz / (r * d) }')
      rates[$method.$server]+="$rate "
      cpus[$method.$server]+="$cpu "
      round_rate[$server]=$rate
      round_cpu[$server]=$cpu
      echo "round $round $method $server: $rate calls/s, $cpu us of CPU per call" >&2
    done
    ratios[$method]+="$(awk -v on="${round_rate[on]}" -v off="${round_rate[off]}" 'BEGIN { print on / off }') "
    cpu_ratios[$method]+="$(awk -v on="${round_cpu[on]}" -v off="${round_cpu[off]}" 'BEGIN { print on / off }') "
  done
  ((round == REPEAT)) || { stop_server off; stop_server on; }
done

# The last metered server's own count of what it answered: every GET found
# the key and every PUT updated it, else the requests were not what they seem.
last_scrape=$( { exec 3<>"/dev/tcp/127.0.0.1/$metrics_port" && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3; } )
scrapes=$(awk '$1 == "exposer_scrapes_total" { print $2 }' <<<"$last_scrape")
answered=$(awk '$1 ~ /^tavrin_calls_total/ && $2 > 0 { printf "%s %s; ", $1, $2 }' <<<"$last_scrape")
echo
echo "h2load $LOAD, $CLIENT_THREADS client threads, ${DURATION}s after ${WARMUP}s, median of $REPEAT rounds; Tavrin $QUEUES queues x $THREADS workers, LRU, cache $CACHE_SIZE"
echo "the last round's metered server was scraped $scrapes times and answered: $answered"
printf '| %s | %s | %s | %s | %s | %s |\n' method "echo server" "Tavrin, no endpoint" "Tavrin, endpoint on" \
  "on / off, medians" "on / off, median of the rounds' ratios (range)"
printf '|---|---|---|---|---|---|\n'
for method in GetValues PutValues; do
  e=$(tr ' ' '\n' <<<"${rates[$method.echo]}" | grep . | median)
  off=$(tr ' ' '\n' <<<"${rates[$method.off]}" | grep . | median)
  on=$(tr ' ' '\n' <<<"${rates[$method.on]}" | grep . | median)
  r=$(tr ' ' '\n' <<<"${ratios[$method]}" | grep . | median)
  lo=$(tr ' ' '\n' <<<"${ratios[$method]}" | grep . | sort -g | head -1)
  hi=$(tr ' ' '\n' <<<"${ratios[$method]}" | grep . | sort -g | tail -1)
  awk -v m="$method" -v e="$e" -v off="$off" -v on="$on" -v r="$r" -v lo="$lo" -v hi="$hi" \
    'BEGIN { printf "| %s | %.0f | %.0f (%.2f x echo) | %.0f (%.2f x echo) | %.3f | %.3f (%.3f to %.3f) |\n",
             m, e, off, off / e, on, on / e, on / off, r, lo, hi }'
done

echo
echo "CPU time per call (us), median of the rounds; on / off: median of the rounds' own ratios (range)"
printf '| %s | %s | %s | %s | %s |\n' method "echo server" "Tavrin, no endpoint" "Tavrin, endpoint on" "on / off"
printf '|---|---|---|---|---|\n'
for method in GetValues PutValues; do
  column() { tr ' ' '\n' <<<"$1" | grep . | median; }
  r=$(column "${cpu_ratios[$method]}")
  lo=$(tr ' ' '\n' <<<"${cpu_ratios[$method]}" | grep . | sort -g | head -1)
  hi=$(tr ' ' '\n' <<<"${cpu_ratios[$method]}" | grep . | sort -g | tail -1)
  awk -v m="$method" -v e="$(column "${cpus[$method.echo]}")" -v off="$(column "${cpus[$method.off]}")" \
    -v on="$(column "${cpus[$method.on]}")" -v r="$r" -v lo="$lo" -v hi="$hi" \
    'BEGIN { printf "| %s | %.1f | %.1f | %.1f | %.3f (%.3f to %.3f) |\n", m, e, off, on, r, lo, hi }'
done
