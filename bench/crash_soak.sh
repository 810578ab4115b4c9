#!/usr/bin/env bash
# The crash-image tests (tests/unit/crash_images_test.cpp) at a larger
# scale: SCALE workloads per sync mode, each with its own seed and a few
# hundred crash images, every image started and checked. Prints each mode's
# counts: crash images, keys checked, changes lost, foreign answers, and the
# answers only a line past its record explains (which the loader is yet to
# pass over).
#
# Settings (environment, with defaults):
#   BUILD_DIR=<repo>/build   a build configured with -DKV_BUILD_TESTS=ON
#   SCALE=20                 workloads per mode
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$repo/build}"
SCALE="${SCALE:-20}"

# At most 6 jobs: the machine may be shared with other builds.
cmake --build "$BUILD_DIR" -j 6 --target crash_images_test >/dev/null
start="$(date +%s)"
status=0
KV_CRASH_SCALE="$SCALE" "$BUILD_DIR/tests/crash_images_test" --gtest_filter='Modes/*' >"$BUILD_DIR/crash_soak.log" 2>&1 ||
  status=$?
grep -E '^(SYNC |note: |\[  FAILED|\[  PASSED)' "$BUILD_DIR/crash_soak.log"
echo "$SCALE workloads per mode in $(( $(date +%s) - start )) s; full output: $BUILD_DIR/crash_soak.log"
exit "$status"
