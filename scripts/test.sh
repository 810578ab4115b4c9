#!/usr/bin/env bash
# The test suite: the plain build's suite, the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, the tests without gRPC
# under ThreadSanitizer, and each fuzzer for a short while.
#
# The four run side by side as lanes, each building its own tree with a share
# of the cores, then running its tests, and writing everything to its own log
# in build-logs/. A lane that fails fails the whole command, and the end of
# its log is printed. The tests that bind the client's fixed port 8081 run
# one tree at a time.
#
#   scripts/test.sh              everything
#   scripts/test.sh --quick      the plain build's suite only, in the foreground
#   scripts/test.sh --lane NAME  one lane in the foreground: plain, asan, tsan, fuzz
#
# FUZZ_SECONDS (default 20) is each fuzzer's time; FUZZ_SECONDS=600 fuzzes ten
# minutes each.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
logs="$repo/build-logs"

# The sanitizer trees keep line tables only (-g1) and optimise less (-O1):
# reports still name every frame's file and line, and the trees build in
# about half the time and a third of the disk of the full debug information.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
plain_args=(-DKV_BUILD_TESTS=ON)
asan_args=(-DKV_BUILD_TESTS=ON -DKV_SANITIZE=address "${sanitizer_flags[@]}")
tsan_args=(-DKV_BUILD_TESTS=ON -DKV_BUILD_E2E_TESTS=OFF -DKV_SANITIZE=thread "${sanitizer_flags[@]}")

run_suite() {  # build dir, ctest jobs, ctest arguments...
  local build="$1" suite_jobs="$2"; shift 2
  ctest --test-dir "$build" -j "$suite_jobs" --output-on-failure --timeout 600 "$@"
}

# The port 8081 tests of one tree, while no other tree runs its own.
run_port8081_tests() {  # build dir, ctest jobs
  flock "$logs/port8081.lock" ctest --test-dir "$1" -j "$2" --output-on-failure --timeout 600 -L port8081
}

with_asan_options() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions="$repo/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@"
}

# A share of the cores, at least one: the lanes' builds overlap, so each
# takes part of them, weighted by what its tree costs to build.
share() { local percent="$1"; echo $(((jobs * percent + 99) / 100)); }

lane_plain() {
  SETUP_JOBS="$(share 30)" "$repo/scripts/setup.sh" "$repo/build" "${plain_args[@]}"
  run_suite "$repo/build" "$(share 50)" -LE port8081
  run_port8081_tests "$repo/build" "$(share 50)"
}

lane_asan() {
  SETUP_JOBS="$(share 50)" "$repo/scripts/setup.sh" "$repo/build-asan" "${asan_args[@]}"
  with_asan_options run_suite "$repo/build-asan" "$(share 50)" -LE port8081
  with_asan_options run_port8081_tests "$repo/build-asan" "$(share 50)"
}

lane_tsan() {
  SETUP_JOBS="$(share 15)" "$repo/scripts/setup.sh" "$repo/build-tsan" "${tsan_args[@]}"
  TSAN_OPTIONS=halt_on_error=1 run_suite "$repo/build-tsan" "$(share 25)" -L unit
}

lane_fuzz() {
  SETUP_JOBS="$(share 10)" "$repo/tests/fuzz/run.sh"
}

lanes=(plain asan tsan fuzz)

if [[ "${1:-}" == "--quick" ]]; then
  echo "== Plain build"
  "$repo/scripts/setup.sh" "$repo/build" "${plain_args[@]}"
  run_suite "$repo/build" "$jobs"
  exit 0
fi

mkdir -p "$logs"
if [[ "${1:-}" == "--lane" ]]; then
  [[ " ${lanes[*]} " == *" ${2:-} "* ]] || { echo "usage: $0 --lane {${lanes[*]}}" >&2; exit 2; }
  "lane_$2"
  exit 0
fi

# Packages are installed, and every tree configured, one after another
# before the lanes start, so that no two lanes run apt-get at once.
echo "== Installing what is missing, configuring the trees"
SETUP_TARGETS=none "$repo/scripts/setup.sh" "$repo/build" "${plain_args[@]}"
SETUP_TARGETS=none "$repo/scripts/setup.sh" "$repo/build-asan" "${asan_args[@]}"
SETUP_TARGETS=none "$repo/scripts/setup.sh" "$repo/build-tsan" "${tsan_args[@]}"
CC=clang CXX=clang++ SETUP_TARGETS=none "$repo/scripts/setup.sh" "$repo/build-fuzz" \
  -DKV_BUILD_FUZZERS=ON -DKV_BUILD_TESTS=OFF

# Each lane in a session of its own, so that an interrupted run stops every
# process of every lane, by its process group.
declare -A pid_of=() lane_of=() started=()
stop_lanes() {
  local pid
  for pid in "${pid_of[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
}
trap 'stop_lanes; exit 130' INT TERM

for lane in "${lanes[@]}"; do
  setsid bash "$repo/scripts/test.sh" --lane "$lane" </dev/null >"$logs/$lane.log" 2>&1 &
  pid_of[$lane]=$!
  lane_of[$!]=$lane
  started[$lane]=$SECONDS
done
echo "== Lanes started side by side: ${lanes[*]} (logs in ${logs#"$repo"/}/)"

failed=()
while ((${#pid_of[@]})); do
  status=0
  wait -n -p done_pid "${pid_of[@]}" || status=$?
  lane="${lane_of[$done_pid]}"
  unset "pid_of[$lane]"
  took=$((SECONDS - started[$lane]))
  if ((status == 0)); then
    echo "== $lane: passed in ${took} s"
    grep -E 'tests passed|tests failed|all fuzzers ran clean' "$logs/$lane.log" | sed 's/^/   /' || true
  else
    failed+=("$lane")
    echo "== $lane: FAILED (status $status) after ${took} s; the end of ${logs#"$repo"/}/$lane.log:"
    tail -n 100 "$logs/$lane.log"
  fi
done

if ((${#failed[@]})); then
  echo "FAILED lanes: ${failed[*]}"
  exit 1
fi
echo "== All lanes passed in ${SECONDS} s"
