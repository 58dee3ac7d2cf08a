#!/usr/bin/env bash
# Metadata from a magnet link on loopback, side by side with the reference
# client: a python3-libtorrent seed on 127.0.0.21 serves a torrent of 2,000
# files; the engine's fetch driver (127.0.0.22) and a python3-libtorrent
# magnet leech (127.0.0.23) each start from the bare info hash, are given the
# seed's address and fetch the info dictionary, three times each,
# alternating. Prints each run's "metadata SECONDS" (from the start of the
# download to the dictionary's arrival) and both medians. The engine's runs
# also download the data and write the .torrent, whose info hash is checked.
#
# Usage: bench/scripts/magnet.sh BUILD_DIR
# Every process it starts has a time limit and is stopped by its pid on exit.
set -euo pipefail

build=${1:?usage: magnet.sh BUILD_DIR}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
python=/usr/bin/python3 # python3-libtorrent is a module of Debian's interpreter only
helper="$source_dir/tests/support/lt_peer.py"
fetch="$build/bench/fetch"
runs=3
files=2000

skip() {
  echo "magnet: skipped: $*"
  exit 0
}
[ -x "$python" ] || skip "$python is missing"
"$python" -c 'import libtorrent' 2>/dev/null || skip "python3-libtorrent is not installed for $python"
[ -x "$fetch" ] || { echo "magnet: $fetch is missing (build the fetch target first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-magnet.XXXXXX")
seed_pid=
cleanup() {
  [ -n "$seed_pid" ] && { kill "$seed_pid" 2>/dev/null || true; wait "$seed_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

args=()
for i in $(seq 1 "$files"); do
  args+=(--file "dir$((i % 20))/file number $i.bin=$((1000 + (i * 37) % 3000))")
done
made=$(timeout 600 "$python" "$helper" make --dir "$work/source" --name many --piece-size 16384 "${args[@]}")
read -r _ torrent _ infohash _ <<<"$made"
magnet="magnet:?xt=urn:btih:$infohash"

mkfifo "$work/seed.out"
timeout 600 "$python" "$helper" seed --torrent "$torrent" --data "$work/source" --listen 127.0.0.21:0 \
  --time-limit 590 >"$work/seed.out" 2>"$work/seed.log" &
seed_pid=$!
exec 3<"$work/seed.out"
port=
while read -r word value <&3; do
  if [ "$word" = ready ]; then port=$value; break; fi
done
[ -n "$port" ] || { echo "magnet: the seed did not start" >&2; cat "$work/seed.log" >&2; exit 1; }
info_bytes=$("$python" -c "import libtorrent as lt; print(len(lt.torrent_info('$torrent').info_section()))")
echo "magnet: $files files, an info dictionary of $info_bytes bytes ($(( (info_bytes + 16383) / 16384 )) pieces of 16 KiB)"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
engine_times=()
lt_times=()
for run in $(seq 1 "$runs"); do
  rm -rf "$work/engine" "$work/lt"
  line=$(timeout 300 "$fetch" --listen 127.0.0.22:0 --time-limit 280 "$magnet" "$work/engine" "127.0.0.21:$port" |
    awk '$1 == "metadata" { print $2 }')
  [ -n "$line" ] || { echo "magnet: the engine did not get the metadata" >&2; exit 1; }
  written=$("$python" -c "import libtorrent as lt; print(lt.torrent_info('$work/engine/${infohash^^}.torrent').info_hashes().v1)")
  [ "$written" = "$infohash" ] || { echo "magnet: the written .torrent has info hash $written" >&2; exit 1; }
  engine_times+=("$line")
  lt_line=$(timeout 300 "$python" "$helper" leech --magnet "$magnet" --data "$work/lt" --listen 127.0.0.23:0 \
    --peer "127.0.0.21:$port" --time-limit 280 2>/dev/null | awk '$1 == "metadata" { print $2 }')
  [ -n "$lt_line" ] || { echo "magnet: libtorrent did not get the metadata" >&2; exit 1; }
  lt_times+=("$lt_line")
  echo "magnet: run $run: engine ${line} s, libtorrent ${lt_line} s"
done
echo "magnet: median metadata time: engine $(printf '%s\n' "${engine_times[@]}" | median) s," \
  "libtorrent $(printf '%s\n' "${lt_times[@]}" | median) s"
