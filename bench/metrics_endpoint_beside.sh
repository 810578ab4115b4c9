#!/usr/bin/env bash
# Scrapes beside connections that misbehave, against Tavrin's own metrics
# endpoint and against prometheus-cpp's pull exposer (civetweb) under a few
# sets of its options, the servers taking turns. Beside each server are
# connections that send nothing, that send a request's head a byte every
# 100 ms, and that send 1,000 pipelined scrapes and read nothing (a 4 KB
# receive buffer), each opened again as soon as the server closes it, as a
# misbehaving client would. While they are open, a scrape every half
# second, timed to its answer's last byte (at most TIMEOUT seconds). Then
# the server's open descriptors with 100 silent connections open, its
# threads, and the CPU time it spent over the run.
#
#   bench/metrics_endpoint_beside.sh
#
# Builds Tavrin and exposer_server (Release) into $BUILD_DIR; runs Tavrin
# in a scratch tree under the system temp directory, removed afterwards;
# every server is stopped by its PID, also on error or interrupt. Only
# loopback addresses are used.
#
# Settings (environment, with defaults):
#   BUILD_DIR=<repo>/build-bench   build directory
#   LOADS="8/8/8 40/40/0"          silent/trickling/unread connections, one run each
#   SCRAPES=8 TIMEOUT=5            scrapes per run, and the wait for each
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
source "$repo/bench/lib.sh"
bench_arguments "$0" "${1:-}"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"
LOADS="${LOADS:-8/8/8 40/40/0}"
SCRAPES="${SCRAPES:-8}"
TIMEOUT="${TIMEOUT:-5}"
build_bench "$BUILD_DIR" 6 Tavrin exposer_server

root="$(mktemp -d)"
trap 'stop_server; rm -rf "$root"' EXIT
trap 'exit 130' INT TERM

# The misbehaving connections and the timed scrapes. Prints the scrapes
# answered, their median and longest time, and how often the server closed
# one of the misbehaving connections.
cat >"$root/beside.py" <<'PY'
import socket, sys, threading, time
port, silent, trickling, unread, scrapes, timeout = (int(a) for a in sys.argv[1:7])
scrape = b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
pipelined = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 1000
def connect(kind):
    s = socket.socket()
    if kind == "unread": s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    if kind == "unread": s.send(pipelined, socket.MSG_DONTWAIT)
    return s
def closed(s):  # anything but ESTABLISHED: the server closed its side
    return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] != 1
held = {k: [connect(k) for _ in range(n)] for k, n in (("silent", silent), ("trickling", trickling), ("unread", unread))}
stop, reopened = False, 0
def keep():
    global reopened
    head, i = b"GET /metrics HTTP/1.1\r\nX-Slow: ", 0
    while not stop:
        for kind, conns in held.items():
            for j, s in enumerate(conns):
                if closed(s):
                    s.close(); conns[j] = connect(kind); reopened += 1
        for s in held["trickling"]:
            try: s.send(head[i:i + 1] if i < len(head) else b"a", socket.MSG_DONTWAIT)
            except OSError: pass
        i += 1; time.sleep(0.1)
keeper = threading.Thread(target=keep); keeper.start(); time.sleep(0.3)
times = []
for _ in range(scrapes):
    start = time.monotonic(); s = socket.socket(); s.settimeout(timeout); answered = False
    try:
        s.connect(("127.0.0.1", port)); s.sendall(scrape); got = b""
        while True:
            block = s.recv(65536)
            if not block: break
            got += block
        answered = got.startswith(b"HTTP/1.1 200")
    except OSError: pass
    s.close()
    if answered: times.append(time.monotonic() - start)
    time.sleep(0.5)
stop = True; keeper.join()
times.sort()
median = "%.3f" % times[len(times) // 2] if times else "-"
longest = "%.3f" % times[-1] if times else "-"
print("%d/%d %s %s %d" % (len(times), scrapes, median, longest, reopened))
PY

# Open descriptors of PID while 100 silent connections are open to PORT.
descriptors_beside_silent() {  # port pid
  python3 - "$1" "$2" <<'PY'
import os, socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(100)]
time.sleep(0.5)
print(len(os.listdir("/proc/%s/fd" % sys.argv[2])))
PY
}

cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }

# Runs every load against the server in server_pid on PORT; one line each.
measure() {  # name port
  local load silent trickling unread result fds threads
  for load in $LOADS; do
    IFS=/ read -r silent trickling unread <<<"$load"
    result=$(python3 "$root/beside.py" "$2" "$silent" "$trickling" "$unread" "$SCRAPES" "$TIMEOUT")
    sleep 1
    fds=$(descriptors_beside_silent "$2" "$server_pid")
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$server_pid/status")
    read -r answered median longest reopened <<<"$result"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$load" "$answered" "$median" "$longest" \
      "$reopened" "$fds" "$threads" "$(cpu_seconds "$server_pid")"
    sleep 1
  done
}

echo "| server | silent/trickling/unread | scrapes answered | median s | longest s | closed by the server | fds beside 100 silent | threads | CPU s |"
echo "|---|---|---|---|---|---|---|---|---|"

port=$(free_port); metrics=$(free_port)
while [[ $metrics == "$port" ]]; do metrics=$(free_port); done
mkdir -p "$root/tree/a/b"
write_tavrin_config "$root/tree/Tavrin.conf" "$port" 1000 1 2 LRU
echo "METRICS_PORT $metrics" >>"$root/tree/Tavrin.conf"
(cd "$root/tree/a/b" && exec "$BUILD_DIR/Tavrin" >/dev/null 2>&1) &
server_pid=$!
wait_listening "$metrics" || { echo "Tavrin did not serve its metrics" >&2; exit 1; }
measure "Tavrin's endpoint" "$metrics"
stop_server

for options in "num_threads 2" \
  "num_threads 8 request_timeout_ms 1000 linger_timeout_ms 0 enable_keep_alive no" \
  "num_threads 32 request_timeout_ms 1000 linger_timeout_ms 0 enable_keep_alive no" \
  "num_threads 8 request_timeout_ms 250 linger_timeout_ms 0 enable_keep_alive no"; do
  port=$(free_port)
  # shellcheck disable=SC2086  # the options are words
  "$BUILD_DIR/bench/exposer_server" listening_ports "127.0.0.1:$port" $options >/dev/null 2>&1 &
  server_pid=$!
  wait_listening "$port" || { echo "exposer_server did not listen ($options)" >&2; exit 1; }
  measure "Exposer: $options" "$port"
  stop_server
done
