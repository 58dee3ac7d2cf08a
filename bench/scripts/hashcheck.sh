#!/usr/bin/env bash
# The hash check end to end: how fast bench/fetch verifies a 512 MiB torrent
# (256 KiB pieces) whose data sits in the page cache, side by side with
# `openssl dgst -sha1` over the same file in the same run. Target: fetch at
# 0.8 of openssl's speed or better. Also prints fetch's peak resident memory.
#     hashcheck.sh [BUILD_DIR]        (default build/release)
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
size=$((512 * 1024 * 1024))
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

start=$(now)
timeout 600 openssl dgst -sha1 "$file" > /dev/null
openssl_seconds=$(echo "$(now) - $start" | bc -l)

rss_kib=""
out="$data/fetch.out"
start=$(now)
if [ -x /usr/bin/time ]; then
  timeout 600 /usr/bin/time -v -o "$data/fetch.time" "$fetch" "$torrent" "$data" > "$out"
  rss_kib=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$data/fetch.time")
else
  rss_kib=$(timeout 600 /usr/bin/python3 - "$fetch" "$torrent" "$data" "$out" <<'PY'
import resource, subprocess, sys
with open(sys.argv[4], "w") as out:
    code = subprocess.call(sys.argv[1:4], stdout=out)
if code != 0:
    sys.exit(code)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
)
fi
fetch_wall=$(echo "$(now) - $start" | bc -l)

# "complete SECONDS BYTES": the engine's own time from start to the last verified piece.
read -r word fetch_seconds bytes < <(tail -n 1 "$out")
if [ "$word" != "complete" ] || [ "$bytes" -ne "$size" ]; then
  echo "hashcheck: fetch did not verify the data: $(cat "$out")" >&2
  exit 1
fi

mib=$((size / 1024 / 1024))
openssl_speed=$(echo "$mib / $openssl_seconds" | bc -l)
fetch_speed=$(echo "$mib / $fetch_seconds" | bc -l)
ratio=$(echo "$fetch_speed / $openssl_speed" | bc -l)
printf 'openssl dgst -sha1: %8.1f MiB/s (%.3f s)\n' "$openssl_speed" "$openssl_seconds"
printf 'fetch hash check:   %8.1f MiB/s (%.3f s; the whole process %.3f s)\n' "$fetch_speed" "$fetch_seconds" "$fetch_wall"
printf 'ratio fetch/openssl: %.2f (target >= 0.80)\n' "$ratio"
printf 'fetch peak RSS:     %8.1f MiB\n' "$(echo "${rss_kib:-0} / 1024" | bc -l)"
