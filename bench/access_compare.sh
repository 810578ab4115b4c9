#!/usr/bin/env bash
# What who-may-call costs: GET and PUT over TLS beside plaintext, and over
# the Unix-domain socket beside TCP, side by side in one run, with the CPU
# time the server spent per call (its user and system time, from
# /proc/<pid>/stat) beside every rate. The servers take turns within each
# round, and start afresh every round.
#
#   bench/access_compare.sh
#
# Three servers, each COMPLETION_QUEUE x THREAD_POOL_SIZE, LRU, a cache of
# 1000, LOG_OPERATIONS 0, its log to /dev/null:
#   plain  plaintext TCP, and LISTENING_SOCKET beside it (one server, both)
#   tls    TLS_CERT_FILE/TLS_KEY_FILE (no client CA)
#   mtls   TLS with TLS_CLIENT_CA_FILE: callers present certificates
# h2load drives plain over TCP and over the socket (--base-uri=unix:) and
# tls over https; h2load presents no client certificate, so kvload
# (bench/load) drives mtls beside plain over TCP. Certificates are made by
# openssl in the scratch tree. Every GET reads one cached key, every PUT
# replaces its value (16-byte key and value).
#
# Settings (environment, with defaults):
#   BUILD_DIR=<repo>/build-bench  where Tavrin and kvload are built (Release)
#   BUILD=1                       0: take the binaries already in BUILD_DIR
#   LOADS="16x8 64x1"             connections x calls in flight on each
#   CLIENT_THREADS=4              h2load's and kvload's threads
#   DURATION=5 WARMUP=1           seconds measured, and before that (h2load)
#   ROUNDS=3                      rounds; medians are shown
#   QUEUES=2 THREADS=4            the servers' queues and workers
# Loopback only; every server is stopped by its PID, also on error.
set -euo pipefail

case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "usage: $0" >&2; exit 2 ;;
esac

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"
BUILD="${BUILD:-1}"
LOADS="${LOADS:-16x8 64x1}"
CLIENT_THREADS="${CLIENT_THREADS:-4}"
DURATION="${DURATION:-5}"
WARMUP="${WARMUP:-1}"
ROUNDS="${ROUNDS:-3}"
QUEUES="${QUEUES:-2}"
THREADS="${THREADS:-4}"

command -v h2load >/dev/null || { echo "h2load is missing (Debian: nghttp2-client)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is missing" >&2; exit 1; }
# shellcheck source=lib.sh
source "$repo/bench/lib.sh"
[[ $BUILD == 0 ]] || build_bench "$BUILD_DIR" 6 Tavrin kvload
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
tavrin="$BUILD_DIR/Tavrin"
kvload="$BUILD_DIR/bench/load/kvload"

root="$(mktemp -d)"
declare -A ports spid  # by server name: its port, and its PID while it runs
stop_all() {
  for name in "${!spid[@]}"; do kill "${spid[$name]}" 2>/dev/null || true; done
  for name in "${!spid[@]}"; do wait "${spid[$name]}" 2>/dev/null || true; done
  [[ -n "${KEEP:-}" ]] || rm -rf "$root"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# The certificates: a CA, the server's for localhost, a client's.
tls="$root/certs"
mkdir -p "$tls"
(
  cd "$tls"
  key() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" -keyout "$1.key" -out "$1.csr"; }
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.crt
  key server localhost
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.crt
  key client bench-client
  openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out client.crt
  chmod 600 ./*.key
) >/dev/null 2>&1

# A gRPC message frame around a Request {key, value, type}.
grpc_request() {  # key value type
  local key="$1" value="$2" type="$3"
  local body_len=$((2 + ${#key} + 2 + ${#value} + 2))
  printf '\x00\x00\x00\x00'"$(printf '\\x%02x' "$body_len")"
  printf '\x0a'"$(printf '\\x%02x' "${#key}")"'%s' "$key"
  printf '\x12'"$(printf '\\x%02x' "${#value}")"'%s' "$value"
  printf '\x18'"$(printf '\\x%02x' "$type")"
}
bench_key=k000000000000000  # kvload's one key with --keys=1
grpc_request "$bench_key" "" 1 >"$root/get.bin"
grpc_request "$bench_key" vvvvvvvvvvvvvvvv 2 >"$root/put.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_listening() {  # port pid
  for _ in $(seq 200); do
    kill -0 "$2" 2>/dev/null || { echo "server on port $1 ended at start" >&2; exit 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server on port $1 did not listen" >&2
  exit 1
}

start_server() {  # name access-lines
  local dir="$root/$1" port
  port=$(free_port)
  rm -rf "$dir"
  mkdir -p "$dir/a/b"
  printf 'LISTENING_PORT %s\nCACHE_SIZE 1000\nCOMPLETION_QUEUE %s\nTHREAD_POOL_SIZE %s\nCACHE_REPLACEMENT_TYPE LRU\nLOG_OPERATIONS 0\n%s' \
    "$port" "$QUEUES" "$THREADS" "$2" >"$dir/Tavrin.conf"
  (cd "$dir/a/b" && exec "$tavrin" >/dev/null 2>"$dir/stderr.log") &
  spid[$1]=$!
  wait_listening "$port" "${spid[$1]}"
  ports[$1]=$port
}

stop_server() {  # name
  kill "${spid[$1]}"
  wait "${spid[$1]}" 2>/dev/null || true
  unset "spid[$1]"
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# h2load against `server` by `way` (tcp, unix, tls); prints the calls it
# made (warm-up included) and its rate. Fails unless every call succeeded.
h2load_run() {  # server way method body conns depth
  local uri base=() out threads="$CLIENT_THREADS"
  (( threads > $5 )) && threads=$5
  case "$2" in
    tcp) uri="http://127.0.0.1:${ports[$1]}/zelvor.Zelvor/$3" ;;
    unix) uri="http://localhost/zelvor.Zelvor/$3"; base=(--base-uri="unix:$root/$1/tavrin.sock") ;;
    tls) uri="https://localhost:${ports[$1]}/zelvor.Zelvor/$3" ;;
  esac
  out=$(h2load "${base[@]}" -c "$5" -m "$6" -t "$threads" -D "$DURATION" --warm-up-time="$WARMUP" \
    -d "$4" -H 'content-type: application/grpc' -H 'te: trailers' "$uri" 2>&1)
  local failed
  failed=$(awk '/^requests:/ { print $10 + $12 }' <<<"$out")
  [[ "$failed" == 0 ]] || { echo "h2load: $failed requests failed" >&2; echo "$out" >&2; exit 1; }
  awk -v d="$((DURATION + WARMUP))" '/^finished in/ { gsub(",", "", $4); print $4 * d, $4 }' <<<"$out"
}

# kvload against `server` over TCP, with the client's certificate for mtls.
kvload_run() {  # server method conns depth
  local mix=100/0/0 tlsargs=() out
  [[ $2 == PutValues ]] && mix=0/100/0
  [[ $1 == mtls ]] && tlsargs=(--tls-ca="$tls/ca.crt" --tls-cert="$tls/client.crt" --tls-key="$tls/client.key")
  out=$("$kvload" --target="localhost:${ports[$1]}" "${tlsargs[@]}" --channels="$3" --depth="$4" \
    --threads="$CLIENT_THREADS" --mix="$mix" --keys=1 --value-size=16 --duration="$DURATION" --check=off \
    --progress=off)
  grep -q '^RESULT .* errors=0$' <<<"$out" || { echo "kvload failed:" >&2; echo "$out" >&2; exit 1; }
  awk '/^RESULT / { for (i = 2; i <= NF; i++) { split($i, f, "="); v[f[1]] = f[2] } print v["ops"], v["tput"] }' <<<"$out"
}

declare -A rate cpu
measure() {  # label server tool args...
  local label="$1" server="$2" tool="$3"; shift 3
  local before after calls r out
  before=$(cpu_ticks "${spid[$server]}")
  out=$("$tool" "$server" "$@")
  after=$(cpu_ticks "${spid[$server]}")
  read -r calls r <<<"$out"
  local us
  us=$(awk -v t="$((after - before))" -v hz="$hz" -v n="$calls" 'BEGIN { printf "%.2f", 1e6 * t / hz / n }')
  rate[$label]+="$r "
  cpu[$label]+="$us "
  echo "round $round $label: $r calls/s, $us us CPU/call" >&2
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average at start: $(loadavg); $(nproc) cores" >&2
for round in $(seq "$ROUNDS"); do
  start_server plain "LISTENING_SOCKET tavrin.sock
"
  start_server tls "TLS_CERT_FILE ../certs/server.crt
TLS_KEY_FILE ../certs/server.key
"
  start_server mtls "TLS_CERT_FILE ../certs/server.crt
TLS_KEY_FILE ../certs/server.key
TLS_CLIENT_CA_FILE ../certs/ca.crt
"
  for s in plain tls; do h2load_run "$s" "$([[ $s == tls ]] && echo tls || echo tcp)" PutValues "$root/put.bin" 1 1 >/dev/null; done
  for load in $LOADS; do
    conns="${load%x*}" depth="${load#*x}"
    for method in GetValues PutValues; do
      body="$root/get.bin"; [[ $method == PutValues ]] && body="$root/put.bin"
      m="${method%Values}"
      # The order alternates from round to round.
      if ((round % 2)); then ways="tcp unix tls"; else ways="tls unix tcp"; fi
      for way in $ways; do
        server=plain; [[ $way == tls ]] && server=tls
        measure "h2load $load $m $way" "$server" h2load_run "$way" "$method" "$body" "$conns" "$depth"
      done
      if ((round % 2)); then servers="plain mtls"; else servers="mtls plain"; fi
      for server in $servers; do
        measure "kvload $load $m $server" "$server" kvload_run "$method" "$conns" "$depth"
      done
    done
  done
  stop_server plain; stop_server tls; stop_server mtls
done
echo "load average at end: $(loadavg)" >&2

# The medians, and each way's CPU per call over its plaintext TCP peer's.
printf '%-26s %12s %12s %10s\n' "run (median of $ROUNDS)" "calls/s" "us CPU/call" "CPU ratio"
for load in $LOADS; do
  for m in Get Put; do
    for label in "h2load $load $m tcp" "h2load $load $m unix" "h2load $load $m tls" \
                 "kvload $load $m plain" "kvload $load $m mtls"; do
      peer="h2load $load $m tcp"; [[ $label == kvload* ]] && peer="kvload $load $m plain"
      r=$(tr ' ' '\n' <<<"${rate[$label]}" | grep . | median)
      c=$(tr ' ' '\n' <<<"${cpu[$label]}" | grep . | median)
      p=$(tr ' ' '\n' <<<"${cpu[$peer]}" | grep . | median)
      printf '%-26s %12.0f %12.2f %10.2f\n' "$label" "$r" "$c" "$(awk -v c="$c" -v p="$p" 'BEGIN { print c / p }')"
    done
  done
done
