#!/usr/bin/env bash
# Runs the libFuzzer targets built in BUILD_DIR/fuzz, each for SECONDS, at most
# PARALLEL at a time, and prints each target's executions and findings.
#     scripts/fuzz.sh BUILD_DIR SECONDS PARALLEL [TARGET ...]
# Each target starts from its committed corpus (tests/fuzz/corpus/NAME, read
# only) and keeps what it learns in BUILD_DIR/fuzz-work/NAME/corpus; crashes,
# leaks and time-outs land in BUILD_DIR/fuzz-work/NAME/findings/. After a fix,
# copy a finding into tests/fuzz/corpus/NAME/ so that `make test` replays it.
set -euo pipefail

build=${1:?build dir}
seconds=${2:?seconds}
parallel=${3:-4}
shift 3 || true
root=$(cd "$(dirname "$0")/.." && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
  done
fi

run_one() {
  local name=$1
  local work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus" "$work/findings"
  # -rss_limit_mb: the sanitizers' shadow included; -timeout: one input's seconds.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=70000 \
      -print_final_stats=1 -artifact_prefix="$work/findings/" \
      "$work/corpus" "$root/tests/fuzz/corpus/$name" >"$work/log" 2>&1 || true
}

running=0
for name in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$name" ]; then
    echo "fuzz: no target $name in $build/fuzz" >&2
    exit 2
  fi
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-18s %14s %8s %s\n' target executions corpus findings
for name in "${targets[@]}"; do
  work="$build/fuzz-work/$name"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' | tail -1)
  corpus=$(ls "$work/corpus" | wc -l)
  findings=$(ls "$work/findings" | wc -l)
  printf '%-18s %14s %8s %s\n' "$name" "${runs:-?}" "$corpus" "$findings"
  if [ "$findings" -ne 0 ]; then
    status=1
    ls "$work/findings" | sed 's/^/    /'
  fi
done
exit $status
