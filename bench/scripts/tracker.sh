#!/usr/bin/env bash
# How fast a torrent finds its first peer through a tracker on loopback, side
# by side with the reference client: opentracker on 127.0.0.1 (HTTP and UDP
# on one port), a python3-libtorrent seed on 127.0.0.2 announcing to it, and
# then, five times each, the engine's fetch driver (127.0.0.1) and a
# python3-libtorrent leech (127.0.0.3) with the same torrent and tracker.
# fetch prints "peer SECONDS" (from its Start to its first connected peer);
# libtorrent's "peer ... SECONDS" counts from its "ready" (torrent added and
# checked). Prints every run and the medians, for HTTP and for UDP.
# Target: the engine's median under 0.2 s.
#
# Usage: bench/scripts/tracker.sh BUILD_DIR
# Every process it starts has a time limit and is stopped by its pid on exit.
set -euo pipefail

build=${1:?usage: tracker.sh BUILD_DIR}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
python=/usr/bin/python3 # python3-libtorrent is a module of Debian's interpreter only
helper="$source_dir/tests/support/lt_peer.py"
fetch="$build/bench/fetch"
opentracker=/usr/bin/opentracker
runs=5

skip() {
  echo "tracker: skipped: $*"
  exit 0
}
[ -x "$python" ] || skip "$python is missing"
"$python" -c 'import libtorrent' 2>/dev/null || skip "python3-libtorrent is not installed for $python"
[ -x "$opentracker" ] || skip "opentracker is not installed"
[ -x "$fetch" ] || { echo "tracker: $fetch is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/halvorn-tracker-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
chmod 755 "$work"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

for kind in http udp; do
  if [ "$kind" = http ]; then url="http://127.0.0.1:$port/announce"; else url="udp://127.0.0.1:$port/announce"; fi
  dir="$work/$kind"
  mkdir -p "$dir/ot"
  chmod 755 "$dir" "$dir/ot"
  made=$("$python" "$helper" make --dir "$dir/seed" --name first-peer.bin --piece-size 262144 \
    --file 8388608 --seed "$kind" --tracker "$url")
  hash=$(echo "$made" | awk '{ print $4 }')
  torrent=$(echo "$made" | awk '{ print $2 }')
  echo "$hash" > "$dir/ot/whitelist"
  timeout 300 "$opentracker" -i 127.0.0.1 -p "$port" -P "$port" -w whitelist -d "$dir/ot" -A 127.0.0.1 \
    > "$dir/opentracker.log" 2>&1 &
  tracker_pid=$!
  pids+=("$tracker_pid")
  sleep 0.5
  "$python" "$helper" seed --torrent "$torrent" --data "$dir/seed" --listen 127.0.0.2:0 --time-limit 240 \
    > "$dir/seed.out" 2> "$dir/seed.log" &
  seed_pid=$!
  pids+=("$seed_pid")
  for _ in $(seq 100); do grep -q '^ready' "$dir/seed.out" && break; sleep 0.1; done
  sleep 1 # its Started has reached the tracker

  engine_times=()
  lt_times=()
  for run in $(seq "$runs"); do
    rm -rf "$dir/engine" "$dir/lt"
    out=$(timeout 60 "$fetch" --listen 127.0.0.1:0 --time-limit 50 "$torrent" "$dir/engine" || true)
    t=$(echo "$out" | awk '$1 == "peer" { print $2; exit }')
    engine_times+=("${t:-none}")
    out=$(timeout 60 "$python" "$helper" leech --torrent "$torrent" --data "$dir/lt" --listen 127.0.0.3:0 \
      --time-limit 50 2> "$dir/lt.log" || true)
    t=$(echo "$out" | awk '$1 == "peer" { print $4; exit }')
    lt_times+=("${t:-none}")
    echo "tracker: $kind run $run: engine ${engine_times[-1]} s, libtorrent ${lt_times[-1]} s"
  done
  echo "tracker: $kind first peer, median of $runs: engine $(printf '%s\n' "${engine_times[@]}" | median) s," \
    "libtorrent $(printf '%s\n' "${lt_times[@]}" | median) s (target: engine under 0.2 s)"
  kill "$seed_pid" "$tracker_pid" 2>/dev/null || true
  wait "$seed_pid" "$tracker_pid" 2>/dev/null || true
done
