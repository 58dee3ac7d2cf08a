#!/usr/bin/env bash
# Many torrents in one engine: 2,000 loaded from fast-resume records (no hash
# check), 500 of them running, no peers anywhere. Targets: the engine loop's
# tick under 2 ms and the idle process under 2% of one core. RUNS runs
# (default 3); prints each run's figures, then the medians and the load.
#     many-torrents.sh [BUILD_DIR]        (default build/release)
set -euo pipefail
build=${1:-build/release}
driver="$build/bench/many-torrents"
if [ ! -x "$driver" ]; then
  echo "many-torrents: $driver is not built" >&2
  exit 1
fi
runs=${RUNS:-3}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ticks=()
longest=()
cpus=()
for ((run = 1; run <= runs; run++)); do
  out=$(timeout 300 "$driver" 2000 500 10)
  checks=$(awk '$1 == "hash_checks" { print $2 }' <<< "$out")
  if [ "$checks" != "0" ]; then
    echo "many-torrents: $checks torrents were hash-checked: $out" >&2
    exit 1
  fi
  ticks+=("$(awk '$1 == "tick_median" { print $2 }' <<< "$out")")
  longest+=("$(awk '$1 == "tick_longest" { print $2 }' <<< "$out")")
  cpus+=("$(awk '$1 == "idle_cpu" { print $2 }' <<< "$out")")
  printf 'run %d: tick %s ms (longest %s ms), idle %s%% of a core\n' "$run" "${ticks[-1]}" "${longest[-1]}" "${cpus[-1]}"
done
printf 'engine tick, 2,000 loaded, 500 running: %.3f ms (median of %d; target < 2 ms)\n' \
  "$(printf '%s\n' "${ticks[@]}" | median)" "$runs"
printf 'longest tick seen:                       %.3f ms (median of %d)\n' "$(printf '%s\n' "${longest[@]}" | median)" "$runs"
printf 'idle process:                            %.2f%% of one core (median of %d; target < 2%%)\n' \
  "$(printf '%s\n' "${cpus[@]}" | median)" "$runs"
printf 'load: %s\n' "$(uptime | sed 's/.*load average/load average/')"
