#!/usr/bin/env bash
# Runs every benchmark of a build folder; each reports ratios against its baseline measured in
# the same run. BENCH_CPUS (a taskset list, as "2-5") pins every benchmark, and every process it
# starts, to those cores, so that runs on a shared machine can be compared.
set -euo pipefail
build=${1:-build/bench}
pin=()
[ -n "${BENCH_CPUS:-}" ] && pin=(taskset -c "$BENCH_CPUS")
status=0
for bin in "$build"/bench/*/*_bench; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "${pin[@]}" "$bin" || status=1
done
exit $status
