#!/usr/bin/env bash
# Builds the fuzzers with clang and runs them side by side, each on one core
# for a bounded time on a copy of its seed corpus. Fails when a fuzzer stops
# on a crash or a failed check; the input that did it is kept in the build
# directory's fuzz-artifacts/.
#
#   FUZZ_SECONDS   seconds per fuzzer (default 20)
#   FUZZ_BUILD_DIR clang build directory (default <repo>/build-fuzz)
#   FUZZERS        fuzzers to run (default all five)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
seconds="${FUZZ_SECONDS:-20}"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
fuzzers="${FUZZERS:-fuzz_config fuzz_commands fuzz_metadata fuzz_cache_ops fuzz_list_order}"

mkdir -p "$build"
build="$(cd "$build" && pwd)"
# setup.sh installs clang and its sanitizer runtimes when they are missing.
CC=clang CXX=clang++ SETUP_TARGETS="$fuzzers" \
  "$repo/scripts/setup.sh" "$build" -DKV_BUILD_FUZZERS=ON -DKV_BUILD_TESTS=OFF

work="$(mktemp -d -t kvfuzz-run-XXXXXX)"
declare -A running=()  # fuzzer -> PID, until it has been waited for
stop_running() {
  local pid
  for pid in "${running[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_running EXIT

echo "== $fuzzers: $seconds s each, side by side"
for fuzzer in $fuzzers; do
  corpus="$work/corpus/$fuzzer"
  artifacts="$build/fuzz-artifacts/$fuzzer"
  mkdir -p "$corpus" "$artifacts"
  cp "$here/corpus/$fuzzer/"* "$corpus/"
  "$build/tests/fuzz/$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$work/$fuzzer.log" 2>&1 &
  running[$fuzzer]=$!
done

failed=""
for fuzzer in $fuzzers; do
  status=0
  wait "${running[$fuzzer]}" || status=$?
  unset "running[$fuzzer]"
  echo "== $fuzzer"
  if ((status != 0)); then
    failed="$failed $fuzzer"
    tail -n 60 "$work/$fuzzer.log"
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|Done [0-9]+ runs|stat::number_of_executed_units)' "$work/$fuzzer.log" || true
done

if [ -n "$failed" ]; then
  echo "FAILED:$failed (inputs in $build/fuzz-artifacts/)"
  exit 1
fi
echo "all fuzzers ran clean"
