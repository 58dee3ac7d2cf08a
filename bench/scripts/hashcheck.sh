#!/usr/bin/env bash
# The hash check end to end: how fast bench/fetch verifies a 2 GiB torrent
# (256 KiB pieces) whose data sits in the page cache, side by side with
# `openssl dgst -sha1` over the same file, alternating, RUNS times (default
# 3); prints the medians and their ratio. Target: fetch at 3 times openssl's
# speed or better on a machine of 4 or more cores (the check hashes pieces on
# one thread per core). Also prints fetch's peak resident memory and the load.
#     hashcheck.sh [BUILD_DIR]        (default build/release)
#     HASHCHECK_MIB=512 RUNS=5 hashcheck.sh ...
# The data and the .torrent are made once and kept under BUILD_DIR/bench-data.
set -euo pipefail

build=${1:-build/release}
fetch="$build/bench/fetch"
if [ ! -x "$fetch" ]; then
  echo "hashcheck: $fetch is not built" >&2
  exit 1
fi

data="$build/bench-data/hashcheck"
file="$data/hashcheck.bin"
torrent="$data/hashcheck.torrent"
size=$((${HASHCHECK_MIB:-2048} * 1024 * 1024))
runs=${RUNS:-3}
mkdir -p "$data"

if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne "$size" ]; then
  echo "hashcheck: making $size bytes of data (once)"
  rm -f "$torrent"
  timeout 300 head -c "$size" /dev/urandom > "$file.part"
  mv "$file.part" "$file"
fi
if [ ! -f "$torrent" ]; then
  # 2^18 = 256 KiB pieces; no tracker, no date, so the file does not change.
  timeout 300 mktorrent -l 18 -d -o "$torrent" "$file" > /dev/null
fi

# Warm the page cache, so both runs measure hashing rather than the disk.
timeout 300 cat "$file" > /dev/null

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

openssl_runs=()
fetch_runs=()
rss_kib=0
out="$data/fetch.out"
for ((run = 1; run <= runs; run++)); do
  start=$(now)
  timeout 600 openssl dgst -sha1 "$file" > /dev/null
  openssl_runs+=("$(echo "$(now) - $start" | bc -l)")

  if [ -x /usr/bin/time ]; then
    timeout 600 /usr/bin/time -v -o "$data/fetch.time" "$fetch" --check-only "$torrent" "$data" > "$out"
    kib=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$data/fetch.time")
  else
    kib=$(timeout 600 /usr/bin/python3 - "$fetch" "$torrent" "$data" "$out" <<'PY'
import resource, subprocess, sys
with open(sys.argv[4], "w") as out:
    code = subprocess.call([sys.argv[1], "--check-only"] + sys.argv[2:4], stdout=out)
if code != 0:
    sys.exit(code)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
)
  fi
  [ "${kib:-0}" -gt "$rss_kib" ] && rss_kib=$kib
  # "complete SECONDS BYTES": the engine's own time from start to the last verified piece.
  read -r word seconds bytes < <(tail -n 1 "$out")
  if [ "$word" != "complete" ] || [ "$bytes" -ne "$size" ]; then
    echo "hashcheck: fetch did not verify the data: $(cat "$out")" >&2
    exit 1
  fi
  fetch_runs+=("$seconds")
done
openssl_seconds=$(printf '%s\n' "${openssl_runs[@]}" | median)
fetch_seconds=$(printf '%s\n' "${fetch_runs[@]}" | median)

mib=$((size / 1024 / 1024))
openssl_speed=$(echo "$mib / $openssl_seconds" | bc -l)
fetch_speed=$(echo "$mib / $fetch_seconds" | bc -l)
ratio=$(echo "$fetch_speed / $openssl_speed" | bc -l)
printf 'openssl dgst -sha1: %8.1f MiB/s (median of %d: %.3f s)\n' "$openssl_speed" "$runs" "$openssl_seconds"
printf 'fetch hash check:   %8.1f MiB/s (median of %d: %.3f s)\n' "$fetch_speed" "$runs" "$fetch_seconds"
printf 'ratio fetch/openssl: %.2f (target >= 3.00)\n' "$ratio"
printf 'fetch peak RSS:     %8.1f MiB\n' "$(echo "${rss_kib:-0} / 1024" | bc -l)"
printf 'load: %s\n' "$(uptime | sed 's/.*load average/load average/')"
