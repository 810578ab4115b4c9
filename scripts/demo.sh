#!/usr/bin/env bash
# The main job: builds if needed, starts Tavrin on the bundled sample
# configuration, runs Mobrel on the bundled command file against it, prints
# the client's output and stops the server again. The data stays in the demo
# tree, so a second run shows it surviving the restart.
#
#   <build>/demo/Tavrin.conf      server configuration ("../../Tavrin.conf" from server/data)
#   <build>/demo/server/data/     the server's working directory: metadata.txt, <shard>.txt
#   <build>/demo/Mobrel.conf      command file ("../Mobrel.conf" from client/)
#   <build>/demo/client/          the client's working directory
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-demo}"
setup_log="$(mktemp)"
echo "== Building Tavrin and Mobrel (missing packages are installed first; the first run takes a few minutes)"
# The demo runs the two programs only: the tests, the store tool and the
# benchmarks are no part of it, and its tree is a release build of its own
# (build-demo/): the test trees build in the seams the tests use
# (KV_TEST_SEAMS), which no program of the demo reads.
if ! SETUP_TARGETS="Tavrin Mobrel" "$repo/scripts/setup.sh" "$build" -DKV_BUILD_TESTS=OFF -DKV_TEST_SEAMS=OFF >"$setup_log" 2>&1; then
  cat "$setup_log" >&2
  rm -f "$setup_log"
  exit 1
fi
rm -f "$setup_log"

demo="$build/demo"
mkdir -p "$demo/server/data" "$demo/client"
cp "$repo/samples/Tavrin.conf" "$demo/Tavrin.conf"
cp "$repo/samples/Mobrel.conf" "$demo/Mobrel.conf"

log="$demo/server.log"
(cd "$demo/server/data" && exec "$build/Tavrin" >"$log" 2>&1) &
server=$!
stop_server() {
  if kill -0 "$server" 2>/dev/null; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
}
trap stop_server EXIT

for _ in $(seq 1 100); do
  grep -q " Server listening on " "$log" 2>/dev/null && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "Tavrin did not start; its log:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q " Server listening on " "$log" || { echo "Tavrin is not listening after 10 s" >&2; exit 1; }

echo "== Mobrel, running $demo/Mobrel.conf against Tavrin (PID $server) =="
(cd "$demo/client" && "$build/Mobrel")
stop_server
trap - EXIT

echo
echo "== Server stopped. Its log: $log"
echo "== Its data files, kept for the next run, in $demo/server/data:"
ls -l "$demo/server/data"
