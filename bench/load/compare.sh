#!/usr/bin/env bash
# Tavrin against the bare echo server and the stores a user would pick
# instead (etcd and Redis, from Debian), side by side on this machine, with
# the same completion queues, worker threads and load.
#
#   bench/load/compare.sh [table]   one row per workload, load and server, then
#                                   the bare put I/O beside a put under the cache lock
#   bench/load/compare.sh sweep     the sweep rows for several queue and
#                                   thread settings (what to configure)
#
# Builds Tavrin, kvload and kvecho (Release) into $BUILD_DIR, runs every
# server in a scratch tree of its own under the system temp directory, and
# removes the tree afterwards. Every server it starts is stopped by its PID,
# also on error or interrupt. Only loopback addresses are used.
#
# Settings (environment, with defaults):
#   BUILD_DIR=<repo>/build-bench  build directory
#   DURATION=5                    seconds per measurement
#   LOADS="16x8 64x1"             client channels x calls in flight per channel
#   QUEUES=2 THREADS=4            COMPLETION_QUEUE and THREAD_POOL_SIZE (and kvecho's)
#   SERVERS="echo lru-null lru-file lfu-null lfu-file etcd redis"
#                                 servers: the echo server; Tavrin with the LRU or
#                                 LFU policy, standard output to /dev/null or a file;
#                                 etcd (one member, data on tmpfs when /dev/shm is
#                                 there) and Redis (append-only file, no fsync, no
#                                 snapshots, same place), each on loopback ports.
#                                 A peer whose package cannot be installed is
#                                 skipped with a note. Redis gets one connection
#                                 per call in flight (C x D), as it serves one
#                                 call per connection at a time.
#   ROWS="get-cached get-disk put-new put-existing mix-90-10"
#   CACHE_SIZE=1000               Tavrin's cache
#   CACHED_KEYS=500               key space of the rows that stay in the cache
#   DISK_KEYS=40000               key space of get-disk (prefilled, then Tavrin restarted)
#   NEW_KEYS=2000000              key space of put-new, taken in order: every put is new
#   KEY_LEN=16 VALUE_SIZE=64      key and value sizes in bytes
#   CLIENT_THREADS=               kvload --threads (empty: kvload's default)
#   SWEEP_CONFIGS="1x1 2x2 4x4 8x4 8x8"   sweep: queues x threads
#   SWEEP_LOADS="16x1 16x8 64x1"          sweep: channels x in flight
#   SWEEP_SERVERS="echo lru-null"         sweep: servers
#   SWEEP_ROWS="get-cached put-new"       sweep: rows
#   SERVER_CPUS=                  CPU list the servers run on (taskset -c), e.g. 0,1
#                                 for a two-core server; empty: all
#   REPEAT=1                      rounds per measurement, the servers taking turns;
#                                 the run of median throughput is shown (on a busy
#                                 machine 3 gives steadier figures)
#   KEEP_SCRATCH=0                1: keep the scratch tree (its path is printed)
#   CHART=<repo>/docs/side-by-side.png
#                                 table mode: calls/s per load of get-cached and
#                                 put-new for echo, the first Tavrin server, etcd and
#                                 Redis as a PNG (gnuplot), beside it the table as
#                                 text (.txt); empty: no chart
set -euo pipefail

mode="${1:-table}"
case "$mode" in
  table|sweep) ;;
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: $0 [table|sweep]" >&2; exit 2 ;;
esac

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"
DURATION="${DURATION:-5}"
LOADS="${LOADS:-16x8 64x1}"
QUEUES="${QUEUES:-2}"
THREADS="${THREADS:-4}"
SERVERS="${SERVERS:-echo lru-null lru-file lfu-null lfu-file etcd redis}"
ROWS="${ROWS:-get-cached get-disk put-new put-existing mix-90-10}"
CACHE_SIZE="${CACHE_SIZE:-1000}"
CACHED_KEYS="${CACHED_KEYS:-500}"
DISK_KEYS="${DISK_KEYS:-40000}"
NEW_KEYS="${NEW_KEYS:-2000000}"
KEY_LEN="${KEY_LEN:-16}"
VALUE_SIZE="${VALUE_SIZE:-64}"
CLIENT_THREADS="${CLIENT_THREADS:-}"
SWEEP_CONFIGS="${SWEEP_CONFIGS:-1x1 2x2 4x4 8x4 8x8}"
SWEEP_LOADS="${SWEEP_LOADS:-16x1 16x8 64x1}"
SWEEP_SERVERS="${SWEEP_SERVERS:-echo lru-null}"
SWEEP_ROWS="${SWEEP_ROWS:-get-cached put-new}"
SERVER_CPUS="${SERVER_CPUS:-}"
pin=()
[[ -n "$SERVER_CPUS" ]] && pin=(taskset -c "$SERVER_CPUS")
KEEP_SCRATCH="${KEEP_SCRATCH:-0}"
REPEAT="${REPEAT:-1}"
CHART="${CHART-$repo/docs/side-by-side.png}"

if (( CACHED_KEYS >= CACHE_SIZE )); then
  echo "CACHED_KEYS ($CACHED_KEYS) must be below CACHE_SIZE ($CACHE_SIZE)" >&2; exit 2
fi
if (( DISK_KEYS <= CACHE_SIZE )); then
  echo "DISK_KEYS ($DISK_KEYS) must be above CACHE_SIZE ($CACHE_SIZE)" >&2; exit 2
fi

# Debian packages of the peers and the chart, installed when missing; a peer
# that cannot be had is left out of the run with a note.
have_package() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
install_package() {
  have_package "$1" && return 0
  local sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || return 1
    sudo_cmd=(sudo -n)
  fi
  echo "== installing $1" >&2
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$1" >/dev/null 2>&1
}
wanted=()
for kind in $SERVERS; do
  case "$kind" in
    etcd) pkg=etcd-server ;;
    redis) pkg=redis-server ;;
    *) wanted+=("$kind"); continue ;;
  esac
  if install_package "$pkg"; then
    wanted+=("$kind")
  else
    echo "NOTE: $kind left out: package $pkg could not be installed" >&2
  fi
done
SERVERS="${wanted[*]}"
if [[ -n "$CHART" && "$mode" == table ]] && ! install_package gnuplot-nox; then
  echo "NOTE: no chart: package gnuplot-nox could not be installed" >&2
  CHART=""
fi

echo "== build ($BUILD_DIR)" >&2
cmake -S "$repo" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target Tavrin kvload kvecho cache_bench >/dev/null
TAVRIN="$BUILD_DIR/Tavrin"
KVLOAD="$BUILD_DIR/bench/load/kvload"
KVECHO="$BUILD_DIR/bench/load/kvecho"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kvcompare.XXXXXX")"
# The peers keep their data on tmpfs when there is one: neither they nor
# Tavrin sync, so it would be the disk's speed that differs, not theirs.
shm=/dev/shm
[[ -d "$shm" && -w "$shm" ]] || shm="${TMPDIR:-/tmp}"
peer_root="$(mktemp -d "$shm/kvpeers.XXXXXX")"
server_pid=""
failures=0

stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  if [[ "$KEEP_SCRATCH" == 1 ]]; then
    echo "scratch kept: $scratch $peer_root" >&2
  else
    rm -rf "$scratch" "$peer_root"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Nothing answers on 127.0.0.1:<port>: likely free. Never 8081. Taken below
# the range the system hands out to outgoing connections, where the load
# tool's own connections (and anyone else's) would otherwise collide.
ephemeral_low="$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
(( ephemeral_low > 12000 )) || ephemeral_low=61000
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$(( 10000 + RANDOM % (ephemeral_low - 10000) ))
    [[ $p == 8081 ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

# Waits until the server answers on its port (10 s at most); fails when it exits.
wait_listening() {
  local port="$1"
  for _ in $(seq 1 200); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid" 2>/dev/null || true
      server_pid=""
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# start_server KIND DIR QUEUES THREADS: KIND is echo or lru-null, lru-file,
# lfu-null, lfu-file, etcd or redis. Tavrin runs in DIR/server/data and reads
# DIR/Tavrin.conf; a second start in the same DIR finds the data of the
# first. The peers keep theirs under the peer root. Sets port.
port=""
start_server() {
  local kind="$1" dir="$2" queues="$3" threads="$4" attempt
  mkdir -p "$dir/server/data"
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    case "$kind" in
      echo)
        "${pin[@]}" "$KVECHO" --port="$port" --queues="$queues" --threads="$threads" 2>>"$dir/echo.err" &
        server_pid=$!
        ;;
      lru-*|lfu-*)
        local policy=LRU out=/dev/null
        [[ "$kind" == lfu-* ]] && policy=LFU
        [[ "$kind" == *-file ]] && out="$dir/server/stdout.log"
        printf 'LISTENING_PORT %s\nCACHE_SIZE %s\nCOMPLETION_QUEUE %s\nTHREAD_POOL_SIZE %s\nCACHE_REPLACEMENT_TYPE %s\n' \
          "$port" "$CACHE_SIZE" "$queues" "$threads" "$policy" >"$dir/Tavrin.conf"
        (cd "$dir/server/data" && exec "${pin[@]}" "$TAVRIN" >>"$out") &
        server_pid=$!
        ;;
      etcd)
        local peer_port data
        data="$peer_root/$(basename "$dir")/etcd"
        peer_port="$(free_port)"
        mkdir -p "$data"
        "${pin[@]}" etcd --name kvcompare --data-dir "$data" \
          --listen-client-urls "http://127.0.0.1:$port" --advertise-client-urls "http://127.0.0.1:$port" \
          --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
          --initial-cluster "kvcompare=http://127.0.0.1:$peer_port" >>"$dir/etcd.log" 2>&1 &
        server_pid=$!
        ;;
      redis)
        local data
        data="$peer_root/$(basename "$dir")/redis"
        mkdir -p "$data"
        "${pin[@]}" redis-server --bind 127.0.0.1 --port "$port" --dir "$data" --save "" \
          --appendonly yes --appendfsync no --daemonize no >>"$dir/redis.log" 2>&1 &
        server_pid=$!
        ;;
      *) echo "unknown server $kind" >&2; return 2 ;;
    esac
    if wait_listening "$port"; then return 0; fi
    stop_server
    echo "  $kind did not start on port $port (attempt $attempt)" >&2
  done
  return 1
}

# load LABEL CxD ARGS...: one kvload run; sets result to "tput p50 p99",
# "- - -" for a run without a measured phase, "ERR - -" when kvload failed.
# Functions that start or stop servers run in this shell, never in a
# subshell, so that the trap always knows the server's PID.
result=""
load_protocol=zelvor
load() {
  local label="$1" cd="$2"; shift 2
  local out="$scratch/$label.out" line
  local args=(--target="127.0.0.1:$port" --protocol="$load_protocol" --channels="${cd%x*}" --depth="${cd#*x}"
              --key-len="$KEY_LEN" --value-size="$VALUE_SIZE" --progress=off)
  [[ -n "$CLIENT_THREADS" ]] && args+=(--threads="$CLIENT_THREADS")
  if "$KVLOAD" "${args[@]}" "$@" >"$out" 2>&1; then
    line="$(grep '^RESULT ' "$out" || true)"
    if [[ -z "$line" ]]; then result="- - -"; return 0; fi
    result="$(awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
                     printf "%s %s %s\n", f["tput"], f["p50_us"], f["p99_us"] }' <<<"$line")"
  else
    failures=$((failures + 1))
    { echo "  kvload failed ($label):"; sed 's/^/    /' "$out" | tail -n 20; } >&2
    result="ERR - -"
  fi
}

# measure ROW KIND CxD QUEUES THREADS: one fresh server, one workload; sets result.
run_count=0
measure() {
  local row="$1" kind="$2" cd="$3" queues="$4" threads="$5"
  run_count=$((run_count + 1))
  local label="r$run_count-$row-$kind-$cd-${queues}x$threads"
  local dir="$scratch/$label"
  local check=kv
  [[ "$kind" == echo ]] && check=echo
  load_protocol=zelvor
  [[ "$kind" == etcd || "$kind" == redis ]] && load_protocol="$kind"
  local common=(--check="$check" --duration="$DURATION")
  if [[ "$row" == get-disk && "$load_protocol" != zelvor ]]; then
    result="- - -"; return 0  # the peers hold everything in memory: no such row
  fi
  result="ERR - -"
  if ! start_server "$kind" "$dir" "$queues" "$threads"; then
    failures=$((failures + 1)); return 0
  fi
  case "$row" in
    get-cached)
      load "$label" "$cd" "${common[@]}" --prefill --keys="$CACHED_KEYS" --mix=100/0/0 ;;
    get-disk)
      if [[ "$kind" != echo ]]; then
        # Fill the store, then restart so that the cache starts empty.
        load "$label-prefill" "$cd" --check="$check" --prefill --keys="$DISK_KEYS" --ops=0 --duration=0
        stop_server
        if [[ "$result" == ERR* ]] || ! start_server "$kind" "$dir" "$queues" "$threads"; then
          [[ "$result" == ERR* ]] || failures=$((failures + 1))
          result="ERR - -"; stop_server; return 0
        fi
      fi
      load "$label" "$cd" "${common[@]}" --prefilled --keys="$DISK_KEYS" --mix=100/0/0 ;;
    put-new)
      load "$label" "$cd" "${common[@]}" --keys="$NEW_KEYS" --dist=seq --mix=0/100/0 ;;
    put-existing)
      load "$label" "$cd" "${common[@]}" --prefill --keys="$CACHED_KEYS" --mix=0/100/0 ;;
    mix-90-10)
      load "$label" "$cd" "${common[@]}" --prefill --keys="$CACHED_KEYS" --mix=90/10/0 ;;
    *) echo "unknown row $row" >&2; stop_server; exit 2 ;;
  esac
  stop_server
  [[ "$KEEP_SCRATCH" == 1 ]] || rm -rf "$dir"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else printf "-" }'; }

header() {
  printf '%-13s %-5s %-6s %-9s %10s %9s %9s %10s %9s %9s %6s\n' \
    row load q_x_t server tput/s p50_us p99_us echo_tput echo_p50 echo_p99 ratio
}
line() {  # row load qxt server tput p50 p99 etput ep50 ep99; also kept for the chart's text
  printf '%-13s %-5s %-6s %-9s %10s %9s %9s %10s %9s %9s %6s\n' "$@" "$(ratio "$5" "$8")" | tee -a "$scratch/table"
}

# One (row, load, queues x threads) group: the servers in turn, REPEAT rounds,
# each server's run of median throughput shown; echo first, then each Tavrin.
median() {  # lines "tput p50 p99" on stdin -> the line of median tput
  sort -g | awk '{ l[NR] = $0 } END { if (NR) print l[int((NR + 1) / 2)]; else print "ERR - -" }'
}
group() {
  local row="$1" cd="$2" queues="$3" threads="$4"; shift 4
  local -A runs=()
  local e=(- - -) kind r rep
  for rep in $(seq 1 "$REPEAT"); do
    for kind in "$@"; do
      echo "  $row $cd ${queues}x$threads $kind (round $rep)" >&2
      measure "$row" "$kind" "$cd" "$queues" "$threads"
      # A failed run sorts first and so is never taken for the median of good ones.
      runs[$kind]+="${result/#ERR/-1}"$'\n'
    done
  done
  for kind in "$@"; do
    read -r -a r <<<"$(printf '%s' "${runs[$kind]}" | median)"
    [[ "${r[0]}" == -1 ]] && r[0]=ERR
    [[ "$kind" == echo ]] && e=("${r[@]}")
    line "$row" "$cd" "${queues}x$threads" "$kind" "${r[@]}" "${e[@]}"
    echo "$row $cd $kind ${r[0]}" >>"$scratch/medians"
  done
}

# draw_chart: get-cached and put-new calls/s per load, one bar per server
# (echo, the first Tavrin kind, etcd, Redis), from the medians of the run.
draw_chart() {
  local tavrin="" kind cd row i
  for kind in $SERVERS; do
    if [[ "$kind" == lru-* || "$kind" == lfu-* ]]; then tavrin="$kind"; break; fi
  done
  local shown=() labels=()
  for kind in echo "$tavrin" etcd redis; do
    [[ -n "$kind" && " $SERVERS " == *" $kind "* ]] || continue
    shown+=("$kind")
    case "$kind" in
      echo) labels+=("echo server (bench/load/kvecho)") ;;
      etcd) labels+=("etcd, data on tmpfs") ;;
      redis) labels+=("Redis, append-only file, no fsync") ;;
      *) labels+=("Tavrin ($kind)") ;;
    esac
  done
  for row in get-cached put-new; do
    : >"$scratch/chart-$row.dat"
    for cd in $LOADS; do
      local cells=("$cd") value
      for kind in "${shown[@]}"; do
        value="$(awk -v r="$row" -v l="$cd" -v k="$kind" '$1 == r && $2 == l && $3 == k { v = $4 }
                 END { print (v ~ /^[0-9.]+$/ ? v : 0) }' "$scratch/medians")"
        cells+=("$value")
      done
      echo "${cells[*]}" >>"$scratch/chart-$row.dat"
    done
  done
  local plot_get="" plot_put="" sep=""
  for i in "${!shown[@]}"; do
    plot_get+="$sep'$scratch/chart-get-cached.dat' using $((i + 2)):xtic(1) title '${labels[$i]}'"
    plot_put+="$sep'$scratch/chart-put-new.dat' using $((i + 2)):xtic(1) title '${labels[$i]}'"
    sep=", "
  done
  mkdir -p "$(dirname "$CHART")"
  gnuplot <<PLOT
set terminal pngcairo size 1200,520 font ",10"
set output '$CHART'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set grid ytics
set yrange [0:*]
set ylabel "calls/s, median of $REPEAT"
set xlabel "channels x calls in flight on each"
set key outside bottom center horizontal font ",9"
set multiplot layout 1,2 title "Tavrin ${QUEUES} queues x ${THREADS} workers; keys ${KEY_LEN} B, values ${VALUE_SIZE} B; $(nproc) cores, loopback"
set title "GET of a cached key"
plot $plot_get
set title "PUT of a new key"
plot $plot_put
unset multiplot
PLOT
  { header; cat "$scratch/table"; } >"${CHART%.png}.txt"
  echo "chart: $CHART and ${CHART%.png}.txt" >&2
}

echo "== $mode: ${DURATION}s per measurement, cache $CACHE_SIZE, keys $KEY_LEN B, values $VALUE_SIZE B, $(nproc) cores${SERVER_CPUS:+, servers on CPUs $SERVER_CPUS}" >&2
header
if [[ "$mode" == table ]]; then
  for row in $ROWS; do
    for cd in $LOADS; do group "$row" "$cd" "$QUEUES" "$THREADS" $SERVERS; done
  done
  [[ -n "$CHART" ]] && draw_chart
  # The second table: the bare I/O that one put must do by design, beside
  # the time a cache's put spends under its lock.
  echo
  echo "put of a new key: bare I/O by design against the time under the cache lock (medians)"
  (cd "$BUILD_DIR/bench" && ./cache_bench --benchmark_filter=put_new --benchmark_min_time=0.3 \
     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
     --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^Benchmark|_median')
else
  for qt in $SWEEP_CONFIGS; do
    for row in $SWEEP_ROWS; do
      for cd in $SWEEP_LOADS; do group "$row" "$cd" "${qt%x*}" "${qt#*x}" $SWEEP_SERVERS; done
    done
  done
fi


if (( failures > 0 )); then
  echo "$failures measurement(s) failed; see above" >&2
  exit 1
fi
