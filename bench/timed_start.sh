# Sourced by the benchmark scripts: one timed start of a Tavrin binary.
#
# The caller keeps the server's PID in `server` (for its EXIT trap) and a
# scratch directory in `root`; call timed_start in the caller's own shell,
# never in a command substitution, so that the trap sees the PID.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts binary $1 in data directory $2 with a configuration written two
# levels above it (LRU, CACHE_SIZE 1000, $QUEUES completion queues and
# $THREADS workers, 1 and 1 unless set), on a free loopback port; waits for
# its listening line (for at most 10 minutes) and for its workers to be
# spawned; sets start_ms (to the listening line), rss_kib (VmRSS while
# serving) and peak_kib (VmHWM); stops it by its PID.
timed_start() {
  local binary="$1" data="$2"
  local log="$root/timed_start.log"
  printf 'LISTENING_PORT %s\nCACHE_SIZE 1000\nCOMPLETION_QUEUE %s\nTHREAD_POOL_SIZE %s\nCACHE_REPLACEMENT_TYPE LRU\n' \
    "$(free_port)" "${QUEUES:-1}" "${THREADS:-1}" >"$data/../../Tavrin.conf"
  local start end
  start=$(date +%s%N)
  (cd "$data" && exec "$binary" >"$log" 2>&1) &
  server=$!
  wait_for_line() {
    local tries
    for ((tries = 0; tries < 60000; tries++)); do
      grep -q "$1" "$log" 2>/dev/null && return 0
      kill -0 "$server" 2>/dev/null || break
      sleep 0.01
    done
    cat "$log" >&2
    exit 1
  }
  wait_for_line " Server listening on "
  end=$(date +%s%N)
  wait_for_line " working async threads spawned"
  rss_kib=$(awk '/^VmRSS/ { print $2 }' "/proc/$server/status")
  peak_kib=$(awk '/^VmHWM/ { print $2 }' "/proc/$server/status")
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
  rm -f "$log"
  start_ms=$(((end - start) / 1000000))
}
