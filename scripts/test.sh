#!/usr/bin/env bash
# make test: builds everything in the sanitizer build and runs every test.
#
# The page's browser tests need only the page's bundle, and they spend most of their time waiting
# on the page. So they run first, while the rest builds at a lower priority and takes the cores
# they leave idle; then come all the other tests. Usage: scripts/test.sh <build dir> <jobs>
set -u
build=$1
jobs=$2
root=$(cd "$(dirname "$0")/.." && pwd)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp
run_ctest() { (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@"); }

# The browser tests are named page_*; without Node they are not configured.
early='^page_'
page_log=$build/page-tests.log
page_pid=
if [ -n "$(cd "$build" && ctest -N -R "$early" | grep -E '^ +Test +#')" ]; then
  cmake --build "$build" -j "$jobs" --target cadrem_page || exit 1
  run_ctest -R "$early" >"$page_log" 2>&1 &
  page_pid=$!
  echo "test.sh: the page's tests run while the rest builds; their report follows the build"
fi

nice -n 19 cmake --build "$build" -j "$jobs"
built=$?

page=0
if [ -n "$page_pid" ]; then
  wait "$page_pid"
  page=$?
  cat "$page_log"
fi
[ "$built" -eq 0 ] || exit "$built"

if [ -n "$page_pid" ]; then
  run_ctest -E "$early"
else
  run_ctest
fi
rest=$?
if [ "$page" -ne 0 ]; then
  echo "test.sh: the page's tests failed (their report is above the other tests')" >&2
  exit "$page"
fi
exit "$rest"
