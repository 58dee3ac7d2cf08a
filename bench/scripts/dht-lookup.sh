#!/usr/bin/env bash
# DHT lookup on loopback, side by side with the reference client: a mesh of
# 20 python3-libtorrent DHT nodes (127.0.0.100 to .119) in which the last
# node announces an info hash; after the mesh has settled its first node
# looks the hash up, and so does the engine's DHT (the dht-lookup driver on
# 127.0.0.90, bootstrapped from the first node). Prints, for each, the time
# the lookup took, the queries it sent and the peers it found.
#
# Usage: bench/scripts/dht-lookup.sh BUILD_DIR
# Every process it starts has a time limit and is stopped by its pid on exit.
set -euo pipefail

build=${1:?usage: dht-lookup.sh BUILD_DIR}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
python=/usr/bin/python3 # python3-libtorrent is a module of Debian's interpreter only
helper="$source_dir/tests/support/lt_peer.py"
driver="$build/bench/dht-lookup"
hash=5d41402abc4b2a76b9719d911017c592ab4e6bd3
runs=3

if ! "$python" -c 'import libtorrent' 2>/dev/null; then
  echo "dht-lookup: python3-libtorrent is not installed; skipped"
  exit 0
fi
[ -x "$driver" ] || { echo "dht-lookup: $driver is not built" >&2; exit 1; }

work=$(mktemp -d)
mesh_pid=""
cleanup() {
  if [ -n "$mesh_pid" ]; then kill "$mesh_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

for run in $(seq 1 $runs); do
  out="$work/mesh.$run.out"
  timeout 90 "$python" "$helper" mesh --first 127.0.0.100 --count 20 --announce "$hash" \
    --lookup "$hash" --lookup-after 8 --time-limit 60 >"$out" 2>"$work/mesh.$run.err" &
  mesh_pid=$!
  for _ in $(seq 1 300); do grep -q '^ready' "$out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready' "$out" || { cat "$work/mesh.$run.err" >&2; echo "dht-lookup: the mesh did not start" >&2; exit 1; }
  first=$(awk '$1 == "node" { print $2; exit }' "$out")
  # Our lookup, once the announce has spread (the libtorrent one follows at 8 s).
  ours=$(timeout 60 "$driver" --address 127.0.0.90 --bootstrap "$first" --hash "$hash" --settle 3)
  for _ in $(seq 1 200); do grep -q '^lookup' "$out" && break; sleep 0.1; done
  theirs=$(grep '^lookup' "$out" || echo "lookup - - -")
  read -r _ our_s our_q our_p <<<"$ours"
  read -r _ lt_s lt_q lt_p <<<"$theirs"
  printf 'run %d  engine: %ss %s queries %s peers   libtorrent: %ss %s queries %s peers\n' \
    "$run" "$our_s" "$our_q" "$our_p" "$lt_s" "$lt_q" "$lt_p"
  kill "$mesh_pid" 2>/dev/null || true
  wait "$mesh_pid" 2>/dev/null || true
  mesh_pid=""
done
