#!/usr/bin/env bash
# The test suite: builds if needed and runs every test with ctest, then the
# same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, the
# tests without gRPC under ThreadSanitizer, the store's libraries under
# clang's thread-safety analysis, and each fuzzer for a short while.
#   scripts/test.sh           everything
#   scripts/test.sh --quick   the plain build's suite only
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

run_suite() {  # build dir, ctest arguments...
  local build="$1"; shift
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "$@"
}

echo "== Plain build"
"$repo/scripts/setup.sh" "$repo/build" -DKV_BUILD_TESTS=ON
run_suite "$repo/build"
[[ "${1:-}" == "--quick" ]] && exit 0

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
"$repo/scripts/setup.sh" "$repo/build-asan" -DKV_BUILD_TESTS=ON -DKV_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions="$repo/tests/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$repo/build-asan"

echo "== ThreadSanitizer build, tests without gRPC"
"$repo/scripts/setup.sh" "$repo/build-tsan" -DKV_BUILD_TESTS=ON -DKV_BUILD_E2E_TESTS=OFF -DKV_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 run_suite "$repo/build-tsan" -L unit

echo "== Clang build of the store's libraries, lock annotations checked (-Wthread-safety)"
CC=clang CXX=clang++ SETUP_TARGETS="kvstore kvcompaction" \
  "$repo/scripts/setup.sh" "$repo/build-clang" -DKV_BUILD_TESTS=OFF

if [[ -x "$repo/tests/fuzz/run.sh" ]]; then
  echo "== Fuzzers"
  "$repo/tests/fuzz/run.sh"
fi
