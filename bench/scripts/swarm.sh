#!/usr/bin/env bash
# Swarm download on loopback: 1, 4 and 16 python3-libtorrent seeds, each on
# its own 127.0.1.x, serve a 1 GiB torrent (256 KiB pieces); for each count the
# engine's fetch and a python3-libtorrent leech, given the same seeds by
# address, download it three times, alternating, each run from an address of
# its own, into a fresh folder, compared byte for byte with the source.
# Prints each run's wall time, CPU seconds (user + sys) and peak resident
# memory, the medians, and per count the speed ratio (libtorrent's median
# time over fetch's: above 1 means the engine is faster) and the CPU and
# memory ratios (fetch over libtorrent: below 1 means the engine uses less).
#
# Usage: bench/scripts/swarm.sh BUILD_DIR [RUNS] [COUNTS]
# COUNTS defaults to "1 4 16". The data lies in $HALVORN_BENCH_DATA when set
# (a tmpfs keeps a small disk out of the measure), else BUILD_DIR/bench-data.
# Every process it starts has a time limit and is stopped by its pid on exit.
set -euo pipefail

build=${1:?usage: swarm.sh BUILD_DIR [RUNS] [COUNTS]}
build=$(cd "$build" && pwd)
runs=${2:-3}
counts=${3:-1 4 16}
[ "$runs" -ge 1 ] && [ "$runs" -le 9 ] || {
  echo "swarm: RUNS is 1 to 9" >&2
  exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
bench=swarm
source "$here/lib/common.sh"
python=/usr/bin/python3
helper="$source_dir/tests/support/lt_peer.py"
fetch="$build/bench/fetch"

run_limit=300
name=swarm-1g.bin
size=$((1024 * 1024 * 1024))
most=0
for count in $counts; do
  [ "$count" -ge 1 ] && [ "$count" -le 64 ] || {
    echo "swarm: a count is 1 to 64" >&2
    exit 2
  }
  [ "$count" -gt "$most" ] && most=$count
done

data=${HALVORN_BENCH_DATA:-$build/bench-data}
work="$data/swarm-runs"

needs_libtorrent
[ -x "$fetch" ] || die "$fetch is missing (build the fetch target first)"
make_data "$data" "$name" "$size" swarm "$((size / 1024))"
rm -rf "$work"
mkdir -p "$work"
torrent="$data/$name.torrent"

# --- The seeds, all at once; each run is given the first COUNT of them ------------
seed_limit=$((2 * runs * (run_limit + 30) * $(wc -w <<<"$counts") + 600))
seeds=()
for i in $(seq 1 "$most"); do
  "$python" "$helper" seed --torrent "$torrent" --data "$data" --listen "127.0.1.$((10 + i)):0" \
    --encryption plain --time-limit "$seed_limit" >"$work/seed-$i.out" 2>"$work/seed-$i.err" &
  pids+=($!)
done
for i in $(seq 1 "$most"); do
  port=$(wait_ready "$work/seed-$i.out" "${pids[$((i - 1))]}" 600)
  [ -n "$port" ] || die "seed $i did not get ready: $(cat "$work/seed-$i.out" "$work/seed-$i.err")"
  seeds+=("127.0.1.$((10 + i)):$port")
done
echo "swarm: $((size / 1048576)) MiB, 256 KiB pieces; $most python3-libtorrent $("$python" -c 'import libtorrent; print(libtorrent.__version__)') seeds on 127.0.1.11-$((10 + most))"
echo "swarm: load $(load)"

# --- The runs ------------------------------------------------------------------------
results="$work/results.txt"
: >"$results"

run_one() { # COUNT CLIENT INDEX
  local count=$1 client=$2 index=$3
  local dir="$work/$count-$client-$index" stats="$work/$count-$client-$index.stats"
  local given=("${seeds[@]:0:$count}")
  rm -rf "$dir"
  mkdir -p "$dir"
  case $client in
  fetch)
    measure "$stats" timeout -k 5 "$run_limit" "$fetch" --listen "127.0.2.$((10 + index)):0" \
      "$torrent" "$dir" "${given[@]}" >"$work/$count-$client-$index.log" 2>&1
    ;;
  libtorrent)
    local peers=()
    for seed in "${given[@]}"; do
      peers+=(--peer "$seed")
    done
    measure "$stats" timeout -k 5 "$((run_limit + 10))" "$python" "$helper" leech --torrent "$torrent" \
      --data "$dir" --listen "127.0.2.$((20 + index)):0" "${peers[@]}" --time-limit "$run_limit" \
      >"$work/$count-$client-$index.log" 2>&1
    ;;
  esac
  judge "$stats" "$data/$name" "$dir/$name"
  printf '%-6s %-3s %-10s %8s %8s %10s  %s\n' "$count" "$index" "$client" "$wall" "$cpu" "$((rss / 1024))" "$ok"
  echo "$count-$client $wall $cpu $rss $([ "$ok" = ok ] && echo 1 || echo 0)" >>"$results"
  rm -rf "$dir"
}

printf '%-6s %-3s %-10s %8s %8s %10s  %s\n' seeds run client wall_s cpu_s maxrss_MiB result
for count in $counts; do
  for index in $(seq 1 "$runs"); do
    run_one "$count" fetch "$index"
    run_one "$count" libtorrent "$index"
  done
done

# --- Summary -----------------------------------------------------------------------------
for count in $counts; do
  fw=$(median "$results" "$count-fetch" 2)
  lw=$(median "$results" "$count-libtorrent" 2)
  fc=$(median "$results" "$count-fetch" 3)
  lc=$(median "$results" "$count-libtorrent" 3)
  fm=$(median "$results" "$count-fetch" 4)
  lm=$(median "$results" "$count-libtorrent" 4)
  echo "$count seeds: median fetch $fw s, $fc cpu s, $(mib "$fm") MiB;" \
    "libtorrent $lw s, $lc cpu s, $(mib "$lm") MiB"
  echo "$count seeds: speed ratio fetch:libtorrent $(ratio "$lw" "$fw"); cpu fetch/libtorrent $(ratio "$fc" "$lc"); memory fetch/libtorrent $(ratio "$fm" "$lm")"
done
echo "swarm: load $(load)"
