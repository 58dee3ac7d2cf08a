#!/usr/bin/env bash
# Runs every benchmark of a release build: the Google Benchmarks of the
# kernels, then each end-to-end script in bench/scripts/.
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
if [ -x "$build/bench/halvorn_bench" ]; then
  "$build/bench/halvorn_bench" --benchmark_counters_tabular=true
fi
for script in "$here"/scripts/*.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$script")"
  bash "$script" "$build"
done
