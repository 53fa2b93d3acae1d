#!/usr/bin/env bash
# Runs every fuzz harness in a build folder for FUZZ_SECONDS each (default 60), with a corpus per
# harness under build/fuzz-corpus, started from the seeds committed in fuzz/corpus/<harness>.
set -euo pipefail
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
corpus_root=$(dirname "$build")/fuzz-corpus
sym=$(command -v llvm-symbolizer-16 || true)
[ -n "$sym" ] && export ASAN_SYMBOLIZER_PATH="$sym"
status=0
for bin in "$build"/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  mkdir -p "$corpus_root/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "== $name (${seconds}s)"
  if ! "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$corpus_root/$name" "${seeds[@]}"; then
    status=1
  fi
done
exit $status
