#!/usr/bin/env bash
# make test: builds everything in the sanitizer build and runs every test, in three stages so
# that the compiler takes the cores that waiting tests leave idle:
#   1. the page's bundle, then its browser tests (named page_*, which need nothing else) while
#      the subsystems below orchestration build (target cadrem_lower);
#   2. those subsystems' tests (label `lower`) while the rest builds, and clang checks the locks of
#      the packages that annotate them (target cadrem_thread_safety, cmake/CadremThreadSafety.cmake);
#   3. the rest of the tests.
# The compiler runs at a lower priority while tests run. A stage's test report follows the build
# it ran beside. Usage: scripts/test.sh <build dir> <jobs>
set -u
build=$1
jobs=$2
root=$(cd "$(dirname "$0")/.." && pwd)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp

failed=0
tests_pid=
tests_log=
run_ctest() { (cd "$build" && exec ctest --output-on-failure -j "$jobs" --timeout 600 "$@"); }
# Runs ctest with the given selection in the background, its report kept for later.
start_tests() {
  tests_log=$build/test-stage-$1.log
  shift
  run_ctest "$@" >"$tests_log" 2>&1 &
  tests_pid=$!
}
finish_tests() {
  [ -n "$tests_pid" ] || return 0
  wait "$tests_pid" || failed=1
  cat "$tests_log"
  tests_pid=
}
build_at_low_priority() {
  nice -n 19 cmake --build "$build" -j "$jobs" "$@" && return 0
  finish_tests
  exit 1
}

# Without Node the page's tests are not configured.
if [ -n "$(cd "$build" && ctest -N -R '^page_' | grep -E '^ +Test +#')" ]; then
  cmake --build "$build" -j "$jobs" --target cadrem_page || exit 1
  start_tests page -R '^page_'
fi
build_at_low_priority --target cadrem_lower
finish_tests

start_tests lower -L '^lower$' -E '^page_'
build_at_low_priority --target all cadrem_thread_safety
finish_tests

run_ctest -LE '^lower$' -E '^page_' || failed=1
if [ "$failed" -ne 0 ]; then
  echo "test.sh: tests failed; each stage's report is above" >&2
  exit 1
fi
