#!/usr/bin/env bash
# Runs every benchmark of a build folder; each reports ratios against its baseline measured in
# the same run.
set -euo pipefail
build=${1:-build/bench}
status=0
for bin in "$build"/bench/*/*_bench; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "$bin" || status=1
done
exit $status
