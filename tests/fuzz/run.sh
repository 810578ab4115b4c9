#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for a bounded time on a copy of
# its seed corpus. Fails when a fuzzer stops on a crash or a failed check;
# the input that did it is kept in the build directory's fuzz-artifacts/.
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
trap 'rm -rf "$work"' EXIT
failed=""
for fuzzer in $fuzzers; do
  corpus="$work/corpus/$fuzzer"
  artifacts="$build/fuzz-artifacts/$fuzzer"
  mkdir -p "$corpus" "$artifacts"
  cp "$here/corpus/$fuzzer/"* "$corpus/"
  echo "== $fuzzer: $seconds s"
  if ! "$build/tests/fuzz/$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" 2>"$work/$fuzzer.log"; then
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
