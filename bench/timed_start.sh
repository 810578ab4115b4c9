# Sourced by the benchmark scripts: one timed start of a Tavrin binary.
#
# Needs bench/lib.sh (sourced here). The caller keeps a scratch directory in
# `root` and stops server_pid from its EXIT trap (stop_server); call
# timed_start in the caller's own shell, never in a command substitution,
# so that the trap sees the PID.

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Starts binary $1 in data directory $2 with a configuration written two
# levels above it (LRU, CACHE_SIZE 1000, $QUEUES completion queues and
# $THREADS workers, 1 and 1 unless set), on a free loopback port; waits for
# its listening line (for at most 10 minutes) and for its workers to be
# spawned; sets start_ms (to the listening line), rss_kib (VmRSS while
# serving) and peak_kib (VmHWM); stops it by its PID.
timed_start() {
  local binary="$1" data="$2"
  local log="$root/timed_start.log"
  local start end
  start=$(date +%s%N)
  start_tavrin "$binary" "$data" "$(free_port)" 1000 "${QUEUES:-1}" "${THREADS:-1}" LRU "$log"
  if ! wait_for_line "$log" " Server listening on " 600; then
    cat "$log" "$data/../../stderr.log" >&2 2>/dev/null
    exit 1
  fi
  end=$(date +%s%N)
  if ! wait_for_line "$log" " working async threads spawned" 600; then
    cat "$log" "$data/../../stderr.log" >&2 2>/dev/null
    exit 1
  fi
  rss_kib=$(awk '/^VmRSS/ { print $2 }' "/proc/$server_pid/status")
  peak_kib=$(awk '/^VmHWM/ { print $2 }' "/proc/$server_pid/status")
  stop_server
  rm -f "$log"
  start_ms=$(((end - start) / 1000000))
}
