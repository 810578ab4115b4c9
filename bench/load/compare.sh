#!/usr/bin/env bash
# Tavrin against the bare echo server and the stores a user would pick
# instead (etcd and Redis, from Debian), side by side on this machine, with
# the same completion queues, worker threads and load.
#
#   bench/load/compare.sh [single]  single-key GET and PUT through h2load (a C
#                                   HTTP/2 client faster than the servers) for
#                                   echo, Tavrin and etcd, redis-benchmark for
#                                   Redis; each round also runs kvload on echo,
#                                   so that its ceiling shows; the chart
#   bench/load/compare.sh table     kvload's rows: many keys, mixes, reads from
#                                   disk, every reply checked; then the bare
#                                   put I/O beside a put under the cache lock
#   bench/load/compare.sh sweep     the sweep rows for several queue and
#                                   thread settings (what to configure)
#   bench/load/compare.sh cold      cold gets: keys stored, the server
#                                   restarted, then every key read once by
#                                   one client, each get a cache miss, under
#                                   each server kind in turn (the sync modes)
#
# Builds Tavrin, kvload, kvecho and grpcbody (Release, through ccache when
# there is one) into $BUILD_DIR, runs
# every server in a scratch tree of its own on tmpfs when there is one, and
# removes the tree afterwards. Results go to $OUT_DIR; the committed chart and
# table in docs/ change only with PUBLISH=1. Every server it starts is
# stopped by its PID, also on error or interrupt. Only loopback addresses are
# used; every run is bounded in time. Beside every rate stands the server's
# CPU time per call: its user and system time (/proc/PID/stat) over the
# measured seconds, divided by the calls answered in them.
#
# Settings (environment, with defaults):
#   BUILD_DIR=<repo>/build-bench  build directory
#   OUT_DIR=$BUILD_DIR/compare    where the table (.txt) and the chart (.png) go
#   PUBLISH=0                     1: write them to docs/side-by-side.{txt,png}
#                                 instead, for docs/performance.md
#   DURATION=5                    seconds per measurement (h2load after 1 s of warm-up)
#   REPEAT=3                      rounds; the servers take turns within each round,
#                                 in the reverse order every other round; medians shown
#   QUEUES=2 THREADS=4            COMPLETION_QUEUE and THREAD_POOL_SIZE (and kvecho's)
#   BEFORE_REV=                   single: also a Tavrin built from this git revision
#                                 (main, say), as the server "before" (unless a
#                                 before-sync-* kind is named); built once per
#                                 revision into $BUILD_DIR/before-src
#   A server kind may end in @QxT (sync-always@4x16, say): that server runs
#   with Q completion queues and T workers rather than QUEUES x THREADS.
#   single:
#   SINGLE_LOADS="16x1 64x1 16x8" connections x calls in flight on each
#   SINGLE_SERVERS="echo lru-null etcd redis"  (plus "before" with BEFORE_REV);
#                                 also sync-no, sync-everysec, sync-always:
#                                 Tavrin (LRU, output to /dev/null) with that
#                                 SYNC setting, whose PUT runs also report the
#                                 changes per synced group and the syncs per
#                                 second from its metrics (ON_DISK=1 for these);
#                                 before-sync-no, before-sync-everysec,
#                                 before-sync-always: BEFORE_REV's Tavrin so
#   SINGLE_PUT_ONLY=              kinds whose GET is not measured, only their PUT
#   KVLOAD_ECHO=1                 0: no kvload run on echo in each round
#   H2LOAD_THREADS=4              h2load -t (at most the connections)
#   KEY_LEN=16 VALUE_SIZE=16      the one key's and its value's sizes in bytes
#   table and sweep:
#   LOADS="16x8 64x1"             client channels x calls in flight per channel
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
#   VALUE_SIZE=64 (table)         value size in bytes
#   CLIENT_THREADS=               kvload --threads (empty: kvload's default)
#   SWEEP_CONFIGS="1x1 2x2 4x4 8x4 8x8"   sweep: queues x threads
#   SWEEP_LOADS="16x1 16x8 64x1"          sweep: channels x in flight
#   SWEEP_SERVERS="echo lru-null"         sweep: servers
#   SWEEP_ROWS="get-cached put-new"       sweep: rows
#   SERVER_CPUS=                  CPU list the servers run on (taskset -c), e.g. 0,1
#                                 for a two-core server; empty: all
#   CLIENT_CPUS=                  CPU list the load tools run on; empty: the CPUs
#                                 not in SERVER_CPUS when that is set, else all
#   KEEP_SCRATCH=0                1: keep the scratch tree (its path is printed)
#   ON_DISK=0                     1: every server's data on the disk under DISK_DIR
#                                 rather than on tmpfs: for the servers that sync
#                                 (refused when DISK_DIR is on tmpfs)
#   DISK_DIR=/var/tmp             where ON_DISK=1 puts the scratch trees
#   cold:
#   COLD_SERVERS="sync-everysec sync-always"  Tavrin kinds (sync-*, before-sync-*),
#                                 the first one the others' ratios' base
#   COLD_KEYS=30000               keys stored (under SYNC no, by 16x8 puts), then
#                                 read once each in order after a restart; a
#                                 list runs each count
#   COLD_LOAD=1x1                 the one client's channels x calls in flight
#   COLD_SECONDS=120              bound of each run of gets
set -euo pipefail

mode="${1:-single}"
case "$mode" in
  single|table|sweep|cold) ;;
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: $0 [single|table|sweep|cold]" >&2; exit 2 ;;
esac

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"
OUT_DIR="${OUT_DIR:-$BUILD_DIR/compare}"
PUBLISH="${PUBLISH:-0}"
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
if [[ "$mode" == single ]]; then VALUE_SIZE="${VALUE_SIZE:-16}"; else VALUE_SIZE="${VALUE_SIZE:-64}"; fi
SINGLE_LOADS="${SINGLE_LOADS:-16x1 64x1 16x8}"
SINGLE_SERVERS="${SINGLE_SERVERS:-echo lru-null etcd redis}"
H2LOAD_THREADS="${H2LOAD_THREADS:-4}"
SINGLE_PUT_ONLY="${SINGLE_PUT_ONLY:-}"
KVLOAD_ECHO="${KVLOAD_ECHO:-1}"
BEFORE_REV="${BEFORE_REV:-}"
[[ -n "$BEFORE_REV" && " $SINGLE_SERVERS" != *" before"* ]] && SINGLE_SERVERS="$SINGLE_SERVERS before"
COLD_SERVERS="${COLD_SERVERS:-sync-everysec sync-always}"
COLD_KEYS="${COLD_KEYS:-30000}"
COLD_LOAD="${COLD_LOAD:-1x1}"
COLD_SECONDS="${COLD_SECONDS:-120}"
CLIENT_THREADS="${CLIENT_THREADS:-}"
SWEEP_CONFIGS="${SWEEP_CONFIGS:-1x1 2x2 4x4 8x4 8x8}"
SWEEP_LOADS="${SWEEP_LOADS:-16x1 16x8 64x1}"
SWEEP_SERVERS="${SWEEP_SERVERS:-echo lru-null}"
SWEEP_ROWS="${SWEEP_ROWS:-get-cached put-new}"
SERVER_CPUS="${SERVER_CPUS:-}"
pin=()
[[ -n "$SERVER_CPUS" ]] && pin=(taskset -c "$SERVER_CPUS")
CLIENT_CPUS="${CLIENT_CPUS:-}"
KEEP_SCRATCH="${KEEP_SCRATCH:-0}"
REPEAT="${REPEAT:-3}"
if [[ "$PUBLISH" == 1 ]]; then results="$repo/docs/side-by-side"; else results="$OUT_DIR/side-by-side"; fi
CHART="$results.png"
TABLE="$results.txt"

if (( CACHED_KEYS >= CACHE_SIZE )); then
  echo "CACHED_KEYS ($CACHED_KEYS) must be below CACHE_SIZE ($CACHE_SIZE)" >&2; exit 2
fi
if (( DISK_KEYS <= CACHE_SIZE )); then
  echo "DISK_KEYS ($DISK_KEYS) must be above CACHE_SIZE ($CACHE_SIZE)" >&2; exit 2
fi

# shellcheck source=../lib.sh
source "$repo/bench/lib.sh"
launch_with=("${pin[@]}")
if [[ -z "$CLIENT_CPUS" && -n "$SERVER_CPUS" ]]; then
  CLIENT_CPUS="$(other_cpus "$SERVER_CPUS")"
  [[ -n "$CLIENT_CPUS" ]] || { echo "no CPU is left for the load tools beside SERVER_CPUS=$SERVER_CPUS" >&2; exit 2; }
fi
client_pin=()
[[ -n "$CLIENT_CPUS" ]] && client_pin=(taskset -c "$CLIENT_CPUS")

# Debian packages of the clients, the peers and the chart, installed when
# missing; a peer that cannot be had is left out of the run with a note.
if [[ "$mode" == single ]]; then
  install_package nghttp2-client || { echo "h2load (package nghttp2-client) is needed" >&2; exit 1; }
  SERVERS="$SINGLE_SERVERS"
fi
[[ "$mode" == cold ]] && SERVERS="$COLD_SERVERS"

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
if [[ "$mode" == single ]] && ! install_package gnuplot-nox; then
  echo "NOTE: no chart: package gnuplot-nox could not be installed" >&2
  CHART=""
fi

echo "== build ($BUILD_DIR)" >&2
# At most 6 jobs: the machine may be shared with other builds.
build_bench "$BUILD_DIR" 6 Tavrin kvload kvecho grpcbody cache_bench
TAVRIN="$BUILD_DIR/Tavrin"
KVLOAD="$BUILD_DIR/bench/load/kvload"
KVECHO="$BUILD_DIR/bench/load/kvecho"
GRPCBODY="$BUILD_DIR/bench/load/grpcbody"
BEFORE_TAVRIN=""
if [[ " $SERVERS" == *" before"* ]]; then
  [[ -n "$BEFORE_REV" ]] || { echo "server before needs BEFORE_REV" >&2; exit 2; }
  before_commit="$(git -C "$repo" rev-parse --verify "$BEFORE_REV^{commit}")"
  before_src="$BUILD_DIR/before-src"
  BEFORE_TAVRIN="$before_src/build/Tavrin"
  # Built once per revision: the stamp names the commit built.
  if [[ "$(cat "$before_src/commit" 2>/dev/null)" != "$before_commit" || ! -x "$BEFORE_TAVRIN" ]]; then
    echo "== build of $BEFORE_REV ($before_src)" >&2
    rm -rf "$before_src" && mkdir -p "$before_src"
    git -C "$repo" archive "$before_commit" | tar -x -C "$before_src"
    # shellcheck disable=SC2046
    cmake -S "$before_src" -B "$before_src/build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF \
      $(compiler_launcher) >/dev/null
    cmake --build "$before_src/build" -j 6 --target Tavrin >/dev/null
    echo "$before_commit" >"$before_src/commit"
  fi
fi
mkdir -p "$OUT_DIR"

# Every server keeps its data on tmpfs when there is one: neither the peers
# nor Tavrin sync, so it would be the disk's speed that differs, not theirs.
shm=/dev/shm
[[ -d "$shm" && -w "$shm" ]] || shm="${TMPDIR:-/tmp}"
[[ "${ON_DISK:-0}" == 1 ]] && shm="${DISK_DIR:-/var/tmp}"
fs_type="$(df --output=fstype "$shm" | tail -n 1)"
if [[ "${ON_DISK:-0}" == 1 && "$fs_type" == tmpfs ]]; then
  echo "ON_DISK=1, but $shm is on tmpfs: set DISK_DIR to a directory on a disk" >&2; exit 2
fi
# What the tables' headers say of the run: the tree, the cores, where the
# data is, the load average when the run began.
tree_rev="$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
run_conditions() {
  printf 'tree %s, %s cores, data on %s (%s), load average at the start %s, at the end %s' "$tree_rev" "$(nproc)" \
    "$fs_type" "$shm" "$load_at_start" "$(cut -d' ' -f1-3 /proc/loadavg)"
  [[ -z "$SERVER_CPUS" ]] || printf ', servers on CPUs %s, load tools on %s' "$SERVER_CPUS" "${CLIENT_CPUS:-all}"
}
scratch="$(mktemp -d "$shm/kvcompare.XXXXXX")"
peer_root="$(mktemp -d "$shm/kvpeers.XXXXXX")"
failures=0
client_pid=""
cleanup() {
  if [[ -n "$client_pid" ]]; then kill "$client_pid" 2>/dev/null || true; wait "$client_pid" 2>/dev/null || true; fi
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

# start_server KIND DIR QUEUES THREADS: KIND is echo or lru-null, lru-file,
# lfu-null, lfu-file, before (BEFORE_REV's Tavrin, LRU), sync-MODE or
# before-sync-MODE (this tree's or BEFORE_REV's Tavrin, LRU, with SYNC MODE
# and a metrics port), etcd or redis, and may end in @QxT, which overrides
# QUEUES and THREADS. Tavrin runs in DIR/server/data and reads
# DIR/Tavrin.conf; a second start in the same DIR finds the data of the
# first. The peers keep theirs under the peer root. Sets port.
port=""
start_server() {
  local kind="$1" dir="$2" queues="$3" threads="$4" attempt
  if [[ "$kind" == *@*x* ]]; then
    local qt="${kind##*@}"
    queues="${qt%x*}" threads="${qt#*x}" kind="${kind%@*}"
  fi
  mkdir -p "$dir/server/data"
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    case "$kind" in
      echo)
        "${pin[@]}" "$KVECHO" --port="$port" --queues="$queues" --threads="$threads" 2>>"$dir/echo.err" &
        server_pid=$!
        ;;
      lru-*|lfu-*|before)
        local policy=LRU out=/dev/null binary="$TAVRIN"
        [[ "$kind" == lfu-* ]] && policy=LFU
        [[ "$kind" == *-file ]] && out="$dir/server/stdout.log"
        [[ "$kind" == before ]] && binary="$BEFORE_TAVRIN"
        start_tavrin "$binary" "$dir/server/data" "$port" "$CACHE_SIZE" "$queues" "$threads" "$policy" "$out"
        ;;
      sync-*|before-sync-*)
        local binary="$TAVRIN"
        [[ "$kind" == before-* ]] && binary="$BEFORE_TAVRIN"
        metrics_port="$(free_port)"
        TAVRIN_EXTRA_CONFIG="SYNC ${kind#*sync-}"$'\n'"METRICS_PORT $metrics_port" \
          start_tavrin "$binary" "$dir/server/data" "$port" "$CACHE_SIZE" "$queues" "$threads" LRU /dev/null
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

# sync_figures: "syncs synced_commits synced_changes" from the metrics of
# the sync-* server running on $metrics_port.
metrics_port=""
sync_figures() {
  curl -s --max-time 5 "http://127.0.0.1:$metrics_port/metrics" | awk '
    $1 == "tavrin_store_syncs_total" { s = $2 } $1 == "tavrin_store_synced_commits_total" { c = $2 }
    $1 == "tavrin_store_synced_changes_total" { n = $2 } END { printf "%d %d %d\n", s, c, n }'
}

# load LABEL CxD ARGS...: one kvload run; sets result to "tput p50 p99",
# "- - -" for a run without a measured phase, "ERR - -" when kvload failed.
# Functions that start or stop servers run in this shell, never in a
# subshell, so that the trap always knows the server's PID.
result="" result_ops=0
load_protocol=zelvor
load() {
  local label="$1" cd="$2"; shift 2
  local out="$scratch/$label.out" line
  local args=(--target="127.0.0.1:$port" --protocol="$load_protocol" --channels="${cd%x*}" --depth="${cd#*x}"
              --key-len="$KEY_LEN" --value-size="$VALUE_SIZE" --progress=off)
  [[ -n "$CLIENT_THREADS" ]] && args+=(--threads="$CLIENT_THREADS")
  result_ops=0
  if "${client_pin[@]}" "$KVLOAD" "${args[@]}" "$@" >"$out" 2>&1; then
    line="$(grep '^RESULT ' "$out" || true)"
    if [[ -z "$line" ]]; then result="- - -"; return 0; fi
    result_ops="$(awk '{ for (i = 2; i <= NF; i++) if ($i ~ /^ops=/) print substr($i, 5) }' <<<"$line")"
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

# A server kind's name in the chart's key.
server_label() {
  local kind="${1%@*}" qt=""
  [[ "$1" == *@* ]] && qt=", ${1##*@}"
  case "$kind" in
    echo) echo "echo server (bench/load/kvecho)$qt" ;;
    before) echo "Tavrin at $BEFORE_REV$qt" ;;
    sync-*) echo "Tavrin, SYNC ${kind#sync-}$qt" ;;
    before-sync-*) echo "Tavrin at $BEFORE_REV, SYNC ${kind#before-sync-}$qt" ;;
    etcd) echo "etcd, data on $([[ "${ON_DISK:-0}" == 1 ]] && echo disk || echo tmpfs)" ;;
    redis) echo "Redis, append-only file, no fsync" ;;
    *) echo "Tavrin ($kind$qt)" ;;
  esac
}

# draw_chart GET_ROW PUT_ROW "LOADS" GET_TITLE PUT_TITLE: calls/s per load of
# the two rows, one bar per server in the run's order, from the medians of
# the run; then the table as text beside the chart.
draw_chart() {
  local get_row="$1" put_row="$2" loads="$3" get_title="$4" put_title="$5"
  local kind cd row i
  local shown=() labels=()
  for kind in $SERVERS; do
    shown+=("$kind")
    labels+=("$(server_label "$kind")")
  done
  for row in "$get_row" "$put_row"; do
    : >"$scratch/chart-$row.dat"
    for cd in $loads; do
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
    plot_get+="$sep'$scratch/chart-$get_row.dat' using $((i + 2)):xtic(1) title '${labels[$i]}'"
    plot_put+="$sep'$scratch/chart-$put_row.dat' using $((i + 2)):xtic(1) title '${labels[$i]}'"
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
set xlabel "connections x calls in flight on each"
set key outside bottom center horizontal font ",9"
set multiplot layout 1,2 title "Tavrin ${QUEUES} queues x ${THREADS} workers; keys ${KEY_LEN} B, values ${VALUE_SIZE} B; $(nproc) cores, loopback, $(date -u '+%Y-%m-%d %H:%M UTC')"
set title "$get_title"
plot $plot_get
set title "$put_title"
plot $plot_put
unset multiplot
PLOT
  echo "chart: $CHART" >&2
}

# ---------------------------------------------------------------------------
# single: one key, h2load (redis-benchmark for Redis)

# The h2load rate of one run: h2load_rate BODY PATH CxD; sets rate to the
# calls/s h2load reports, or ERR when a call failed or h2load did, and
# cpu_us to the server's CPU time per call over the measured seconds (its
# user and system time from the end of the warm-up to h2load's exit, over
# the calls h2load counted), or - when it cannot tell.
rate="" cpu_us=""
h2load_rate() {
  local body="$1" path="$2" cd="$3" out="$scratch/h2load.out"
  local conns="${cd%x*}" depth="${cd#*x}" threads="$H2LOAD_THREADS" status=0 ticks_before ticks_after
  (( threads > conns )) && threads="$conns"
  cpu_us=-
  "${client_pin[@]}" h2load -c "$conns" -m "$depth" -t "$threads" -D "$DURATION" --warm-up-time=1 \
    -H 'content-type: application/grpc' -H 'te: trailers' -d "$body" \
    "http://127.0.0.1:$port$path" >"$out" 2>&1 &
  client_pid=$!
  sleep 1  # h2load's warm-up
  ticks_before="$(cpu_ticks "$server_pid")"
  wait "$client_pid" || status=$?
  client_pid=""
  ticks_after="$(cpu_ticks "$server_pid")"
  if (( status != 0 )); then
    { echo "  h2load failed ($path $cd):"; tail -n 5 "$out" | sed 's/^/    /'; } >&2
    rate=ERR; failures=$((failures + 1)); return 0
  fi
  # "requests: N total, N started, N done, N succeeded, N failed, N errored, N timeout"
  if ! grep -Eq '^requests: .* ([0-9]+) succeeded, 0 failed, 0 errored, 0 timeout' "$out"; then
    { echo "  h2load saw failed calls ($path $cd):"; grep -E '^(requests|status codes):' "$out" | sed 's/^/    /'; } >&2
    rate=ERR; failures=$((failures + 1)); return 0
  fi
  rate="$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($i == "req/s,") { print int($(i - 1)); exit } }' "$out")"
  [[ -n "$rate" ]] || { rate=ERR; failures=$((failures + 1)); return 0; }
  local calls
  calls="$(awk '/^requests:/ { for (i = 1; i <= NF; i++) if ($i ~ /^succeeded/) { print $(i - 1); exit } }' "$out")"
  cpu_us="$(cpu_per_call "$ticks_before" "$ticks_after" "$calls")"
}

# cpu_per_call TICKS_BEFORE TICKS_AFTER CALLS: microseconds of CPU per call,
# one decimal; - when a figure is missing.
cpu_per_call() {
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$ticks_per_second" \
    'BEGIN { if (a == "" || b == "" || n + 0 <= 0) print "-"; else printf "%.1f\n", 1e6 * (b - a) / hz / n }'
}

# redis-benchmark's SET and GET rates at C x D as C x D connections;
# sets redis_set and redis_get.
redis_set="" redis_get=""
redis_rates() {
  local cd="$1" out="$scratch/redis-benchmark.csv"
  local conns=$(( ${cd%x*} * ${cd#*x} ))
  # About DURATION seconds at the rates it reaches here.
  local calls=$(( DURATION * 80000 ))
  if ! redis-benchmark -h 127.0.0.1 -p "$port" -c "$conns" -n "$calls" -d "$VALUE_SIZE" --threads "$H2LOAD_THREADS" \
       -t set,get --csv >"$out" 2>&1; then
    echo "  redis-benchmark failed:" >&2; tail -n 5 "$out" >&2
    redis_set=ERR redis_get=ERR; failures=$((failures + 1)); return 0
  fi
  redis_set="$(awk -F'"' '$2 == "SET" { print int($4) }' "$out")"
  redis_get="$(awk -F'"' '$2 == "GET" { print int($4) }' "$out")"
  [[ -n "$redis_set" ]] || redis_set=ERR
  [[ -n "$redis_get" ]] || redis_get=ERR
}

# One server at one load: a fresh server, the key stored once, then GET and
# PUT of it; appends "get CxD KIND rate" and "put CxD KIND rate" to
# $scratch/rounds.
single_key_server() {
  local kind="$1" cd="$2" round="$3"
  local dir="$scratch/single-$kind-$cd-$round"
  local key value get_body="$scratch/get-$kind.bin" put_body="$scratch/put-$kind.bin" get_path put_path
  key="$(printf '%*s' "$KEY_LEN" '' | tr ' ' k)"
  value="$(printf '%*s' "$VALUE_SIZE" '' | tr ' ' v)"
  if ! start_server "$kind" "$dir" "$QUEUES" "$THREADS"; then
    failures=$((failures + 1))
    printf 'get %s %s ERR round=%s\nput %s %s ERR round=%s\n' "$cd" "$kind" "$round" "$cd" "$kind" "$round" >>"$scratch/rounds"
    return 0
  fi
  local get_rate=- put_rate get_cpu=- put_cpu=- measure_get=1
  [[ " $SINGLE_PUT_ONLY " == *" $kind "* ]] && measure_get=0
  if [[ "$kind" == redis ]]; then
    redis_rates "$cd"; get_rate="$redis_get" put_rate="$redis_set"
  else
    case "$kind" in
      etcd) "$GRPCBODY" etcd-range "$key" >"$get_body"; "$GRPCBODY" etcd-put "$key" "$value" >"$put_body"
            get_path=/etcdserverpb.KV/Range put_path=/etcdserverpb.KV/Put ;;
      *)    "$GRPCBODY" zelvor-get "$key" >"$get_body"; "$GRPCBODY" zelvor-put "$key" "$value" >"$put_body"
            get_path=/zelvor.Zelvor/GetValues put_path=/zelvor.Zelvor/PutValues ;;
    esac
    # The key stored once, so that every GET finds it (in Tavrin's cache).
    h2load -n 1 -c 1 -H 'content-type: application/grpc' -H 'te: trailers' -d "$put_body" \
      "http://127.0.0.1:$port$put_path" >/dev/null 2>&1 || true
    if (( measure_get )); then h2load_rate "$get_body" "$get_path" "$cd"; get_rate="$rate" get_cpu="$cpu_us"; fi
    local before=() after=() started
    # A server that syncs: its groups and syncs over the PUT run.
    local syncs=0
    [[ "${kind%@*}" == *sync-* && "${kind%@*}" != *sync-no ]] && syncs=1
    (( syncs )) && read -r -a before <<<"$(sync_figures)"
    started="$(date +%s.%N)"
    h2load_rate "$put_body" "$put_path" "$cd"; put_rate="$rate" put_cpu="$cpu_us"
    if (( syncs )); then
      # Over the whole PUT run, warm-up included: changes per synced group
      # (always) and syncs per second.
      read -r -a after <<<"$(sync_figures)"
      awk -v s="$(( after[0] - before[0] ))" -v c="$(( after[1] - before[1] ))" -v n="$(( after[2] - before[2] ))" \
          -v t="$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')" -v cd="$cd" -v k="$kind" \
          -v r="$round" 'BEGIN { printf "sync %s %s per_group=%s syncs_per_s=%d round=%s\n", cd, k,
                                 (c > 0 ? sprintf("%.1f", n / c) : "-"), s / t, r }' >>"$scratch/rounds"
    fi
  fi
  stop_server
  [[ "$KEEP_SCRATCH" == 1 ]] || rm -rf "$dir"
  local load_average
  load_average="$(cut -d' ' -f1 /proc/loadavg)"
  if (( measure_get )); then
    printf 'get %s %s %s round=%s load=%s\ngetcpu %s %s %s round=%s\n' "$cd" "$kind" "$get_rate" "$round" \
      "$load_average" "$cd" "$kind" "$get_cpu" "$round" >>"$scratch/rounds"
  fi
  printf 'put %s %s %s round=%s load=%s\nputcpu %s %s %s round=%s\n' "$cd" "$kind" "$put_rate" "$round" \
    "$load_average" "$cd" "$kind" "$put_cpu" "$round" >>"$scratch/rounds"
  echo "  round $round $cd $kind: GET $get_rate ($get_cpu us CPU a call) PUT $put_rate ($put_cpu us)" \
    "(load average $load_average)" >&2
}

# kvload's own GET rate on the echo server at C x D, beside h2load's: the
# ceiling of the gRPC C++ client that the table mode measures with.
kvload_on_echo() {
  local cd="$1" round="$2"
  if ! start_server echo "$scratch/kvload-echo" "$QUEUES" "$THREADS"; then failures=$((failures + 1)); return 0; fi
  load "kvload-echo-$cd-$round" "$cd" --check=echo --duration="$DURATION" --prefill --keys=1 --mix=100/0/0
  stop_server
  echo "kvload $cd echo ${result%% *} round=$round load=$(cut -d' ' -f1 /proc/loadavg)" >>"$scratch/rounds"
  echo "  round $round $cd kvload on echo: ${result%% *}" >&2
}

single_mode() {
  local round cd kind servers
  local -a order
  : >"$scratch/rounds"
  for round in $(seq 1 "$REPEAT"); do
    read -r -a order <<<"$SERVERS"
    if (( round % 2 == 0 )); then
      servers=""; for kind in "${order[@]}"; do servers="$kind $servers"; done
      read -r -a order <<<"$servers"
    fi
    for cd in $SINGLE_LOADS; do
      for kind in "${order[@]}"; do single_key_server "$kind" "$cd" "$round"; done
      [[ "$KVLOAD_ECHO" == 0 ]] || kvload_on_echo "$cd" "$round"
    done
  done
  # Medians: "row load kind value" lines, for the chart and the table.
  : >"$scratch/medians"
  local row
  for row in get put getcpu putcpu kvload; do
    for cd in $SINGLE_LOADS; do
      for kind in $SERVERS; do
        [[ "$row" == kvload && "$kind" != echo ]] && continue
        local values m
        values="$(awk -v r="$row" -v l="$cd" -v k="$kind" '$1 == r && $2 == l && $3 == k && $4 != "-" {
                    print ($4 == "ERR" ? -1 : $4) }' "$scratch/rounds")"
        [[ -n "$values" ]] || continue
        m="$(median_number <<<"$values")"
        [[ "$m" == -1 ]] && m=ERR
        echo "$row $cd $kind $m" >>"$scratch/medians"
      done
    done
  done
  single_table | tee "$scratch/table"
  if [[ -n "$CHART" ]]; then
    draw_chart get put "$SINGLE_LOADS" "GET of a cached key (h2load; Redis: redis-benchmark)" \
      "PUT of one key (h2load; Redis: redis-benchmark)"
  fi
  mkdir -p "$(dirname "$TABLE")"
  cp "$scratch/table" "$TABLE"
  # Every round's figures, with the machine's load average at the time: the
  # echo server's rate in each round is the quiet check.
  { echo; echo "every round, calls/s:"; sort -k2,2 -k1,1 -k3,3 -k5,5 "$scratch/rounds"; } >>"$TABLE"
  echo "table: $TABLE" >&2
}

# The medians as a table: calls/s per row and load, each server's ratio to
# the echo server's in brackets, and kvload's rate on echo last.
single_table() {
  local cd kind row
  echo "single key, calls/s, median of $REPEAT rounds; $(date -u '+%Y-%m-%d %H:%M UTC'), $(run_conditions); ${QUEUES} queues x ${THREADS} workers unless the kind says @QxT"
  printf '%-22s' "server"
  for row in GET PUT; do for cd in $SINGLE_LOADS; do printf ' %16s' "$row $cd"; done; done
  echo
  for kind in $SERVERS; do
    printf '%-22s' "$kind"
    for row in get put; do
      for cd in $SINGLE_LOADS; do
        local v e
        v="$(awk -v r="$row" -v l="$cd" -v k="$kind" '$1 == r && $2 == l && $3 == k { print $4 }' "$scratch/medians")"
        e="$(awk -v r="$row" -v l="$cd" '$1 == r && $2 == l && $3 == "echo" { print $4 }' "$scratch/medians")"
        if [[ "$kind" == echo || -z "$e" ]]; then printf ' %16s' "${v:--}"; else printf ' %16s' "${v:--} ($(ratio "$v" "$e"))"; fi
      done
    done
    echo
  done
  if [[ "$KVLOAD_ECHO" != 0 ]]; then
    printf '%-22s' "kvload"
    for cd in $SINGLE_LOADS; do
      printf ' %16s' "$(awk -v l="$cd" '$1 == "kvload" && $2 == l { print $4 }' "$scratch/medians")"
    done
    echo "   <- kvload's own GET rate on echo (its ceiling)"
  fi
  echo
  echo "the server's CPU time per call, us (user + system over the measured seconds / calls), median of $REPEAT rounds"
  printf '%-22s' "server"
  for row in GET PUT; do for cd in $SINGLE_LOADS; do printf ' %16s' "$row $cd"; done; done
  echo
  for kind in $SERVERS; do
    [[ "$kind" == redis ]] && continue
    printf '%-22s' "$kind"
    for row in getcpu putcpu; do
      for cd in $SINGLE_LOADS; do
        printf ' %16s' "$(awk -v r="$row" -v l="$cd" -v k="$kind" '$1 == r && $2 == l && $3 == k { v = $4 } END { print (v == "" ? "-" : v) }' \
          "$scratch/medians")"
      done
    done
    echo
  done
}

# ---------------------------------------------------------------------------
# cold: every get a miss

# One cold run: KEYS keys stored by 16x8 puts under SYNC no, the server
# restarted as KIND (its cache empty), then every key read once, in order,
# by one client of COLD_LOAD; appends "cold KEYS KIND rate round=R load=L"
# and "coldcpu KEYS KIND us round=R" to $scratch/rounds.
cold_run() {
  local kind="$1" keys="$2" round="$3"
  local dir="$scratch/cold-$kind-$keys-$round" base="${1%@*}" qt=""
  [[ "$kind" == *@* ]] && qt="@${kind##*@}"
  local filler="${base%sync-*}sync-no$qt" rate=ERR cpu=- ticks_before ticks_after
  case "$base" in
    sync-*|before-sync-*) ;;
    *) echo "cold runs Tavrin kinds only (sync-*, before-sync-*), not $kind" >&2; exit 2 ;;
  esac
  if start_server "$filler" "$dir" "$QUEUES" "$THREADS"; then
    load "cold-fill-$kind-$keys-$round" 16x8 --check=kv --prefill --keys="$keys" --ops=0 --duration=0
    stop_server
    if [[ "$result" != ERR* ]] && start_server "$kind" "$dir" "$QUEUES" "$THREADS"; then
      ticks_before="$(cpu_ticks "$server_pid")"
      load "cold-$kind-$keys-$round" "$COLD_LOAD" --check=kv --prefilled --keys="$keys" --dist=seq --mix=100/0/0 \
        --ops="$keys" --duration="$COLD_SECONDS"
      ticks_after="$(cpu_ticks "$server_pid")"
      stop_server
      if [[ "$result" != ERR* ]]; then
        rate="${result%% *}"
        cpu="$(cpu_per_call "$ticks_before" "$ticks_after" "$result_ops")"
      fi
    else
      [[ "$result" == ERR* ]] || failures=$((failures + 1))
    fi
  else
    failures=$((failures + 1))
  fi
  [[ "$KEEP_SCRATCH" == 1 ]] || rm -rf "$dir"
  local load_average
  load_average="$(cut -d' ' -f1 /proc/loadavg)"
  printf 'cold %s %s %s round=%s load=%s\ncoldcpu %s %s %s round=%s\n' "$keys" "$kind" "$rate" "$round" \
    "$load_average" "$keys" "$kind" "$cpu" "$round" >>"$scratch/rounds"
  echo "  round $round, $keys cold gets, $kind: $rate calls/s, $cpu us CPU a call (load average $load_average)" >&2
}

cold_mode() {
  local round keys kind servers
  local -a order
  : >"$scratch/rounds"
  for round in $(seq 1 "$REPEAT"); do
    read -r -a order <<<"$SERVERS"
    if (( round % 2 == 0 )); then
      servers=""; for kind in "${order[@]}"; do servers="$kind $servers"; done
      read -r -a order <<<"$servers"
    fi
    for keys in $COLD_KEYS; do
      for kind in "${order[@]}"; do cold_run "$kind" "$keys" "$round"; done
    done
  done
  {
    echo "cold gets: each key read once after a restart, one client of ${COLD_LOAD} (channels x calls in flight),"
    echo "cache ${CACHE_SIZE} entries, values ${VALUE_SIZE} B; median of $REPEAT rounds; $(date -u '+%Y-%m-%d %H:%M UTC');"
    echo "$(run_conditions); ${QUEUES} queues x ${THREADS} workers unless the kind says @QxT"
    printf '%-8s %-24s %10s %8s %10s   %s\n' keys server calls/s ratio cpu_us "rounds (calls/s)"
    local base_kind="${SERVERS%% *}" base_rate m c
    for keys in $COLD_KEYS; do
      base_rate=""
      for kind in $SERVERS; do
        m="$(awk -v n="$keys" -v k="$kind" '$1 == "cold" && $2 == n && $3 == k { print ($4 == "ERR" ? -1 : $4) }' \
             "$scratch/rounds" | median_number)"
        [[ "$m" == -1 ]] && m=ERR
        c="$(awk -v n="$keys" -v k="$kind" '$1 == "coldcpu" && $2 == n && $3 == k && $4 != "-" { print $4 }' \
             "$scratch/rounds" | median_number)"
        [[ "$kind" == "$base_kind" ]] && base_rate="$m"
        printf '%-8s %-24s %10s %8s %10s   %s\n' "$keys" "$kind" "$m" "$(ratio "$m" "$base_rate")" "$c" \
          "$(awk -v n="$keys" -v k="$kind" '$1 == "cold" && $2 == n && $3 == k { printf "%s ", $4 }' "$scratch/rounds")"
      done
    done
    echo "(ratio: to $base_kind's median)"
  } | tee "$scratch/table"
  mkdir -p "$OUT_DIR"
  TABLE="$OUT_DIR/cold-gets.txt"
  { cat "$scratch/table"; echo; echo "every round:"; sort -k2,2n -k1,1 -k3,3 -k5,5 "$scratch/rounds"; } >"$TABLE"
  echo "table: $TABLE" >&2
}

echo "== $mode: ${DURATION}s per measurement, $REPEAT rounds, keys $KEY_LEN B, values $VALUE_SIZE B, $(nproc) cores${SERVER_CPUS:+, servers on CPUs $SERVER_CPUS}" >&2
if [[ "$mode" == single ]]; then
  single_mode
elif [[ "$mode" == cold ]]; then
  cold_mode
elif [[ "$mode" == table ]]; then
  header | tee "$scratch/table-header"
  for row in $ROWS; do
    for cd in $LOADS; do group "$row" "$cd" "$QUEUES" "$THREADS" $SERVERS; done
  done
  { cat "$scratch/table-header" "$scratch/table"; } >"$OUT_DIR/kvload-table.txt"
  [[ "$PUBLISH" == 1 ]] && cp "$OUT_DIR/kvload-table.txt" "$repo/docs/kvload-table.txt"
  # The second table: the bare I/O that one put must do by design, beside
  # the time a cache's put spends under its lock.
  echo
  echo "put of a new key: bare I/O by design against the time under the cache lock (medians)"
  (cd "$BUILD_DIR/bench" && ./cache_bench --benchmark_filter=put_new --benchmark_min_time=0.3 \
     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
     --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^Benchmark|_median')
else
  header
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
