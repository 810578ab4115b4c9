#!/usr/bin/env bash
# The test suite: the plain build's suite, the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, the tests without gRPC
# under ThreadSanitizer, and each fuzzer for a short while; the fuzzers'
# clang tree also builds the store's libraries, whose lock annotations clang
# checks (-Wthread-safety).
#
# The four run side by side as lanes, each building its own tree (the four
# builds share the cores through one make jobserver), then running its
# tests, and writing everything to its own log in build-logs/. A lane that
# fails fails the whole command, and the end of its log is printed. The
# tests that bind the client's fixed port 8081 run one tree at a time.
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

# The trees keep line tables only (-g1): a failure's stack still names every
# frame's file and line, and the trees build in about three quarters of the
# time and half the disk that full debug information (-g) takes. The
# sanitizer trees also optimise less (-O1), which halves their build again.
plain_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
plain_args=(-DKV_BUILD_TESTS=ON -DKV_TEST_SEAMS=ON "${plain_flags[@]}")
asan_args=(-DKV_BUILD_TESTS=ON -DKV_TEST_SEAMS=ON -DKV_SANITIZE=address "${sanitizer_flags[@]}")
tsan_args=(-DKV_BUILD_TESTS=ON -DKV_TEST_SEAMS=ON -DKV_BUILD_E2E_TESTS=OFF -DKV_SANITIZE=thread "${sanitizer_flags[@]}")
fuzz_args=(-DKV_BUILD_FUZZERS=ON -DKV_BUILD_TESTS=OFF -DKV_TEST_SEAMS=ON)
fuzzers="fuzz_config fuzz_commands fuzz_metadata fuzz_cache_ops fuzz_list_order"

run_suite() {  # build dir, ctest jobs, ctest arguments...
  local build="$1" suite_jobs="$2"; shift 2
  ctest --test-dir "$build" -j "$suite_jobs" --output-on-failure --timeout 600 "$@"
}

# A tree's suite, its port 8081 tests beside the rest: those hold a lock, so
# that no other tree runs its own at the same time: one lock for the
# machine, not for the checkout, since a second checkout's run binds the
# same port. Their output goes to a log of their own, printed after the rest.
run_suite_and_port8081_tests() {  # build dir, lane name
  local build="$1" log="$logs/$2-port8081.log" status=0 port_status=0 port_pid
  # Test discovery writes each test program's list when ctest starts after a
  # build: done once here, so that the two ctest runs below read whole lists
  # instead of writing them at the same time.
  ctest --test-dir "$build" -N >/dev/null
  flock "${TMPDIR:-/tmp}/tavrin-port8081.lock" \
    ctest --test-dir "$build" --output-on-failure --timeout 600 -L port8081 >"$log" 2>&1 &
  port_pid=$!
  run_suite "$build" "$(share 50)" -LE port8081 || status=$?
  wait "$port_pid" || port_status=$?
  cat "$log"
  ((status == 0 && port_status == 0))
}

with_asan_options() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions="$repo/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@"
}

# A share of the cores for a lane's tests, at least one.
share() { local percent="$1"; echo $(((jobs * percent + 99) / 100)); }

# Once a lane's tree is built, its tests neither take jobs from the lanes'
# shared jobserver nor inherit its descriptor (a server that counts its
# open files would count it).
leave_jobserver() {
  if [[ -n "${TEST_JOBSERVER_FD:-}" ]]; then
    local fd="$TEST_JOBSERVER_FD"
    exec {fd}>&-
  fi
  unset MAKEFLAGS TEST_JOBSERVER_FD
}

lane_plain() {
  "$repo/scripts/setup.sh" "$repo/build" "${plain_args[@]}"
  leave_jobserver
  run_suite_and_port8081_tests "$repo/build" plain
}

lane_asan() {
  "$repo/scripts/setup.sh" "$repo/build-asan" "${asan_args[@]}"
  leave_jobserver
  with_asan_options run_suite_and_port8081_tests "$repo/build-asan" asan
}

# The ThreadSanitizer tree builds only what its tests need: the unit tests.
unit_tests() {
  local test
  for test in "$repo"/tests/unit/*_test.cpp; do test="${test##*/}"; echo -n "${test%.cpp} "; done
}

lane_tsan() {
  SETUP_TARGETS="$(unit_tests)" "$repo/scripts/setup.sh" "$repo/build-tsan" "${tsan_args[@]}"
  leave_jobserver
  TSAN_OPTIONS=halt_on_error=1 run_suite "$repo/build-tsan" "$(share 25)" -L unit
}

lane_fuzz() {
  CC=clang CXX=clang++ SETUP_TARGETS="$fuzzers kvstore kvcompaction" "$repo/scripts/setup.sh" "$repo/build-fuzz" "${fuzz_args[@]}"
  leave_jobserver
  "$repo/tests/fuzz/run.sh"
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
CC=clang CXX=clang++ SETUP_TARGETS=none "$repo/scripts/setup.sh" "$repo/build-fuzz" "${fuzz_args[@]}"

# One make jobserver for the lanes' builds, so that the cores a lane no
# longer builds with go to the others: a pipe (a FIFO opened both ways) that
# holds a token for each job beyond the one each make runs by itself.
jobserver="$logs/jobserver.fifo"
rm -f "$jobserver"
mkfifo "$jobserver"
exec {jobserver_fd}<>"$jobserver"
rm -f "$jobserver"
printf '%*s' $((jobs - 1)) '' >&"$jobserver_fd"
export MAKEFLAGS="-j$jobs --jobserver-auth=$jobserver_fd,$jobserver_fd" TEST_JOBSERVER_FD="$jobserver_fd"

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
